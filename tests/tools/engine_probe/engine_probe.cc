// engine_probe: drives the engine's coordination pieces from a script of JSON lines.
//
// Reads one JSON command per line on standard input and answers each with one compact JSON line,
// flushed, in order. A failure answers {"error":"<text>"} and the tool goes on; it exits 0 at the
// end of input. One process holds one progress broker, one guidance broker and at most one event
// emitter.
//
// Progress:
//   {"op":"issue","dispatch":D}                           -> {"token":T}
//   {"op":"verify","dispatch":D,"token":T}                -> {"ok":true}
//   {"op":"begin","dispatch":D,"step":S,"attempt":N}      -> {"ok":true}
//   {"op":"end","dispatch":D}                             -> {"ok":true}
//   {"op":"append","dispatch":D,"event":<StepEvent>}      -> {"ok":true}
//   {"op":"wait","dispatch":D,"step":S,"timeoutMs":N}
//       -> {"request":{"stepId":..,"evidenceRefs":[..],"events":[<StepEvent>..]}}
//   {"op":"wait_async","id":W,...the wait's fields}       -> {"ok":true} at once
//   {"op":"collect","id":W}                               -> what wait W returned, once it has
//   {"op":"race","iterations":N}                          -> {"delivered":a,"kept":b,"lost":c}
//       Each iteration parks a wait for a fresh dispatch and step, then cancels its context on
//       one task while another appends a "completion_requested" at the same moment.
//       delivered: the wait returned the request; kept: a following wait with a 200 ms limit
//       returned it; lost: neither.
// Guidance:
//   {"op":"publish","dispatch":D,"id":I,"content":C}      -> {"ok":true}
//   {"op":"subscribe","dispatch":D}                       -> {"ok":true}
//   {"op":"unsubscribe","dispatch":D}                     -> {"ok":true}
//   {"op":"receive","dispatch":D,"max":N,"timeoutMs":T}   -> {"items":[{"id":I,"content":C}..]}
//       up to N items, stopping when none arrives within T ms
//   {"op":"ack","dispatch":D,"id":I,"status":S,"error":E,"reply":R}  -> {"ok":true}
//       calls Ack of the last item received with that id
//   {"op":"acks"} -> {"acks":[{"dispatch":D,"id":I,"status":S,"error":E,"reply":R}..]}
//       every call of a published item's Ack or AckWorkflow, in call order, replays included
// Emitter:
//   {"op":"emitter","stateDir":P,"assignment":<assignment>,"token":T}  -> {"ok":true}
//       opens the ledger in P and makes the emitter with a recording reporter
//   {"op":"metadata","manifest":<manifest>}               -> {"ok":true}
//   {"op":"emit","type":T,"payload":<object, may be absent>,"trace":<optional {"provider",
//       "sessionId","parentSessionId","turnId","spanId","parentSpanId"}>}  -> {"seq":N}
//       without "trace" it calls emit, with it EmitTrace
//   {"op":"turnId"}                                       -> {"turnId":..}
//   {"op":"reported"} -> {"events":[<RuntimeEvent as reported>..]}
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "task/dispatch/assignment.h"
#include "task/packagecontract/manifest.h"
#include "workflow/engine/emitter.h"
#include "workflow/guidance/broker.h"
#include "record/ledger/ledger.h"
#include "workflow/progress/broker.h"
#include "tests/support/at_once.h"

namespace {

namespace json = qv::base::json;
namespace engine = qv::workflow::engine;
namespace progress = qv::workflow::progress;
namespace guidance = qv::workflow::guidance;
using qv::Context;
using qv::Error;
using qv::Result;

// One struct serves every op. A handler reads just the fields its op uses, and a field missing
// from the line keeps its default, so a handler cannot tell a missing string from an empty one.
struct Command {
  std::string Op;
  std::string Dispatch;
  std::string Token;
  std::string Step;
  int64_t Attempt = 0;
  // Optional because absent and 0 differ for a wait: absent means no time limit, 0 means expire at
  // once. Receive treats both as 0.
  std::optional<int64_t> TimeoutMs;
  json::Value Id;  // a wait's id (any JSON value) or a guidance id (a number)
  int64_t Iterations = 0;
  int64_t Max = 0;
  std::string Content;
  std::string Status;
  std::string Error;
  std::string Reply;
  std::string StateDir;
  std::string Type;
  // This and the JSON members below stay undecoded here. Their handlers decode them, so a bad
  // event or manifest is reported by the op that needs it.
  json::Value Event;
  json::Value Assignment;
  json::Value Manifest;
  json::Value Payload;
  json::Value Trace;
};

// Used by json::DecodeAs in main for every line, before the op is looked at. A new command field
// needs both a member above and an entry here.
qv::Status Decode(const json::Value& v, Command& c) {
  return json::ObjectReader(v)
      .Field("op", c.Op)
      .Field("dispatch", c.Dispatch)
      .Field("token", c.Token)
      .Field("step", c.Step)
      .Field("attempt", c.Attempt)
      .Field("timeoutMs", c.TimeoutMs)
      .Field("id", c.Id)
      .Field("iterations", c.Iterations)
      .Field("max", c.Max)
      .Field("content", c.Content)
      .Field("status", c.Status)
      .Field("error", c.Error)
      .Field("reply", c.Reply)
      .Field("stateDir", c.StateDir)
      .Field("type", c.Type)
      .Field("event", c.Event)
      .Field("assignment", c.Assignment)
      .Field("manifest", c.Manifest)
      .Field("payload", c.Payload)
      .Field("trace", c.Trace)
      .Finish();
}

// The "trace" member of an emit command.
struct TraceArgs {
  engine::EventTrace T;
};

// Used by json::FromValue in Probe::Emit. The reference lets the fields be written straight into
// the wrapped trace.
qv::Status Decode(const json::Value& v, TraceArgs& a) {
  engine::EventTrace& t = a.T;
  return json::ObjectReader(v)
      .Field("provider", t.Provider)
      .Field("sessionId", t.SessionID)
      .Field("parentSessionId", t.ParentSessionID)
      .Field("turnId", t.TurnID)
      .Field("spanId", t.SpanID)
      .Field("parentSpanId", t.ParentSpanID)
      .Finish();
}

using Answer = json::OrderedValue;

Answer Ok() { return Answer{{"ok", true}}; }
Answer ErrorAnswer(const Error& e) { return Answer{{"error", e.Message()}}; }

// Turns a wait's result into its answer: the error if it failed, otherwise the request with its
// events encoded one by one.
Answer RequestAnswer(const Result<qv::workflow::stepevent::CompletionRequest>& r) {
  if (!r) return ErrorAnswer(r.error());
  // Starting from an explicit array makes a request without events print [] and not null.
  Answer events = Answer::array();
  for (const auto& e : r->Events) events.push_back(qv::workflow::stepevent::EncodeStepEvent(e));
  Answer request = Answer::object();
  request["stepId"] = r->StepID;
  request["evidenceRefs"] = r->EvidenceRefs;
  request["events"] = std::move(events);
  return Answer{{"request", std::move(request)}};
}

// Keeps a copy of each reported event in arrival order. The mutex lets reports come from another
// thread than the one that reads them.
class RecordingReporter : public engine::RuntimeEventReporter {
 public:
  void ReportRuntimeEvent(const Context&, const qv::record::events::RuntimeEvent& e) override {
    std::lock_guard lk(mu_);
    events_.push_back(e);
  }
  // Returns a copy made under the lock, so the caller can loop over it while new events are still
  // being added.
  std::vector<qv::record::events::RuntimeEvent> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<qv::record::events::RuntimeEvent> events_;
};

// A wait running on a task of its own.
struct AsyncWait {
  // Guards Answer, which the wait's task writes and Collect reads.
  std::mutex Mu;
  // Empty until the wait returns. The type is written ::Answer because the member has the same
  // name as the alias.
  std::optional<::Answer> Answer;
  std::jthread Task;
};

// Holds all state that lasts from one command to the next. Handle runs on the main thread alone,
// and the tasks started here touch only progress_, their own AsyncWait or locals of Race, so the
// maps need no lock. The list of acks has its own.
class Probe {
 public:
  // Every context the probe makes descends from this one, so cancelling it reaches them all.
  Probe() : stop_(Context::WithCancel(Context::Background())) {}
  ~Probe() {
    stop_.second();  // ends every pending wait
    waits_.clear();
    for (auto& [d, sub] : subs_) sub.Unsubscribe();
  }

  // Picks the handler by op name and returns exactly one answer. Except for wait_async, the work
  // is done before it returns, so a blocking op such as wait, collect or receive holds up the
  // commands behind it.
  Answer Handle(const Command& c) {
    if (c.Op == "issue") {
      auto t = progress_.IssueDispatchToken(c.Dispatch);
      return t ? Answer{{"token", *t}} : ErrorAnswer(t.error());
    }
    if (c.Op == "verify") return Status(progress_.VerifyDispatchToken(Ctx(), c.Dispatch, c.Token));
    if (c.Op == "begin") {
      progress_.BeginStepAttempt(c.Dispatch, c.Step, c.Attempt);
      return Ok();
    }
    if (c.Op == "end") {
      progress_.EndDispatch(c.Dispatch);
      return Ok();
    }
    if (c.Op == "append") {
      auto ev = json::FromValue<qv::workflow::stepevent::StepEvent>(c.Event);
      if (!ev) return ErrorAnswer(ev.error().Wrap("decode event"));
      return Status(progress_.AppendStepEvent(Ctx(), c.Dispatch, *ev));
    }
    if (c.Op == "wait") return Wait(c);
    if (c.Op == "wait_async") return WaitAsync(c);
    if (c.Op == "collect") return Collect(c);
    if (c.Op == "race") return Race(c.Iterations);
    if (c.Op == "publish") return Publish(c);
    if (c.Op == "subscribe") return Subscribe(c.Dispatch);
    if (c.Op == "unsubscribe") return Unsubscribe(c.Dispatch);
    if (c.Op == "receive") return Receive(c);
    if (c.Op == "ack") return Ack(c);
    if (c.Op == "acks") {
      // Callbacks made by Publish append to this list under the same mutex.
      std::lock_guard lk(acks_mu_);
      return Answer{{"acks", acks_}};
    }
    if (c.Op == "emitter") return MakeEmitter(c);
    if (c.Op == "metadata") return Metadata(c);
    if (c.Op == "emit") return Emit(c);
    if (c.Op == "turnId") {
      if (!emitter_) return NoEmitter();
      return Answer{{"turnId", emitter_->NextTurnID()}};
    }
    if (c.Op == "reported") return Reported();
    // Reached only when no name above matched, so an op added without a branch here answers with
    // this error.
    return ErrorAnswer(qv::Errorf("unknown op \"{}\"", c.Op));
  }

 private:
  const Context& Ctx() const { return stop_.first; }
  // Inside the class, Status names this function, which is why the type has to be spelled
  // qv::Status.
  static Answer Status(const qv::Status& st) { return st ? Ok() : ErrorAnswer(st.error()); }
  static Answer NoEmitter() { return ErrorAnswer(Error::New("no emitter")); }

  // The wait's context: the probe's, limited by timeoutMs when given.
  std::pair<Context, qv::CancelFunc> WaitContext(const Command& c) const {
    // A negative limit is raised to 0, so -5 expires at once just as 0 does.
    if (c.TimeoutMs) {
      return Context::WithTimeout(Ctx(),
                                  std::chrono::milliseconds(std::max<int64_t>(0, *c.TimeoutMs)));
    }
    return Context::WithCancel(Ctx());
  }

  // Blocks the command loop until the wait ends. The completion request must therefore already be
  // there or a limit be given: an append further down the script is not read until this returns.
  // Use wait_async to append while a wait is pending.
  Answer Wait(const Command& c) {
    auto [wctx, cancel] = WaitContext(c);
    auto r = progress_.WaitForCompletionRequest(wctx, c.Dispatch, c.Step);
    cancel();
    return RequestAnswer(r);
  }

  Answer WaitAsync(const Command& c) {
    // The id's JSON text is the key, so the number 1 and the string "1" name two different waits.
    const std::string key = json::Compact(c.Id);
    // Checked before the task starts, so a duplicate id leaves the first wait untouched. An id is
    // free again once collected.
    if (waits_.contains(key)) return ErrorAnswer(qv::Errorf("wait {} already exists", key));
    auto w = std::make_shared<AsyncWait>();
    auto [wctx, cancel] = WaitContext(c);
    // The command, context and cancel function are captured by value because the task runs on
    // after this call has returned and its arguments are gone.
    w->Task = std::jthread([this, w, wctx, cancel, c] {
      auto r = progress_.WaitForCompletionRequest(wctx, c.Dispatch, c.Step);
      cancel();
      // Locked only after the wait is over, so the mutex is not held while the task is parked.
      std::lock_guard lk(w->Mu);
      w->Answer = RequestAnswer(r);
    });
    waits_[key] = w;
    // The answer says that the task was started, not that its wait has already parked.
    return Ok();
  }

  // Hands out a wait's answer once, blocking until the wait has ended.
  Answer Collect(const Command& c) {
    const std::string key = json::Compact(c.Id);
    auto it = waits_.find(key);
    if (it == waits_.end()) return ErrorAnswer(qv::Errorf("no wait {}", key));
    std::shared_ptr<AsyncWait> w = it->second;
    // Removed before the join, so a second collect of the same id answers "no wait". The local
    // pointer keeps the entry alive meanwhile.
    waits_.erase(it);
    // The task stores its answer as its last step, so after the join the optional is filled and
    // can be read below.
    w->Task.join();
    std::lock_guard lk(w->Mu);
    return *w->Answer;
  }

  // Pits a cancel against an append for the same parked wait, over and over, and counts where each
  // request ended up. Zero or negative iterations give three zeros.
  Answer Race(int64_t iterations) {
    int64_t delivered = 0, kept = 0, lost = 0;
    for (int64_t i = 0; i < iterations; ++i) {
      // The counter belongs to the probe, not to the call, so names are not reused: after a race
      // of 3, the next one starts at race-4.
      const std::string dispatch = "race-" + std::to_string(++race_seq_);
      const std::string step = "step";
      auto [wctx, cancel] = Context::WithCancel(Ctx());
      // A placeholder error that the waiter overwrites. It is read only after the join below, so
      // it needs no lock.
      Result<qv::workflow::stepevent::CompletionRequest> got = qv::Fail(Error::New("not run"));
      std::jthread waiter(
          [&, wctx = wctx] { got = progress_.WaitForCompletionRequest(wctx, dispatch, step); });
      while (progress_.ParkedWaits(dispatch, step) == 0) std::this_thread::yield();
      // The loop above yields until the wait is parked. Without it the cancel could come before
      // the wait had begun, and the race would not be tested.
      qv::testkit::RunAtOnce({[&, cancel = cancel] { cancel(); },
                              [&] {
                                (void)progress_.AppendStepEvent(
                                    Ctx(), dispatch,
                                    {.StepID = step, .Type = "completion_requested"});
                              }});
      waiter.join();
      if (got) {
        ++delivered;
        continue;
      }
      // The first context may already be cancelled, so the second look needs a fresh one, made
      // from the probe's context.
      auto [later, stop] = Context::WithTimeout(Ctx(), std::chrono::milliseconds(200));
      auto again = progress_.WaitForCompletionRequest(later, dispatch, step);
      stop();
      // Each iteration adds to exactly one counter, so the three sum to the iterations: 100 could
      // split into 97, 3 and 0.
      ++(again ? kept : lost);
      progress_.EndDispatch(dispatch);
    }
    return Answer{{"delivered", delivered}, {"kept", kept}, {"lost", lost}};
  }

  // Appends one call to the ack list. A null effect marks a plain Ack and leaves out the
  // "workflowEffect" key, which tells the two callbacks apart in the answer.
  void RecordAck(const std::string& dispatch, int64_t id, const std::string& status,
                 const std::string& error, const std::string& reply,
                 const qv::agent::providers::WorkflowEffect* effect) {
    Answer call = {
        {"dispatch", dispatch}, {"id", id}, {"status", status}, {"error", error}, {"reply", reply}};
    // Goes through text because the effect converts to the plain JSON type while answers use the
    // ordered one. The text was just dumped from a valid value, so the parse result is used
    // directly.
    if (effect != nullptr)
      call["workflowEffect"] = *json::ParseOrdered(json::Value(*effect).dump());
    // The entry is built first, so the lock covers just the append.
    std::lock_guard lk(acks_mu_);
    acks_.push_back(std::move(call));
  }

  // Publishes an item whose two callbacks do nothing but record their arguments, so "acks" shows
  // what reached the publisher's side.
  Answer Publish(const Command& c) {
    // Guidance ids are 64-bit integers, so 1.5 or "1" is refused here before get is called.
    if (!c.Id.is_number_integer()) return ErrorAnswer(Error::New("id must be an integer"));
    const int64_t id = c.Id.get<int64_t>();
    qv::agent::providers::Guidance item{.ID = id, .Content = c.Content};
    // The callbacks live on inside the item after the command is gone, so they capture this copy
    // along with the id.
    const std::string dispatch = c.Dispatch;
    item.Ack = [this, dispatch, id](const std::string& s, const std::string& e,
                                    const std::string& r) {
      RecordAck(dispatch, id, s, e, r, nullptr);
    };
    item.AckWorkflow = [this, dispatch, id](const std::string& s, const std::string& e,
                                            const std::string& r,
                                            const qv::agent::providers::WorkflowEffect& w) {
      RecordAck(dispatch, id, s, e, r, &w);
    };
    guidance_.Publish(c.Dispatch, std::move(item));
    return Ok();
  }

  // Subscribing again for the same dispatch replaces the handle that receive and unsubscribe use.
  Answer Subscribe(const std::string& dispatch) {
    auto sub = guidance_.Subscribe(dispatch);
    auto it = subs_.find(dispatch);
    if (it != subs_.end()) {
      // The old handle is set aside, not unsubscribed, so the broker gets the second Subscribe
      // without an Unsubscribe from the probe in between.
      replaced_.push_back(std::move(it->second));
      it->second = std::move(sub);
    } else {
      subs_.emplace(dispatch, std::move(sub));
    }
    return Ok();
  }

  // Items already received stay in received_, so they can still be acknowledged after this. A
  // second unsubscribe answers with the error.
  Answer Unsubscribe(const std::string& dispatch) {
    auto it = subs_.find(dispatch);
    if (it == subs_.end())
      return ErrorAnswer(qv::Errorf("dispatch {} is not subscribed", dispatch));
    it->second.Unsubscribe();
    subs_.erase(it);
    return Ok();
  }

  Answer Receive(const Command& c) {
    auto it = subs_.find(c.Dispatch);
    if (it == subs_.end()) {
      return ErrorAnswer(qv::Errorf("dispatch {} is not subscribed", c.Dispatch));
    }
    Answer items = Answer::array();
    // With "max" absent or 0 the loop does not run and the list is empty.
    for (int64_t n = 0; n < c.Max; ++n) {
      // The limit starts anew for each item, so it bounds the gap between items, not the whole
      // call: max 3 with 100 ms may take close to 300 ms.
      auto [rctx, cancel] = Context::WithTimeout(
          Ctx(), std::chrono::milliseconds(std::max<int64_t>(0, c.TimeoutMs.value_or(0))));
      auto item = it->second.Queue.Recv(rctx);
      cancel();
      // Whatever made Recv fail, the items gathered so far are still returned, and the answer does
      // not give the reason.
      if (!item) break;
      items.push_back(Answer{{"id", item->ID}, {"content", item->Content}});
      // Moved only after its id and content went into the answer. An item with the same dispatch
      // and id overwrites the earlier one, so ack reaches the latest.
      received_[{c.Dispatch, item->ID}] = std::move(*item);
    }
    return Answer{{"items", items}};
  }

  // Finds the item by dispatch and id and calls the Ack it was delivered with. The item is not
  // removed, so a script can acknowledge it repeatedly. AckWorkflow is not called from here.
  Answer Ack(const Command& c) {
    if (!c.Id.is_number_integer()) return ErrorAnswer(Error::New("id must be an integer"));
    auto it = received_.find({c.Dispatch, c.Id.get<int64_t>()});
    if (it == received_.end()) {
      return ErrorAnswer(
          qv::Errorf("no item {} received for dispatch {}", c.Id.dump(), c.Dispatch));
    }
    if (it->second.Ack) it->second.Ack(c.Status, c.Error, c.Reply);
    return Ok();
  }

  // Decodes the assignment and opens the ledger before changing anything, so if either fails the
  // previous emitter stays in use.
  Answer MakeEmitter(const Command& c) {
    auto assignment = qv::task::dispatch::DecodeAssignmentJSON(c.Assignment);
    if (!assignment) return ErrorAnswer(assignment.error());
    auto store = qv::record::ledger::Open(c.StateDir);
    if (!store) return ErrorAnswer(store.error().Wrap("open ledger"));
    emitter_.reset();
    // A new reporter comes with each emitter, so "reported" does not list events of an earlier
    // one.
    reporter_ = std::make_shared<RecordingReporter>();
    // Kept because Metadata has to pass the same assignment along with the manifest.
    assignment_ = *assignment;
    emitter_ =
        std::make_shared<engine::EventEmitter>(Ctx(), *store, *assignment, reporter_, c.Token);
    return Ok();
  }

  Answer Metadata(const Command& c) {
    if (!emitter_) return NoEmitter();
    auto manifest = json::FromValue<qv::task::packagecontract::Manifest>(c.Manifest);
    if (!manifest) return ErrorAnswer(manifest.error().Wrap("decode manifest"));
    emitter_->SetMetadata(*manifest, assignment_);
    return Ok();
  }

  Answer Emit(const Command& c) {
    if (!emitter_) return NoEmitter();
    std::optional<json::Value> payload;
    // An absent payload and an explicit null both reach the emitter as no payload.
    if (!c.Payload.is_null()) payload = c.Payload;
    qv::Status st;
    // Only an absent or null trace selects the plain Emit; any other value must decode as a trace.
    if (c.Trace.is_null()) {
      st = emitter_->Emit(c.Type, std::move(payload));
    } else {
      auto trace = json::FromValue<TraceArgs>(c.Trace);
      if (!trace) return ErrorAnswer(trace.error().Wrap("decode trace"));
      st = emitter_->EmitTrace(c.Type, std::move(payload), trace->T);
    }
    if (!st) return ErrorAnswer(st.error());
    // Read only after a successful emit; a failed one answers with its error and gives no number.
    return Answer{{"seq", emitter_->LastSeq()}};
  }

  // Lists the events without clearing them, so a later call returns them again. One event that
  // cannot be encoded turns the whole answer into an error.
  Answer Reported() {
    if (!emitter_) return NoEmitter();
    Answer events = Answer::array();
    for (const auto& e : reporter_->Events()) {
      // Encoded by the record library and parsed back in order, so the answer shows the event's
      // own encoding with its key order kept.
      auto text = qv::record::events::EncodeEvent(e);
      if (!text) return ErrorAnswer(text.error());
      auto parsed = json::ParseOrdered(*text);
      if (!parsed) return ErrorAnswer(parsed.error());
      events.push_back(std::move(*parsed));
    }
    return Answer{{"events", events}};
  }

  // The root context and the function that cancels it.
  std::pair<Context, qv::CancelFunc> stop_;
  progress::Broker progress_;
  guidance::Broker guidance_;
  std::map<std::string, guidance::Broker::Subscription> subs_;
  std::vector<guidance::Broker::Subscription> replaced_;
  // Items handed out by Receive, by dispatch and id, kept for later acks.
  std::map<std::pair<std::string, int64_t>, qv::agent::providers::Guidance> received_;
  // Guards acks_ below; the other members have no lock of their own.
  std::mutex acks_mu_;
  Answer acks_ = Answer::array();
  std::map<std::string, std::shared_ptr<AsyncWait>> waits_;
  int64_t race_seq_ = 0;
  std::shared_ptr<RecordingReporter> reporter_;
  // Default until an emitter is made; it is read only after the check that emitter_ is set.
  qv::task::dispatch::DispatchAssignment assignment_;
  std::shared_ptr<engine::EventEmitter> emitter_;
};

// Flushed after each line because output to a pipe is otherwise buffered, and a driver that awaits
// this answer before sending its next command would hang.
void Print(const Answer& v) {
  std::string line = json::Compact(v) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main() {
  Probe probe;
  std::string line;
  while (std::getline(std::cin, line)) {
    // Blank lines, including a lone carriage return, get no answer, so answers pair up with the
    // non-blank lines only.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto command = json::DecodeAs<Command>(line);
    if (!command) {
      Print(ErrorAnswer(command.error()));
      continue;
    }
    // A handler that throws costs only its own command: the message becomes the answer and the
    // loop goes on with the same probe, including whatever the handler had already changed.
    try {
      Print(probe.Handle(*command));
    } catch (const std::exception& e) {
      Print(Answer{{"error", e.what()}});
    }
  }
  return 0;
}
