#include "runtime/engine/emitter.h"

#include <sys/mman.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <utility>

#include "base/fs.h"
#include "protocol/dispatch/modes.h"
#include "runtime/recovery/recovery.h"
#include "runtime/telemetry/telemetry.h"

namespace qv::runtime::engine {

namespace {

// Types whose payload is stored as given: the tool and turn records the trace is read from.
bool rawType(std::string_view type) {
  static constexpr std::string_view kRaw[] = {
      "turn.started", "mcp.call",   "mcp.result",     "cli.call",         "cli.result",
      "bash.call",    "bash.result", "agent.tool_use", "agent.tool_result"};
  for (std::string_view raw : kRaw) {
    if (type == raw) return true;
  }
  return false;
}

bool keepsRaw(std::string_view type, const json::Value& payload) {
  if (rawType(type)) return true;
  if (type != "agent.message" || !payload.is_object()) return false;
  auto flag = payload.find("providerEvent");
  return flag != payload.end() && flag->is_boolean() && flag->get<bool>();
}

void replaceAll(std::string& text, const std::string& token) {
  size_t at = text.find(token);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (; at != std::string::npos; at = text.find(token, from)) {
    out.append(text, from, at - from);
    out.append(telemetry::kRedacted);
    from = at + token.size();
  }
  out.append(text, from);
  text = std::move(out);
}

}  // namespace

std::string sessionRoleForAssignment(const DispatchAssignment& assignment) {
  return protocol::dispatch::IsInteractionMode(assignment.Recovery.Mode) ? "SIDE_INTERACTION"
                                                                         : "CANONICAL_SDLC";
}

eventEmitter::eventEmitter(Context ctx, ledger::Ledger store, DispatchAssignment identity,
                           std::shared_ptr<RuntimeEventReporter> reporter,
                           std::string dispatchToken, base::log::Logger logger)
    : store_(std::move(store)),
      identity_(std::move(identity)),
      token_(std::make_shared<const std::string>(std::move(dispatchToken))),
      logger_(logger),
      sink_(std::make_shared<reportSink>(std::move(ctx), std::move(reporter), std::move(logger))) {
  lastTrace_.SessionID = identity_.Recovery.SessionID;
}

eventEmitter::~eventEmitter() {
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

void eventEmitter::replaceToken(json::Value& v, const std::string& token) {
  if (v.is_string()) {
    replaceAll(v.get_ref<std::string&>(), token);
  } else if (v.is_array()) {
    for (auto& element : v) replaceToken(element, token);
  } else if (v.is_object()) {
    // Keys can carry the token too; rebuild the object only when one does.
    bool key_hit = false;
    for (auto& [key, element] : v.items()) {
      if (key.find(token) != std::string::npos) key_hit = true;
      replaceToken(element, token);
    }
    if (key_hit) {
      json::Value rebuilt = json::Value::object();
      for (auto& [key, element] : v.items()) {
        std::string k = key;
        replaceAll(k, token);
        rebuilt[k] = std::move(element);
      }
      v = std::move(rebuilt);
    }
  }
}

Status eventEmitter::emit(std::string_view type, std::optional<json::Value> payload) {
  eventTrace trace;
  {
    std::lock_guard lk(mu_);
    trace = lastTrace_;
  }
  return emitTrace(type, std::move(payload), trace);
}

json::Value eventEmitter::completePayload(std::string_view type, json::Value body,
                                          const json::Value* metadata, const std::string& token) {
  if (body.is_null()) body = json::Value::object();
  if (metadata != nullptr && body.is_object()) {
    for (const auto& [key, value] : metadata->items()) {
      if (!body.contains(key)) body[key] = value;
    }
  }
  if (!token.empty()) replaceToken(body, token);
  return keepsRaw(type, body) ? std::move(body) : telemetry::SanitizePayload(body);
}

std::shared_ptr<const ledger::EventIdentity> eventEmitter::identityLocked(
    const eventTrace& trace) {
  if (!trace.SessionID.empty() && !(lastTrace_ == trace)) lastTrace_ = trace;
  if (identity_cache_ && identityTrace_ == trace) return identity_cache_;
  ledger::EventIdentity id;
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
  identity_cache_ = std::make_shared<const ledger::EventIdentity>(std::move(id));
  identityTrace_ = trace;
  return identity_cache_;
}

void eventEmitter::reportSink::noteSeq(int64_t seq) {
  int64_t seen = currentSeq_.load();
  while (seen < seq && !currentSeq_.compare_exchange_weak(seen, seq)) {
  }
}

Status eventEmitter::emitTrace(std::string_view type, std::optional<json::Value> payload,
                               const eventTrace& trace) {
  std::shared_ptr<const ledger::EventIdentity> id;
  std::shared_ptr<const json::Value> metadata;
  {
    std::lock_guard lk(mu_);
    id = identityLocked(trace);
    metadata = metadata_;
  }
  json::Value stored = completePayload(type, payload ? std::move(*payload) : json::Value(),
                                       metadata.get(), *token_);
  RuntimeEvent event;
  const std::optional<std::string_view> state = recovery::RunStateOfEvent(type);
  {
    // Only an event that moves the run state waits here, for the one before it and its snapshot.
    std::unique_lock snapshot(snapshot_mu_, std::defer_lock);
    if (state) snapshot.lock();
    auto appended = store_.AppendNext(*id, type, "runtime", stored);
    if (!appended) {
      sink_->noteLost(appended.error());
      return Fail(appended.error());
    }
    sink_->noteSeq(appended->Seq);
    if (state && *state != snapshotState_) {
      if (Status st = store_.WriteSnapshot(appended->Seq, *state); st) {
        snapshotState_ = std::string(*state);
      } else {
        logger_.Error("write snapshot failed", {{"type", appended->Type},
                                                {"seq", appended->Seq},
                                                {"error", st.error().Message()}});
      }
    }
    event = std::move(*appended);
  }
  sink_->reportAppended(event, stored);
  return Ok();
}

Status eventEmitter::emitQueued(std::string_view type, json::Value payload) {
  eventTrace trace;
  {
    std::lock_guard lk(mu_);
    trace = lastTrace_;
  }
  return emitTraceQueued(
      type, [payload = std::move(payload)]() mutable { return std::move(payload); }, trace);
}

namespace {

// Memory for queued events, taken in slabs of many events. An agent's burst queues events far
// faster than the ledger writes them, so the pump keeps taking new memory while the committer
// releases old: from the general allocator that means growing the pump's heap a page at a time
// (a system call each) while the committer frees into that same heap under its lock. Here the
// pump takes the next slot of the current slab and the committer only counts a slot as gone; a
// slab is given back once all its slots are (slots are not reused). Thread-safe.
class slabPool {
 public:
  explicit slabPool(size_t slot) : slot_((slot + kHeader + 15) / 16 * 16) {}

  void* Allocate() {
    std::lock_guard lk(mu_);
    if (current_ == nullptr || next_ == kSlots) {
      if (current_ != nullptr) release(current_);  // the pool's own hold on a full slab
      // Mapped with its pages in place: one system call instead of a page fault for each page
      // the pump would touch next.
      void* raw = ::mmap(nullptr, bytes(), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
      if (raw == MAP_FAILED) throw std::bad_alloc();
      current_ = new (raw) slab();
      current_->bytes = bytes();
      next_ = 0;
    }
    char* at = reinterpret_cast<char*>(current_ + 1) + slot_ * next_++;
    current_->live.fetch_add(1, std::memory_order_relaxed);
    *reinterpret_cast<slab**>(at) = current_;
    return at + kHeader;
  }

  static void Free(void* p) {
    release(*reinterpret_cast<slab**>(static_cast<char*>(p) - kHeader));
  }

 private:
  static constexpr size_t kSlots = 256;
  static constexpr size_t kHeader = 16;  // the slot's slab, keeping the object 16-byte aligned
  struct alignas(16) slab {
    std::atomic<size_t> live{1};  // slots in use, plus one while the pool still fills it
    size_t bytes = 0;
  };
  size_t bytes() const { return sizeof(slab) + slot_ * kSlots; }
  static void release(slab* s) {
    if (s->live.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      const size_t n = s->bytes;
      s->~slab();
      ::munmap(s, n);
    }
  }

  const size_t slot_;
  std::mutex mu_;
  slab* current_ = nullptr;
  size_t next_ = 0;
};

}  // namespace

// Everything a queued event needs once its group is written, in one allocation from a slab; the
// builder and what it holds go as soon as the payload is built.
class eventEmitter::queuedEvent final : public ledger::QueuedAppend {
 public:
  static void* operator new(size_t size) {
    if (size != sizeof(queuedEvent)) return ::operator new(size);
    return pool().Allocate();
  }
  static void operator delete(void* p, size_t size) {
    if (size != sizeof(queuedEvent)) return ::operator delete(p);
    slabPool::Free(p);
  }

  Result<const json::Value*> Payload() override {
    json::Value body;
    if (from_event != nullptr) {
      body = from_event(event);
      event = providers::ProviderEvent();
    } else if (build) {
      PayloadBuilder b = std::move(build);
      build = nullptr;
      body = b();
    }
    stored = completePayload(type, std::move(body), metadata.get(), *token);
    built = true;
    return &stored;
  }

  void Done(const Result<RuntimeEvent>& appended) override {
    auto self = sink.lock();
    if (!self) return;
    if (!appended) {
      // Nobody waits for this event any more: say here that it was lost, report nothing, and
      // keep the loss for the dispatch, which must not end as if every event were recorded.
      self->logger_.Error("append event failed", {{"error", appended.error().Message()}});
      self->noteLost(appended.error());
      return;
    }
    if (!built) return;
    self->noteSeq(appended->Seq);
    self->reportAppended(*appended, stored);
  }

  std::string type;
  PayloadBuilder build;
  providers::ProviderEvent event;  // with from_event instead of build
  ProviderPayload from_event = nullptr;
  std::shared_ptr<const json::Value> metadata;
  std::shared_ptr<const std::string> token;
  // Never the emitter itself: see emitter.h.
  std::weak_ptr<reportSink> sink;
  json::Value stored;
  bool built = false;

 private:
  static slabPool& pool() {
    // Never destroyed: queued events may outlive everything else at exit.
    static slabPool* p = new slabPool(sizeof(queuedEvent));
    return *p;
  }
};

Status eventEmitter::emitTraceQueued(std::string_view type, PayloadBuilder payload,
                                     const eventTrace& trace, size_t sizeHint) {
  // An event that moves the run state rewrites the snapshot right after it is on disk: that one
  // keeps the waiting path.
  if (recovery::RunStateOfEvent(type)) {
    return emitTrace(type, payload ? std::optional<json::Value>(payload()) : std::nullopt, trace);
  }
  auto queued = std::make_unique<queuedEvent>();
  queued->type = std::string(type);
  queued->build = std::move(payload);
  return queue(type, std::move(queued), trace, sizeHint);
}

Status eventEmitter::emitProviderEventQueued(std::string_view type,
                                             providers::ProviderEvent&& event,
                                             ProviderPayload payload, const eventTrace& trace,
                                             size_t sizeHint) {
  if (recovery::RunStateOfEvent(type)) {
    return emitTrace(type, payload ? std::optional<json::Value>(payload(event)) : std::nullopt,
                     trace);
  }
  auto queued = std::make_unique<queuedEvent>();
  queued->type = std::string(type);
  queued->event = std::move(event);
  queued->from_event = payload;
  return queue(type, std::move(queued), trace, sizeHint);
}

Status eventEmitter::queue(std::string_view type, std::unique_ptr<queuedEvent> append,
                           const eventTrace& trace, size_t sizeHint) {
  queuedEvent& queued = *append;
  // The payload is built, completed and encoded on the ledger's committer, off the caller's
  // task; the metadata and token it needs are the ones in force now.
  queued.token = token_;
  // The committer may run this after the emitter is gone; it holds what reports the event only
  // while it reports, and reports nothing once the emitter is gone.
  queued.sink = sink_;
  std::shared_ptr<const ledger::EventIdentity> id;
  {
    std::lock_guard lk(mu_);
    id = identityLocked(trace);
    queued.metadata = metadata_;
  }
  return store_.AppendQueued(std::move(id), type, "runtime", std::move(append), sizeHint);
}

void eventEmitter::reportSink::reportAppended(const RuntimeEvent& event,
                                              const json::Value& stored) {
  if (reporter_) {
    try {
      reporter_->ReportRuntimeEvent(ctx_, telemetry::CompactRuntimeEventForLive(event));
    } catch (const std::exception& e) {
      logger_.Error("runtime event reporter failed", {{"type", event.Type}, {"seq", event.Seq},
                                                      {"error", e.what()}});
    } catch (...) {
      logger_.Error("runtime event reporter failed", {{"type", event.Type}, {"seq", event.Seq}});
    }
  }
  AfterEmitHook hook;
  {
    std::lock_guard lk(hook_mu_);
    hook = afterEmit_;
  }
  if (hook) {
    try {
      hook(event.Type, stored);
    } catch (const std::exception& e) {
      logger_.Error("after-emit hook failed", {{"type", event.Type}, {"seq", event.Seq},
                                               {"error", e.what()}});
    } catch (...) {
      logger_.Error("after-emit hook failed", {{"type", event.Type}, {"seq", event.Seq}});
    }
  }
}

void eventEmitter::setMetadata(const protocol::packagecontract::Manifest& manifest,
                               const DispatchAssignment& assignment) {
  const std::string role = manifest.SessionRole.empty() ? sessionRoleForAssignment(assignment)
                                                        : manifest.SessionRole;
  json::Value metadata = {{"taskPatternKey", manifest.TaskPatternKey},
                          {"sessionRole", role},
                          {"trialId", manifest.TrialID},
                          {"trialArm", manifest.TrialArm}};
  std::lock_guard lk(mu_);
  metadata_ = std::make_shared<const json::Value>(std::move(metadata));
}

std::string eventEmitter::nextTurnID() {
  std::lock_guard lk(mu_);
  return identity_.DispatchID + ":turn:" + std::to_string(++turnSeq_);
}

void eventEmitter::setAfterEmit(AfterEmitHook hook) {
  std::lock_guard lk(sink_->hook_mu_);
  sink_->afterEmit_ = std::move(hook);
}

int64_t eventEmitter::lastSeq() { return sink_->currentSeq_.load(); }

void eventEmitter::reportSink::noteLost(const Error& err) {
  // Only a write the disk refused loses an event the dispatch must answer for. An event the ledger
  // refuses for its content (an agent's NaN or over-deep payload) could never be recorded; it is
  // dropped with its log line and the run goes on.
  if (err.As<base::fs::PathError>() == nullptr) return;
  std::lock_guard lk(lost_mu_);
  if (!lost_) lost_ = err;
}

std::optional<Error> eventEmitter::lostEvent() {
  std::lock_guard lk(sink_->lost_mu_);
  return sink_->lost_;
}

std::optional<base::Chan<providers::Guidance>> eventEmitter::observeGuidanceReceipts(
    const Context& ctx, std::optional<base::Chan<providers::Guidance>> in) {
  if (!in) return std::nullopt;
  // Capacity 1: the observer hands on an item only once the reader has taken the one before,
  // and withdraws an item still untaken when its context ends.
  base::Chan<providers::Guidance> out(1);
  auto [observer_ctx, cancel] = Context::WithCancel(ctx);
  std::lock_guard lk(observers_mu_);
  observer_cancels_.push_back(cancel);
  observers_.emplace_back([this, observer_ctx, in = *in, out] {
    try {
      observe(observer_ctx, in, out);
    } catch (const std::exception& e) {
      logger_.Error("guidance observer failed", {{"dispatch", identity_.DispatchID},
                                                 {"error", e.what()}});
    } catch (...) {
      logger_.Error("guidance observer failed", {{"dispatch", identity_.DispatchID}});
    }
    out.Close();
  });
  return out;
}

void eventEmitter::observe(const Context& ctx, base::Chan<providers::Guidance> in,
                           base::Chan<providers::Guidance> out) {
  std::weak_ptr<eventEmitter> weak = weak_from_this();
  for (;;) {
    std::optional<providers::Guidance> item = in.Recv(ctx);
    if (!item) {
      // An item the reader has not taken by the end of the context is dropped with it.
      if (ctx.Done()) (void)out.TryRecv();
      return;
    }
    const int64_t id = item->ID;
    (void)emit("guidance.received", json::Value{{"guidanceId", id}});
    item->Ack = [weak, id, previous = std::move(item->Ack)](
                    const std::string& status, const std::string& error,
                    const std::string& reply) {
      if (auto self = weak.lock()) {
        const char* type = status == providers::kGuidanceApplied ? "guidance.applied"
                                                                 : "guidance.failed";
        (void)self->emit(type, json::Value{{"guidanceId", id}, {"status", status}});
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

}  // namespace qv::runtime::engine
