/*
 * Runs an instrumented wrapper around a scripted agent and checks what it leaves behind: the
 * events stored in a ledger on disk and the events passed on to the caller's sink. A test queues a
 * Script and calls Execute or Resume on the wrapper; the agent replays the steps through the sink
 * it was handed, then returns the scripted result. Trace rebuilds the ledger from its directory
 * and turns each event into one line for comparison. Agent and wrapper share one fake clock, so
 * durations come out exact, and every run needs its script queued beforehand.
 */
#include "workflow/engine/instrumented_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <stdexcept>

#include "base/fs.h"

namespace qv::workflow::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;
using agent::providers::AgentResult;
using agent::providers::ExecOptions;
using agent::providers::ProviderEvent;

// One scripted run: events to deliver (each may first move the clock), then the result.
struct Step {
  ProviderEvent Event;
  // Applied before the event is delivered, so a duration measured on arrival of the event includes
  // it.
  Duration Advance{0};
};
struct Script {
  std::vector<Step> Steps;
  AgentResult Result;
};

// An AgentBackend that plays scripted runs on the caller's task.
class ScriptedAgent : public agent::providers::AgentBackend {
 public:
  explicit ScriptedAgent(FakeClock& clock) : clock_(clock) {}
  void Add(Script s) { scripts_.push_back(std::move(s)); }

  agent::providers::RuntimeDetection Detect(const Context&) override {
    return {.Available = true, .Command = "fake", .Version = "1.0"};
  }
  AgentResult Execute(const Context&, const ExecOptions& options) override { return Play(options); }
  std::string Name() const override { return "claude"; }
  AgentResult Resume(const Context&, const std::string& session_id,
                     const ExecOptions& options) override {
    Resumed.push_back(session_id);
    return Play(options);
  }
  std::vector<std::string> Resumed;

 private:
  AgentResult Play(const ExecOptions& options) {
    // The script is moved out before pop_front destroys its slot. The queue must not be empty
    // here, so each Execute or Resume needs an Add of its own beforehand.
    Script s = std::move(scripts_.front());
    scripts_.pop_front();
    for (const Step& step : s.Steps) {
      clock_.Advance(step.Advance);
      if (options.EventSink) options.EventSink({step.Event});
    }
    return s.Result;
  }
  FakeClock& clock_;
  std::deque<Script> scripts_;
};

ProviderEvent Ev(std::string type, std::string session = "", std::string call = "",
                 std::string tool = "") {
  ProviderEvent e;
  e.Type = std::move(type);
  e.SessionID = std::move(session);
  e.CallID = std::move(call);
  e.Tool = std::move(tool);
  return e;
}

AgentResult Done(std::string session,
                 std::map<std::string, agent::providers::TokenUsage> usage = {}) {
  return AgentResult{
      .Status = "completed", .SessionID = std::move(session), .Usage = std::move(usage)};
}

class InstrumentedBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<base::fs::TempDir>(*base::fs::TempDir::New("instrumented-test-"));
    auto opened = record::ledger::Open(dir_->Sub("state"));
    ASSERT_TRUE(opened);
    DispatchAssignment a;
    a.TenantID = "1";
    a.WorkitemID = "2";
    a.DispatchID = "3";
    a.Attempt = 1;
    a.AgentSelection.Provider = "claude";
    emitter_ = std::make_shared<EventEmitter>(Context::Background(), *opened, a, nullptr);
    agent_ = std::make_shared<ScriptedAgent>(clock_);
    backend_ = std::make_unique<InstrumentedBackend>(agent_, emitter_, clock_);
  }

  // "type session parent" of each stored event, with the payload when asked for.
  std::vector<std::string> Trace(bool payloads = false) {
    // Reads back what was stored rather than what was emitted, and from the beginning each time,
    // so a second call in one test repeats the earlier events.
    auto r = record::ledger::Rebuild(dir_->Sub("state"));
    EXPECT_TRUE(r);
    std::vector<std::string> out;
    for (const auto& e : r->Events) {
      // Empty ids keep their separators: a started session without a parent ends in one space, and
      // an event with neither id ends in two.
      std::string line = e.Type + " " + e.SessionID + " " + e.ParentSessionID;
      if (payloads) {
        auto p = json::Parse(e.Payload.Text);
        line += " " + p->dump();
      }
      out.push_back(line);
    }
    return out;
  }

  // The sink vector is captured by pointer, so it must outlive every run that uses these options;
  // with null, EventSink stays unset.
  ExecOptions Options(std::vector<ProviderEvent>* sink = nullptr) {
    ExecOptions o;
    o.Model = "opus";
    o.Prompt = "do it";
    o.SystemPrompt = "be good";
    if (sink != nullptr) {
      o.EventSink = [sink](std::vector<ProviderEvent>&& events) {
        for (ProviderEvent& e : events) sink->push_back(std::move(e));
      };
    }
    return o;
  }

  FakeClock clock_;
  std::unique_ptr<base::fs::TempDir> dir_;
  std::shared_ptr<EventEmitter> emitter_;
  std::shared_ptr<ScriptedAgent> agent_;
  std::unique_ptr<InstrumentedBackend> backend_;
};

// The first text names no session and the second names S after 250 ms, yet session.started comes
// first in the ledger and both durations are 250, counted from the start of the run. Usage is
// keyed by model in a map, which is why haiku precedes opus although it is listed second.
TEST_F(InstrumentedBackendTest, ExecuteThatYieldsASession) {
  agent_->Add({.Steps = {{Ev("text")}, {Ev("text", "S"), 250ms}},
               .Result = Done("S", {{"opus", {.InputTokens = 5, .OutputTokens = 6}},
                                    {"haiku", {.CacheReadTokens = 7}}})});
  auto r = backend_->Execute(Context::Background(), Options());
  EXPECT_EQ(r.Status, "completed");
  EXPECT_THAT(
      Trace(true),
      ElementsAre(
          R"(session.started S  {})",
          R"(turn.started S  {"fork":false,"mode":"execute","prompt":"do it","systemPrompt":"be good"})",
          R"(llm.started S  {"model":"opus"})",
          R"(llm.usage S  {"cacheReadTokens":7,"cacheWriteTokens":0,"inputTokens":0,"model":"haiku","outputTokens":0})",
          R"(llm.usage S  {"cacheReadTokens":0,"cacheWriteTokens":0,"inputTokens":5,"model":"opus","outputTokens":6})",
          R"(llm.completed S  {"durationMs":250,"model":"opus"})",
          R"(turn.completed S  {"durationMs":250,"status":"completed"})"));
  auto stored = record::ledger::Rebuild(dir_->Sub("state"))->Events;
  // Index 1 is turn.started: its turn id is the dispatch id 3 plus the turn number, and its span
  // adds ":llm". The session event at index 0 belongs to no turn.
  EXPECT_EQ(stored[1].TurnID, "3:turn:1");
  EXPECT_EQ(stored[1].SpanID, "3:turn:1:llm");
  EXPECT_EQ(stored[0].TurnID, "");
}

TEST_F(InstrumentedBackendTest, ResumeByTransition) {
  // RESUME: one "session.resumed" the first time only, the session never reported as started.
  for (int i = 0; i < 2; ++i) {
    agent_->Add({.Result = Done("S")});
    auto o = Options();
    o.SessionTransition = "RESUME";
    backend_->Resume(Context::Background(), "S", o);
  }
  // CONTINUE of another session: nothing about the session itself.
  agent_->Add({.Result = Done("C")});
  auto o = Options();
  o.SessionTransition = "CONTINUE";
  backend_->Resume(Context::Background(), "C", o);
  std::vector<std::string> full = Trace(true);
  ASSERT_GE(full.size(), 2u);
  EXPECT_EQ(full[0], R"(session.resumed S  {"mode":"resume"})");
  EXPECT_EQ(
      full[1],
      R"(turn.started S S {"fork":false,"mode":"resume","prompt":"do it","systemPrompt":"be good"})");
  // Thirteen lines: one session.resumed, then four for each of the three turns. A resumed turn
  // carries the resumed session as its parent too, while session.resumed itself has an empty
  // parent.
  std::vector<std::string> brief = Trace();
  EXPECT_THAT(brief, ElementsAre("session.resumed S ", "turn.started S S", "llm.started S S",
                                 "llm.completed S S", "turn.completed S S", "turn.started S S",
                                 "llm.started S S", "llm.completed S S", "turn.completed S S",
                                 "turn.started C C", "llm.started C C", "llm.completed C C",
                                 "turn.completed C C"));
}

// The session event depends on the id the agent returns. Asked to fork S, a result of T is stored
// as session.forked with parent S; a result of S is stored as session.started. The parent stays S
// on all ten lines.
TEST_F(InstrumentedBackendTest, ForkedResume) {
  auto o = Options();
  o.ForkSession = true;
  o.SessionTransition = "FORK";
  agent_->Add({.Result = Done("T")});
  backend_->Resume(Context::Background(), "S", o);
  agent_->Add({.Result = Done("S")});  // the agent kept S after all
  backend_->Resume(Context::Background(), "S", o);
  EXPECT_THAT(Trace(), ElementsAre("session.forked T S", "turn.started T S", "llm.started T S",
                                   "llm.completed T S", "turn.completed T S", "session.started S S",
                                   "turn.started S S", "llm.started S S", "llm.completed S S",
                                   "turn.completed S S"));
}

// The status picks the end events, but an ended context outranks it: "failed" under a cancelled
// context is stored as turn.interrupted with category "interrupted", while the payload still gives
// the status as "failed".
TEST_F(InstrumentedBackendTest, EndEventsByStatusAndContext) {
  struct Case {
    const char* Status;
    bool CtxEnded;
    std::vector<std::string> Want;
  } cases[] = {
      {"timeout",
       false,
       {R"(llm.failed {"durationMs":0,"errorCategory":"timeout","model":"opus"})",
        R"(turn.failed {"durationMs":0,"status":"timeout"})"}},
      {"cancelled",
       false,
       {R"(llm.failed {"durationMs":0,"errorCategory":"interrupted","model":"opus"})",
        R"(turn.interrupted {"durationMs":0,"errorCategory":"interrupted","status":"cancelled"})"}},
      {"failed",
       true,
       {R"(llm.failed {"durationMs":0,"errorCategory":"interrupted","model":"opus"})",
        R"(turn.interrupted {"durationMs":0,"errorCategory":"interrupted","status":"failed"})"}},
  };
  // All cases write to one ledger, so each compares only the events added since the last: with two
  // per case, they start at 0, 2 and 4.
  size_t seen = 0;
  for (const auto& c : cases) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    if (c.CtxEnded) cancel();
    // Without a session id the start events are not stored, which leaves the two end events that
    // Want lists.
    agent_->Add({.Result = AgentResult{.Status = c.Status}});  // no session at all
    backend_->Execute(ctx, Options());
    auto r = record::ledger::Rebuild(dir_->Sub("state"));
    std::vector<std::string> got;
    for (size_t i = seen; i < r->Events.size(); ++i) {
      got.push_back(r->Events[i].Type + " " + json::Parse(r->Events[i].Payload.Text)->dump());
    }
    seen = r->Events.size();
    EXPECT_EQ(got, c.Want) << c.Status;
  }
}

// Results are matched to their start by call id. C ends 1500 us after its start, giving 1 ms; D
// brings its own 99, which is kept although the clock moved 10 ms; E has no tool_use, so its name
// stays empty. The spelling "tool-result" is handled like "tool_result".
TEST_F(InstrumentedBackendTest, ToolResultsGetTheirToolNameAndDuration) {
  std::vector<ProviderEvent> sunk;
  ProviderEvent with_duration = Ev("tool_result", "", "D");
  with_duration.DurationMs = 99;
  agent_->Add({.Steps = {{Ev("tool_use", "", "C", "Bash")},
                         {Ev("tool-result", "", "C"), 1500us},
                         {Ev("tool_use", "", "D", "Read")},
                         {with_duration, 10ms},
                         {Ev("tool_result", "", "E")}},
               .Result = Done("")});
  backend_->Execute(Context::Background(), Options(&sunk));
  ASSERT_EQ(sunk.size(), 5u);
  EXPECT_EQ(sunk[1].Tool, "Bash");
  EXPECT_EQ(sunk[1].DurationMs, 1);  // 1.5 ms: whole milliseconds
  EXPECT_EQ(sunk[3].Tool, "Read");
  EXPECT_EQ(sunk[3].DurationMs, 99);
  EXPECT_EQ(sunk[4].Tool, "");
  EXPECT_EQ(sunk[4].DurationMs, 0);  // no start known
  for (const auto& e : sunk) {
    EXPECT_EQ(e.TurnID, "3:turn:1");
    EXPECT_EQ(e.Model, "opus");
  }
}

// A run of thinking and reasoning events reaches the sink as a single "thinking". The text closes
// the phase, with thinking_completed placed before it; the last phase has no event after it and is
// closed by the end of the run.
TEST_F(InstrumentedBackendTest, ThinkingPhasesAreClosed) {
  std::vector<ProviderEvent> sunk;
  agent_->Add({.Steps = {{Ev("thinking", "S")},
                         {Ev("thinking", "S")},
                         {Ev("reasoning", "S")},
                         {Ev("text", "S")},
                         {Ev("thinking", "S")}},
               .Result = Done("S")});
  backend_->Execute(Context::Background(), Options(&sunk));
  std::vector<std::string> types;
  for (const auto& e : sunk) types.push_back(e.Type + "@" + e.SessionID);
  EXPECT_THAT(types, ElementsAre("thinking@S", "thinking_completed@S", "text@S", "thinking@S",
                                 "thinking_completed@S"));
}

TEST_F(InstrumentedBackendTest, WithoutASinkEventsAreStillRecorded) {
  agent_->Add({.Steps = {{Ev("text", "S")}}, .Result = Done("S")});
  auto o = Options();
  backend_->Execute(Context::Background(), o);
  EXPECT_THAT(Trace(), ElementsAre("session.started S ", "turn.started S ", "llm.started S ",
                                   "llm.completed S ", "turn.completed S "));
}

// Neither the event nor the result names a session, so session.started, turn.started and
// llm.started are missing, and the end lines show two empty ids.
TEST_F(InstrumentedBackendTest, ARunWithoutASessionRecordsOnlyItsEnd) {
  agent_->Add({.Steps = {{Ev("text")}}, .Result = Done("")});
  backend_->Execute(Context::Background(), Options());
  EXPECT_THAT(Trace(), ElementsAre("llm.completed  ", "turn.completed  "));
}

TEST_F(InstrumentedBackendTest, ASinkThatThrowsDoesNotEscapeTheWrapper) {
  base::log::ScopedDefaultRecorder rec;
  agent_->Add({.Steps = {{Ev("text", "S")}}, .Result = Done("S")});
  auto o = Options();
  o.EventSink = [](std::vector<ProviderEvent>&&) { throw std::runtime_error("sink down"); };
  auto r = backend_->Execute(Context::Background(), o);
  // The exception ends neither the run nor its result: it is logged, with its text in the "error"
  // field.
  EXPECT_EQ(r.Status, "completed");
  EXPECT_TRUE(rec.Records().Has(base::log::Level::kError, "agent event instrumentation failed",
                                "error", "sink down"));
}

TEST_F(InstrumentedBackendTest, DetectAndNamePassThrough) {
  EXPECT_EQ(backend_->Name(), "claude");
  EXPECT_EQ(backend_->Detect(Context::Background()).Version, "1.0");
  // Neither call is a run, so the ledger stays empty.
  EXPECT_THAT(Trace(), IsEmpty());
}

}  // namespace
}  // namespace qv::workflow::engine
