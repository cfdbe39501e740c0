#include "workflow/engine/emitter.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include "base/fs.h"
#include "task/dispatch/modes.h"
#include "record/recoveryplan/recovery.h"
#include "record/telemetry/telemetry.h"

namespace qv::workflow::engine {

namespace {

// Types whose payload is stored as given: the tool and turn records the trace is read from.
bool RawType(std::string_view type) {
  static constexpr std::string_view kRaw[] = {
      "turn.started", "mcp.call",    "mcp.result",     "cli.call",         "cli.result",
      "bash.call",    "bash.result", "agent.tool_use", "agent.tool_result"};
  for (std::string_view raw : kRaw) {
    if (type == raw) return true;
  }
  return false;
}

bool KeepsRaw(std::string_view type, const json::Value& payload) {
  if (RawType(type)) return true;
  if (type != "agent.message" || !payload.is_object()) return false;
  auto flag = payload.find("providerEvent");
  return flag != payload.end() && flag->is_boolean() && flag->get<bool>();
}

void RedactOccurrences(std::string& text, const std::string& token) {
  size_t at = text.find(token);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (; at != std::string::npos; at = text.find(token, from)) {
    out.append(text, from, at - from);
    out.append(record::telemetry::kRedacted);
    from = at + token.size();
  }
  out.append(text, from);
  text = std::move(out);
}

// Replaces the token in every text and member name of v.
void ReplaceToken(json::Value& v, const std::string& token) {
  if (v.is_string()) {
    RedactOccurrences(v.get_ref<std::string&>(), token);
  } else if (v.is_array()) {
    for (auto& element : v) ReplaceToken(element, token);
  } else if (v.is_object()) {
    // Keys can carry the token too; rebuild the object only when one does.
    bool key_hit = false;
    for (auto& [key, element] : v.items()) {
      if (key.find(token) != std::string::npos) key_hit = true;
      ReplaceToken(element, token);
    }
    if (key_hit) {
      json::Value rebuilt = json::Value::object();
      for (auto& [key, element] : v.items()) {
        std::string k = key;
        RedactOccurrences(k, token);
        rebuilt[k] = std::move(element);
      }
      v = std::move(rebuilt);
    }
  }
}

}  // namespace

std::string SessionRoleForAssignment(const DispatchAssignment& assignment) {
  return task::dispatch::IsInteractionMode(assignment.Recovery.Mode) ? "SIDE_INTERACTION"
                                                                     : "CANONICAL_SDLC";
}

EventEmitter::EventEmitter(Context ctx, record::ledger::Ledger store, DispatchAssignment identity,
                           std::shared_ptr<RuntimeEventReporter> reporter,
                           std::string dispatch_token, base::log::Logger logger)
    : store_(std::move(store)),
      identity_(std::move(identity)),
      token_(std::make_shared<const std::string>(std::move(dispatch_token))),
      logger_(logger),
      sink_(std::make_shared<ReportSink>(std::move(ctx), std::move(reporter), std::move(logger))) {
  last_trace_.SessionID = identity_.Recovery.SessionID;
}

EventEmitter::~EventEmitter() {
  std::vector<CancelFunc> cancels;
  std::vector<std::jthread> observers;
  {
    std::lock_guard lk(observers_mu_);
    cancels.swap(observer_cancels_);
    observers.swap(observers_);
  }
  for (auto& cancel : cancels) cancel();
  observers.clear();  // joins
}

Status EventEmitter::Emit(std::string_view type, std::optional<json::Value> payload) {
  EventTrace trace;
  {
    std::lock_guard lk(mu_);
    trace = last_trace_;
  }
  return EmitTrace(type, std::move(payload), trace);
}

json::Value EventEmitter::CompletePayload(std::string_view type, json::Value body,
                                          const json::Value* metadata, const std::string& token) {
  if (body.is_null()) body = json::Value::object();
  if (metadata != nullptr && body.is_object()) {
    for (const auto& [key, value] : metadata->items()) {
      if (!body.contains(key)) body[key] = value;
    }
  }
  if (!token.empty()) ReplaceToken(body, token);
  return KeepsRaw(type, body) ? std::move(body) : record::telemetry::SanitizePayload(body);
}

record::ledger::EventIdentity EventEmitter::IdentityLocked(const EventTrace& trace) {
  if (!trace.SessionID.empty()) last_trace_ = trace;
  record::ledger::EventIdentity id;
  id.TenantID = identity_.TenantID;
  id.WorkitemID = identity_.WorkitemID;
  id.DispatchID = identity_.DispatchID;
  id.Attempt = identity_.Attempt;
  id.RuntimeID = identity_.RuntimeID;
  id.Provider = trace.Provider.empty() ? identity_.AgentSelection.Provider : trace.Provider;
  id.SessionID = trace.SessionID;
  id.ParentSessionID = trace.ParentSessionID;
  id.TurnID = trace.TurnID;
  id.SpanID = trace.SpanID;
  id.ParentSpanID = trace.ParentSpanID;
  return id;
}

void EventEmitter::ReportSink::NoteSeq(int64_t seq) {
  int64_t seen = CurrentSeq.load();
  while (seen < seq && !CurrentSeq.compare_exchange_weak(seen, seq)) {
  }
}

Status EventEmitter::EmitTrace(std::string_view type, std::optional<json::Value> payload,
                               const EventTrace& trace) {
  record::ledger::EventIdentity id;
  std::shared_ptr<const json::Value> metadata;
  {
    std::lock_guard lk(mu_);
    id = IdentityLocked(trace);
    metadata = metadata_;
  }
  json::Value stored =
      CompletePayload(type, payload ? std::move(*payload) : json::Value(), metadata.get(), *token_);
  RuntimeEvent event;
  const std::optional<std::string_view> state = record::recoveryplan::RunStateOfEvent(type);
  {
    // Only an event that moves the run state waits here, for the one before it and its snapshot.
    std::unique_lock snapshot(snapshot_mu_, std::defer_lock);
    if (state) snapshot.lock();
    auto appended = store_.AppendNext(id, type, "runtime", stored);
    if (!appended) {
      sink_->NoteLost(appended.error());
      return Fail(appended.error());
    }
    sink_->NoteSeq(appended->Seq);
    if (state && *state != snapshot_state_) {
      if (Status st = store_.WriteSnapshot(appended->Seq, *state); st) {
        snapshot_state_ = std::string(*state);
      } else {
        logger_.Error(
            "write snapshot failed",
            {{"type", appended->Type}, {"seq", appended->Seq}, {"error", st.error().Message()}});
      }
    }
    event = std::move(*appended);
  }
  sink_->ReportAppended(event, &stored);
  return Ok();
}

Status EventEmitter::EmitQueued(std::string_view type, json::Value payload) {
  EventTrace trace;
  {
    std::lock_guard lk(mu_);
    trace = last_trace_;
  }
  return EmitTraceQueued(
      type, [payload = std::move(payload)]() mutable { return std::move(payload); }, trace);
}

Status EventEmitter::EmitTraceQueued(std::string_view type, PayloadBuilder payload,
                                     const EventTrace& trace, size_t size_hint) {
  // An event that moves the run state rewrites the snapshot right after it is on disk: that one
  // keeps the waiting path.
  if (record::recoveryplan::RunStateOfEvent(type)) {
    return EmitTrace(type, payload ? std::optional<json::Value>(payload()) : std::nullopt, trace);
  }
  record::ledger::EventIdentity id;
  std::shared_ptr<const json::Value> metadata;
  {
    std::lock_guard lk(mu_);
    id = IdentityLocked(trace);
    metadata = metadata_;
  }
  // The payload is built, completed and encoded on the ledger's committer, off the caller's
  // task; the metadata and token it needs are the ones in force now. The builder and what it
  // holds go as soon as the payload is built.
  auto stored = std::make_shared<std::shared_ptr<const json::Value>>();
  record::ledger::Ledger::PayloadFn make =
      [type = std::string(type), build = std::move(payload), metadata = std::move(metadata),
       token = token_, stored]() mutable -> Result<std::shared_ptr<const json::Value>> {
    json::Value body;
    if (build) {
      PayloadBuilder b = std::move(build);
      build = nullptr;
      body = b();
    }
    *stored = std::make_shared<const json::Value>(
        CompletePayload(type, std::move(body), metadata.get(), *token));
    return *stored;
  };
  // The committer may run this after the emitter is gone: it holds only what reports the event
  // (never the emitter itself, see emitter.h), and reports nothing once the emitter is gone.
  std::weak_ptr<ReportSink> sink = sink_;
  return store_.AppendQueued(
      std::move(id), type, "runtime", std::move(make),
      [sink, stored](const Result<RuntimeEvent>& appended) {
        if (auto self = sink.lock(); self && (!appended || *stored)) {
          self->SettleQueued(appended, stored->get());
        }
      },
      size_hint);
}

namespace {

// Writes a payload that is stored raw: what it is given goes on to `out` with the dispatch's token
// replaced in every text and member name, and a value the ledger could not read back (a NaN or
// infinite number, an embedded document nested too deep) is refused as the ledger refuses it.
class StoredPayloadWriter final : public json::Writer {
 public:
  StoredPayloadWriter(json::Writer& out, const std::string& token) : out_(out), token_(token) {}
  void BeginObject() override {
    ++depth_;
    out_.BeginObject();
  }
  void EndObject() override {
    --depth_;
    out_.EndObject();
  }
  void BeginArray() override {
    ++depth_;
    out_.BeginArray();
  }
  void EndArray() override {
    --depth_;
    out_.EndArray();
  }
  void Key(std::string_view key) override {
    if (HasToken(key)) return out_.Key(Redacted(key));
    out_.Key(key);
  }
  void String(std::string_view s) override {
    if (HasToken(s)) return out_.String(Redacted(s));
    out_.String(s);
  }
  void Int(int64_t v) override { out_.Int(v); }
  void Uint(uint64_t v) override { out_.Uint(v); }
  void Double(double v) override {
    Check(json::Value(v), depth_ + 1);
    out_.Double(v);
  }
  void Bool(bool v) override { out_.Bool(v); }
  void Null() override { out_.Null(); }
  using Writer::Write;
  void Write(const json::Value& v) override {
    Check(v, depth_ + 1);
    if (!status_) return;  // refused: the payload is not written
    if (!token_.empty() && ContainsToken(v)) {
      json::Value copy = v;
      ReplaceToken(copy, token_);
      return out_.Write(copy);
    }
    out_.Write(v);
  }
  // The first value refused, or success.
  const Status& FirstRefusal() const { return status_; }

 private:
  bool HasToken(std::string_view s) const {
    return !token_.empty() && s.find(token_) != std::string_view::npos;
  }
  std::string Redacted(std::string_view s) const {
    std::string text(s);
    RedactOccurrences(text, token_);
    return text;
  }
  // Called only on values the ledger's check has passed, whose depth is bounded.
  bool ContainsToken(const json::Value& v) const {
    if (v.is_string()) return HasToken(v.get_ref<const std::string&>());
    if (v.is_array()) {
      for (const auto& element : v) {
        if (ContainsToken(element)) return true;
      }
    } else if (v.is_object()) {
      for (const auto& [key, element] : v.items()) {
        if (HasToken(key) || ContainsToken(element)) return true;
      }
    }
    return false;
  }
  void Check(const json::Value& v, int depth) {
    if (status_) status_ = record::ledger::CheckPayload(v, depth);
  }

  json::Writer& out_;
  const std::string& token_;
  int depth_ = 0;
  Status status_;
};

}  // namespace

// The agent events of one append: writes each one's payload when its group is written and reports
// it once it is on disk, both on the ledger's committer, releasing each event as it goes.
class EventEmitter::AgentEvents final : public record::ledger::QueuedEvents {
 public:
  AgentEvents(std::vector<AgentEvent> events, AgentPayloadWriter write,
              std::shared_ptr<const json::Value> metadata, std::shared_ptr<const std::string> token,
              std::weak_ptr<ReportSink> sink)
      : events_(std::move(events)),
        stored_(events_.size()),
        write_(write),
        metadata_(std::move(metadata)),
        token_(std::move(token)),
        sink_(std::move(sink)) {}

  Status WritePayload(size_t i, std::string& text) override {
    AgentEvent& e = events_[i];
    if (!StoredRaw(e.Type)) {
      // Redacted: built as a document, as any other event is.
      json::TreeWriter<json::Value> tree;
      write_(tree, std::move(e.Event), nullptr);
      stored_[i] = CompletePayload(e.Type, tree.Take(), metadata_.get(), *token_);
      QV_RETURN_IF_ERROR(record::ledger::CheckPayload(stored_[i]));
      text = json::CompactSorted(stored_[i]);
      return Ok();
    }
    json::CompactWriter out(text);
    StoredPayloadWriter w(out, *token_);
    write_(w, std::move(e.Event), metadata_.get());
    if (!w.FirstRefusal()) text.clear();
    return w.FirstRefusal();
  }

  void Done(size_t i, const Result<RuntimeEvent>& appended) override {
    AgentEvent done = std::move(events_[i]);
    json::Value stored = std::move(stored_[i]);
    if (auto self = sink_.lock()) {
      self->SettleQueued(appended, stored.is_null() ? nullptr : &stored);
    }
  }

 private:
  // Agent events carry "providerEvent": true, so an agent message is kept raw too.
  static bool StoredRaw(std::string_view type) { return RawType(type) || type == "agent.message"; }

  std::vector<AgentEvent> events_;
  std::vector<json::Value> stored_;  // the documents of the redacted ones
  const AgentPayloadWriter write_;
  const std::shared_ptr<const json::Value> metadata_;
  const std::shared_ptr<const std::string> token_;
  const std::weak_ptr<ReportSink> sink_;
};

Status EventEmitter::EmitAgentEventsQueued(std::vector<AgentEvent> events,
                                           AgentPayloadWriter write) {
  auto moves = [](const AgentEvent& e) {
    return record::recoveryplan::RunStateOfEvent(e.Type).has_value();
  };
  if (std::none_of(events.begin(), events.end(), moves)) {
    return QueueAgentEvents(std::move(events), write);
  }
  // Rare: an event that moves the run state waits for the disk, after the events before it.
  Status first;
  std::vector<AgentEvent> run;
  auto keep = [&first](Status st) {
    if (first && !st) first = std::move(st);
  };
  for (AgentEvent& e : events) {
    if (!moves(e)) {
      run.push_back(std::move(e));
      continue;
    }
    keep(QueueAgentEvents(std::move(run), write));
    run.clear();
    json::TreeWriter<json::Value> tree;
    write(tree, std::move(e.Event), nullptr);
    keep(EmitTrace(e.Type, tree.Take(), e.Trace));
  }
  keep(QueueAgentEvents(std::move(run), write));
  return first;
}

Status EventEmitter::QueueAgentEvents(std::vector<AgentEvent> events, AgentPayloadWriter write) {
  if (events.empty()) return Ok();
  std::vector<record::ledger::QueuedEvent> batch;
  batch.reserve(events.size());
  std::shared_ptr<const json::Value> metadata;
  {
    std::lock_guard lk(mu_);
    metadata = metadata_;
    // Consecutive events of one trace (a burst of one turn's messages) share one identity.
    const EventTrace* last = nullptr;
    std::shared_ptr<const record::ledger::EventIdentity> id;
    for (const AgentEvent& e : events) {
      if (last == nullptr || !(*last == e.Trace)) {
        id = std::make_shared<const record::ledger::EventIdentity>(IdentityLocked(e.Trace));
        last = &e.Trace;
      }
      batch.push_back(record::ledger::QueuedEvent{id, e.Type, e.SizeHint});
    }
  }
  auto queued =
      std::make_shared<AgentEvents>(std::move(events), write, std::move(metadata), token_, sink_);
  return store_.AppendQueued(std::move(batch), "runtime", std::move(queued));
}

void EventEmitter::ReportSink::SettleQueued(const Result<RuntimeEvent>& appended,
                                            const json::Value* stored) {
  if (!appended) {
    // Nobody waits for this event any more: say here that it was lost, report nothing, and keep
    // the loss for the dispatch, which must not end as if every event were recorded.
    Logger.Error("append event failed", {{"error", appended.error().Message()}});
    NoteLost(appended.error());
    return;
  }
  NoteSeq(appended->Seq);
  ReportAppended(*appended, stored);
}

void EventEmitter::ReportSink::ReportAppended(const RuntimeEvent& event,
                                              const json::Value* stored) {
  if (Reporter) {
    try {
      Reporter->ReportRuntimeEvent(Ctx, record::telemetry::CompactRuntimeEventForLive(event));
    } catch (const std::exception& e) {
      Logger.Error("runtime event reporter failed",
                   {{"type", event.Type}, {"seq", event.Seq}, {"error", e.what()}});
    } catch (...) {
      Logger.Error("runtime event reporter failed", {{"type", event.Type}, {"seq", event.Seq}});
    }
  }
  if (stored == nullptr) return;
  AfterEmitHook hook;
  {
    std::lock_guard lk(HookMu);
    hook = AfterEmit;
  }
  if (hook) {
    try {
      hook(event.Type, *stored);
    } catch (const std::exception& e) {
      Logger.Error("after-emit hook failed",
                   {{"type", event.Type}, {"seq", event.Seq}, {"error", e.what()}});
    } catch (...) {
      Logger.Error("after-emit hook failed", {{"type", event.Type}, {"seq", event.Seq}});
    }
  }
}

void EventEmitter::SetMetadata(const task::packagecontract::Manifest& manifest,
                               const DispatchAssignment& assignment) {
  const std::string role =
      manifest.SessionRole.empty() ? SessionRoleForAssignment(assignment) : manifest.SessionRole;
  json::Value metadata = {{"taskPatternKey", manifest.TaskPatternKey},
                          {"sessionRole", role},
                          {"trialId", manifest.TrialID},
                          {"trialArm", manifest.TrialArm}};
  std::lock_guard lk(mu_);
  metadata_ = std::make_shared<const json::Value>(std::move(metadata));
}

std::string EventEmitter::NextTurnID() {
  std::lock_guard lk(mu_);
  return identity_.DispatchID + ":turn:" + std::to_string(++turn_seq_);
}

void EventEmitter::SetAfterEmit(AfterEmitHook hook) {
  std::lock_guard lk(sink_->HookMu);
  sink_->AfterEmit = std::move(hook);
}

int64_t EventEmitter::LastSeq() { return sink_->CurrentSeq.load(); }

void EventEmitter::ReportSink::NoteLost(const Error& err) {
  // Only a write the disk refused loses an event the dispatch must answer for. An event the ledger
  // refuses for its content (an agent's NaN or over-deep payload) could never be recorded; it is
  // dropped with its log line and the run goes on.
  if (err.As<base::fs::PathError>() == nullptr) return;
  std::lock_guard lk(LostMu);
  if (!Lost) Lost = err;
}

std::optional<Error> EventEmitter::LostEvent() {
  std::lock_guard lk(sink_->LostMu);
  return sink_->Lost;
}

std::optional<base::Chan<agent::providers::Guidance>> EventEmitter::ObserveGuidanceReceipts(
    const Context& ctx, std::optional<base::Chan<agent::providers::Guidance>> in) {
  if (!in) return std::nullopt;
  // Capacity 1: the observer hands on an item only once the reader has taken the one before,
  // and withdraws an item still untaken when its context ends.
  base::Chan<agent::providers::Guidance> out(1);
  auto [observer_ctx, cancel] = Context::WithCancel(ctx);
  std::lock_guard lk(observers_mu_);
  observer_cancels_.push_back(cancel);
  observers_.emplace_back([this, observer_ctx, in = *in, out] {
    try {
      Observe(observer_ctx, in, out);
    } catch (const std::exception& e) {
      logger_.Error("guidance observer failed",
                    {{"dispatch", identity_.DispatchID}, {"error", e.what()}});
    } catch (...) {
      logger_.Error("guidance observer failed", {{"dispatch", identity_.DispatchID}});
    }
    out.Close();
  });
  return out;
}

void EventEmitter::Observe(const Context& ctx, base::Chan<agent::providers::Guidance> in,
                           base::Chan<agent::providers::Guidance> out) {
  std::weak_ptr<EventEmitter> weak = weak_from_this();
  for (;;) {
    std::optional<agent::providers::Guidance> item = in.Recv(ctx);
    if (!item) {
      // An item the reader has not taken by the end of the context is dropped with it.
      if (ctx.Done()) (void)out.TryRecv();
      return;
    }
    const int64_t id = item->ID;
    (void)Emit("guidance.received", json::Value{{"guidanceId", id}});
    item->Ack = [weak, id, previous = std::move(item->Ack)](
                    const std::string& status, const std::string& error, const std::string& reply) {
      if (auto self = weak.lock()) {
        const char* type =
            status == agent::providers::kGuidanceApplied ? "guidance.applied" : "guidance.failed";
        (void)self->Emit(type, json::Value{{"guidanceId", id}, {"status", status}});
      }
      if (previous) previous(status, error, reply);
    };
    // Waits while the reader has not yet taken the previous item.
    if (!out.Send(ctx, std::move(*item))) {
      (void)out.TryRecv();
      return;
    }
  }
}

}  // namespace qv::workflow::engine
