// The trace of a dispatch as the ledger is read: the tree's usage rolled up, the spill, the
// snapshot of the context and "trace.json" written whole.
#include "record/observability/trace.h"

#include <exception>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/fs_stream.h"
#include "record/observability/trace_spill.h"
#include "record/observability/trace_writer.h"

namespace qv::record::observability {

namespace fs = base::fs;
namespace json = base::json;

namespace {

// Marks the sum as reported and adds the counts, which AddCount holds within the int64 range. A
// default usage says UNAVAILABLE, so a single call turns it over; Source is left as it was.
void AddUsage(TraceUsage& into, const TraceUsage& u) {
  into.Available = true;
  into.Availability = "AVAILABLE";
  internal::AddCount(into.InputTokens, u.InputTokens);
  internal::AddCount(into.OutputTokens, u.OutputTokens);
  internal::AddCount(into.ReasoningTokens, u.ReasoningTokens);
  internal::AddCount(into.CacheReadTokens, u.CacheReadTokens);
  internal::AddCount(into.CacheWriteTokens, u.CacheWriteTokens);
  internal::AddCount(into.TotalTokens, u.TotalTokens);
}

void AggregateTraceUsage(Trace& trace) {
  // Starting from fresh usages makes the sums depend on the turns alone, so a repeated call would
  // not count anything twice.
  trace.TokenUsage = TraceUsage{};
  for (auto& s : trace.Sessions) {
    // The trace takes the first session provider that is not empty, in session order; a later
    // session with another provider does not change it.
    if (trace.Provider.empty() && !s.Provider.empty()) trace.Provider = s.Provider;
    s.TokenUsage = TraceUsage{};
    for (const auto& t : s.Turns) {
      if (t.Usage.Available) AddUsage(s.TokenUsage, t.Usage);
    }
    // Sessions without a reported turn are skipped, since AddUsage would otherwise call the
    // trace's usage available with nothing but zeros behind it.
    if (s.TokenUsage.Available) AddUsage(trace.TokenUsage, s.TokenUsage);
  }
}

}  // namespace

using events::RuntimeEvent;

// The events of no session, written one after another as they are read.
struct TraceStream::EventsText {
  std::string Buffer;
  internal::TraceWriter Writer{Buffer, internal::kEventDepth};
  internal::SpillText Text;
};

namespace {

// Snapshots the context and writes the trace's file (see TraceStream::Finish), from a trace whose
// sessions are built.
Status WriteTrace(const TraceOptions& options, TraceOutcome& out,
                  const internal::SpilledParts* spilled) {
  Trace& trace = out.Trace;
  auto files = SnapshotContext(fs::Dir(options.OutputPath), options.ContextRoots);
  if (!files) return Fail(files.error());
  for (auto& s : trace.Sessions) {
    for (auto& t : s.Turns) t.ContextFiles = *files;
  }
  if (Status st = fs::MakeDirs(fs::Dir(options.OutputPath), fs::kDirMode); !st) {
    out.WriteError = st.error().Wrap("create trace dir");
    return Ok();
  }
  // Kept outside the callback so that an encoding failure reaches the outcome in its own words,
  // without the "write trace" prefix the other failures get.
  std::optional<Error> encode_error;
  Status written = fs::WriteFileAtomicStream(
      options.OutputPath, fs::kSecretMode, [&](const fs::AppendPiece& write) -> Status {
        std::string text;
        text.reserve(2 * internal::kTraceFlushBytes);
        auto flush = [&] {
          write(text);
          text.clear();
        };
        try {
          internal::TraceWriter writer(text, flush, spilled);
          writer.Write(trace);
          // Asked once the document has gone through the writer: failing here makes the atomic
          // write give up instead of putting a trace with gaps in place.
          if (writer.SpillFailed()) {
            return Fail(
                spilled->Spill->FirstError().value_or(Error::New("trace spill unreadable")));
          }
        } catch (const std::exception& e) {
          encode_error = Error::New(fmt::format("encode trace: {}", e.what()));
          return Fail(*encode_error);
        }
        flush();
        return Ok();
      });
  if (!written) out.WriteError = encode_error ? *encode_error : written.error().Wrap("write trace");
  return Ok();
}

// Fills what the trace takes from its first and last events.
void NoteEventTime(Trace& trace, bool& any, const RuntimeEvent& e) {
  // First and last go by ledger order and not by the time value, so the end can be earlier than
  // the start; DurationMs then gives 0.
  if (!any) {
    trace.StartTime = e.Time;
    any = true;
  }
  trace.EndTime = e.Time;
}

void FinishHeader(Trace& trace, const TraceOptions& options) {
  trace.SchemaVersion = kTraceSchema;
  trace.DispatchID = options.DispatchID;
  trace.DurationMs = internal::DurationMs(trace.StartTime, trace.EndTime);
}

}  // namespace

TraceStream::TraceStream(TraceOptions options)
    : options_(std::move(options)), events_(std::make_unique<EventsText>()) {}

// Defined here, where EventsText is complete: unique_ptr needs the full type to delete it.
TraceStream::~TraceStream() = default;

void TraceStream::Add(const RuntimeEvent& e, json::Value& payload) {
  if (options_.StateDir.empty() || options_.OutputPath.empty()) return;  // Finish says why
  if (!any_) {
    // The spill goes beside the trace, whose directory is made now rather than when writing.
    const std::string dir = fs::Dir(options_.OutputPath);
    if (Status st = fs::MakeDirs(dir, fs::kDirMode); !st) {
      spill_error_ = st.error().Wrap("create trace dir");
    } else if (auto spill = internal::Spill::Create(dir); !spill) {
      spill_error_ = spill.error().Wrap("write trace");
    } else {
      spill_ = std::move(*spill);
      // The builder keeps a pointer to the spill; spill_ is declared before sessions_, so it is
      // destroyed after it.
      sessions_ = std::make_unique<internal::SessionTreeBuilder>(*spill_);
    }
  }
  // This sets any_, so the directory and the spill are attempted once, at the first event. The
  // times are kept up even when that attempt failed.
  NoteEventTime(trace_, any_, e);
  if (!spill_) return;
  if (e.SessionID.empty()) {
    TraceRuntimeEvent ev{e.EventID, e.Type, e.Time, std::move(payload)};
    events_->Writer.RuntimeEvent(ev);
    events_->Text.Append(*spill_, events_->Buffer);
    events_->Buffer.clear();
  } else {
    sessions_->Add(e, payload);
  }
}

Result<TraceOutcome> TraceStream::Finish() {
  if (options_.StateDir.empty()) return Fail(Error::New("state dir is required"));
  if (options_.OutputPath.empty()) return Fail(Error::New("output path is required"));
  if (!any_) return TraceOutcome{};
  TraceOutcome out;
  out.Trace = std::move(trace_);
  Trace& trace = out.Trace;
  FinishHeader(trace, options_);
  // Finishing the tree interrupts what is still open and may append to the spill. It has to come
  // before the usage roll-up, which walks the sessions returned here.
  if (spill_) {
    trace.Sessions = sessions_->Finish();
    events_->Text.Flush(*spill_);
  }
  AggregateTraceUsage(trace);
  if (spill_error_) {
    // Without its spill the trace cannot be written; the context is still snapshotted as usual.
    auto files = SnapshotContext(fs::Dir(options_.OutputPath), options_.ContextRoots);
    if (!files) return Fail(files.error());
    out.WriteError = *spill_error_;
    return out;
  }
  internal::SpilledParts spilled{sessions_.get(), spill_.get(), &events_->Text};
  QV_RETURN_IF_ERROR(WriteTrace(options_, out, &spilled));
  // A spill failure is reported even when the document was written without meeting it, but it does
  // not replace an earlier error.
  if (!out.WriteError && spill_->FirstError())
    out.WriteError = spill_->FirstError()->Wrap("write trace");
  return out;
}

}  // namespace qv::record::observability
