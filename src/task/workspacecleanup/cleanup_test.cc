/*
 * Runs Clean against real files in a temporary directory and compares both its result and what is
 * left on disk. The fixture builds workitem trees below a "ws" root, and Clean is told the root,
 * the tenant, the workitem and a callback that says whether the workitem is active. Passing
 * nullptr for the callback lets the removal go ahead. Together the tests fix the order of the
 * checks: identity first, then activity, then the root.
 */
#include "task/workspacecleanup/cleanup.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "tests/support/sandbox.h"

namespace qv::task::workspacecleanup {
namespace {

namespace fs = base::fs;

bool Exists(const std::string& path) { return fs::Exists(path); }

// A directory that cannot be read gives an empty list, the same as one without entries.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  auto entries = fs::ReadDir(dir);
  if (entries) {
    for (const auto& e : *entries) out.push_back(e.Name);
  }
  return out;
}

class CleanTest : public ::testing::Test {
 protected:
  std::string WorkitemDir(int64_t tenant, int64_t workitem) const {
    return tmp_.Join("ws/t/" + std::to_string(tenant) + "/workitems/" + std::to_string(workitem));
  }
  // The single file lies four directories below the workitem's own, so removal has to work through
  // nested directories that are not empty.
  void MakeTree(int64_t tenant, int64_t workitem) const {
    testkit::WriteFile(WorkitemDir(tenant, workitem) + "/dispatches/9/attempt-1/state/events.jsonl",
                       "{}\n");
  }

  testkit::TempDir tmp_;
};

TEST_F(CleanTest, InvalidIdentityFailsBeforeTheActivityTest) {
  for (auto [tenant, workitem] :
       std::vector<std::pair<int64_t, int64_t>>{{0, 1}, {1, -1}, {-5, 0}}) {
    // The lambda returns the value it assigns, so a call would both leave its mark here and report
    // the workitem as active.
    bool asked = false;
    auto r =
        Clean(tmp_.Join("ws"), tenant, workitem, [&](int64_t, int64_t) { return asked = true; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              fmt::format("invalid cleanup identity tenantId={} workitemId={}", tenant, workitem));
    EXPECT_FALSE(asked);
  }
}

TEST_F(CleanTest, ActiveWorkitemIsLeftAloneWhateverTheRoot) {
  MakeTree(1, 2);
  std::vector<std::pair<int64_t, int64_t>> asked;
  auto active = [&](int64_t t, int64_t w) {
    asked.emplace_back(t, w);
    return true;
  };
  // The empty root would be refused for an inactive workitem. Getting kActive for it shows that
  // activity is settled before the root is looked at.
  for (std::string root : {tmp_.Join("ws"), std::string()}) {
    auto r = Clean(root, 1, 2, active);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, Result::kActive);
    EXPECT_EQ(ResultText(*r), "active");
  }
  // One question per call, with the tenant first: swapped arguments would show up as {2, 1}.
  EXPECT_EQ(asked, (std::vector<std::pair<int64_t, int64_t>>{{1, 2}, {1, 2}}));
  EXPECT_TRUE(Exists(WorkitemDir(1, 2) + "/dispatches/9/attempt-1/state/events.jsonl"));
}

TEST_F(CleanTest, MissingTreeCreatesNothing) {
  auto r = Clean(tmp_.Join("ws"), 1, 2, [](int64_t, int64_t) { return false; });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, Result::kMissing);
  EXPECT_EQ(ResultText(*r), "missing");
  // Not even the workspace root may appear as a side effect of looking for the tree.
  EXPECT_FALSE(Exists(tmp_.Join("ws")));
}

TEST_F(CleanTest, RemovesOnlyThatWorkitemsTree) {
  MakeTree(1, 2);
  // One neighbour shares the tenant and the other shares the workitem number, so a path built from
  // only one of the two ids would be noticed.
  MakeTree(1, 3);
  MakeTree(4, 2);
  auto r = Clean(tmp_.Join("ws"), 1, 2, nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, Result::kRemoved);
  EXPECT_EQ(ResultText(*r), "removed");
  EXPECT_EQ(Names(tmp_.Join("ws/t/1/workitems")), std::vector<std::string>{"3"});
  EXPECT_TRUE(Exists(WorkitemDir(4, 2)));
}

TEST_F(CleanTest, SymbolicLinkInTheTreeIsRemovedNotFollowed) {
  MakeTree(1, 2);
  testkit::WriteFile(tmp_.Join("outside/keep.txt"), "keep");
  ASSERT_EQ(::symlink(tmp_.Join("outside").c_str(), (WorkitemDir(1, 2) + "/link").c_str()), 0);
  auto r = Clean(tmp_.Join("ws"), 1, 2, nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, Result::kRemoved);
  EXPECT_EQ(testkit::ReadFile(tmp_.Join("outside/keep.txt")), "keep");
}

TEST_F(CleanTest, EmptyRootFailsWhenNotActive) {
  auto r = Clean("", 1, 2, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "workspace root is required");
}

TEST_F(CleanTest, RelativeRootIsTakenFromTheWorkingDirectory) {
  MakeTree(1, 2);
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(tmp_.Path().c_str()), 0);
  auto r = Clean("ws", 1, 2, nullptr);
  // The working directory belongs to the whole process. It is restored before the result is
  // checked, because a failing ASSERT leaves the test at once and later tests would then run from
  // the temporary directory.
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, Result::kRemoved);
  EXPECT_FALSE(Exists(WorkitemDir(1, 2)));
}

// Package trees are extracted read-only. The tests run as root, for whom permissions do not
// matter, so the removal runs in a child that gives up root first.
TEST_F(CleanTest, RemovesReadOnlyTreesWithoutPrivileges) {
  constexpr uid_t kNobody = 65534;
  const bool root = ::geteuid() == 0;
  if (root) {
    // Done while still root, so that the child can create "ws" in here once it has become kNobody.
    ASSERT_EQ(::chown(tmp_.Path().c_str(), kNobody, kNobody), 0);
  }
  const std::string ws = tmp_.Join("ws");
  const std::string target = WorkitemDir(1, 2);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child reports through exit codes, since its gtest failures would not reach the parent. It
  // leaves by _exit so that destructors, such as that of tmp_, do not run a second time in the
  // copied process.
  if (pid == 0) {
    // Groups and gid go first: after setuid the process no longer has the right to change them.
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
      ::_exit(10);
    if (::geteuid() == 0) ::_exit(11);
    const std::string pkg = target + "/dispatches/9/attempt-1/package";
    if (!fs::MakeDirs(pkg + "/docs/deep")) ::_exit(12);
    if (!fs::WriteFile(pkg + "/docs/deep/a.md", "a") ||
        !fs::WriteFile(pkg + "/task-package.zip", "z"))
      ::_exit(13);
    for (const std::string& f : {pkg + "/docs/deep/a.md", pkg + "/task-package.zip"})
      ::chmod(f.c_str(), 0444);
    // Without write permission on a directory its owner cannot unlink the entries, so Clean has to
    // restore that permission on the way. The files' own 0444 would not hinder unlinking.
    for (const std::string& d : {pkg + "/docs/deep", pkg + "/docs", pkg}) ::chmod(d.c_str(), 0555);
    auto r = Clean(ws, 1, 2, nullptr);
    if (!r) ::_exit(20);
    if (*r != Result::kRemoved) ::_exit(21);
    if (fs::Exists(target)) ::_exit(22);
    // Also notices anything left beside the target, for example under another name.
    if (!Names(ws + "/t/1/workitems").empty()) ::_exit(23);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit code means something only after a normal exit, so a child killed by a signal fails
  // here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "child step failed (20: Clean returned an error)";
}

}  // namespace
}  // namespace qv::task::workspacecleanup
