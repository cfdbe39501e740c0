#include "runtime/engine/emitter.h"

#include <exception>
#include <utility>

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
    : ctx_(std::move(ctx)),
      store_(std::move(store)),
      identity_(std::move(identity)),
      reporter_(std::move(reporter)),
      token_(std::move(dispatchToken)),
      logger_(std::move(logger)) {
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

void eventEmitter::replaceToken(json::Value& v) const {
  if (v.is_string()) {
    replaceAll(v.get_ref<std::string&>(), token_);
  } else if (v.is_array()) {
    for (auto& element : v) replaceToken(element);
  } else if (v.is_object()) {
    // Keys can carry the token too; rebuild the object only when one does.
    bool key_hit = false;
    for (auto& [key, element] : v.items()) {
      if (key.find(token_) != std::string::npos) key_hit = true;
      replaceToken(element);
    }
    if (key_hit) {
      json::Value rebuilt = json::Value::object();
      for (auto& [key, element] : v.items()) {
        std::string k = key;
        replaceAll(k, token_);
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

Status eventEmitter::emitTrace(std::string_view type, std::optional<json::Value> payload,
                               const eventTrace& trace) {
  json::Value stored;
  RuntimeEvent event;
  {
    std::lock_guard lk(mu_);
    json::Value body =
        (payload && !payload->is_null()) ? std::move(*payload) : json::Value::object();
    if (metadata_ && body.is_object()) {
      for (const auto& [key, value] : metadata_->items()) {
        if (!body.contains(key)) body[key] = value;
      }
    }
    if (!trace.SessionID.empty()) lastTrace_ = trace;
    if (!token_.empty()) replaceToken(body);
    stored = keepsRaw(type, body) ? std::move(body) : telemetry::SanitizePayload(body);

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
    auto appended = store_.AppendNext(id, type, "runtime", stored);
    if (!appended) return Fail(appended.error());
    currentSeq_ = appended->Seq;
    if (auto state = recovery::RunStateOfEvent(type); state && *state != snapshotState_) {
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
    std::lock_guard lk(mu_);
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
  return Ok();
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
  metadata_ = std::move(metadata);
}

std::string eventEmitter::nextTurnID() {
  std::lock_guard lk(mu_);
  return identity_.DispatchID + ":turn:" + std::to_string(++turnSeq_);
}

void eventEmitter::setAfterEmit(AfterEmitHook hook) {
  std::lock_guard lk(mu_);
  afterEmit_ = std::move(hook);
}

int64_t eventEmitter::lastSeq() {
  std::lock_guard lk(mu_);
  return currentSeq_;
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
