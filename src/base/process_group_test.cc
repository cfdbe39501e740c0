#include "base/process_group.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/process.h"
#include "tests/support/sandbox.h"

namespace qv::base::process {
namespace {

using namespace std::chrono_literals;

// Bounds that only keep a broken kill from hanging the suite.
constexpr auto kGoneBound = 30s;

// Gone: no such process, or one that has ended and waits to be reaped by whoever adopted it.
bool Gone(pid_t pid) {
  auto stat = fs::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  const size_t paren = stat->rfind(')');
  return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] == 'Z';
}

bool GoneWithin(pid_t pid, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!Gone(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A group leader that starts `sleep 600` in its group, prints the sleeper's pid and waits for its
// standard input to close (or exits at once with exit_at_once).
std::unique_ptr<Process> StartGroup(bool exit_at_once, pid_t* sleeper, uint64_t* start_time) {
  const std::string script = exit_at_once
                                 ? "sleep 600 </dev/null >/dev/null 2>&1 & echo $!"
                                 : "sleep 600 </dev/null >/dev/null 2>&1 & echo $!; read x";
  auto p = StartDyingWithParent(Command{.Argv = {"/bin/sh", "-c", script},
                                        .NewProcessGroup = true,
                                        .StdIn = Stdio::MakePipe(),
                                        .StdOut = Stdio::MakePipe()},
                                start_time);
  EXPECT_TRUE(p) << p.error().Message();
  if (!p) return nullptr;
  std::string out;
  std::array<char, 64> buf;
  while (out.find('\n') == std::string::npos) {
    auto n = (*p)->Stdout()->Read(Context::Background(), buf);
    if (!n || *n == 0) break;
    out.append(buf.data(), *n);
  }
  *sleeper = static_cast<pid_t>(std::stol(out));
  return std::move(*p);
}

TEST(StartTimeTest, NamesTheProcess) {
  auto self = StartTime(::getpid());
  ASSERT_TRUE(self) << self.error().Message();
  EXPECT_GT(*self, 0u);
  uint64_t start = 0;
  auto child = StartDyingWithParent(Command{.Argv = {"/bin/sleep", "600"}}, &start);
  ASSERT_TRUE(child);
  EXPECT_EQ(start, StartTime((*child)->Pid()).value_or(0));
  EXPECT_GE(start, *self);
  EXPECT_FALSE(StartTime(0));
  EXPECT_FALSE(StartTime(INT32_MAX));
}

// A child of StartDyingWithParent goes with its parent, even when the parent is killed and
// the thread that asked for the start has long ended.
TEST(DieWithParentTest, TheChildDiesWithItsParent) {
  // The statement runs in a new run of this binary (a child of this process), so the file is
  // named after this process.
  auto pid_file_of = [](pid_t test_process) {
    return fs::Join(fs::SystemTempDir(), "qv-die-with-parent-" + std::to_string(test_process));
  };
  const std::string pid_file = pid_file_of(::getpid());
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string pid_file = pid_file_of(::getppid());
        std::unique_ptr<Process> child;
        std::thread([&] {
          child = StartDyingWithParent(Command{.Argv = {"/bin/sleep", "600"}}).value();
        }).join();
        (void)fs::WriteFile(pid_file, std::to_string(child->Pid()));
        ::raise(SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  auto text = fs::ReadFile(pid_file);
  ASSERT_TRUE(text);
  (void)fs::Remove(pid_file);
  const pid_t child = static_cast<pid_t>(std::stol(*text));
  EXPECT_TRUE(GoneWithin(child, kGoneBound)) << child;
  if (!Gone(child)) ::kill(child, SIGKILL);
}

// A recorded group is killed whole while its leader runs with the recorded start time; a leader's
// pid with another start time is a reused pid, and nothing is signalled.
TEST(GroupRecordTest, EndsTheRecordedGroupButNotAReusedPid) {
  testkit::Sandbox sb;
  const std::string dir = sb.Join("state/agent-groups");
  pid_t sleeper = 0;
  uint64_t start = 0;
  auto leader = StartGroup(false, &sleeper, &start);
  ASSERT_TRUE(leader);
  auto rec = GroupOf(leader->Pid());
  ASSERT_TRUE(rec) << rec.error().Message();
  EXPECT_EQ(rec->StartTime, start);
  EXPECT_EQ(rec->Session, ::getsid(0));

  GroupRecord reused = *rec;
  reused.StartTime += 1;
  ASSERT_TRUE(RecordGroup(dir, reused));
  auto ended = EndRecordedGroups(dir);
  ASSERT_TRUE(ended) << ended.error().Message();
  ASSERT_EQ(ended->size(), 1u);
  EXPECT_EQ((*ended)[0].Fate, GroupFate::kReused);
  EXPECT_TRUE(fs::ReadDir(dir)->empty());
  EXPECT_FALSE(Gone(leader->Pid()));
  EXPECT_FALSE(Gone(sleeper));

  auto path = RecordGroup(dir, *rec);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, dir + "/" + std::to_string(rec->Pgid) + ".json");
  ended = EndRecordedGroups(dir);
  ASSERT_TRUE(ended);
  ASSERT_EQ(ended->size(), 1u);
  EXPECT_EQ((*ended)[0].Record, *rec);
  EXPECT_EQ((*ended)[0].Fate, GroupFate::kKilled);
  EXPECT_TRUE(fs::ReadDir(dir)->empty());
  EXPECT_EQ(leader->Wait().Signal, SIGKILL);
  EXPECT_TRUE(GoneWithin(sleeper, kGoneBound));
}

// With the leader gone, what is left of its group is killed; processes of the same group id that
// started before the recorded leader belong to another group and stay.
TEST(GroupRecordTest, EndsWhatALeaderLeftBehind) {
  testkit::Sandbox sb;
  const std::string dir = sb.Join("agent-groups");
  pid_t sleeper = 0;
  uint64_t start = 0;
  auto leader = StartGroup(true, &sleeper, &start);
  ASSERT_TRUE(leader);
  GroupRecord rec{.Pgid = leader->Pid(), .Session = ::getsid(0), .StartTime = start};
  ASSERT_TRUE(leader->Wait().Success());
  leader.reset();  // reaped: the pid names no process now, the group lives on in the sleeper
  ASSERT_FALSE(Gone(sleeper));

  GroupRecord later = rec;
  later.StartTime = StartTime(sleeper).value() + 1;
  EXPECT_EQ(EndGroup(later), GroupFate::kGone);
  GroupRecord other_session = rec;
  other_session.Session = rec.Session + 1;
  EXPECT_EQ(EndGroup(other_session), GroupFate::kGone);
  EXPECT_FALSE(Gone(sleeper));

  ASSERT_TRUE(RecordGroup(dir, rec));
  ASSERT_TRUE(fs::WriteFile(dir + "/junk.json", "{"));
  auto ended = EndRecordedGroups(dir);
  ASSERT_TRUE(ended) << ended.error().Message();
  ASSERT_EQ(ended->size(), 1u);
  EXPECT_EQ((*ended)[0].Fate, GroupFate::kKilled);
  EXPECT_TRUE(GoneWithin(sleeper, kGoneBound));
  EXPECT_TRUE(fs::ReadDir(dir)->empty());
  EXPECT_EQ(EndGroup(rec), GroupFate::kGone);
}

TEST(GroupRecordTest, RefusesARecordWithoutStartTime) {
  testkit::Sandbox sb;
  auto path = RecordGroup(sb.Join("g"), GroupRecord{.Pgid = 1234, .Session = 1, .StartTime = 0});
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Message(), "record process group 1234: no leader start time");
  auto none = EndRecordedGroups(sb.Join("missing"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace qv::base::process
