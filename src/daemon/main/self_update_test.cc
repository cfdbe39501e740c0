/*
 * Runs the self-update functions on real files in a temporary home, with the exec replaced by a
 * recorder. A test sets up an UpdateLayout, usually writes a transaction into it, and passes the
 * layout's Process() to the function under test. It then judges the outcome by what is left
 * behind: the recorded phase, the bytes of the executable and the list of exec calls. The
 * candidate check and ReplaceProcess are tested with real shell processes instead, the latter in a
 * child process because a working exec does not return.
 */
#include "daemon/main/self_update.h"

#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/process.h"
#include "daemon/intake/version.h"
#include "host/updater/installer.h"
#include "tests/support/sandbox.h"

namespace qv::daemon::main {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using updater::Transaction;
namespace fs = base::fs;
namespace process = base::process;

// The version the fake process reports by default. Several tests spell out "1.4.0" as the target
// that matches it and "1.5.0" as one that does not, so a change here has to be made there too.
constexpr std::string_view kRunning = "1.4.0";

// A transaction as it stands once the new executable is in place but its start is not yet
// confirmed. The digest has the length of a SHA-256 in hex, 64 digits; the recovery failure test
// puts a malformed one in its place.
Transaction Swapped(std::string target, int64_t rollback_attempts = 0) {
  return Transaction{.Id = "tx-1",
                     .SourceVersion = "1.3.0",
                     .TargetVersion = std::move(target),
                     .CandidateSHA256 = std::string(64, 'a'),
                     .Phase = std::string(updater::kPhaseSwapped),
                     .RollbackAttempts = rollback_attempts};
}

// An install layout in a temporary home: the new executable in place, the previous one beside
// it, and a process whose exec is only recorded.
class UpdateLayout {
 public:
  // `dir` is relative to the temporary home, so "opt/bin" gives the same two files outside the
  // install layout. Their contents differ so that a test can tell which executable is in place.
  explicit UpdateLayout(std::string dir = ".quorvantel/bin") : bin_(root_.Join("home/" + dir)) {
    testkit::WriteFile(Exe(), "new daemon", 0755);
    testkit::WriteFile(bin_ + "/quorvantel-daemon.previous", "old daemon", 0755);
  }

  std::string Exe() const { return bin_ + "/quorvantel-daemon"; }
  const std::string& Bin() const { return bin_; }
  // A failed assertion here returns from Write only; the test is marked failed but its body goes
  // on.
  void Write(const Transaction& t) const { ASSERT_TRUE(Store().Write(t)); }
  // Bypasses the store's encoding, so that a test can leave a file that the store cannot decode.
  void WriteRaw(std::string_view text) const { testkit::WriteFile(Store().Path, text, 0600); }
  // Uses EXPECT because ASSERT needs a function returning void. On a failed read the caller gets
  // an empty transaction, so its own comparisons of the phase fail as well.
  Transaction Read() const {
    auto t = Store().Read();
    EXPECT_TRUE(t) << t.error().Message();
    return t ? *t : Transaction{};
  }

  struct ExecCall {
    std::string Path;
    std::vector<std::string> Argv;
  };
  std::vector<ExecCall> Execs;

  // The callbacks hold a pointer to this layout, which therefore has to outlive the returned
  // process and stay where it is.
  UpdateProcess Process(std::string version = std::string(kRunning)) {
    return UpdateProcess{
        .Version = std::move(version),
        .ExecutablePath = [this]() -> Result<std::string> { return Exe(); },
        .Args = []() -> Result<std::vector<std::string>> {
          // The argument with a space shows that the arguments travel as a list and are not joined
          // and split again.
          return std::vector<std::string>{"quorvantel-daemon", "--flag", "a b"};
        },
        .Exec = [this](const std::string& path, const std::vector<std::string>& argv) -> Status {
          // Records the call and then fails, as the real exec returns only on failure. That brings
          // control back to the test, which can look at what was done before the exec.
          Execs.push_back({path, argv});
          return Fail(Error::New("exec refused by test"));
        }};
  }

 private:
  updater::StateStore Store() const { return {bin_ + "/.update-state.json"}; }
  // Declared before bin_, whose initialiser calls root_.Join; members are initialised in the order
  // of declaration.
  testkit::TempDir root_;
  std::string bin_;
};

TEST(AutoUpdateSupported, StableVersionInTheInstallLayoutOnly) {
  struct Case {
    std::string Version;
    std::string Path;
    bool Want;
  };
  // The refused versions each sit in a valid path, and the refused paths each go with a stable
  // version, so one condition decides each case. A leading "v" and a relative path are accepted;
  // build metadata, as in "0.1.0+abc", is not.
  const Case cases[] = {
      {"1.4.0", "/home/u/.quorvantel/bin/quorvantel-daemon", true},
      {"v1.4.0", "/home/u/.quorvantel/bin/quorvantel-daemon", true},
      {"1.4.0", ".quorvantel/bin/quorvantel-daemon", true},
      {"1.4.0-dev", "/home/u/.quorvantel/bin/quorvantel-daemon", false},
      {"0.1.0+abc", "/home/u/.quorvantel/bin/quorvantel-daemon", false},
      {"dev", "/home/u/.quorvantel/bin/quorvantel-daemon", false},
      {"1.4.0", "/home/u/.quorvantel/bin/quorvantel-daemon-next", false},
      {"1.4.0", "/home/u/.quorvantel/sbin/quorvantel-daemon", false},
      {"1.4.0", "/home/u/quorvantel/bin/quorvantel-daemon", false},
      {"1.4.0", "/usr/local/bin/quorvantel-daemon", false},
      {"1.4.0", "quorvantel-daemon", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AutoUpdateSupported(c.Version, c.Path), c.Want) << c.Version << " " << c.Path;
  }
}

TEST(CommitStartedUpdate, CommitsOnlyASwapToTheRunningVersion) {
  struct Case {
    std::string Name;
    std::string LayoutDir;
    std::string Running;
    Transaction Recorded;
    std::string WantPhase;
  };
  const std::string k_swapped(updater::kPhaseSwapped);
  const Case cases[] = {
      {"swapped to the running version", ".quorvantel/bin", "1.4.0", Swapped("1.4.0"), "committed"},
      {"swapped to another version", ".quorvantel/bin", "1.4.0", Swapped("1.5.0"), k_swapped},
      {"development build", ".quorvantel/bin", "1.4.0-dev", Swapped("1.4.0-dev"), k_swapped},
      {"outside the layout", "opt/bin", "1.4.0", Swapped("1.4.0"), k_swapped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    UpdateLayout layout(c.LayoutDir);
    layout.Write(c.Recorded);
    // Success is expected in each case, also where nothing is committed, so only the phase read
    // back tells a commit from a call that did nothing.
    EXPECT_TRUE(CommitStartedUpdate(layout.Process(c.Running)));
    EXPECT_EQ(layout.Read().Phase, c.WantPhase);
    EXPECT_TRUE(layout.Execs.empty());
  }

  UpdateLayout none;
  EXPECT_TRUE(CommitStartedUpdate(none.Process()));  // no transaction: nothing to do

  // Unlike a missing file, a transaction that cannot be decoded is an error.
  UpdateLayout broken;
  broken.WriteRaw("{not json");
  EXPECT_FALSE(CommitStartedUpdate(broken.Process()));
}

TEST(AttemptStartupRollback, RestoresThePreviousExecutableAndExecsItOnce) {
  UpdateLayout layout;
  layout.Write(Swapped("1.4.0"));

  const StartupRollback first = AttemptStartupRollback(layout.Process());
  EXPECT_TRUE(first.Attempted);
  ASSERT_FALSE(first.Succeeded);
  EXPECT_EQ(first.Succeeded.error().Message(), "exec refused by test");
  // The files are restored before the exec, so the old executable stays in place although the exec
  // failed.
  EXPECT_EQ(testkit::ReadFile(layout.Exe()), "old daemon");
  const Transaction after = layout.Read();
  EXPECT_EQ(after.Phase, updater::kPhaseRolledBack);
  EXPECT_EQ(after.RollbackAttempts, 1);
  ASSERT_EQ(layout.Execs.size(), 1u);
  EXPECT_EQ(layout.Execs[0].Path, layout.Exe());
  EXPECT_EQ(layout.Execs[0].Argv, (std::vector<std::string>{"quorvantel-daemon", "--flag", "a b"}));

  // The restored executable failing too is not rolled back again.
  const StartupRollback second = AttemptStartupRollback(layout.Process());
  // The transaction now reads rolled back with one attempt, so nothing is tried. Succeeded holds
  // no error in that case, which is why a caller has to look at Attempted first.
  EXPECT_FALSE(second.Attempted);
  EXPECT_TRUE(second.Succeeded);
  EXPECT_EQ(layout.Execs.size(), 1u);
}

TEST(AttemptStartupRollback, LeavesEverythingElseAlone) {
  struct Case {
    std::string Name;
    std::string LayoutDir;
    std::string Running;
    // Empty means that no transaction file is written at all.
    std::optional<Transaction> Recorded;
  };
  // The case with one earlier attempt is still "swapped" to the running version, so the attempt
  // count alone has to stop it.
  const Case cases[] = {
      {"no transaction", ".quorvantel/bin", "1.4.0", std::nullopt},
      {"swapped to another version", ".quorvantel/bin", "1.4.0", Swapped("1.5.0")},
      {"rollback already attempted", ".quorvantel/bin", "1.4.0", Swapped("1.4.0", 1)},
      {"committed", ".quorvantel/bin", "1.4.0",
       Transaction{.Id = "tx-1", .TargetVersion = "1.4.0", .Phase = "committed"}},
      {"development build", ".quorvantel/bin", "1.4.0-dev", Swapped("1.4.0-dev")},
      {"outside the layout", "opt/bin", "1.4.0", Swapped("1.4.0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    UpdateLayout layout(c.LayoutDir);
    if (c.Recorded) layout.Write(*c.Recorded);
    const StartupRollback rb = AttemptStartupRollback(layout.Process(c.Running));
    EXPECT_FALSE(rb.Attempted);
    // No error here means that there was nothing to roll back, not that a rollback worked.
    EXPECT_TRUE(rb.Succeeded);
    EXPECT_TRUE(layout.Execs.empty());
    EXPECT_EQ(testkit::ReadFile(layout.Exe()), "new daemon");
  }
}

TEST(AttemptStartupRollback, Failures) {
  {
    SCOPED_TRACE("undecodable transaction: not attempted, with the error");
    UpdateLayout layout;
    layout.WriteRaw("{not json");
    // The error is handed back although nothing was attempted, which sets this apart from having
    // no transaction.
    const StartupRollback rb = AttemptStartupRollback(layout.Process());
    EXPECT_FALSE(rb.Attempted);
    EXPECT_FALSE(rb.Succeeded);
  }
  {
    SCOPED_TRACE("executable path unknown");
    UpdateLayout layout;
    UpdateProcess proc = layout.Process();
    proc.ExecutablePath = []() -> Result<std::string> { return Fail(Error::New("no exe")); };
    const StartupRollback rb = AttemptStartupRollback(proc);
    EXPECT_FALSE(rb.Attempted);
    ASSERT_FALSE(rb.Succeeded);
    EXPECT_EQ(rb.Succeeded.error().Message(), "no exe");
  }
  {
    SCOPED_TRACE("previous executable missing: attempted, nothing executed");
    UpdateLayout layout;
    layout.Write(Swapped("1.4.0"));
    // Without this file the restore fails, and the exec must not be reached: the executable in
    // place is still the one whose start failed.
    ASSERT_TRUE(fs::Remove(layout.Bin() + "/quorvantel-daemon.previous"));
    const StartupRollback rb = AttemptStartupRollback(layout.Process());
    EXPECT_TRUE(rb.Attempted);
    ASSERT_FALSE(rb.Succeeded);
    EXPECT_THAT(rb.Succeeded.error().Message(), HasSubstr("restore previous daemon"));
    EXPECT_TRUE(layout.Execs.empty());
  }
}

TEST(StrictUpdateIdle, HeldSlotsAndUnreadableOutboxHoldTheUpdateBack) {
  auto pool = slots::Pool::NewPool(2);
  ASSERT_TRUE(pool);
  EXPECT_TRUE(StrictUpdateIdle(**pool, nullptr));

  testkit::TempDir root;
  serversession::TaskResultSender sender(std::make_shared<resultoutbox::Store>(root.Path()));
  ASSERT_TRUE(sender.Outbox().Put(7, 1, base::json::Value{{"type", "TASK_RESULT"}}));
  EXPECT_TRUE(StrictUpdateIdle(**pool, &sender));  // waiting outcomes do not hold it back

  auto held = (*pool)->TryReserve("conversation:5");
  ASSERT_TRUE(held && held->Reservation);
  auto busy = StrictUpdateIdle(**pool, &sender);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(), "1 dispatches are active");
  // Released so that the held slot cannot be the reason for the next refusal.
  held->Reservation->Release();

  testkit::TempDir broken;
  testkit::MakeDirs(broken.Join(".outbox"));
  // The link's relative target resolves to the link itself, so listing the directory fails with a
  // loop error. Unlike removed permissions, this also works when the tests run as root.
  ASSERT_TRUE(fs::Symlink("task-results", broken.Join(".outbox/task-results")));  // a loop
  serversession::TaskResultSender unreadable(std::make_shared<resultoutbox::Store>(broken.Path()));
  auto failed = StrictUpdateIdle(**pool, &unreadable);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), HasSubstr("inspect result outbox: "));
}

TEST(SelfCheckCandidate, RunsTheCandidatesSelfCheck) {
  testkit::TempDir dir;
  const std::string good = dir.Join("good");
  // Exits with 9 unless its first three arguments are exactly the expected ones, so a pass also
  // proves the command line.
  testkit::WriteFile(good,
                     "#!/bin/sh\n"
                     "[ \"$1 $2 $3\" = \"--self-check --expected-version 1.5.0\" ] || exit 9\n"
                     "echo '{\"version\":\"1.5.0\"}'\n",
                     0755);
  const std::string bad = dir.Join("bad");
  testkit::WriteFile(bad, "#!/bin/sh\necho 'unexpected package' >&2\nexit 3\n", 0755);

  const auto ctx = Context::Background();
  EXPECT_TRUE(SelfCheckCandidate(ctx, {.Version = "1.5.0", .Path = good}));
  auto wrong = SelfCheckCandidate(ctx, {.Version = "1.6.0", .Path = good});
  ASSERT_FALSE(wrong);
  // The script prints nothing before it exits with 9, so the message ends right after the
  // separator.
  EXPECT_EQ(wrong.error().Message(), "candidate self-check: exit status 9: ");
  auto failed = SelfCheckCandidate(ctx, {.Version = "1.5.0", .Path = bad});
  ASSERT_FALSE(failed);
  // The text was written to standard error, and the newline that echo adds is gone from the
  // message.
  EXPECT_EQ(failed.error().Message(), "candidate self-check: exit status 3: unexpected package");
  auto missing = SelfCheckCandidate(ctx, {.Version = "1.5.0", .Path = dir.Join("none")});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("candidate self-check: "));
  EXPECT_THAT(missing.error().Message(), HasSubstr("no such file or directory"));
}

// Holds what PrepareAutoUpdate takes besides the process, with automatic update turned on. The
// sender is null, so the idle check of these tests depends on the pool alone.
class PrepareAutoUpdateTest : public ::testing::Test {
 protected:
  PrepareAutoUpdateTest() : cfg_(config::Default()) {
    cfg_.AutoUpdateEnabled = true;
    auto pool = slots::Pool::NewPool(1);
    pool_ = std::move(*pool);
  }
  Result<std::shared_ptr<AutoUpdater>> Prepare(intake::DaemonState& state,
                                               const UpdateProcess& proc) {
    return PrepareAutoUpdate(state, gate_, pool_, nullptr, cfg_, proc);
  }

  config::Config cfg_;
  std::shared_ptr<host::workgate::Gate> gate_ = std::make_shared<host::workgate::Gate>();
  std::shared_ptr<slots::Pool> pool_;
};

TEST_F(PrepareAutoUpdateTest, NoCoordinatorWhenOffOrOutsideTheLayout) {
  intake::DaemonState state(cfg_, gate_);
  UpdateLayout layout;
  UpdateLayout elsewhere("opt/bin");
  cfg_.AutoUpdateEnabled = false;
  auto off = Prepare(state, layout.Process());
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, nullptr);
  cfg_.AutoUpdateEnabled = true;
  // Each pair breaks one condition: a development version inside the layout, then a stable version
  // outside it. Both give a null coordinator and no error.
  for (auto [l, version] : {std::pair{&layout, "1.4.0-dev"}, std::pair{&elsewhere, "1.4.0"}}) {
    auto none = Prepare(state, l->Process(version));
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, nullptr);
  }
  auto health = state.Health(Context::Background());
  EXPECT_EQ(health->UpdateState, "disabled");

  // An executable that cannot be found is an error even with automatic update off.
  cfg_.AutoUpdateEnabled = false;
  UpdateProcess lost = layout.Process();
  lost.ExecutablePath = []() -> Result<std::string> { return Fail(Error::New("no exe")); };
  EXPECT_FALSE(Prepare(state, lost));
}

TEST_F(PrepareAutoUpdateTest, WiresTheCoordinator) {
  intake::DaemonState state(cfg_, gate_);
  UpdateLayout layout;
  // A crash left the previous update prepared: it is settled before anything else.
  Transaction prepared = Swapped("1.5.0");
  // An update interrupted before the swap. Preparing the coordinator has to settle it, so the
  // phase is read back as rolled back further down.
  prepared.Phase = updater::kPhasePrepared;
  layout.Write(prepared);

  auto u = Prepare(state, layout.Process());
  ASSERT_TRUE(u) << u.error().Message();
  ASSERT_NE(*u, nullptr);
  EXPECT_EQ(layout.Read().Phase, updater::kPhaseRolledBack);
  const updater::Coordinator& c = (*u)->Coordinator;
  EXPECT_EQ(c.CurrentVersion, kRunning);
  EXPECT_EQ(c.Gate, gate_.get());
  // The stager works from the directory above "bin", while the installer gets "bin" itself.
  EXPECT_EQ((*u)->Stager.Home, fs::Dir(layout.Bin()));
  EXPECT_EQ((*u)->Installer.BinDir, layout.Bin());
  EXPECT_EQ((*u)->Source.BaseURL, cfg_.NPMRegistry);
  EXPECT_EQ(c.InitialDelay, 60s);
  EXPECT_EQ(c.Interval, 300s);

  // The hooks are called directly, without running the coordinator, to show that they reach this
  // pool and this process.
  EXPECT_TRUE(c.StrictIdle());
  auto held = pool_->TryReserve("42");
  EXPECT_EQ(c.StrictIdle().error().Message(), "1 dispatches are active");
  held->Reservation->Release();

  // The restart goes through the recording exec, which refuses, so a failure is the expected
  // answer.
  EXPECT_FALSE(c.Restart());
  ASSERT_EQ(layout.Execs.size(), 1u);
  EXPECT_EQ(layout.Execs[0].Path, layout.Exe());
  EXPECT_EQ(layout.Execs[0].Argv.size(), 3u);

  // The health answer reports the coordinator: nothing checked yet.
  auto health = state.Health(Context::Background());
  // Empty rather than "disabled", which is what the state reports when no coordinator was built.
  EXPECT_EQ(health->UpdateState, "");
}

TEST_F(PrepareAutoUpdateTest, RecoveryFailureIsReported) {
  intake::DaemonState state(cfg_, gate_);
  UpdateLayout layout;
  Transaction torn = Swapped("1.5.0");
  // An interrupted swap with a malformed digest cannot be settled. The result is an error and not
  // a null coordinator; RunDaemon logs it and starts without automatic update.
  torn.Phase = updater::kPhaseSwapping;
  torn.CandidateSHA256 = "zz";
  layout.Write(torn);
  auto u = Prepare(state, layout.Process());
  ASSERT_FALSE(u);
  EXPECT_THAT(u.error().Message(), HasSubstr("recover daemon update: "));
}

// The new image must not inherit a listening socket (it could never bind its port itself) nor
// the daemon's blocked stop signals; a failed exec leaves the caller as it was.
TEST(ReplaceProcessDeathTest, NewImageStartsWithoutSocketsOrBlockedSignals) {
  // The statement runs in a child process, since a working exec replaces the caller. Exit status 0
  // comes only from the shell's last check. The others name the step that failed: 10 the refused
  // exec, 11 an inherited socket, 12 a blocked signal, 13 a second exec that returned. SigBlk is a
  // hex mask, so removing its zeros leaves nothing when no signal is blocked; with SIGTERM, number
  // 15, still blocked, a "4" would remain.
  EXPECT_EXIT(
      {
        (void)::socket(AF_INET, SOCK_STREAM, 0);  // no close-on-exec, as some libraries open them
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &term, nullptr);

        auto failed = ReplaceProcess("/nonexistent/quorvantel-daemon", {"quorvantel-daemon"});
        sigset_t now;
        pthread_sigmask(SIG_BLOCK, nullptr, &now);
        if (failed || failed.error().Message().find("exec /nonexistent/quorvantel-daemon: ") != 0 ||
            sigismember(&now, SIGTERM) != 1) {
          // Reached when the exec of a missing path reports success, when its message does not
          // begin with the path, or when SIGTERM is no longer blocked afterwards. The mask is read
          // back by passing a null set, which changes nothing.
          std::_Exit(10);
        }
        (void)ReplaceProcess(
            "/bin/sh",
            {"sh", "-c",
             // The mask is read by builtins before the shell has started any child.
             "while read -r k v; do [ \"$k\" = SigBlk: ] && blk=$v; done < /proc/$$/status; "
             "[ \"$(echo \"$blk\" | tr -d 0)\" = '' ] || exit 12; "
             "test \"$(ls -l /proc/$$/fd | grep -c socket:)\" = 0 || exit 11"});
        std::_Exit(13);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qv::daemon::main
