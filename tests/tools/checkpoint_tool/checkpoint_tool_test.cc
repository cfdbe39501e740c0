// Drives checkpoint_tool end to end: build and upload, restore, restore-first, summary and a
// coordinator run against a fake checkpoint endpoint.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/hash.h"
#include "base/process.h"
#include "base/text.h"
#include "tests/support/git_repos.h"
#include "tests/testkit/fake_http_server.h"

namespace {

using nlohmann::json;
namespace fs = qv::base::fs;
using qv::testkit::FakeHttpServer;
using qv::testkit::FakeRequest;
using qv::testkit::FakeResponse;

// Walks one workspace through the tool's commands in a single test, starting the real binary for
// each step and reading its one JSON line. The steps share a git sandbox, a fake HTTP server and
// one archive path, and their order matters: the restore uses the archive left by the build just
// before it. Attempt 1 is the source of the checkpoints, attempt 2 receives the restore, and
// attempt 3 is used for the candidate that can't be downloaded.
struct ToolRun {
  json Line;
  int Code = -1;
};

ToolRun Tool(std::vector<std::string> args) {
  qv::base::process::Command cmd;
  cmd.Argv = {QV_CHECKPOINT_TOOL};
  cmd.Argv.insert(cmd.Argv.end(), args.begin(), args.end());
  auto out = qv::base::process::Output(qv::Context::Background(), std::move(cmd));
  EXPECT_TRUE(out) << out.error().Message();
  ToolRun r;
  if (!out) return r;
  r.Code = out->Status.Code;
  // Trimming drops the newline that ends the output, so it isn't counted as a second, empty line.
  auto lines = qv::base::text::Split(qv::base::text::TrimSpace(out->Out), "\n");
  EXPECT_EQ(lines.size(), 1u) << out->Out << out->Err;
  // With exceptions turned off, bad JSON gives a discarded value instead of a throw, and the
  // caller's checks report the failure.
  r.Line = json::parse(lines[0], nullptr, false);
  return r;
}

// Only the attempt number varies, so two calls with the same root name sibling directories of one
// dispatch.
std::vector<std::string> Layout(const std::string& root, int attempt) {
  return {"--workspaces-root", root,
          "--tenant",          "t",
          "--workitem",        "w",
          "--dispatch",        "d1",
          "--attempt",         std::to_string(attempt)};
}

// Joins argument lists. At least one operand must be written out as a vector, since two bare
// braced lists can't be added; that is why the calls below spell out the type.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Answers with the digest of the bytes that actually arrived, so the receipt matches the tool's
// own digest only if the archive came through whole. The sequence number is inserted without
// quotes and so comes back as a JSON number.
FakeResponse Echo(const FakeRequest& req) {
  const auto* seq = req.Part("checkpointSeq");
  const auto* file = req.Part("checkpoint");
  return FakeResponse::Json(200, R"({"checkpointSeq":)" + seq->Content + R"(,"sha256":"sha256:)" +
                                     qv::base::hash::Sha256Hex(file->Content) + "\"}");
}

TEST(CheckpointToolTest, Scenario) {
  qv::task::repos::testing::GitSandbox sb;
  const std::string origin = sb.Path("origin");
  sb.Git("", {"init", "-q", "-b", "main", origin});
  ASSERT_TRUE(fs::WriteFile(origin + "/README", "base\n"));
  sb.Git(origin, {"add", "-A"});
  sb.Git(origin, {"commit", "-q", "-m", "base"});
  // Both clones are made from this commit, so the checkpoint taken in src meets the same base in
  // dst.
  const std::string base = sb.Git(origin, {"rev-parse", "HEAD"});
  sb.Git("", {"clone", "-q", origin, sb.Path("src")});
  sb.Git("", {"clone", "-q", origin, sb.Path("dst")});
  // Left uncommitted and present only in src, so finding it in dst later proves that the restore
  // brought it there.
  ASSERT_TRUE(fs::WriteFile(sb.Path("src/new.txt"), "untracked\n"));
  const std::string ws = sb.Path("ws");
  // Spells out the directory that Layout(ws, 1) stands for: workitem w, dispatch d1, attempt 1.
  ASSERT_TRUE(fs::MakeDirs(ws + "/t/t/workitems/w/dispatches/d1/attempt-1/artifacts/output"));
  ASSERT_TRUE(
      fs::WriteFile(ws + "/t/t/workitems/w/dispatches/d1/attempt-1/artifacts/output/r.md", "r"));
  const std::string src_repos = sb.Path("src-repos.json");
  const std::string dst_repos = sb.Path("dst-repos.json");
  ASSERT_TRUE(fs::WriteFile(src_repos, R"([{"name":"app","targetDir":")" + sb.Path("src") +
                                           R"(","commit":")" + base + R"("}])"));
  ASSERT_TRUE(
      fs::WriteFile(dst_repos, R"([{"name":"app","targetDir":")" + sb.Path("dst") + R"("}])"));

  FakeHttpServer server;
  server.Handle("POST", "/cp", Echo);
  server.Respond("POST", "/full", FakeResponse::Text(413, "too large"));
  server.Respond("GET", "/gone", FakeResponse::Text(404, "no"));
  const std::string archive = sb.Path("cp.tar.gz");

  // The sequence number is far above 2^53, and doubles of this size are 256 apart, so one trip
  // through floating point would lose the final 1 and fail the comparisons below.
  ToolRun built = Tool(std::vector<std::string>{"build"} + Layout(ws, 1) +
                       std::vector<std::string>{
                           "--repos", src_repos, "--seq", "1765700000000000001", "--provider",
                           "claude", "--out", archive, "--upload-url", server.Url() + "/cp?sig=x"});
  ASSERT_EQ(built.Code, 0) << built.Line.dump();
  EXPECT_EQ(built.Line["metadata"]["checkpointSeq"].get<int64_t>(), 1765700000000000001);
  EXPECT_EQ(built.Line["metadata"]["provider"], "claude");
  EXPECT_EQ(built.Line["receipt"]["checkpointSeq"].get<int64_t>(), 1765700000000000001);
  EXPECT_EQ(built.Line["receipt"]["sha256"], built.Line["sha256"]);
  // Ties the reported size to the file on disk, not just to the archive in the tool's memory.
  EXPECT_EQ(built.Line["bytes"].get<size_t>(), fs::ReadFile(archive)->size());
  EXPECT_TRUE(built.Line["stateSha256"].get<std::string>().starts_with("sha256:"));

  // The build itself succeeds here and only the upload is refused, hence exit status 0 together
  // with an "uploadError".
  ToolRun refused = Tool(std::vector<std::string>{"build"} + Layout(ws, 1) +
                         std::vector<std::string>{"--seq", "2", "--out", archive, "--upload-url",
                                                  server.Url() + "/full"});
  EXPECT_EQ(refused.Code, 0);
  EXPECT_EQ(refused.Line["uploadError"], "checkpoint upload returned HTTP 413: too large");
  EXPECT_EQ(refused.Line["retryable"], false);

  // Builds again because the refused run has overwritten the archive with one made without
  // --repos. Sequence number 3 shows that the restore reads this new one.
  ToolRun first =
      Tool(std::vector<std::string>{"build"} + Layout(ws, 1) +
           std::vector<std::string>{"--repos", src_repos, "--seq", "3", "--out", archive});
  ASSERT_EQ(first.Code, 0);
  ToolRun restored =
      Tool(std::vector<std::string>{"restore"} + Layout(ws, 2) +
           std::vector<std::string>{"--repos", dst_repos, "--archive", archive, "--sha256",
                                    first.Line["sha256"].get<std::string>()});
  ASSERT_EQ(restored.Code, 0) << restored.Line.dump();
  EXPECT_EQ(restored.Line["metadata"]["checkpointSeq"], 3);
  EXPECT_EQ(*fs::ReadFile(sb.Path("dst/new.txt")), "untracked\n");
  // The file was written under attempt-1 and must turn up under attempt-2, the attempt the restore
  // was given.
  EXPECT_EQ(*fs::ReadFile(ws + "/t/t/workitems/w/dispatches/d1/attempt-2/artifacts/output/r.md"),
            "r");

  const std::string candidates = sb.Path("candidates.json");
  ASSERT_TRUE(fs::WriteFile(
      candidates, R"([{"downloadUrl":")" + server.Url() + R"(/gone","checkpointSeq":4}])"));
  ToolRun gone = Tool(std::vector<std::string>{"restore-first"} + Layout(ws, 3) +
                      std::vector<std::string>{"--candidates", candidates});
  EXPECT_EQ(gone.Code, 1);
  EXPECT_EQ(gone.Line["unavailable"], true);
  // The first line is the general error, and the second names the candidate by its sequence number
  // with the reason it failed.
  EXPECT_EQ(
      gone.Line["error"],
      "checkpoint object is unavailable\ncheckpoint 4: checkpoint download returned HTTP 404");

  ToolRun summary = Tool(std::vector<std::string>{"summary"} + Layout(ws, 1) +
                         std::vector<std::string>{"--repos", src_repos, "--step", "build"});
  ASSERT_EQ(summary.Code, 0) << summary.Line.dump();
  EXPECT_TRUE(fs::Exists(summary.Line["path"].get<std::string>()));

  ToolRun coordinated =
      Tool(std::vector<std::string>{"coordinate"} + Layout(ws, 1) +
           std::vector<std::string>{"--upload-url", server.Url() + "/cp", "--session", "s1",
                                    "--triggers", "3", "--settle-ms", "400"});
  ASSERT_EQ(coordinated.Code, 0) << coordinated.Line.dump();
  // No sequence number is passed in, so the test can only require a positive one.
  EXPECT_GT(coordinated.Line["checkpointSeq"].get<int64_t>(), 0);
  EXPECT_EQ(coordinated.Line["error"], "");
  EXPECT_EQ(coordinated.Line["onError"], json::array());

  // The flag has no value, so parsing fails before any restore is attempted.
  ToolRun bad = Tool({"restore", "--attempt"});
  EXPECT_EQ(bad.Code, 1);
  EXPECT_TRUE(bad.Line.contains("error"));
}

}  // namespace
