// What a SIGKILLed daemon leaves behind is settled by the next start before anything else runs:
// the temporary files of its interrupted writes, and the agents it had started. Driven on the
// daemon binary.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/text.h"
#include "tests/daemon/test_util.h"
#include "tests/support/recovery_attempts.h"
#include "tests/testkit/fake_http_server.h"
#include "tests/support/sandbox.h"

namespace {

using nlohmann::json;
using namespace qv::tests::daemon;
using namespace qv::daemon::recoveryrun::testing;
using namespace std::chrono_literals;
namespace fs = qv::base::fs;
using qv::base::text::Contains;

// Gone: no such process, or one that has ended and waits to be reaped by whoever adopted it.
bool Gone(pid_t pid) {
  auto stat = fs::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  const size_t paren = stat->rfind(')');
  return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] == 'Z';
}

bool GoneWithin(pid_t pid, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!Gone(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Every tree the daemon writes holds a leftover of each writer's interrupted write (in a finished
// attempt, which no one opens again) and look-alikes that are not the writers'; after the start
// only the look-alikes are there.
TEST(CrashLeftovers, TheWritersTemporaryFilesGoAndLookAlikesStay) {
  qv::testkit::Sandbox sb;
  const std::string root = sb.Home() + "/quorvantel_workspaces";
  AttemptTrees::Plant(root, "301", "completed", true, R"({"state":"completed","output":"done"})");
  const auto l = AttemptTrees::LayoutIn(root, AttemptTrees::Assignment("301"));
  const std::vector<std::string> leftovers = {
      l.StateDir + "/.assignment.json.tmp-a1B2c3",
      l.StateDir + "/current-Ab12Cd.json.tmp",         // the ledger's snapshot
      l.StateDir + "/.sdlc-progress-Ef34Gh.json.tmp",  // the workflow progress
      l.StateDir + "/.recovery-summary-Ij56Kl.tmp",    // the recovery summary
      l.PackageDir + "/task-package.zip.tmp",          // the package download
      l.BootstrapDir + "/.runtime-contract.md.tmp-Zz9Yy8",
      l.ResultDir + "/.runtime-result.json.tmp-000000",
      l.CheckpointsDir + "/.latest.json.tmp-qwerty",
      root + "/.outbox/task-results/.301.json.tmp-AAAAAA",
      root + "/assignments/.q1.json.tmp-dddddd",
      // The stored assignment copies are replaced through a temporary file beside them.
      root + "/.server-assignments/.301-attempt-1.json.tmp-bbbbbb",
      root + "/.local-api-assignments/.l1-attempt-1.json.tmp-cccccc",
  };
  const std::vector<std::string> kept = {
      l.StateDir + "/assignment.json.tmp-a1B2c3",     // no leading dot
      l.StateDir + "/.assignment.json.tmp-a1B2c",     // five random characters
      l.StateDir + "/.tmp-a1B2c3",                    // no base name
      l.StateDir + "/current-Ab_2Cd.json.tmp",        // not a random part
      l.StateDir + "/sdlc-progress-Ef34Gh.json.tmp",  // no leading dot
      root + "/assignments/.q1.json.tmp-ddd_dd",
      // The agent's workspace, the repositories and the task package hold what others wrote.
      l.WorkspaceDir + "/.notes.md.tmp-a1B2c3",
      l.ReposDir + "/api/.config.json.tmp-a1B2c3",
      l.PackageDir + "/.sdlc.json.tmp-a1B2c3",
      l.PackageDir + "/current-Ab12Cd.json.tmp",
      root + "/.server-assignments/.301-attempt-1.json.tmp-bbb_bb",
      // Trees the daemon does not write.
      root + "/conversations/conv_1/.history.json.tmp-a1B2c3",
      sb.Home() + "/.other.json.tmp-a1B2c3",
  };
  for (const auto& f : leftovers) qv::testkit::WriteFile(f, "secret");
  for (const auto& f : kept) qv::testkit::WriteFile(f, "mine");
  ASSERT_TRUE(fs::MakeDirs(l.StateDir + "/.dir.json.tmp-a1B2c3"));
  // An attempt tree that died staged goes whole; a directory merely named alike stays.
  const std::string dispatches = fs::Dir(fs::Dir(l.Root));
  const std::string staged = dispatches + "/302/.attempt-1.staging";
  qv::testkit::WriteFile(staged + "/state/.assignment.json.tmp-eeeeee", "secret");
  qv::testkit::WriteFile(dispatches + "/302/.attempt-x.staging/state/a.json", "mine");

  Daemon d(sb);
  ASSERT_FALSE(d.Listening().empty()) << d.Log();
  EXPECT_TRUE(Contains(d.Log(), "removed 12 temporary files left by an earlier daemon")) << d.Log();
  for (const auto& f : leftovers) EXPECT_FALSE(fs::Exists(f)) << f;
  for (const auto& f : kept) EXPECT_TRUE(fs::Exists(f)) << f;
  EXPECT_TRUE(fs::Exists(l.StateDir + "/.dir.json.tmp-a1B2c3"));
  EXPECT_TRUE(Contains(d.Log(), "removed 1 attempt trees staged by an earlier daemon")) << d.Log();
  EXPECT_FALSE(fs::Exists(staged));
  EXPECT_TRUE(fs::Exists(dispatches + "/302/.attempt-x.staging/state/a.json"));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait().Code, 0) << d.Log();
}

// A SIGKILLed daemon's agent dies with it, and what the agent started is ended by the next start
// before it recovers the dispatch.
TEST(CrashLeftovers, NoAgentOfAKilledDaemonOutlivesTheRestart) {
  qv::testkit::Sandbox sb;
  qv::testkit::FakeHttpServer server;
  server.Respond("GET", "/pkg/k1.zip",
                 qv::testkit::FakeResponse{
                     200, {}, "application/zip", TaskPackage(sb.Join("k1.zip"), "k1"), {}, false});
  qv::testkit::WriteFile(
      sb.Bin() + "/claude",
      qv::testkit::ReadFile(std::string(QV_SOURCE_DIR) + "/tests/fixtures/engine/claude"), 0755);
  const json assignment = {
      {"dispatchId", "k1"},
      {"attempt", 1},
      {"tenantId", "t-1"},
      {"workitemId", "w-1"},
      {"workType", "sdlc"},
      {"taskPackageRef", {{"packageId", "pkg-1"}, {"downloadUrl", server.Url() + "/pkg/k1.zip"}}},
      {"agentSelection", {{"provider", "claude"}}}};
  const std::string root = sb.Home() + "/quorvantel_workspaces";
  qv::testkit::WriteFile(root + "/assignments/k1.json", assignment.dump());
  const std::string pids = sb.Join("agent.pids");

  pid_t agent = 0, child = 0;
  {
    // The agent starts a child, announces both and stays in its tool call.
    Daemon first(sb, {"IS_SANDBOX=1", "FAKE_CLAUDE_HANG=" + pids});
    const auto deadline = std::chrono::steady_clock::now() + kLineTimeout;
    while (!fs::Exists(pids) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(fs::Exists(pids)) << first.Log();
    ASSERT_EQ(std::sscanf(qv::testkit::ReadFile(pids).c_str(), "%d %d", &agent, &child), 2);
    const std::string groups =
        root + "/t/t-1/workitems/w-1/dispatches/k1/attempt-1/state/agent-groups";
    EXPECT_TRUE(fs::Exists(groups + "/" + std::to_string(agent) + ".json"));
    first.Signal(SIGKILL);
    EXPECT_EQ(first.Wait().Signal, SIGKILL);
  }
  // The agent went with its daemon; its child is left for the next start.
  EXPECT_TRUE(
      GoneWithin(agent, std::chrono::duration_cast<std::chrono::milliseconds>(kLineTimeout)))
      << agent;
  EXPECT_FALSE(Gone(child));

  Daemon second(sb, {"IS_SANDBOX=1"});
  ASSERT_FALSE(second.Listening().empty()) << second.Log();
  const bool child_gone = GoneWithin(child, 1000ms);
  if (!child_gone) ::kill(child, SIGKILL);
  EXPECT_TRUE(child_gone) << child;
  EXPECT_TRUE(Contains(second.Log(), "ended agent process group " + std::to_string(agent) +
                                         " left by an earlier daemon"))
      << second.Log();
  // The dispatch itself is then recovered and runs to its end with a new agent.
  ASSERT_TRUE(second.SawOrWaitFor("dispatch state=completed dispatchId=k1")) << second.Log();
  second.Signal(SIGTERM);
  EXPECT_EQ(second.Wait().Code, 0) << second.Log();
}

}  // namespace
