// Drives update_tool end to end: a release from a fake registry, staged, swapped, committed,
// rolled back and recovered, and the failure line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/hash.h"
#include "base/process.h"
#include "base/text.h"
#include "tests/support/npm_tarball.h"

namespace {

using nlohmann::json;
namespace fs = qv::base::fs;
namespace testutil = qv::host::updater::testutil;
using qv::testkit::FakeResponse;

// Code stays -1 and Line stays null when the process could not be run, so neither can pass for an
// answer from the tool.
struct ToolRun {
  json Line;
  int Code = -1;
};

// Runs the built binary once and returns its exit code and parsed line. It uses EXPECT because
// gtest's ASSERT macros need a function returning void, so the early return is written out by
// hand. A nonzero exit is a normal result here, and tests check Code themselves.
ToolRun Tool(std::vector<std::string> args) {
  qv::base::process::Command cmd;
  cmd.Argv = {QV_UPDATE_TOOL};
  cmd.Argv.insert(cmd.Argv.end(), args.begin(), args.end());
  auto out = qv::base::process::Output(qv::Context::Background(), std::move(cmd));
  EXPECT_TRUE(out) << out.error().Message();
  ToolRun r;
  if (!out) return r;
  r.Code = out->Status.Code;
  // The output ends in a newline, which would add an empty second element to the split if it were
  // not trimmed first.
  auto lines = qv::base::text::Split(qv::base::text::TrimSpace(out->Out), "\n");
  EXPECT_EQ(lines.size(), 1u) << out->Out << out->Err;
  // With exceptions turned off, malformed output gives a discarded value, so the comparison in the
  // test fails instead of the parse throwing.
  r.Line = json::parse(lines[0], nullptr, false);
  return r;
}

// One update followed through separate processes that share only the directories on disk. The
// steps depend on each other: stage supplies the path and hash for swap, and swap supplies the id
// for rollback.
TEST(UpdateToolTest, StageSwapCommitRollbackRecover) {
  testutil::FakeRegistry reg;
  std::string tarball = testutil::TarGz(
      testutil::PackageEntries("1.1.0", {{"quorvantel-daemon-linux-amd64", "new daemon"}}));
  reg.Publish("1.1.0", tarball);
  auto tmp = fs::TempDir::New("update-tool-").value();
  std::string home = tmp.Sub(".quorvantel");
  std::string bin = tmp.Sub(".quorvantel/bin");
  ASSERT_TRUE(fs::MakeDirs(bin));
  // The installed daemon and the packaged one have different contents, so reading this file later
  // tells which of them is in place.
  ASSERT_TRUE(fs::WriteFile(fs::Join(bin, "quorvantel-daemon"), "old daemon", fs::kExecMode));

  // The tarball is served over plain http, which only --allow-http accepts.
  auto refused = Tool({"latest", "--registry", reg.Server.Url()});
  EXPECT_EQ(refused.Code, 1);
  EXPECT_EQ(refused.Line["error"], "invalid npm tarball URL \"" + reg.TarballURL("1.1.0") + "\"");

  auto latest = Tool({"latest", "--registry", reg.Server.Url(), "--allow-http"});
  // Assertions that stop the test guard the steps whose output is used afterwards; a failed line
  // would have no candidate or id to read.
  ASSERT_EQ(latest.Code, 0) << latest.Line;
  EXPECT_EQ(latest.Line, (json{{"release",
                                {{"Package", "quorvantel"},
                                 {"Version", "1.1.0"},
                                 {"Tarball", reg.TarballURL("1.1.0")},
                                 {"Integrity", testutil::Integrity(tarball)}}}}));

  auto staged = Tool({"stage", "--home", home, "--registry", reg.Server.Url(), "--allow-http"});
  ASSERT_EQ(staged.Code, 0) << staged.Line;
  std::string candidate = staged.Line["candidate"]["Path"];
  std::string sha = staged.Line["candidate"]["SHA256"];
  EXPECT_EQ(candidate, fs::Join(home, "updates/1.1.0/candidate"));
  // The hash covers the unpacked daemon binary, not the tarball, whose own digest is the Integrity
  // value checked above.
  EXPECT_EQ(sha, qv::base::hash::Sha256Hex("new daemon"));
  EXPECT_EQ(staged.Line["candidate"]["Version"], "1.1.0");

  auto swapped = Tool({"swap", "--bin-dir", bin, "--candidate", candidate, "--sha256", sha,
                       "--version", "1.1.0", "--current", "1.0.0"});
  ASSERT_EQ(swapped.Code, 0) << swapped.Line;
  EXPECT_EQ(swapped.Line["changed"], true);
  std::string id = swapped.Line["id"];
  EXPECT_EQ(*fs::ReadFile(fs::Join(bin, "quorvantel-daemon")), "new daemon");

  auto state = Tool({"state", "--bin-dir", bin});
  ASSERT_EQ(state.Code, 0) << state.Line;
  // A reference into state.Line, so state has to stay alive while t is used.
  const json& t = state.Line["transaction"];
  EXPECT_EQ(t["id"], id);
  EXPECT_EQ(t["phase"], "swapped");
  EXPECT_EQ(t["sourceVersion"], "1.0.0");
  EXPECT_EQ(t["targetVersion"], "1.1.0");
  EXPECT_EQ(t["candidateSHA256"], sha);
  EXPECT_EQ(t["rollbackAttempts"], 0);
  EXPECT_TRUE(t["startedAt"].is_string());

  // A second swap while the first is open is refused as retryable.
  auto busy = Tool({"swap", "--bin-dir", bin, "--candidate", candidate, "--sha256", sha,
                    "--version", "1.1.0", "--current", "1.0.0"});
  EXPECT_EQ(busy.Code, 1);
  // Compares the whole line, so an extra or missing key fails too. The delay is 0 although
  // retryable is true, because this refusal names no waiting time.
  EXPECT_EQ(busy.Line, (json{{"error", "another daemon update is in progress"},
                             {"retryable", true},
                             {"retryAfterMs", 0},
                             {"candidateUnavailable", false}}));

  auto rolled = Tool({"rollback", "--bin-dir", bin, "--id", id});
  ASSERT_EQ(rolled.Code, 0) << rolled.Line;
  EXPECT_EQ(rolled.Line, (json{{"ok", true}}));
  EXPECT_EQ(*fs::ReadFile(fs::Join(bin, "quorvantel-daemon")), "old daemon");
  // Rolling back the same id again is an error, not a silent success, so a script must not repeat
  // the command blindly.
  EXPECT_EQ(Tool({"rollback", "--bin-dir", bin, "--id", id}).Line["error"],
            "update rollback already attempted");

  // Swap again (the transaction is settled), then commit.
  swapped = Tool({"swap", "--bin-dir", bin, "--candidate", candidate, "--sha256", sha, "--version",
                  "1.1.0", "--current", "1.0.0"});
  // The staged path and hash are used again without another stage. This swap gets a fresh id,
  // which commit does not need because it is given the version.
  ASSERT_EQ(swapped.Code, 0) << swapped.Line;
  EXPECT_EQ(Tool({"commit", "--bin-dir", bin, "--version", "1.1.0"}).Line, (json{{"ok", true}}));
  EXPECT_EQ(Tool({"state", "--bin-dir", bin}).Line["transaction"]["phase"], "committed");
  // Recover on a record that is already committed also answers ok.
  EXPECT_EQ(Tool({"recover", "--bin-dir", bin}).Line, (json{{"ok", true}}));
}

// Covers where the fields of the failure line come from: an HTTP response, a missing candidate, an
// absent record, and errors raised by the tool's own argument checks.
TEST(UpdateToolTest, FailureLines) {
  testutil::FakeRegistry reg;
  FakeResponse busy = FakeResponse::Text(503, "busy");
  // Retry-After counts in seconds, so 2 must come out as 2000 in retryAfterMs.
  busy.Headers.push_back({"Retry-After", "2"});
  reg.Server.Respond("GET", "/quorvantel/latest", busy);
  // No --allow-http is needed here: the 503 ends the call before there is a tarball URL to refuse.
  auto r = Tool({"latest", "--registry", reg.Server.Url()});
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Line, (json{{"error", "npm latest returned HTTP 503"},
                          {"retryable", true},
                          {"retryAfterMs", 2000},
                          {"candidateUnavailable", false}}));

  auto tmp = fs::TempDir::New("update-tool-").value();
  // The hash has the length of a hex SHA-256, and every flag is filled in, so the call gets past
  // the flag checks and fails on the candidate file that does not exist.
  r = Tool({"swap", "--bin-dir", tmp.Path(), "--candidate", tmp.Sub("missing"), "--sha256",
            std::string(64, 'a'), "--version", "1.1.0", "--current", "1.0.0"});
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Line["retryable"], true);
  EXPECT_EQ(r.Line["candidateUnavailable"], true);

  // The failed swap above left no record that can be read in this directory, and that failure is
  // not marked retryable.
  r = Tool({"state", "--bin-dir", tmp.Path()});
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Line["retryable"], false);

  // With only bin-dir given, candidate is the next name in the tool's list and therefore the one
  // reported.
  EXPECT_EQ(Tool({"swap", "--bin-dir", tmp.Path()}).Line["error"], "--candidate is required");
  EXPECT_EQ(Tool({"frobnicate"}).Line["error"], "unknown command \"frobnicate\"");
  // With no command at all the tool prints its usage error; only the exit code is checked, so the
  // usage text can change freely.
  EXPECT_EQ(Tool({}).Code, 1);
}

}  // namespace
