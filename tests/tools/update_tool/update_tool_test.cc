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

struct ToolRun {
  json line;
  int code = -1;
};

ToolRun Tool(std::vector<std::string> args) {
  qv::base::process::Command cmd;
  cmd.argv = {QV_UPDATE_TOOL};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  auto out = qv::base::process::Output(qv::Context::Background(), std::move(cmd));
  EXPECT_TRUE(out) << out.error().Message();
  ToolRun r;
  if (!out) return r;
  r.code = out->status.code;
  auto lines = qv::base::text::Split(qv::base::text::TrimSpace(out->out), "\n");
  EXPECT_EQ(lines.size(), 1u) << out->out << out->err;
  r.line = json::parse(lines[0], nullptr, false);
  return r;
}

TEST(UpdateToolTest, StageSwapCommitRollbackRecover) {
  testutil::FakeRegistry reg;
  std::string tarball = testutil::TarGz(
      testutil::PackageEntries("1.1.0", {{"quorvantel-daemon-linux-amd64", "new daemon"}}));
  reg.Publish("1.1.0", tarball);
  auto tmp = fs::TempDir::New("update-tool-").value();
  std::string home = tmp.Sub(".quorvantel");
  std::string bin = tmp.Sub(".quorvantel/bin");
  ASSERT_TRUE(fs::MakeDirs(bin));
  ASSERT_TRUE(fs::WriteFile(fs::Join(bin, "quorvantel-daemon"), "old daemon", fs::kExecMode));

  // The tarball is served over plain http, which only --allow-http accepts.
  auto refused = Tool({"latest", "--registry", reg.server.Url()});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.line["error"], "invalid npm tarball URL \"" + reg.TarballURL("1.1.0") + "\"");

  auto latest = Tool({"latest", "--registry", reg.server.Url(), "--allow-http"});
  ASSERT_EQ(latest.code, 0) << latest.line;
  EXPECT_EQ(latest.line, (json{{"release",
                                {{"Package", "quorvantel"},
                                 {"Version", "1.1.0"},
                                 {"Tarball", reg.TarballURL("1.1.0")},
                                 {"Integrity", testutil::Integrity(tarball)}}}}));

  auto staged = Tool({"stage", "--home", home, "--registry", reg.server.Url(), "--allow-http"});
  ASSERT_EQ(staged.code, 0) << staged.line;
  std::string candidate = staged.line["candidate"]["Path"];
  std::string sha = staged.line["candidate"]["SHA256"];
  EXPECT_EQ(candidate, fs::Join(home, "updates/1.1.0/candidate"));
  EXPECT_EQ(sha, qv::base::hash::Sha256Hex("new daemon"));
  EXPECT_EQ(staged.line["candidate"]["Version"], "1.1.0");

  auto swapped = Tool({"swap", "--bin-dir", bin, "--candidate", candidate, "--sha256", sha,
                       "--version", "1.1.0", "--current", "1.0.0"});
  ASSERT_EQ(swapped.code, 0) << swapped.line;
  EXPECT_EQ(swapped.line["changed"], true);
  std::string id = swapped.line["id"];
  EXPECT_EQ(*fs::ReadFile(fs::Join(bin, "quorvantel-daemon")), "new daemon");

  auto state = Tool({"state", "--bin-dir", bin});
  ASSERT_EQ(state.code, 0) << state.line;
  const json& t = state.line["transaction"];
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
  EXPECT_EQ(busy.code, 1);
  EXPECT_EQ(busy.line, (json{{"error", "another daemon update is in progress"},
                             {"retryable", true},
                             {"retryAfterMs", 0},
                             {"candidateUnavailable", false}}));

  auto rolled = Tool({"rollback", "--bin-dir", bin, "--id", id});
  ASSERT_EQ(rolled.code, 0) << rolled.line;
  EXPECT_EQ(rolled.line, (json{{"ok", true}}));
  EXPECT_EQ(*fs::ReadFile(fs::Join(bin, "quorvantel-daemon")), "old daemon");
  EXPECT_EQ(Tool({"rollback", "--bin-dir", bin, "--id", id}).line["error"],
            "update rollback already attempted");

  // Swap again (the transaction is settled), then commit.
  swapped = Tool({"swap", "--bin-dir", bin, "--candidate", candidate, "--sha256", sha, "--version",
                  "1.1.0", "--current", "1.0.0"});
  ASSERT_EQ(swapped.code, 0) << swapped.line;
  EXPECT_EQ(Tool({"commit", "--bin-dir", bin, "--version", "1.1.0"}).line, (json{{"ok", true}}));
  EXPECT_EQ(Tool({"state", "--bin-dir", bin}).line["transaction"]["phase"], "committed");
  EXPECT_EQ(Tool({"recover", "--bin-dir", bin}).line, (json{{"ok", true}}));
}

TEST(UpdateToolTest, FailureLines) {
  testutil::FakeRegistry reg;
  FakeResponse busy = FakeResponse::Text(503, "busy");
  busy.headers.push_back({"Retry-After", "2"});
  reg.server.Respond("GET", "/quorvantel/latest", busy);
  auto r = Tool({"latest", "--registry", reg.server.Url()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.line, (json{{"error", "npm latest returned HTTP 503"},
                          {"retryable", true},
                          {"retryAfterMs", 2000},
                          {"candidateUnavailable", false}}));

  auto tmp = fs::TempDir::New("update-tool-").value();
  r = Tool({"swap", "--bin-dir", tmp.path(), "--candidate", tmp.Sub("missing"), "--sha256",
            std::string(64, 'a'), "--version", "1.1.0", "--current", "1.0.0"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.line["retryable"], true);
  EXPECT_EQ(r.line["candidateUnavailable"], true);

  r = Tool({"state", "--bin-dir", tmp.path()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.line["retryable"], false);

  EXPECT_EQ(Tool({"swap", "--bin-dir", tmp.path()}).line["error"], "--candidate is required");
  EXPECT_EQ(Tool({"frobnicate"}).line["error"], "unknown command \"frobnicate\"");
  EXPECT_EQ(Tool({}).code, 1);
}

}  // namespace
