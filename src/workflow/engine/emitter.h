// The event emitter: the one way every runtime event of a dispatch attempt reaches the ledger.
//
// For each event the emitter completes the payload with the dispatch's metadata, replaces every
// occurrence of the dispatch's bearer token in its texts by "[REDACTED]", redacts it unless it is
// a raw tool or turn record, stamps identity and trace, and appends it to the attempt's ledger,
// which gives it its sequence number. Then, outside its lock, it hands a compacted copy to the
// live reporter and calls the after-emit hook. It also issues the attempt's turn ids and runs the
// guidance observer, which records the receipt and acknowledgement of every guidance item.
//
// An event that moves the attempt to another run state (the table start-up recovery derives states
// by) also rewrites the ledger's snapshot, so that the snapshot follows the run: recovery never
// finds "preparing" for an attempt whose agent has started. A failed snapshot write is logged; the
// event stays appended, and recovery carries a lagging snapshot on from the events after it.
//
// Lock order: the emitter's snapshot lock (held only by events that move the run state, across
// their append and snapshot write), then the ledger's. The emitter's own lock is held only to
// stamp identity and trace, never across an append. Reports and the hook run after all are
// released, on the emitting task (on the ledger's committer for EmitTraceQueued),
// always after the event is on disk, so two concurrent events may be reported out of sequence
// order. A reporter or hook that throws is logged; the event stays appended.
//
// Thread-safety: every operation may be called from any task of the dispatch. Make emitters with
// std::make_shared (the guidance observer refers to its emitter weakly); destroying one stops and
// joins its observers. Queued events never hold the emitter, only what reporting them needs, so
// its last reference never goes on the ledger's committer: joining an observer there would wait
// for an observer that may itself wait for that committer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/log.h"
#include "task/dispatch/assignment.h"
#include "record/events/event.h"
#include "task/packagecontract/manifest.h"
#include "agent/providers/types.h"
#include "record/ledger/ledger.h"

namespace qv::workflow::engine {

namespace json = base::json;
using record::events::RuntimeEvent;
using task::dispatch::DispatchAssignment;

// Provider, session, parent session, turn, span and parent span of an event; they become the
// same-named fields of the RuntimeEvent.
struct EventTrace {
  std::string Provider;
  std::string SessionID;
  std::string ParentSessionID;
  std::string TurnID;
  std::string SpanID;
  std::string ParentSpanID;

  friend bool operator==(const EventTrace&, const EventTrace&) = default;
};

// Live delivery of runtime events, implemented by the daemon. Called only by the emitter, with a
// copy whose payload has lost its bulky keys; delivery failures stay inside the reporter.
class RuntimeEventReporter {
 public:
  virtual ~RuntimeEventReporter() = default;
  virtual void ReportRuntimeEvent(const Context& ctx, const RuntimeEvent& event) = 0;
};

// Called after each appended event given as a document, with its type and its payload as stored
// (raw or redacted, metadata included, token replaced). The agent's own events stored raw
// (EmitAgentEventsQueued), whose payloads go straight to text and never name a step, are not
// hooked.
using AfterEmitHook = std::function<void(const std::string& type, const json::Value& payload)>;

// One of the agent's own events for EmitAgentEventsQueued: its runtime event type, its trace, the
// event its payload is written from, and the estimate of its bytes.
struct AgentEvent {
  std::string Type;
  EventTrace Trace;
  agent::providers::ProviderEvent Event;
  size_t SizeHint = 0;
};

// Writes the payload of an agent event through w as one object whose members come in ascending
// byte order (the order the ledger stores them in) with "providerEvent": true among them, and
// with the given metadata keys (an object of texts; null: none) in their places. Must not throw.
using AgentPayloadWriter = void (*)(json::Writer& w, agent::providers::ProviderEvent&& event,
                                    const json::Value* metadata);

// "SIDE_INTERACTION" for an interaction dispatch (its recovery mode names one, ignoring case),
// else "CANONICAL_SDLC".
std::string SessionRoleForAssignment(const DispatchAssignment& assignment);

class EventEmitter : public std::enable_shared_from_this<EventEmitter> {
 public:
  // ctx is the dispatch's context, passed to every live report; store the attempt's open ledger;
  // reporter may be null; DispatchToken is the dispatch's bearer token (empty: nothing to
  // replace). last_trace_ starts with the assignment's recovery session id as its session.
  EventEmitter(Context ctx, record::ledger::Ledger store, DispatchAssignment identity,
               std::shared_ptr<RuntimeEventReporter> reporter, std::string dispatch_token = "",
               base::log::Logger logger = {});
  ~EventEmitter();
  EventEmitter(const EventEmitter&) = delete;
  EventEmitter& operator=(const EventEmitter&) = delete;

  // EmitTrace with a copy of the last trace that carried a session id.
  Status Emit(std::string_view type, std::optional<json::Value> payload = std::nullopt);
  // Appends one event (an absent payload is an empty object). Returns the ledger's error
  // unchanged ("type is unknown", write failures); a failed append is neither reported nor
  // hooked, LastSeq() stays, and LostEvent() holds the error from then on.
  Status EmitTrace(std::string_view type, std::optional<json::Value> payload,
                   const EventTrace& trace);
  // Builds the payload of a queued event (null: an empty object); runs on the ledger's committer.
  using PayloadBuilder = std::function<json::Value()>;
  // As EmitTrace, but returns once the event is queued in the ledger: the payload is built,
  // completed and encoded when the event's group is written, and the event is reported and
  // hooked then, on the ledger's committer, once that group is on disk (not at all if the event
  // is refused or the write fails: that is logged as "append event failed" and kept for
  // LostEvent()). Events
  // that move the run state take EmitTrace's path. `SizeHint` is the caller's estimate of the
  // payload's bytes, which bounds what waits in the ledger.
  Status EmitTraceQueued(std::string_view type, PayloadBuilder payload, const EventTrace& trace,
                         size_t size_hint = 0);
  // EmitTraceQueued with a copy of the last trace that carried a session id.
  Status EmitQueued(std::string_view type, json::Value payload);
  // EmitTraceQueued for a run of the agent's own events, in their order, queued in the ledger
  // with one append. Where the event's type is stored raw, its payload is written by `write`
  // straight to the ledger's text with the metadata in force now, the token replaced as it is
  // written; any other type (one that is redacted) takes the document path of EmitTraceQueued,
  // and one that moves the run state EmitTrace's, after the events before it are queued.
  // Returns the ledger's error of the first append that failed.
  Status EmitAgentEventsQueued(std::vector<AgentEvent> events, AgentPayloadWriter write);
  // From now on every payload gets the keys "taskPatternKey", "sessionRole", "trialId" and
  // "trialArm" that it lacks.
  void SetMetadata(const task::packagecontract::Manifest& manifest,
                   const DispatchAssignment& assignment);
  // "<dispatch id>:turn:<n>", n counting from 1 per emitter.
  std::string NextTurnID();
  // Replaces the after-emit hook (empty: none).
  void SetAfterEmit(AfterEmitHook hook);
  // The highest sequence number of the events appended through this emitter that are on disk; 0
  // before the first.
  int64_t LastSeq();
  // The error of the first event this emitter failed to append (its own emits and queued ones
  // alike, after the ledger waited out what it could), or nullopt while none was lost. A queued
  // event is settled once an emit after it has returned, so an emit followed by this check tells
  // whether every event before it reached the ledger: a dispatch that lost one must not report
  // success.
  std::optional<Error> LostEvent();

  // Starts the guidance observer over `in` and returns its output queue, or nullopt (starting
  // nothing) for an absent queue. The observer records "guidance.received" for each item, wraps
  // its Ack so that the acknowledgement is recorded ("guidance.applied" for "APPLIED", else
  // "guidance.failed") before it is passed on, and hands the item on. The output queue holds one
  // item; the observer hands on the next only once the reader took it. When ctx ends it drops the
  // items the reader has not taken and closes the output queue; when `in` closes it closes the
  // output queue (what it holds stays readable).
  std::optional<base::Chan<agent::providers::Guidance>> ObserveGuidanceReceipts(
      const Context& ctx, std::optional<base::Chan<agent::providers::Guidance>> in);

 private:
  void Observe(const Context& ctx, base::Chan<agent::providers::Guidance> in,
               base::Chan<agent::providers::Guidance> out);
  // The payload as stored: metadata keys it lacks added, the token replaced, redacted unless raw.
  static json::Value CompletePayload(std::string_view type, json::Value body,
                                     const json::Value* metadata, const std::string& token);
  // The ledger identity of an event with this trace; remembers the trace when it has a session.
  // Called with mu_ held.
  record::ledger::EventIdentity IdentityLocked(const EventTrace& trace);
  // What reports an appended event: the live reporter, the after-emit hook and the highest
  // sequence number on disk. Shared with queued events, which hold it weakly and report only
  // while the emitter lives. Thread-safe.
  struct ReportSink {
    ReportSink(Context ctx, std::shared_ptr<RuntimeEventReporter> reporter,
               base::log::Logger logger)
        : Ctx(std::move(ctx)), Reporter(std::move(reporter)), Logger(std::move(logger)) {}
    void NoteSeq(int64_t seq);
    // Remembers the first lost event's error.
    void NoteLost(const Error& err);
    // Settles a queued event on the ledger's committer: its loss is logged and kept, an event on
    // disk reported (see ReportAppended).
    void SettleQueued(const Result<RuntimeEvent>& appended, const json::Value* stored);
    // The live report and, for an event given as a document (stored not null), the after-emit
    // hook of an event on disk; called with no lock held.
    void ReportAppended(const RuntimeEvent& event, const json::Value* stored);

    const Context Ctx;
    const std::shared_ptr<RuntimeEventReporter> Reporter;
    const base::log::Logger Logger;
    std::atomic<int64_t> CurrentSeq{0};
    // The hook has a lock of its own: reports of queued events take it on the ledger's
    // committer, which must never wait for the emitter's mu_ (held by an emit that may be
    // waiting for the committer).
    std::mutex HookMu;
    AfterEmitHook AfterEmit;
    // The first lost event's error; a lock of its own, taken on the ledger's committer.
    std::mutex LostMu;
    std::optional<Error> Lost;
  };

  class AgentEvents;
  // Queues agent events none of which moves the run state, as one append.
  Status QueueAgentEvents(std::vector<AgentEvent> events, AgentPayloadWriter write);

  const record::ledger::Ledger store_;
  const DispatchAssignment identity_;
  // Shared with queued events' payload builders, which may run after the emitter is gone.
  const std::shared_ptr<const std::string> token_;
  const base::log::Logger logger_;
  const std::shared_ptr<ReportSink> sink_;

  std::mutex mu_;
  int64_t turn_seq_ = 0;
  std::shared_ptr<const json::Value> metadata_;  // shared with queued events' payload builders
  EventTrace last_trace_;
  // Orders the events that move the run state with their snapshot writes; held across their
  // append, which mu_ never is (an emit waiting for the disk must not hold up the others).
  std::mutex snapshot_mu_;
  std::string snapshot_state_;  // guarded by snapshot_mu_: the run state last written

  // The observers and the functions that end them when the emitter goes.
  std::mutex observers_mu_;
  std::vector<CancelFunc> observer_cancels_;
  std::vector<std::jthread> observers_;
};

}  // namespace qv::workflow::engine
