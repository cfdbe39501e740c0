/*
 * Runs the pi tool for one prompt and turns its JSON event lines into messages and a final report.
 * Execute settles the session file, creates it, builds the arguments and starts the process; Drive
 * then feeds each output line to a PiStream, finishes the stream and waits for the exit. The
 * stream gathers the text, token usage, last stop reason and first failure, and the report is read
 * from it only after Finish. The path of the session file doubles as the session id, so what one
 * run reports can be handed back to resume it.
 */
#include "agent/cli/pi.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <utility>

#include "base/fs.h"
#include "base/json_fields.h"
#include "base/process.h"
#include "base/text.h"
#include "agent/custom_args.h"
#include "agent/env.h"
#include "agent/cli/pi_sanitize.h"
#include "agent/plumbing.h"
#include "agent/process_run.h"
#include "agent/run_end.h"
#include "agent/usage_sum.h"

namespace qv::agent::cli {

namespace json = qv::base::json;
namespace process = base::process;
namespace text = base::text;
namespace fs = base::fs;

// The pointer parameter is never read; its type alone selects the overload for PiUsage.
constexpr auto FieldsOf(const PiUsage*) {
  return json::Fields{
      json::Member{"input", &PiUsage::Input},
      json::Member{"output", &PiUsage::Output},
      json::Member{"cacheRead", &PiUsage::CacheRead},
      json::Member{"cacheWrite", &PiUsage::CacheWrite},
  };
}

constexpr auto FieldsOf(const PiMessage*) {
  return json::Fields{
      json::Member{"model", &PiMessage::Model},
      json::Member{"usage", &PiMessage::Usage},
      json::Member{"stopReason", &PiMessage::StopReason},
      json::Member{"errorMessage", &PiMessage::ErrorMessage},
  };
}

namespace {

// A pi event line may carry a whole session's messages.
constexpr size_t kPiMaxLine = size_t{32} << 20;

struct PiAssistantMessageEvent {
  std::string Type;
  std::string Delta;
};
constexpr auto FieldsOf(const PiAssistantMessageEvent*) {
  return json::Fields{
      json::Member{"type", &PiAssistantMessageEvent::Type},
      json::Member{"delta", &PiAssistantMessageEvent::Delta},
  };
}

// One struct covers all event types, so a given line fills just some of the fields. Args, Result
// and Message stay raw JSON because their shape depends on the event: Message is decoded as an
// object at the end of a turn but as text in an error event.
struct PiStreamEvent {
  std::string Type;
  std::optional<PiAssistantMessageEvent> AssistantMessageEvent;
  std::string ToolCallID;
  std::string ToolName;
  std::optional<json::Value> Args;
  std::optional<json::Value> Result;
  std::optional<json::Value> Message;
  bool Success = false;
  std::string FinalError;
};
constexpr auto FieldsOf(const PiStreamEvent*) {
  return json::Fields{
      json::Member{"type", &PiStreamEvent::Type},
      json::Member{"assistantMessageEvent", &PiStreamEvent::AssistantMessageEvent},
      json::Member{"toolCallId", &PiStreamEvent::ToolCallID},
      json::Member{"toolName", &PiStreamEvent::ToolName},
      json::Member{"args", &PiStreamEvent::Args},
      json::Member{"result", &PiStreamEvent::Result},
      json::Member{"message", &PiStreamEvent::Message},
      json::Member{"success", &PiStreamEvent::Success},
      json::Member{"finalError", &PiStreamEvent::FinalError},
  };
}

Message Typed(std::string_view type) {
  Message m;
  m.Type = std::string(type);
  return m;
}

Result Drive(ProcessRun& run, const RunTuning& tuning, const ExecOptions& opts,
             const std::string& session_file) {
  const auto start = std::chrono::steady_clock::now();
  process::Process& proc = run.Process();
  // Reading blocks until the tool writes or closes its end. Closing our side once the context is
  // done is what gets a cancelled or timed-out run out of the read loop.
  auto watcher = run.Ctx().OnDone([out = proc.Stdout()] { out->Close(); });

  PiStream stream(opts.Model, [&](Message m) { run.Emit(std::move(m)); });
  // An over-long line or a read error ends the reading unreported.
  (void)ReadOutputLines(proc.Stdout(), tuning.MaxLine.value_or(kPiMaxLine),
                        [&](std::string_view line) { stream.HandleLine(line); });
  // Reading can stop while the tool is still writing, for example after an over-long line. With
  // the pipe closed, further writes fail instead of filling it up and keeping the tool, and the
  // Wait below, blocked.
  proc.Stdout()->Close();
  // Must come before the report is filled: it releases held-back text into the output and can
  // still turn the status into a failure.
  stream.Finish();
  process::ExitStatus exit = proc.Wait();
  watcher.Reset();
  const auto elapsed = std::chrono::steady_clock::now() - start;

  RunReport report;
  report.Status = stream.Status();
  report.Error = stream.Error();
  report.Output = stream.Output();
  // The next run takes this path as ResumeSessionID, where ChoosePiSessionFile checks it again.
  report.SessionID = session_file;
  report.Usage = stream.Usage();
  return EndProcessRun(run, opts.Timeout, exit, elapsed, std::move(report));
}

}  // namespace

// An absent, null, non-object or undecodable message gives nullopt, and the caller then ignores
// the event.
std::optional<PiMessage> DecodePiMessage(const std::optional<json::Value>& raw) {
  if (!raw || raw->is_null()) return std::nullopt;
  auto m = json::FromValue<PiMessage>(*raw);
  if (!m || !raw->is_object()) return std::nullopt;
  return *m;
}

// A string is returned unquoted. Other values become compact JSON text, so 42 gives "42".
std::string DecodePiString(const std::optional<json::Value>& raw) {
  if (!raw) return "";
  if (raw->is_string()) return raw->get<std::string>();
  std::string s = json::Compact(*raw);
  size_t b = s.find_first_not_of('"');
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of('"');
  return s.substr(b, e - b + 1);
}

// A string result is passed on unchanged and other values as compact JSON; an absent result gives
// empty text, but a JSON null given here becomes "null".
std::string DecodePiResult(const std::optional<json::Value>& raw) {
  if (!raw) return "";
  if (raw->is_string()) return raw->get<std::string>();
  return json::Compact(*raw);
}

PiStream::PiStream(std::string requested_model, Emit emit)
    : requested_model_(std::move(requested_model)), emit_(std::move(emit)) {}

void PiStream::Fail(const std::string& text) {
  // This also protects the text of an error event from the more general stop-reason message that
  // Finish may offer later.
  if (status_ != kStatusCompleted) return;  // the first failure wins
  status_ = std::string(kStatusFailed);
  error_ = text;
}

void PiStream::EmitText(std::string text) {
  // Nothing is sent when the buffer holds back all of a delta, so callers can pass on its result
  // unchecked.
  if (text.empty()) return;
  // Has to precede the move below. The output is cleared at each turn start, while messages
  // already sent for earlier turns stay sent, so the two can differ.
  output_ += text;
  Message m = Typed(kMessageText);
  m.Content = std::move(text);
  emit_(std::move(m));
}

// Handles one line of output. Blank lines, invalid JSON, values that are not objects and events
// that do not decode are skipped without a message, and so are unknown event types; none of them
// fails the run.
void PiStream::HandleLine(std::string_view raw) {
  auto line = text::TrimSpace(raw);
  if (line.empty()) return;
  auto parsed = json::ParseStrict(line);
  if (!parsed || !parsed->is_object()) return;
  auto decoded = json::FromValue<PiStreamEvent>(*parsed);
  if (!decoded) return;
  PiStreamEvent& ev = *decoded;

  if (ev.Type == "agent_start") {
    Message m = Typed(kMessageStatus);
    m.Status = "running";
    emit_(std::move(m));
  } else if (ev.Type == "turn_start") {
    // The run's output is the answer of its last turn; text held back from an earlier turn goes.
    output_.clear();
    pending_.clear();
  } else if (ev.Type == "message_update") {
    if (!ev.AssistantMessageEvent) return;
    const auto& delta = *ev.AssistantMessageEvent;
    if (delta.Type == "text_delta") {
      // The buffer lasts from one delta to the next, so text held back now can be released by a
      // later delta or by Finish.
      EmitText(DrainPiTextBuffer(pending_, delta.Delta));
    } else if (delta.Type == "thinking_delta" && !delta.Delta.empty()) {
      Message m = Typed(kMessageThinking);
      m.Content = delta.Delta;
      emit_(std::move(m));
    }
  } else if (ev.Type == "tool_execution_start") {
    Message m = Typed(kMessageToolUse);
    m.Tool = ev.ToolName;
    m.CallID = ev.ToolCallID;
    // Arguments of another kind than an object are left out, and Input keeps its initial value.
    if (ev.Args && ev.Args->is_object()) m.Input = *ev.Args;
    emit_(std::move(m));
  } else if (ev.Type == "tool_execution_end") {
    Message m = Typed(kMessageToolResult);
    m.CallID = ev.ToolCallID;
    m.Output = DecodePiResult(ev.Result);
    emit_(std::move(m));
  } else if (ev.Type == "turn_end" || ev.Type == "message_end") {
    auto msg = DecodePiMessage(ev.Message);
    if (!msg) return;
    // Reason and error text are replaced together, so they belong to the same message. A later
    // turn that ends normally overwrites an earlier "error", which is how a run that recovers
    // avoids being failed by Finish. A message without a reason changes neither.
    if (!msg->StopReason.empty()) {
      last_stop_reason_ = msg->StopReason;
      last_error_message_ = msg->ErrorMessage;
    }
    // Both end events reach this branch, but tokens are counted at the end of a turn only;
    // counting at message ends too could add the same usage twice.
    if (ev.Type == "turn_end" && msg->Usage) {
      // The model named in the message comes first: with "m2" there and "m1" requested, the tokens
      // go to "m2".
      std::string key = !msg->Model.empty()         ? msg->Model
                        : !requested_model_.empty() ? requested_model_
                                                    : "unknown";
      // Adds to the entry, so turns with 100 and 50 input tokens on one model give 150.
      AddTokenUsage(usage_[key], {msg->Usage->Input, msg->Usage->Output, msg->Usage->CacheRead,
                                  msg->Usage->CacheWrite});
    }
  } else if (ev.Type == "auto_retry_end") {
    if (!ev.Success) {
      Fail(ev.FinalError.empty() ? "pi exhausted automatic retries" : ev.FinalError);
    }
  } else if (ev.Type == "error") {
    std::string text = DecodePiString(ev.Message);
    Message m = Typed(kMessageError);
    m.Content = text;
    // The message goes out even if the run has failed already; the call to Fail below then leaves
    // the first error in place.
    emit_(std::move(m));
    Fail(text);
  }
}

void PiStream::Finish() {
  // Flushed before the stop reason is looked at, so a failed run still reports its last piece of
  // text.
  EmitText(FlushPiTextBuffer(pending_));
  // Judges by the last recorded reason. Without an error text the failure reads: pi turn ended
  // with stop reason "error".
  if (last_stop_reason_ == "error" || last_stop_reason_ == "aborted") {
    Fail(!last_error_message_.empty()
             ? last_error_message_
             : fmt::format("pi turn ended with stop reason {}", text::Quote(last_stop_reason_)));
  }
}

std::pair<std::string, std::string> SplitPiModel(std::string_view model) {
  model = text::TrimSpace(model);
  // Splits at the first slash, so "p/a/b" gives provider "p" and name "a/b". Without a slash the
  // provider is empty and the whole text is the name.
  size_t slash = model.find('/');
  if (slash == std::string_view::npos) return {"", std::string(model)};
  return {std::string(text::TrimSpace(model.substr(0, slash))),
          std::string(text::TrimSpace(model.substr(slash + 1)))};
}

std::vector<std::string> BuildPiArgs(const std::string& session_file,
                                     const base::log::Logger& logger, const ExecOptions& opts) {
  std::vector<std::string> args = {"-p", "--mode", "json"};
  if (!session_file.empty()) {
    args.push_back("--session");
    args.push_back(session_file);
  }
  if (!opts.Model.empty()) {
    // Either half may be empty, and its flag is then left out: "p/" yields just a provider and
    // "/m" just a model.
    auto [provider, name] = SplitPiModel(opts.Model);
    if (!provider.empty()) {
      args.push_back("--provider");
      args.push_back(provider);
    }
    if (!name.empty()) {
      args.push_back("--model");
      args.push_back(name);
    }
  }
  if (!opts.SystemPrompt.empty()) {
    args.push_back("--append-system-prompt");
    args.push_back(opts.SystemPrompt);
  }
  // Custom arguments come last and pass the filter first, so that a flag blocked for pi cannot get
  // in after the ones set above.
  auto custom = FilterCustomArgs(opts.CustomArgs, BlockedFlagsFor("pi"), logger);
  args.insert(args.end(), custom.begin(), custom.end());
  return args;
}

// Names the directory without creating it; EnsurePiSessionFile does that. Fails when the home
// directory is unknown.
base::Result<std::string> PiSessionDir() {
  auto home = fs::HomeDir();
  if (!home) return base::Fail(home.error());
  return fs::Join(*home, ".quorvantel", "pi-sessions");
}

std::string PiSessionFileName(base::TimePoint t) {
  auto since = t.time_since_epoch();
  // Rounding down keeps the remainder between 0 and 999999999 even for times before the epoch. A
  // time 1.5 seconds after it gives "19700101T000001.500000000.jsonl", in UTC, and the fixed width
  // makes names sort by time.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  return fmt::format("{}.{:09d}.jsonl", buf, nanos);
}

base::Result<std::string> NewPiSessionPath() {
  QV_ASSIGN_OR_RETURN(std::string dir, PiSessionDir());
  return fs::Join(dir, PiSessionFileName(base::RealClock().Now()));
}

base::Result<std::string> ChoosePiSessionFile(const std::string& dir, const std::string& resume) {
  const std::string root = fs::Clean(dir);
  auto refuse = [&] {
    return base::Fail(Errorf("session {} is not a file inside {}", text::Quote(resume), root));
  };
  // Cleaned before the checks so that ".." cannot hide the real target: with root "/h/s",
  // "/h/s/../x" becomes "/h/x" and is refused. Relative paths and the root itself are refused too.
  const std::string path = fs::Clean(resume);
  if (!fs::IsAbs(path) || !fs::IsWithin(root, path) || path == root) return refuse();
  // No symbolic link below the session directory may lead the tool elsewhere.
  auto rel = fs::Rel(root, path);
  if (!rel) return refuse();
  std::string cur = root;
  // Walks down one part at a time. For "a/b.jsonl" under the root, "a" must be a directory and
  // "b.jsonl" a regular file. Lstat looks at a link itself, where a following call would report
  // its target.
  for (const auto& part : text::Split(*rel, "/")) {
    cur = fs::Join(cur, part);
    auto info = fs::Lstat(cur);
    if (!info) break;  // the rest does not exist yet and will be created
    if (info->IsSymlink()) return refuse();
    if (cur != path && !info->IsDir()) return refuse();
    if (cur == path && !info->IsRegular()) return refuse();
  }
  return path;
}

base::Status EnsurePiSessionFile(const std::string& path) {
  QV_RETURN_IF_ERROR(fs::MakeDirs(fs::Dir(path), fs::kDirMode));
  // Creates the file if needed but does not truncate it, so the content of a resumed session
  // survives. O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link. The
  // descriptor is closed at once, since pi gets the path and not the descriptor.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, fs::kFileMode);
  if (fd < 0) return base::Fail(fs::MakePathError("open", path, errno));
  ::close(fd);
  return Ok();
}

base::Result<Session> PiTool::Execute(ToolParts& parts, const Context& ctx,
                                      const std::string& prompt, const ExecOptions& opts) {
  // Resolved first, so a missing executable is reported before any directory or session file is
  // created.
  QV_ASSIGN_OR_RETURN(std::string resolved,
                      ResolveExecutable(parts.Cfg.ExecutablePath, "pi", "pi"));

  auto dir = PiSessionDir();
  if (!dir) return base::Fail(Wrapf(dir.error(), "pi session path: {}", dir.error()));
  std::string session_file;
  if (opts.ResumeSessionID.empty()) {
    session_file = fs::Join(*dir, PiSessionFileName(base::RealClock().Now()));
  } else {
    auto chosen = ChoosePiSessionFile(*dir, opts.ResumeSessionID);
    if (!chosen) return base::Fail(Wrapf(chosen.error(), "pi session file: {}", chosen.error()));
    session_file = *chosen;
  }
  if (auto st = EnsurePiSessionFile(session_file); !st) {
    return base::Fail(Wrapf(st.error(), "pi session file: {}", st.error()));
  }

  ProcessSpec spec;
  spec.Name = "pi";
  spec.Executable = std::move(resolved);
  spec.Args = BuildPiArgs(session_file, parts.Cfg.Logger, opts);
  spec.Env = BuildEnv(parts.Cfg.Env);
  // The prompt is written and the input closed by the process's own writer thread.
  spec.StdIn = process::Stdio::Bytes(prompt);
  spec.Clock = parts.Tuning.Clock;
  spec.WaitDelay = parts.Tuning.WaitDelay.value_or(kDefaultWaitDelay);
  spec.StderrPrefix = "[pi:stderr] ";
  // The run goes on after Execute has returned, so the callback holds its own copies of tuning,
  // options and path instead of references to the arguments.
  return StartProcessRun(parts.Runs, ctx, parts.Cfg.Logger, prompt, opts, std::move(spec),
                         [tuning = parts.Tuning, opts, session_file](ProcessRun& run) {
                           return Drive(run, tuning, opts, session_file);
                         });
}

}  // namespace qv::agent::cli
