// Drives upload_tool end to end: a fake server in this process, the tool as a child.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <random>

#include "base/fs.h"
#include "base/json.h"
#include "base/line_reader.h"
#include "base/process.h"
#include "base/text.h"
#include "record/upload/manager.h"
#include "tests/testkit/fake_http_server.h"
#include "tests/support/sandbox.h"

namespace {

namespace json = qv::base::json;
using qv::testkit::FakeHttpServer;
using qv::testkit::FakeResponse;
using ::testing::ElementsAre;

// The result of one finished tool run. Code stays -1 and Lines stays empty when the run itself
// failed, so a test comparing Code with 0 or 1 also catches a tool that never ran.
struct RunOutput {
  std::vector<json::Value> Lines;
  int Code = -1;
  std::string Err;
};

// Runs the tool to its end and parses its standard output as one JSON value per line. Failures use
// EXPECT because gtest's ASSERT macros need a void function; the caller carries on with whatever
// was gathered.
RunOutput RunTool(std::vector<std::string> args) {
  qv::base::process::Command cmd;
  cmd.Argv = {QV_UPLOAD_TOOL};
  cmd.Argv.insert(cmd.Argv.end(), args.begin(), args.end());
  auto out = qv::base::process::Output(qv::Context::Background(), std::move(cmd));
  EXPECT_TRUE(out) << out.error().Message();
  RunOutput r;
  if (!out) return r;
  r.Code = out->Status.Code;
  r.Err = out->Err;
  for (const auto& line : qv::base::text::Split(out->Out, "\n")) {
    // The newline that ends the output leaves an empty last piece after the split, and that is not
    // a JSON line.
    if (line.empty()) continue;
    auto v = json::ParseStrict(line);
    EXPECT_TRUE(v.has_value()) << line;
    // A line that does not parse fails the test and is left out, so the indexes of the lines after
    // it move down by one.
    if (v) r.Lines.push_back(*v);
  }
  return r;
}

TEST(UploadTool, UploadPrintsWaitsHistoryAndOutcome) {
  qv::testkit::TempDir dir;
  qv::testkit::WriteFile(dir.Join("a.txt"), "alpha");
  qv::testkit::WriteFile(dir.Join("req.json"),
                         R"({"idempotencyKey":"k1","files":[{"path":"out/a.txt","localPath":")" +
                             dir.Join("a.txt") +
                             R"(","sha256":"sha256:x","sizeBytes":5,"required":true}]})");
  FakeHttpServer srv;
  // The two answers are served in order: the 503 forces one retry, then a 200 whose body rejects
  // the file. The HTTP status alone therefore does not make an upload successful.
  srv.RespondSequence(
      "POST", "/up",
      {FakeResponse::Text(503, "busy"), FakeResponse::Json(200, R"({"remoteRef":"r9","files":[
                         {"index":0,"path":"out/a.txt","status":"REJECTED","code":"virus"}]})")});
  auto r = RunTool({"upload", "--endpoint", srv.Url() + "/up", "--state-dir", dir.Join("state"),
                    "--request", dir.Join("req.json"), "--record-waits"});
  EXPECT_EQ(r.Code, 1) << r.Err;
  // One wait line, six history lines and one outcome line. This is fatal on failure because the
  // fixed indexes below need all eight.
  ASSERT_EQ(r.Lines.size(), 1u + 6 + 1);
  EXPECT_EQ(r.Lines[0], json::Value::parse(R"({"wait_ms":3000})"));
  std::vector<std::string> states;
  for (size_t i = 1; i < 7; ++i) states.push_back(r.Lines[i]["state"]);
  // The 503 accounts for the first "uploading" and "retryable_failure", the rejection for the
  // second pair. "hashing" appears once, so a retry goes straight back to "uploading".
  EXPECT_THAT(states, ElementsAre("pending", "hashing", "uploading", "retryable_failure",
                                  "uploading", "terminal_failure"));
  EXPECT_EQ(
      r.Lines[1],
      json::Value::parse(R"({"state":"pending","idempotencyKey":"k1","remoteRef":"","error":""})"));
  const json::Value& last = r.Lines.back();
  EXPECT_EQ(last["error"], "upload rejected required files: out/a.txt (virus)");
  EXPECT_EQ(last["retryable"], false);
  // The outcome's "terminal" flag is separate from the snapshot's state: it is false here although
  // the state is "terminal_failure".
  EXPECT_EQ(last["terminal"], false);
  EXPECT_EQ(last["snapshot"]["state"], "terminal_failure");
  EXPECT_EQ(
      last["rejected"],
      json::Value::parse(R"([{"index":0,"path":"out/a.txt","status":"REJECTED","code":"virus"}])"));
  // One request per queued answer: the rejection is not retried.
  EXPECT_EQ(srv.Count("/up"), 2);
}

TEST(UploadTool, UploadSucceedsWithShortRealDelays) {
  qv::testkit::TempDir dir;
  qv::testkit::WriteFile(dir.Join("req.json"), R"({"idempotencyKey":"k2"})");
  FakeHttpServer srv;
  srv.RespondSequence(
      "POST", "/up",
      {FakeResponse::Text(500, "x"), FakeResponse::Json(200, R"({"remoteRef":"ok"})")});
  auto r =
      RunTool({"upload", "--endpoint", srv.Url() + "/up", "--state-dir", dir.Join("s"), "--request",
               dir.Join("req.json"), "--delays-ms", "1,1,1,1,1", "--timeout-ms", "60000"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  const json::Value& last = r.Lines.back();
  EXPECT_EQ(last["error"], "");
  EXPECT_EQ(last["snapshot"]["state"], "uploaded");
  EXPECT_EQ(last["snapshot"]["remoteRef"], "ok");
  // With nothing rejected the key still holds an empty array, not null.
  EXPECT_EQ(last["rejected"], json::Value::array());
}

TEST(UploadTool, CollectManifestsAndHandoffCheck) {
  qv::testkit::TempDir dir;
  qv::testkit::WriteFile(dir.Join("art/handoff/metadata.json"),
                         R"({"nextOwner":7,"nextRole":"qa"})");
  qv::testkit::WriteFile(dir.Join("art/handoff/summary.md"), "Ready.");
  qv::testkit::WriteFile(dir.Join("producers.json"), R"({"handoff/summary.md":"review"})");

  auto c =
      RunTool({"collect", "--dir", dir.Join("art"), "--producers", dir.Join("producers.json")});
  ASSERT_EQ(c.Code, 0) << c.Err;
  ASSERT_EQ(c.Lines.size(), 1u);
  ASSERT_EQ(c.Lines[0]["artifacts"].size(), 2u);
  // The producers file names only handoff/summary.md, so index 1 also pins the order:
  // metadata.json comes first.
  EXPECT_EQ(c.Lines[0]["artifacts"][1]["producerStep"], "review");

  // Both files are over 3 bytes (31 and 6); the error names metadata.json, the first in that
  // order.
  auto limited = RunTool({"collect", "--dir", dir.Join("art"), "--limit", "3"});
  EXPECT_EQ(limited.Code, 1);
  EXPECT_EQ(limited.Lines.at(0)["error"],
            "collect artifacts: artifact handoff/metadata.json exceeds size limit: 31 > 3");

  auto m = RunTool({"manifests", "--artifacts", dir.Join("art"), "--result", dir.Join("res"),
                    "--tenant", "t", "--workitem", "w", "--dispatch", "d", "--attempt", "2",
                    "--keep-memory", "false"});
  ASSERT_EQ(m.Code, 0) << m.Err;
  EXPECT_EQ(m.Lines.at(0), json::Value::parse(R"({"ok":true})"));
  auto proposal = json::ParseStrict(qv::testkit::ReadFile(dir.Join("res/handoff-proposal.json")));
  // The metadata holds the number 7, while the proposal carries it as a string.
  EXPECT_EQ((*proposal)["nextOwner"], "7");

  EXPECT_EQ(RunTool({"handoff-check", "--artifacts", dir.Join("art")}).Lines.at(0),
            json::Value::parse(R"({"ok":true})"));
  // This directory was never created, yet the expected error is about the missing owner, not about
  // a file that can't be read.
  auto missing = RunTool({"handoff-check", "--artifacts", dir.Join("nothing")});
  EXPECT_EQ(missing.Code, 1);
  EXPECT_EQ(missing.Lines.at(0)["error"], "handoff: nextOwner is required");

  auto usage = RunTool({"bogus"});
  EXPECT_EQ(usage.Code, 1);
  EXPECT_TRUE(usage.Lines.at(0).contains("error"));
}

// Crash test: the tool records states over and over (a server that is always busy, hundreds of
// immediate retries) and is killed with SIGKILL at random moments. "upload-state.json" is never
// torn, and once a record was reported (the wait line follows the "retryable_failure" record) the
// file holds that round's upload.
TEST(UploadToolCrash, StateFileSurvivesSigkill) {
  qv::testkit::TempDir dir;
  qv::testkit::WriteFile(dir.Join("req.json"), R"({"idempotencyKey":"k"})");
  FakeHttpServer srv;
  srv.Respond("POST", "/up", FakeResponse::Text(503, "busy"));
  std::string delays = "0";
  // Gives 401 zero delays, far more than the at most 29 lines read per round, so the tool should
  // still be retrying when it is killed.
  for (int i = 0; i < 400; ++i) delays += ",0";
  const unsigned seed = std::random_device{}();
  // A failure prints the seed, which reproduces the line counts but not the exact moment of each
  // kill.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::string state_file = dir.Join("state/upload-state.json");

  for (int round = 0; round < 12 && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The state directory is shared by all rounds, so a key per round tells this round's record
    // from one left by an earlier round.
    const std::string key = "k" + std::to_string(round);
    qv::testkit::WriteFile(dir.Join("req.json"), R"({"idempotencyKey":")" + key + R"("})");
    qv::base::process::Command cmd;
    cmd.Argv = {
        QV_UPLOAD_TOOL,    "upload",    "--endpoint",         srv.Url() + "/up", "--state-dir",
        dir.Join("state"), "--request", dir.Join("req.json"), "--delays-ms",     delays,
        "--record-waits"};
    // The pipe lets the test count lines while the tool runs; RunTool returns only after the tool
    // has ended.
    cmd.StdOut = qv::base::process::Stdio::MakePipe();
    auto child = qv::base::process::Start(std::move(cmd));
    ASSERT_TRUE(child) << child.error().Message();
    size_t reported = 0;
    {
      qv::base::LineReader lines((*child)->Stdout());
      // From 0 to 29 lines. With 0 the kill comes right after the start, possibly before any state
      // is written.
      const size_t want = rng() % 30;
      while (reported < want) {
        auto line = lines.Next(qv::Context::Background());
        // Stops on a read error or at the end of the output.
        if (!line || !*line) break;
        ++reported;
      }
      ASSERT_TRUE((*child)->Signal(SIGKILL));
    }
    // Proves the tool died from the signal and had not already exited by itself.
    ASSERT_EQ((*child)->Wait().Signal, SIGKILL);

    if (!qv::base::fs::Exists(state_file)) {
      ASSERT_EQ(reported, 0u) << "a reported record was lost";
      continue;
    }
    auto snap = qv::record::upload::DecodeSnapshot(qv::testkit::ReadFile(state_file));
    ASSERT_TRUE(snap.has_value()) << "torn state file: " << snap.error().Message();
    // With no line read, the file may still hold the previous round's upload, so only its decoding
    // is checked.
    if (reported > 0) {
      EXPECT_EQ(snap->IdempotencyKey, key);
      // After a wait line the tool may already have begun the next try, so both states are valid.
      // "pending" or "hashing" would mean the reported record was lost.
      EXPECT_TRUE(snap->State == "retryable_failure" || snap->State == "uploading") << snap->State;
    }
  }
}

}  // namespace
