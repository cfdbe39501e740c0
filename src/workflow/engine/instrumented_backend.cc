#include "workflow/engine/instrumented_backend.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <utility>

namespace qv::workflow::engine {

namespace {

using agent::providers::AgentResult;
using agent::providers::ExecOptions;
using agent::providers::ProviderEvent;

std::string normalizedType(std::string_view type) {
  std::string out(type);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '-') c = '_';
  }
  return out;
}

int64_t wholeMillis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

struct instrumentedBackend::Shared {
  std::shared_ptr<agent::providers::AgentBackend> backend;
  std::shared_ptr<eventEmitter> emitter;
  Clock* clock;
  base::log::Logger logger;
  std::string name;

  std::mutex mu;
  std::set<std::string> sessions;
  std::set<std::string> boundaries;

  eventTrace sessionTrace(const std::string& session, const std::string& parent) const {
    return eventTrace{.Provider = name, .SessionID = session, .ParentSessionID = parent};
  }

  void markSessionSeen(const std::string& session) {
    std::lock_guard lk(mu);
    sessions.insert(session);
  }

  void ensureSession(const std::string& session, const std::string& parent, bool fork) {
    {
      std::lock_guard lk(mu);
      if (!sessions.insert(session).second) return;
    }
    const bool forked = fork && !parent.empty() && parent != session;
    // Queued: this can run on the agent's event pump, which must never wait for the disk.
    (void)emitter->emitTraceQueued(forked ? "session.forked" : "session.started", nullptr,
                                   sessionTrace(session, parent));
  }

  void emitResumeOnce(const std::string& session, const std::string& transition,
                      const std::string& mode) {
    if (session.empty() || transition != "RESUME") return;
    {
      std::lock_guard lk(mu);
      if (!boundaries.insert("resume:" + session).second) return;
    }
    (void)emitter->emitTrace("session.resumed", json::Value{{"mode", mode}},
                             sessionTrace(session, ""));
  }
};

namespace {

// The state of one run, shared with its event wrapper.
struct RunState {
  std::shared_ptr<instrumentedBackend::Shared> shared;
  std::string mode;
  std::string resumed;
  ExecOptions options;  // the caller's, with its sink
  eventTrace trace;

  std::mutex mu;
  bool thinkingOpen = false;
  bool turnStarted = false;
  std::string thinkingSession;
  std::map<std::string, std::string> toolNames;
  std::map<std::string, TimePoint> toolStarts;

  ProviderEvent thinkingCompleted(const std::string& session) const {
    ProviderEvent ev;
    ev.Type = "thinking_completed";
    ev.SessionID = session;
    ev.TurnID = trace.TurnID;
    ev.Model = options.Model;
    return ev;
  }

  void startTurn(const std::string& session) {
    if (session.empty()) return;
    {
      std::lock_guard lk(mu);
      if (turnStarted) return;
      turnStarted = true;
    }
    eventTrace t = trace;
    t.SessionID = session;
    t.ParentSessionID = resumed;
    eventEmitter& emitter = *shared->emitter;
    // Queued, as in ensureSession.
    (void)emitter.emitTraceQueued(
        "turn.started",
        [mode = mode, fork = options.ForkSession, prompt = options.Prompt,
         system = options.SystemPrompt] {
          return json::Value{
              {"mode", mode}, {"fork", fork}, {"prompt", prompt}, {"systemPrompt", system}};
        },
        t, options.Prompt.size() + options.SystemPrompt.size());
    (void)emitter.emitTraceQueued(
        "llm.started",
        [model = options.Model] {
          return json::Value{{"model", model}};
        },
        t);
  }

  // Hands the events gathered so far to the caller's sink.
  void flush(std::vector<ProviderEvent>& out) const {
    if (out.empty()) return;
    options.EventSink(std::move(out));
    out.clear();
  }

  // Whether the session is known and the turn started already, so that an event of it records
  // nothing of its own before it.
  bool sessionAndTurnKnown(const std::string& session) {
    {
      std::lock_guard lk(mu);
      if (!turnStarted) return false;
    }
    std::lock_guard lk(shared->mu);
    return shared->sessions.contains(session);
  }

  // Instruments one event and adds what goes on to the caller's sink to `out`; what it records
  // itself (a session's or the turn's start) goes to the ledger after the events gathered before
  // it, which it hands on first.
  void onEvent(ProviderEvent&& ev, std::vector<ProviderEvent>& out) {
    ev.TurnID = trace.TurnID;
    if (ev.Model.empty()) ev.Model = options.Model;
    const std::string type = normalizedType(ev.Type);
    if (!ev.CallID.empty()) {
      std::lock_guard lk(mu);
      if (!ev.Tool.empty()) {
        toolNames[ev.CallID] = ev.Tool;
      } else if (auto it = toolNames.find(ev.CallID); it != toolNames.end()) {
        ev.Tool = it->second;
      }
      if (type.find("tool_use") != std::string::npos || type.ends_with("_call")) {
        toolStarts[ev.CallID] = shared->clock->Now();
      } else if (type.find("tool_result") != std::string::npos || type.ends_with("_result")) {
        if (auto it = toolStarts.find(ev.CallID); it != toolStarts.end()) {
          if (ev.DurationMs <= 0) {
            ev.DurationMs = std::max<int64_t>(1, wholeMillis(shared->clock->Now() - it->second));
          }
          toolStarts.erase(it);
        }
      }
    }
    const agent::providers::EventSink& sink = options.EventSink;
    if (!ev.SessionID.empty()) {
      if (sink && !sessionAndTurnKnown(ev.SessionID)) flush(out);
      shared->ensureSession(ev.SessionID, resumed, options.ForkSession);
      startTurn(ev.SessionID);
    }
    if (!sink) return;

    const bool start =
        type == "thinking" || type == "reasoning" || type.ends_with("thinking_started");
    const bool end = type.ends_with("thinking_completed");
    bool wasOpen = false;
    std::string openSession;
    {
      std::lock_guard lk(mu);
      wasOpen = thinkingOpen;
      openSession = thinkingSession;
      if (start && !wasOpen) {
        thinkingOpen = true;
        thinkingSession = ev.SessionID;
      }
      if (end) thinkingOpen = false;
    }
    if (wasOpen && !start && !end) {
      out.push_back(thinkingCompleted(openSession.empty() ? ev.SessionID : openSession));
      std::lock_guard lk(mu);
      thinkingOpen = false;
    }
    if (wasOpen && start) return;  // the phase is already open
    out.push_back(std::move(ev));
  }
};

}  // namespace

instrumentedBackend::instrumentedBackend(std::shared_ptr<agent::providers::AgentBackend> backend,
                                         std::shared_ptr<eventEmitter> emitter, Clock& clock,
                                         base::log::Logger logger)
    : shared_(std::make_shared<Shared>()) {
  shared_->name = backend->Name();
  shared_->backend = std::move(backend);
  shared_->emitter = std::move(emitter);
  shared_->clock = &clock;
  shared_->logger = std::move(logger);
}

agent::providers::RuntimeDetection instrumentedBackend::Detect(const Context& ctx) {
  return shared_->backend->Detect(ctx);
}

std::string instrumentedBackend::Name() const { return shared_->backend->Name(); }

AgentResult instrumentedBackend::Execute(const Context& ctx, const ExecOptions& options) {
  return run(
      ctx, "execute", "", [&](const ExecOptions& o) { return shared_->backend->Execute(ctx, o); },
      options);
}

AgentResult instrumentedBackend::Resume(const Context& ctx, const std::string& sessionID,
                                        const ExecOptions& options) {
  return run(
      ctx, "resume", sessionID,
      [&](const ExecOptions& o) { return shared_->backend->Resume(ctx, sessionID, o); }, options);
}

AgentResult instrumentedBackend::run(const Context& ctx, const std::string& mode,
                                     const std::string& resumed, const Call& call,
                                     const ExecOptions& options) {
  auto st = std::make_shared<RunState>();
  st->shared = shared_;
  st->mode = mode;
  st->resumed = resumed;
  st->options = options;
  const std::string turnID = shared_->emitter->nextTurnID();
  st->trace = eventTrace{.Provider = shared_->name, .TurnID = turnID, .SpanID = turnID + ":llm"};

  if (!resumed.empty() && !options.ForkSession) {
    shared_->markSessionSeen(resumed);
    shared_->emitResumeOnce(resumed, options.SessionTransition, mode);
  }
  const TimePoint started = shared_->clock->Now();

  ExecOptions wrapped = options;
  // By rvalue, here and below: the sink's own argument is the only copy of the event.
  wrapped.EventSink = [st](std::vector<ProviderEvent>&& events) {
    std::vector<ProviderEvent> out;
    out.reserve(events.size());
    for (ProviderEvent& ev : events) {
      // Kept for the log line: the event itself moves on down the sinks.
      const std::string type = ev.Type;
      try {
        st->onEvent(std::move(ev), out);
      } catch (const std::exception& e) {
        st->shared->logger.Error("agent event instrumentation failed",
                                 {{"type", type}, {"error", e.what()}});
      } catch (...) {
        st->shared->logger.Error("agent event instrumentation failed", {{"type", type}});
      }
    }
    try {
      if (st->options.EventSink) st->flush(out);
    } catch (const std::exception& e) {
      st->shared->logger.Error("agent event instrumentation failed", {{"error", e.what()}});
    } catch (...) {
      st->shared->logger.Error("agent event instrumentation failed");
    }
  };
  AgentResult result = call(wrapped);

  if (options.EventSink) {
    bool wasOpen = false;
    std::string session;
    {
      std::lock_guard lk(st->mu);
      wasOpen = std::exchange(st->thinkingOpen, false);
      session = st->thinkingSession;
    }
    if (wasOpen) {
      std::vector<ProviderEvent> closing;
      closing.push_back(st->thinkingCompleted(session.empty() ? result.SessionID : session));
      options.EventSink(std::move(closing));
    }
  }

  const std::string session = result.SessionID.empty() ? resumed : result.SessionID;
  if (!session.empty()) {
    shared_->ensureSession(session, resumed, options.ForkSession);
    st->startTurn(session);
  }
  eventTrace trace = st->trace;
  trace.SessionID = session;
  trace.ParentSessionID = resumed;

  eventEmitter& emitter = *shared_->emitter;
  for (const auto& [model, usage] : result.Usage) {
    (void)emitter.emitTrace("llm.usage",
                            json::Value{{"model", model},
                                        {"inputTokens", usage.InputTokens},
                                        {"outputTokens", usage.OutputTokens},
                                        {"cacheReadTokens", usage.CacheReadTokens},
                                        {"cacheWriteTokens", usage.CacheWriteTokens}},
                            trace);
  }

  const int64_t durationMs = wholeMillis(shared_->clock->Now() - started);
  const std::string& model = options.Model;
  if (result.Status == agent::providers::kAgentCompleted) {
    (void)emitter.emitTrace("llm.completed",
                            json::Value{{"model", model}, {"durationMs", durationMs}}, trace);
    (void)emitter.emitTrace("turn.completed",
                            json::Value{{"status", result.Status}, {"durationMs", durationMs}},
                            trace);
  } else if (result.Status == agent::providers::kAgentCancelled || ctx.Done()) {
    (void)emitter.emitTrace(
        "llm.failed",
        json::Value{{"model", model}, {"errorCategory", "interrupted"}, {"durationMs", durationMs}},
        trace);
    (void)emitter.emitTrace("turn.interrupted",
                            json::Value{{"status", result.Status},
                                        {"errorCategory", "interrupted"},
                                        {"durationMs", durationMs}},
                            trace);
  } else {
    (void)emitter.emitTrace(
        "llm.failed",
        json::Value{{"model", model}, {"errorCategory", result.Status}, {"durationMs", durationMs}},
        trace);
    (void)emitter.emitTrace(
        "turn.failed", json::Value{{"status", result.Status}, {"durationMs", durationMs}}, trace);
  }
  return result;
}

}  // namespace qv::workflow::engine
