/*
 * Records an agent run as trace events while passing the provider's events on to the caller. Run
 * creates the state of one run, replaces the caller's sink with a wrapper, calls the backend, and
 * afterwards records usage and the outcome. The wrapper completes each event and records the start
 * of a session and turn when an id first appears; Run repeats that step for backends that reported
 * no id on the way. Sessions already reported are shared by all runs of the wrapper, while turn,
 * thinking and tool state belongs to one run, each set under its own mutex.
 */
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

// Lets differently spelled types compare equal: "Tool-Use" becomes "tool_use". Only the comparison
// uses the result; the event keeps its original type.
std::string NormalizedType(std::string_view type) {
  std::string out(type);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '-') c = '_';
  }
  return out;
}

// Truncates, so a span of 0.9 ms gives 0.
int64_t WholeMillis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

// Owned jointly by the wrapper and the state of each run, because a late event may still need it.
struct InstrumentedBackend::Shared {
  std::shared_ptr<agent::providers::AgentBackend> Backend;
  std::shared_ptr<EventEmitter> Emitter;
  base::Clock* Clock;
  base::log::Logger Logger;
  std::string Name;

  // Guards the two sets below; the members above are set in the constructor and only read
  // afterwards.
  std::mutex Mu;
  std::set<std::string> Sessions;
  std::set<std::string> Boundaries;

  // Turn and span stay unset, since a session event belongs to no single turn.
  EventTrace SessionTrace(const std::string& session, const std::string& parent) const {
    return EventTrace{.Provider = Name, .SessionID = session, .ParentSessionID = parent};
  }

  // Records the session without an event, so that a later EnsureSession does not report a resumed
  // session as started.
  void MarkSessionSeen(const std::string& session) {
    std::lock_guard lk(Mu);
    Sessions.insert(session);
  }

  void EnsureSession(const std::string& session, const std::string& parent, bool fork) {
    {
      std::lock_guard lk(Mu);
      // The insertion is the claim: of several concurrent runs, only the one that adds the id goes
      // on to emit, and it does so outside the lock.
      if (!Sessions.insert(session).second) return;
    }
    // A fork counts only if it produced a new id: forking s1 into s2 is "session.forked", whereas
    // getting s1 back is "session.started".
    const bool forked = fork && !parent.empty() && parent != session;
    // Queued: this can run on the agent's event pump, which must never wait for the disk.
    (void)Emitter->EmitTraceQueued(forked ? "session.forked" : "session.started", nullptr,
                                   SessionTrace(session, parent));
  }

  void EmitResumeOnce(const std::string& session, const std::string& transition,
                      const std::string& mode) {
    if (session.empty() || transition != "RESUME") return;
    {
      std::lock_guard lk(Mu);
      // The prefixed key makes later resumes of the same session silent. Run calls this before the
      // backend starts, not on the event pump, so the event need not be queued.
      if (!Boundaries.insert("resume:" + session).second) return;
    }
    (void)Emitter->EmitTrace("session.resumed", json::Value{{"mode", mode}},
                             SessionTrace(session, ""));
  }
};

namespace {

// The state of one run, shared with its event wrapper.
struct RunState {
  std::shared_ptr<InstrumentedBackend::Shared> Shared;
  std::string Mode;
  // Empty for a fresh execution; otherwise the parent session in this run's trace events.
  std::string Resumed;
  ExecOptions Options;  // the caller's, with its sink
  // Holds provider, turn and span and stays unchanged during the run; session ids are filled in on
  // copies, so it is read without the lock.
  EventTrace Trace;

  // Guards the members below. It is never held together with the mutex of Shared, so the two need
  // no locking order.
  std::mutex Mu;
  bool ThinkingOpen = false;
  bool TurnStarted = false;
  std::string ThinkingSession;
  std::map<std::string, std::string> ToolNames;
  // An entry lives from a tool call to its first result; ToolNames entries stay for the whole run.
  std::map<std::string, TimePoint> ToolStarts;

  ProviderEvent ThinkingCompleted(const std::string& session) const {
    ProviderEvent ev;
    ev.Type = "thinking_completed";
    ev.SessionID = session;
    ev.TurnID = Trace.TurnID;
    ev.Model = Options.Model;
    return ev;
  }

  // Reached both from events and from the end of Run; the flag lets the first caller with a
  // session id emit. An empty id returns before the flag is set, so a later id can still start the
  // turn.
  void StartTurn(const std::string& session) {
    if (session.empty()) return;
    {
      std::lock_guard lk(Mu);
      if (TurnStarted) return;
      TurnStarted = true;
    }
    EventTrace t = Trace;
    t.SessionID = session;
    t.ParentSessionID = Resumed;
    EventEmitter& emitter = *Shared->Emitter;
    // Queued, as in EnsureSession.
    (void)emitter.EmitTraceQueued(
        "turn.started",
        [mode = Mode, fork = Options.ForkSession, prompt = Options.Prompt,
         system = Options.SystemPrompt] {
          // The payload is built from captured copies, so the callback does not depend on this
          // run's state still existing.
          return json::Value{
              {"mode", mode}, {"fork", fork}, {"prompt", prompt}, {"systemPrompt", system}};
        },
        t, Options.Prompt.size() + Options.SystemPrompt.size());
    (void)emitter.EmitTraceQueued(
        "llm.started",
        [model = Options.Model] {
          return json::Value{{"model", model}};
        },
        t);
  }

  // Hands the events gathered so far to the caller's sink.
  void Flush(std::vector<ProviderEvent>& out) const {
    // Callers must have checked that a sink exists. An empty batch is not delivered, and the clear
    // below prevents a second delivery if the sink left the vector's contents in place.
    if (out.empty()) return;
    Options.EventSink(std::move(out));
    out.clear();
  }

  // Whether the session is known and the turn started already, so that an event of it records
  // nothing of its own before it.
  bool SessionAndTurnKnown(const std::string& session) {
    {
      // The two locks are taken one after the other. A true answer stays true, because neither the
      // flag nor a session entry is ever withdrawn; an outdated false only costs an early flush.
      std::lock_guard lk(Mu);
      if (!TurnStarted) return false;
    }
    std::lock_guard lk(Shared->Mu);
    return Shared->Sessions.contains(session);
  }

  // Instruments one event and adds what goes on to the caller's sink to `out`; what it records
  // itself (a session's or the turn's start) goes to the ledger after the events gathered before
  // it, which it hands on first.
  void OnEvent(ProviderEvent&& ev, std::vector<ProviderEvent>& out) {
    ev.TurnID = Trace.TurnID;
    // The turn id is always overwritten, but a model named by the provider is kept.
    if (ev.Model.empty()) ev.Model = Options.Model;
    const std::string type = NormalizedType(ev.Type);
    if (!ev.CallID.empty()) {
      std::lock_guard lk(Mu);
      if (!ev.Tool.empty()) {
        // Remembered by call id because a result may arrive without its tool's name, which is then
        // filled in from here.
        ToolNames[ev.CallID] = ev.Tool;
      } else if (auto it = ToolNames.find(ev.CallID); it != ToolNames.end()) {
        ev.Tool = it->second;
      }
      if (type.find("tool_use") != std::string::npos || type.ends_with("_call")) {
        ToolStarts[ev.CallID] = Shared->Clock->Now();
      } else if (type.find("tool_result") != std::string::npos || type.ends_with("_result")) {
        if (auto it = ToolStarts.find(ev.CallID); it != ToolStarts.end()) {
          if (ev.DurationMs <= 0) {
            // A positive duration from the provider wins. Otherwise the measured time is used,
            // with a floor of 1: 0.4 ms truncates to 0 and is reported as 1, while 1250 ms stays
            // 1250.
            ev.DurationMs = std::max<int64_t>(1, WholeMillis(Shared->Clock->Now() - it->second));
          }
          ToolStarts.erase(it);
        }
      }
    }
    const agent::providers::EventSink& sink = Options.EventSink;
    if (!ev.SessionID.empty()) {
      // Splits the batch only when something new is about to be recorded: if the third of five
      // events brings a new session, the first two are delivered ahead of it.
      if (sink && !SessionAndTurnKnown(ev.SessionID)) Flush(out);
      // Must come before StartTurn so that the session's event precedes the turn's.
      Shared->EnsureSession(ev.SessionID, Resumed, Options.ForkSession);
      StartTurn(ev.SessionID);
    }
    if (!sink) return;

    // Types that open a thinking phase. The sequence thinking, thinking, text reaches the sink as
    // thinking, thinking_completed, text: the second is dropped, and the text closes the phase.
    const bool start =
        type == "thinking" || type == "reasoning" || type.ends_with("thinking_started");
    const bool end = type.ends_with("thinking_completed");
    bool was_open = false;
    std::string open_session;
    {
      std::lock_guard lk(Mu);
      // The state before this event decides what follows, so it is read before the event changes
      // it.
      was_open = ThinkingOpen;
      open_session = ThinkingSession;
      if (start && !was_open) {
        ThinkingOpen = true;
        ThinkingSession = ev.SessionID;
      }
      if (end) ThinkingOpen = false;
    }
    if (was_open && !start && !end) {
      // The closing event carries the session that opened the phase, or this event's session if
      // the opening one had none.
      out.push_back(ThinkingCompleted(open_session.empty() ? ev.SessionID : open_session));
      std::lock_guard lk(Mu);
      ThinkingOpen = false;
    }
    if (was_open && start) return;  // the phase is already open
    out.push_back(std::move(ev));
  }
};

}  // namespace

InstrumentedBackend::InstrumentedBackend(std::shared_ptr<agent::providers::AgentBackend> backend,
                                         std::shared_ptr<EventEmitter> emitter, Clock& clock,
                                         base::log::Logger logger)
    : shared_(std::make_shared<Shared>()) {
  // Read before the pointer is moved away on the next line.
  shared_->Name = backend->Name();
  shared_->Backend = std::move(backend);
  shared_->Emitter = std::move(emitter);
  shared_->Clock = &clock;
  shared_->Logger = std::move(logger);
}

agent::providers::RuntimeDetection InstrumentedBackend::Detect(const Context& ctx) {
  return shared_->Backend->Detect(ctx);
}

std::string InstrumentedBackend::Name() const { return shared_->Backend->Name(); }

AgentResult InstrumentedBackend::Execute(const Context& ctx, const ExecOptions& options) {
  // The empty id marks a run without a parent session. Capturing by reference is enough because
  // Run makes the call before it returns.
  return Run(
      ctx, "execute", "", [&](const ExecOptions& o) { return shared_->Backend->Execute(ctx, o); },
      options);
}

AgentResult InstrumentedBackend::Resume(const Context& ctx, const std::string& session_id,
                                        const ExecOptions& options) {
  return Run(
      ctx, "resume", session_id,
      [&](const ExecOptions& o) { return shared_->Backend->Resume(ctx, session_id, o); }, options);
}

AgentResult InstrumentedBackend::Run(const Context& ctx, const std::string& mode,
                                     const std::string& resumed, const Call& call,
                                     const ExecOptions& options) {
  // Shared with the sink below, which can outlive this function's frame.
  auto st = std::make_shared<RunState>();
  st->Shared = shared_;
  st->Mode = mode;
  st->Resumed = resumed;
  st->Options = options;
  const std::string turn_id = shared_->Emitter->NextTurnID();
  st->Trace = EventTrace{.Provider = shared_->Name, .TurnID = turn_id, .SpanID = turn_id + ":llm"};

  // Continuing a session marks it as seen before any event can arrive. A fork is left out because
  // its new session still has to be reported.
  if (!resumed.empty() && !options.ForkSession) {
    shared_->MarkSessionSeen(resumed);
    shared_->EmitResumeOnce(resumed, options.SessionTransition, mode);
  }
  const TimePoint started = shared_->Clock->Now();

  ExecOptions wrapped = options;
  // By rvalue, here and below: the sink's own argument is the only copy of the event.
  wrapped.EventSink = [st](std::vector<ProviderEvent>&& events) {
    std::vector<ProviderEvent> out;
    out.reserve(events.size());
    for (ProviderEvent& ev : events) {
      // Kept for the log line: the event itself moves on down the sinks.
      const std::string type = ev.Type;
      // Caught per event, so a failure costs at most that event and the rest of the batch is still
      // processed.
      try {
        st->OnEvent(std::move(ev), out);
      } catch (const std::exception& e) {
        st->Shared->Logger.Error("agent event instrumentation failed",
                                 {{"type", type}, {"error", e.what()}});
      } catch (...) {
        st->Shared->Logger.Error("agent event instrumentation failed", {{"type", type}});
      }
    }
    // Separate from the loop's handler, since here the caller's own sink may throw.
    try {
      if (st->Options.EventSink) st->Flush(out);
    } catch (const std::exception& e) {
      st->Shared->Logger.Error("agent event instrumentation failed", {{"error", e.what()}});
    } catch (...) {
      st->Shared->Logger.Error("agent event instrumentation failed");
    }
  };
  AgentResult result = call(wrapped);

  if (options.EventSink) {
    bool was_open = false;
    std::string session;
    {
      std::lock_guard lk(st->Mu);
      // No further event may come to close the phase, so it is closed here. Resetting the flag in
      // the same step keeps a late event from closing it again.
      was_open = std::exchange(st->ThinkingOpen, false);
      session = st->ThinkingSession;
    }
    if (was_open) {
      std::vector<ProviderEvent> closing;
      closing.push_back(st->ThinkingCompleted(session.empty() ? result.SessionID : session));
      options.EventSink(std::move(closing));
    }
  }

  // A backend that returns no id is taken to have stayed in the resumed session. If both are
  // empty, no start is recorded, but usage and the outcome still are.
  const std::string session = result.SessionID.empty() ? resumed : result.SessionID;
  if (!session.empty()) {
    shared_->EnsureSession(session, resumed, options.ForkSession);
    st->StartTurn(session);
  }
  EventTrace trace = st->Trace;
  trace.SessionID = session;
  trace.ParentSessionID = resumed;

  EventEmitter& emitter = *shared_->Emitter;
  // One event per model, so an empty usage map records nothing.
  for (const auto& [model, usage] : result.Usage) {
    (void)emitter.EmitTrace("llm.usage",
                            json::Value{{"model", model},
                                        {"inputTokens", usage.InputTokens},
                                        {"outputTokens", usage.OutputTokens},
                                        {"cacheReadTokens", usage.CacheReadTokens},
                                        {"cacheWriteTokens", usage.CacheWriteTokens}},
                            trace);
  }

  const int64_t duration_ms = WholeMillis(shared_->Clock->Now() - started);
  const std::string& model = options.Model;
  // A completed status wins even if the context has ended meanwhile; any other status with an
  // ended context counts as interrupted. In each branch the model call's event comes before the
  // turn's.
  if (result.Status == agent::providers::kAgentCompleted) {
    (void)emitter.EmitTrace("llm.completed",
                            json::Value{{"model", model}, {"durationMs", duration_ms}}, trace);
    (void)emitter.EmitTrace("turn.completed",
                            json::Value{{"status", result.Status}, {"durationMs", duration_ms}},
                            trace);
  } else if (result.Status == agent::providers::kAgentCancelled || ctx.Done()) {
    (void)emitter.EmitTrace(
        "llm.failed",
        json::Value{
            {"model", model}, {"errorCategory", "interrupted"}, {"durationMs", duration_ms}},
        trace);
    (void)emitter.EmitTrace("turn.interrupted",
                            json::Value{{"status", result.Status},
                                        {"errorCategory", "interrupted"},
                                        {"durationMs", duration_ms}},
                            trace);
  } else {
    (void)emitter.EmitTrace(
        "llm.failed",
        json::Value{
            {"model", model}, {"errorCategory", result.Status}, {"durationMs", duration_ms}},
        trace);
    (void)emitter.EmitTrace(
        "turn.failed", json::Value{{"status", result.Status}, {"durationMs", duration_ms}}, trace);
  }
  return result;
}

}  // namespace qv::workflow::engine
