/*
 * Exercises the progress broker from token checks through event checks to waiting, dispatch
 * lifecycle and races. Tests without threads post events first and then wait, so the answer comes
 * from the recorded list. Threaded tests use AwaitParked to be sure a wait is parked before they
 * cancel or append. A context that is already cancelled serves as a probe: it returns a recorded
 * request if there is one and an error otherwise, and does not block.
 */
#include "workflow/progress/broker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "tests/support/at_once.h"

namespace qv::workflow::progress {
namespace {

using ::testing::ElementsAre;

// This context never ends, so a wait that uses it returns only on a request or an argument error.
const Context kBg = Context::Background();

// The default attempt 0 means "not given", which the broker accepts unless an attempt above 1 is
// active.
StepEvent Ev(std::string step, std::string type, int64_t attempt = 0,
             std::vector<std::string> evidence = {}) {
  return StepEvent{.StepID = std::move(step),
                   .StepAttempt = attempt,
                   .Type = std::move(type),
                   .Message = "",
                   .EvidenceRefs = std::move(evidence)};
}
StepEvent Progress(std::string step, std::string message) {
  StepEvent e = Ev(std::move(step), "progress");
  e.Message = std::move(message);
  return e;
}
StepEvent Done(std::string step, std::vector<std::string> evidence = {}) {
  return Ev(std::move(step), "completion_requested", 0, std::move(evidence));
}

// Flattens the events to "type:message". Done leaves the message empty, so its entry reads
// "completion_requested:" with nothing after the colon.
std::vector<std::string> Messages(const CompletionRequest& r) {
  std::vector<std::string> out;
  for (const auto& e : r.Events) out.push_back(e.Type + ":" + e.Message);
  return out;
}

// Waits on a task of its own until a wait for the step is parked.
void AwaitParked(const Broker& b, const std::string& d, const std::string& s, size_t n = 1) {
  while (b.ParkedWaits(d, s) < n) std::this_thread::yield();
}

TEST(ProgressBrokerTokens, IssuedTokensAreHexAndReplaceEachOther) {
  Broker b;
  auto first = b.IssueDispatchToken("7");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos) << *first;
  EXPECT_TRUE(b.VerifyDispatchToken(kBg, "7", *first));

  auto second = b.IssueDispatchToken("7");
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(b.VerifyDispatchToken(kBg, "7", *second));
  // Checked after the second token proved valid, so the refusal comes from the replacement and not
  // from a closed dispatch.
  EXPECT_FALSE(b.VerifyDispatchToken(kBg, "7", *first));

  EXPECT_EQ(b.IssueDispatchToken("").error().Message(), "dispatch ID is required");
}

TEST(ProgressBrokerTokens, RefusesEverythingButTheExactToken) {
  Broker b;
  const std::string token = *b.IssueDispatchToken("7");
  // Each case departs from the accepted pair in one respect. The 63-character prefix and the
  // 65-character extension cover both sides of the length check.
  struct Case {
    const char* Name;
    std::string Dispatch;
    std::string Token;
  } cases[] = {
      {"empty token", "7", ""},
      {"empty dispatch", "", token},
      {"other dispatch", "8", token},
      {"prefix", "7", token.substr(0, 63)},
      {"one extra character", "7", token + "0"},
      {"upper case", "7", base::text::ToUpper(token)},
  };
  for (const auto& c : cases) {
    auto st = b.VerifyDispatchToken(kBg, c.Dispatch, c.Token);
    ASSERT_FALSE(st) << c.Name;
    EXPECT_EQ(st.error().Message(), "invalid dispatch token") << c.Name;
  }
}

TEST(ProgressBrokerTokens, EndDispatchInvalidatesAndReopeningWorks) {
  Broker b;
  const std::string token = *b.IssueDispatchToken("7");
  b.EndDispatch("7");
  EXPECT_FALSE(b.VerifyDispatchToken(kBg, "7", token));
  EXPECT_EQ(b.AppendStepEvent(kBg, "7", Progress("s", "x")).error().Message(),
            "dispatch is no longer active");

  // A new token reopens the dispatch.
  const std::string again = *b.IssueDispatchToken("7");
  EXPECT_TRUE(b.VerifyDispatchToken(kBg, "7", again));
  EXPECT_TRUE(b.AppendStepEvent(kBg, "7", Progress("s", "x")));

  // So does a new step attempt.
  b.EndDispatch("7");
  // No token is issued after this second end, so the accepted append below shows that the attempt
  // alone reopens the dispatch.
  b.BeginStepAttempt("7", "s", 1);
  EXPECT_TRUE(b.AppendStepEvent(kBg, "7", Progress("s", "x")));
}

TEST(ProgressBrokerAppend, ChecksOfTheEventAndTheActiveAttempt) {
  Broker b;
  // Dispatches 1 and 2 differ in their attempt number, since a missing stepAttempt is tolerated
  // for the first and refused for the second. Dispatch 3 gets no attempt at all and therefore
  // accepts an unknown step with attempt 9.
  b.BeginStepAttempt("1", "build", 1);
  b.BeginStepAttempt("2", "build", 2);
  struct Case {
    const char* Name;
    std::string Dispatch;
    StepEvent Event;
    std::string Error;  // empty: accepted
  } cases[] = {
      {"no dispatch", "", Progress("build", ""), "dispatch ID is required"},
      {"no step", "1", Progress("", ""), "step ID is required"},
      {"no type", "1", Ev("build", ""), "event type is required"},
      {"attempt 1, none given", "1", Ev("build", "progress"), ""},
      {"attempt 1 given", "1", Ev("build", "progress", 1), ""},
      {"other step", "1", Ev("test", "progress", 1),
       "step test is not active; current active step is build"},
      {"attempt 2, none given", "2", Ev("build", "progress"),
       "stepAttempt is required for active attempt 2"},
      {"attempt 2, stale 1", "2", Ev("build", "progress", 1),
       "step attempt 1 is stale; current active attempt is 2"},
      {"attempt 2, future 3", "2", Ev("build", "progress", 3),
       "step attempt 3 is stale; current active attempt is 2"},
      {"attempt 2 given", "2", Ev("build", "progress", 2), ""},
      {"no active attempt: any step", "3", Ev("whatever", "progress", 9), ""},
  };
  // The cases share one broker. The events that are accepted are plain progress, which is recorded
  // without waking or changing anything the later cases depend on.
  for (const auto& c : cases) {
    auto st = b.AppendStepEvent(kBg, c.Dispatch, c.Event);
    if (c.Error.empty()) {
      EXPECT_TRUE(st) << c.Name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.Name;
      EXPECT_EQ(st.error().Message(), c.Error) << c.Name;
    }
  }
}

TEST(ProgressBrokerWait, ArgumentErrors) {
  Broker b;
  // With a context that never ends, returning at all shows that the arguments are checked before
  // the wait parks.
  EXPECT_EQ(b.WaitForCompletionRequest(kBg, "", "s").error().Message(), "dispatch ID is required");
  EXPECT_EQ(b.WaitForCompletionRequest(kBg, "1", "").error().Message(), "step ID is required");
}

TEST(ProgressBrokerWait, RequestPostedBeforeTheWaitReturnsAtOnceAndLaterEventsStay) {
  Broker b;
  ASSERT_TRUE(b.AppendStepEvent(kBg, "1", Progress("s", "a")));
  ASSERT_TRUE(b.AppendStepEvent(kBg, "1", Done("s", {"e1"})));
  ASSERT_TRUE(b.AppendStepEvent(kBg, "1", Progress("s", "b")));
  ASSERT_TRUE(b.AppendStepEvent(kBg, "1", Done("s", {"e2"})));

  // The list is a, done e1, b, done e2. This wait takes the first two events and the next wait
  // takes the other two, each with the evidence of its own request.
  auto first = b.WaitForCompletionRequest(kBg, "1", "s");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->StepID, "s");
  EXPECT_THAT(first->EvidenceRefs, ElementsAre("e1"));
  EXPECT_THAT(Messages(*first), ElementsAre("progress:a", "completion_requested:"));

  auto second = b.WaitForCompletionRequest(kBg, "1", "s");
  ASSERT_TRUE(second);
  EXPECT_THAT(second->EvidenceRefs, ElementsAre("e2"));
  EXPECT_THAT(Messages(*second), ElementsAre("progress:b", "completion_requested:"));

  // Nothing is left: the next wait parks until its context ends.
  auto [ctx, cancel] = Context::WithCancel(kBg);
  // Cancelled in advance, so the wait below ends with an error instead of blocking on the empty
  // list.
  cancel();
  EXPECT_TRUE(b.WaitForCompletionRequest(ctx, "1", "s").error().Is(base::kErrCanceled));
}

TEST(ProgressBrokerWait, TwoParkedWaitsGetTheSameRequestAndTheEventsAreDropped) {
  Broker b;
  ASSERT_TRUE(b.AppendStepEvent(kBg, "1", Progress("s", "a")));
  // Declared before the threads that write to them, so the results outlive both threads even if an
  // assertion leaves the test early.
  Result<CompletionRequest> r1, r2;
  std::jthread w1([&] { r1 = b.WaitForCompletionRequest(kBg, "1", "s"); });
  std::jthread w2([&] { r2 = b.WaitForCompletionRequest(kBg, "1", "s"); });
  // Both waits must be parked before the append. A wait that came later would find the events
  // dropped and block for good on this context.
  AwaitParked(b, "1", "s", 2);
  ASSERT_TRUE(b.AppendStepEvent(kBg, "1", Done("s", {"ev"})));
  w1.join();
  w2.join();
  ASSERT_TRUE(r1);
  ASSERT_TRUE(r2);
  EXPECT_EQ(*r1, *r2);
  EXPECT_THAT(Messages(*r1), ElementsAre("progress:a", "completion_requested:"));
  // Delivery removes the waits from the table itself; they do not take themselves out after
  // waking.
  EXPECT_EQ(b.ParkedWaits("1", "s"), 0u);

  // The delivered events are gone: a new request carries only what follows.
  ASSERT_TRUE(b.AppendStepEvent(kBg, "1", Done("s")));
  auto next = b.WaitForCompletionRequest(kBg, "1", "s");
  ASSERT_TRUE(next);
  // The earlier "progress:a" is absent because the delivery dropped the recorded events together
  // with the parked waits.
  EXPECT_THAT(Messages(*next), ElementsAre("completion_requested:"));
}

TEST(ProgressBrokerWait, CancelledWaitLeavesNoTraceAndALaterRequestStaysRecorded) {
  Broker b;
  auto [ctx, cancel] = Context::WithCancel(kBg);
  Result<CompletionRequest> r;
  std::jthread w([&] { r = b.WaitForCompletionRequest(ctx, "1", "s"); });
  // Makes sure the cancel ends a wait that is really parked, not one that has yet to start.
  AwaitParked(b, "1", "s");
  cancel();
  w.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kErrCanceled));
  EXPECT_EQ(b.ParkedWaits("1", "s"), 0u);

  // If the cancelled wait were still listed, this request would be delivered to it and the next
  // wait would find nothing recorded.
  ASSERT_TRUE(b.AppendStepEvent(kBg, "1", Done("s", {"x"})));
  auto next = b.WaitForCompletionRequest(kBg, "1", "s");
  ASSERT_TRUE(next);
  EXPECT_THAT(next->EvidenceRefs, ElementsAre("x"));
}

// The ids "1" and "12" share a first character, so a plain prefix match on the id would drop the
// events of both. The test ends each in turn and reads the other's request.
TEST(ProgressBrokerLifecycle, EndingOneDispatchKeepsTheEventsOfAnotherWithTheSamePrefix) {
  Broker b;
  ASSERT_TRUE(b.AppendStepEvent(kBg, "1", Done("s", {"one"})));
  ASSERT_TRUE(b.AppendStepEvent(kBg, "12", Done("s", {"twelve"})));
  b.EndDispatch("1");
  auto twelve = b.WaitForCompletionRequest(kBg, "12", "s");
  ASSERT_TRUE(twelve);
  EXPECT_THAT(twelve->EvidenceRefs, ElementsAre("twelve"));

  ASSERT_TRUE(b.AppendStepEvent(kBg, "12", Done("s", {"twelve"})));
  // Dispatch "1" was closed above and would refuse the append; a new token opens it again.
  b.IssueDispatchToken("1");
  ASSERT_TRUE(b.AppendStepEvent(kBg, "1", Done("s", {"one"})));
  b.EndDispatch("12");
  auto one = b.WaitForCompletionRequest(kBg, "1", "s");
  ASSERT_TRUE(one);
  EXPECT_THAT(one->EvidenceRefs, ElementsAre("one"));
}

TEST(ProgressBrokerLifecycle, BeginStepAttemptDropsTheStepsRecordedEvents) {
  Broker b;
  ASSERT_TRUE(b.AppendStepEvent(kBg, "1", Done("s", {"old"})));
  // The old request was posted with no attempt active. Starting attempt 2 drops it, and from here
  // on events must carry the number 2.
  b.BeginStepAttempt("1", "s", 2);
  ASSERT_TRUE(b.AppendStepEvent(kBg, "1", Ev("s", "completion_requested", 2, {"new"})));
  auto r = b.WaitForCompletionRequest(kBg, "1", "s");
  ASSERT_TRUE(r);
  EXPECT_THAT(r->EvidenceRefs, ElementsAre("new"));
  // One event shows that the old request was removed, not merely placed behind the new one.
  EXPECT_EQ(r->Events.size(), 1u);
}

// A wait whose context ends at the moment its request is delivered must not lose the request:
// either the wait returns it, or the next wait does.
TEST(ProgressBrokerRace, ACompletionRequestIsNeverLost) {
  Broker b;
  int delivered = 0, kept = 0;
  for (int i = 0; i < 300; ++i) {
    // A fresh dispatch id in each round keeps what one round leaves behind from affecting the
    // next.
    const std::string d = std::to_string(i);
    auto [ctx, cancel] = Context::WithCancel(kBg);
    Result<CompletionRequest> r;
    // The context is copied into the thread's function, while r is written by reference and read
    // only after the join.
    std::jthread w([&, ctx = ctx] { r = b.WaitForCompletionRequest(ctx, d, "s"); });
    AwaitParked(b, d, "s");
    // Either side may win. If the cancel comes first, the request is recorded for later; if the
    // delivery comes first, the wait returns it or puts it back.
    testkit::RunAtOnce({[&, cancel = cancel] { cancel(); },
                        [&] { ASSERT_TRUE(b.AppendStepEvent(kBg, d, Done("s", {d}))); }});
    w.join();
    if (r) {
      ++delivered;
      EXPECT_THAT(r->EvidenceRefs, ElementsAre(d));
      continue;
    }
    EXPECT_TRUE(r.error().Is(base::kErrCanceled));
    auto [later_ctx, later_cancel] = Context::WithCancel(kBg);
    later_cancel();  // a kept request comes back without waiting
    // The wait searches the recorded events before it looks at its context, so a kept request is
    // returned despite the cancel. A lost one would show up as an error here, not as a hang.
    auto later = b.WaitForCompletionRequest(later_ctx, d, "s");
    ASSERT_TRUE(later) << "request of iteration " << i << " was lost";
    EXPECT_THAT(later->EvidenceRefs, ElementsAre(d));
    ++kept;
  }
  EXPECT_EQ(delivered + kept, 300);
}

TEST(ProgressBrokerRace, NothingIsPutBackWhenAnotherWaitReturnedTheRequest) {
  Broker b;
  auto [ctx, cancel] = Context::WithCancel(kBg);
  Result<CompletionRequest> cancelled, live;
  std::jthread w1([&, ctx = ctx] { cancelled = b.WaitForCompletionRequest(ctx, "1", "s"); });
  // Parks the cancellable wait first, so that it is also the first to be served when both are
  // still parked.
  AwaitParked(b, "1", "s", 1);
  std::jthread w2([&] { live = b.WaitForCompletionRequest(kBg, "1", "s"); });
  AwaitParked(b, "1", "s", 2);
  // Cancel and deliver at once; whatever the first wait answers, the second returns the request.
  testkit::RunAtOnce({[&, cancel = cancel] { cancel(); },
                      [&] { ASSERT_TRUE(b.AppendStepEvent(kBg, "1", Done("s"))); }});
  w1.join();
  w2.join();
  // The second wait has a context that never ends, so it must return the request. That marks the
  // delivery as returned, whether the first wait had left beforehand or gave up during the
  // handover.
  ASSERT_TRUE(live);
  auto [probe, stop] = Context::WithCancel(kBg);
  stop();
  // An error is the expected answer: the probe finds no recorded request, and its cancelled
  // context ends the wait.
  EXPECT_FALSE(b.WaitForCompletionRequest(probe, "1", "s"))
      << "a request returned by a wait was recorded again";
}

}  // namespace
}  // namespace qv::workflow::progress
