// Drives engine_probe end to end with scripts of JSON lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"

namespace {

namespace json = qv::base::json;
using ::testing::HasSubstr;
using ::testing::Not;
using Answer = json::OrderedValue;  // answers keep their key order

// Runs the probe over the lines and returns its answers, one per line.
std::vector<Answer> RunProbe(const std::vector<std::string>& lines) {
  qv::base::process::Command cmd;
  cmd.Argv = {QV_ENGINE_PROBE};
  // The extra newline ends the last request like the others, so a script of n lines reaches the
  // probe as n complete lines.
  cmd.StdIn = qv::base::process::Stdio::Bytes(qv::base::text::Join(lines, "\n") + "\n");
  auto out = qv::base::process::Output(qv::Context::Background(), std::move(cmd));
  EXPECT_TRUE(out) << out.error().Message();
  std::vector<Answer> answers;
  // EXPECT_TRUE does not leave the function, so a probe that could not be run comes back as an
  // empty list. The ASSERT_EQ on the size in each test then stops before an index is read.
  if (!out) return answers;
  EXPECT_EQ(out->Status.Code, 0) << out->Err;
  for (const auto& line : qv::base::text::Split(out->Out, "\n")) {
    // Output that ends in a newline splits into a last empty piece, which is no answer and must
    // not be counted.
    if (line.empty()) continue;
    auto v = json::ParseOrdered(line);
    EXPECT_TRUE(v) << line;
    // An answer that does not parse is dropped and not replaced, which moves the later ones down
    // by one index. The size check in the test catches this.
    if (v) answers.push_back(*v);
  }
  return answers;
}

TEST(EngineProbe, ProgressOps) {
  // One process answers the whole script, so the lines share state and their order matters: the
  // "begin" with attempt 2 decides how the appends after it are judged. a[i] answers line i, so a
  // line put in the middle shifts every index below it.
  auto a = RunProbe({
      R"({"op":"issue","dispatch":"9"})",
      R"({"op":"verify","dispatch":"9","token":"nope"})",
      R"({"op":"begin","dispatch":"9","step":"build","attempt":2})",
      R"({"op":"append","dispatch":"9","event":{"stepId":"build","type":"progress"}})",
      R"({"op":"append","dispatch":"9","event":{"stepId":"build","stepAttempt":2,"type":"progress","message":"m"}})",
      R"({"op":"wait_async","id":"w1","dispatch":"9","step":"build"})",
      R"({"op":"append","dispatch":"9","event":{"stepId":"build","stepAttempt":2,"type":"completion_requested","evidenceRefs":["e"]}})",
      R"({"op":"collect","id":"w1"})",
      R"({"op":"wait","dispatch":"9","step":"build","timeoutMs":0})",
      R"({"op":"end","dispatch":"9"})",
      R"({"op":"race","iterations":50})",
      R"(not json)",
      R"({"op":"nope"})",
  });
  ASSERT_EQ(a.size(), 13u);
  EXPECT_EQ(a[0]["token"].get<std::string>().size(), 64u);
  EXPECT_EQ(a[1], Answer({{"error", "invalid dispatch token"}}));
  EXPECT_EQ(a[2], Answer({{"ok", true}}));
  // The first append names no attempt while attempt 2 is active, so it is refused. The next one
  // carries stepAttempt 2 and passes.
  EXPECT_EQ(a[3], Answer({{"error", "stepAttempt is required for active attempt 2"}}));
  EXPECT_EQ(a[4], Answer({{"ok", true}}));
  EXPECT_EQ(a[5], Answer({{"ok", true}}));
  EXPECT_EQ(a[6], Answer({{"ok", true}}));
  // Comparing the compact text pins the key order too. The events are the progress event sent
  // before the wait began and the completion request itself; the refused append has left no trace.
  EXPECT_EQ(json::Compact(a[7]),
            R"({"request":{"stepId":"build","evidenceRefs":["e"],"events":[{"stepId":"build",)"
            R"("stepAttempt":2,"type":"progress","message":"m"},{"stepId":"build","stepAttempt":2,)"
            R"("type":"completion_requested","evidenceRefs":["e"]}]}})");
  // w1 has already collected the request, so a second wait with a timeout of 0 has nothing to
  // return and runs into its deadline.
  EXPECT_EQ(a[8], Answer({{"error", "context deadline exceeded"}}));
  EXPECT_EQ(a[9], Answer({{"ok", true}}));
  EXPECT_EQ(a[10]["lost"], 0);
  // How the 50 iterations divide is not fixed, only that both outcomes add up, for example 30
  // delivered and 20 kept.
  EXPECT_EQ(a[10]["delivered"].get<int>() + a[10]["kept"].get<int>(), 50);
  // Only the presence of an error is checked, not its wording. The answer after it shows that a
  // bad line does not end the probe.
  EXPECT_TRUE(a[11].contains("error"));
  EXPECT_EQ(a[12], Answer({{"error", "unknown op \"nope\""}}));
}

TEST(EngineProbe, GuidanceOps) {
  auto a = RunProbe({
      R"({"op":"publish","dispatch":"1","id":5,"content":"first"})",
      R"({"op":"publish","dispatch":"1","id":0,"content":"anon"})",
      R"({"op":"subscribe","dispatch":"1"})",
      R"({"op":"receive","dispatch":"1","max":5,"timeoutMs":50})",
      R"({"op":"ack","dispatch":"1","id":5,"status":"APPLIED","error":"","reply":"ok"})",
      R"({"op":"publish","dispatch":"1","id":5,"content":"again"})",
      R"({"op":"acks"})",
      R"({"op":"unsubscribe","dispatch":"1"})",
      R"({"op":"receive","dispatch":"1","max":1,"timeoutMs":0})",
  });
  ASSERT_EQ(a.size(), 9u);
  // Both items were published before the subscription and still arrive, in publishing order. Two
  // items are fewer than the "max" of 5, so the receive also returns with a part of what it may
  // take.
  EXPECT_EQ(json::Compact(a[3]),
            R"({"items":[{"id":5,"content":"first"},{"id":0,"content":"anon"}]})");
  EXPECT_EQ(a[4], Answer({{"ok", true}}));
  // The script acknowledges id 5 once, yet two equal entries are expected: publishing the same id
  // again after its ack repeats the stored ack.
  EXPECT_EQ(json::Compact(a[6]),
            R"({"acks":[{"dispatch":"1","id":5,"status":"APPLIED","error":"","reply":"ok"},)"
            R"({"dispatch":"1","id":5,"status":"APPLIED","error":"","reply":"ok"}]})");
  EXPECT_EQ(a[8], Answer({{"error", "dispatch 1 is not subscribed"}}));
}

TEST(EngineProbe, EmitterOps) {
  auto dir = qv::base::fs::TempDir::New("engine-probe-");
  ASSERT_TRUE(dir);
  // The same string is the emitter's token and part of the prompt below, so the ledger check at
  // the end has a known text to search for.
  const std::string token(64, 'f');
  const std::string assignment = R"({"dispatchId":"3","attempt":1,"tenantId":"1","workitemId":"2",)"
                                 R"("agentSelection":{"provider":"claude"}})";
  auto a = RunProbe({
      R"({"op":"emit","type":"dispatch.assigned"})",
      R"({"op":"emitter","stateDir":")" + dir->Sub("state") + R"(","assignment":)" + assignment +
          R"(,"token":")" + token + R"("})",
      R"({"op":"emit","type":"dispatch.assigned"})",
      R"({"op":"metadata","manifest":{"taskPatternKey":"tp"}})",
      R"({"op":"emit","type":"turn.started","payload":{"prompt":"use )" + token +
          R"("},"trace":{"sessionId":"s1","turnId":"3:turn:1"}})",
      R"({"op":"turnId"})",
      R"({"op":"emit","type":"no.such"})",
      R"({"op":"reported"})",
  });
  ASSERT_EQ(a.size(), 8u);
  EXPECT_EQ(a[0], Answer({{"error", "no emitter"}}));
  EXPECT_EQ(a[1], Answer({{"ok", true}}));
  // The emit refused in a[0] used up no number, so the first accepted event is 1. The metadata
  // line between the two emits takes none either, which makes the next one 2.
  EXPECT_EQ(a[2], Answer({{"seq", 1}}));
  EXPECT_EQ(a[4], Answer({{"seq", 2}}));
  EXPECT_EQ(a[5], Answer({{"turnId", "3:turn:1"}}));
  EXPECT_EQ(a[6], Answer({{"error", "type is unknown"}}));
  // The event of unknown type must not show up here, so only the two accepted ones are reported.
  ASSERT_EQ(a[7]["events"].size(), 2u);
  const Answer& turn = a[7]["events"][1];
  EXPECT_EQ(turn["type"], "turn.started");
  EXPECT_EQ(turn["sessionId"], "s1");
  // The emit line names no provider; this value comes from the assignment's agentSelection.
  EXPECT_EQ(turn["provider"], "claude");
  EXPECT_FALSE(turn["payload"].contains("prompt"));  // the live copy drops it
  EXPECT_EQ(turn["payload"]["sessionRole"], "CANONICAL_SDLC");

  std::string ledger = *qv::base::fs::ReadFile(dir->Sub("state/events.jsonl"));
  // Unlike the live copy, the ledger on disk keeps the prompt, with the token in it replaced.
  EXPECT_THAT(ledger, HasSubstr(R"("prompt":"use [REDACTED]")"));
  EXPECT_THAT(ledger, Not(HasSubstr(token)));
}

}  // namespace
