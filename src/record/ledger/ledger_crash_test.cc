// Crash test: a child process appends to a ledger and is killed with SIGKILL at random moments.
// After every kill the ledger must read back every event whose sequence number the child had
// reported (it prints each one only after AppendNext returned), sequences must rise by exactly 1,
// no torn line may read back as an event, and appending must continue where it stopped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/line_reader.h"
#include "base/process.h"
#include "base/text.h"
#include "record/ledger/ledger.h"
#include "tests/support/round_budget.h"
#include "tests/support/sandbox.h"

namespace qv::record::ledger {
namespace {

namespace json = base::json;
namespace process = base::process;

constexpr int kRounds = 200;
// A loaded machine runs fewer rounds, never fewer than this, within the budget below.
constexpr int kMinRounds = 30;
constexpr auto kRoundBudget = std::chrono::seconds(90);
// Rounds on one ledger before the next starts afresh, which keeps each reopen's read short.
constexpr int kRoundsPerLedger = 10;

// Starts the tool appending without end; stdout carries the reported sequence numbers.
std::unique_ptr<process::Process> StartAppender(const std::string& state, long long count, int pad,
                                                int snapshot_every) {
  process::Command cmd;
  cmd.Argv = {QV_LEDGER_TOOL,     "append",
              "--state-dir",      state,
              "--dispatch",       "77",
              "--count",          std::to_string(count),
              "--payload-bytes",  std::to_string(pad),
              "--snapshot-every", std::to_string(snapshot_every)};
  cmd.StdOut = process::Stdio::MakePipe();
  cmd.StdErr = process::Stdio::Inherit();
  auto p = process::Start(std::move(cmd));
  EXPECT_TRUE(p) << p.error().Message();
  return p ? std::move(*p) : nullptr;
}

// Checks the ledger's content and returns its number of events.
int64_t CheckLedger(const std::string& state, int64_t reported_up_to) {
  auto rebuilt = Rebuild(state);
  EXPECT_TRUE(rebuilt) << rebuilt.error().Message();
  if (!rebuilt) return -1;
  const auto& events = rebuilt->Events;
  for (size_t i = 0; i < events.size(); ++i) {
    const auto& ev = events[i];
    EXPECT_EQ(ev.Seq, static_cast<int64_t>(i + 1));
    EXPECT_EQ(ev.EventID, "77:" + std::to_string(ev.Seq));
    EXPECT_EQ(ev.Type, "agent.progress");
    EXPECT_TRUE(ev.ValidateIdentity());
    // A torn line must never read back: the payload is whole, padding and all.
    auto payload = json::ParseStrict(ev.Payload.Text);
    EXPECT_TRUE(payload) << "seq " << ev.Seq;
    if (payload) {
      EXPECT_EQ((*payload)["pad"].get<std::string>().size(), (*payload)["padBytes"].get<size_t>())
          << "seq " << ev.Seq;
    }
    if (::testing::Test::HasFailure()) return -1;
  }
  EXPECT_GE(static_cast<int64_t>(events.size()), reported_up_to) << "a reported event was lost";
  EXPECT_LE(rebuilt->Snapshot.LastSeq, static_cast<int64_t>(events.size()));
  return static_cast<int64_t>(events.size());
}

void Report(int out, int64_t seq) {
  std::string line = std::to_string(seq) + "\n";
  if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(5);
}

// One appender at a time: the child keeps appending until it is killed and writes every
// sequence number to `out` after AppendNext has returned, or (queued) when AppendQueued says the
// event's group is on disk.
[[noreturn]] void AppendUntilKilled(const std::string& state, int out, int pad, int snapshot_every,
                                    bool queued) {
  auto ledger = Open(state);
  if (!ledger) ::_exit(3);
  EventIdentity id;
  id.TenantID = id.WorkitemID = "1";
  id.DispatchID = "77";
  id.Attempt = 1;
  const std::string padding(static_cast<size_t>(pad), 'x');
  std::atomic<int64_t> settled{0};
  for (int64_t i = 1;; ++i) {
    json::Value payload = {{"n", i}, {"pad", padding}, {"padBytes", pad}};
    if (queued) {
      // A few dozen in flight: enough for groups, little enough memory.
      while (i - settled.load() > 64) ::usleep(100);
      auto shared = std::make_shared<const json::Value>(std::move(payload));
      auto st = ledger->AppendQueued(
          id, "agent.progress", "runtime",
          [shared]() -> Result<std::shared_ptr<const json::Value>> { return shared; },
          [out, &settled](const Result<RuntimeEvent>& ev) {
            if (!ev) ::_exit(4);
            Report(out, ev->Seq);
            ++settled;
          });
      if (!st) ::_exit(4);
      continue;
    }
    auto ev = ledger->AppendNext(id, "agent.progress", "runtime", payload);
    if (!ev) ::_exit(4);
    Report(out, ev->Seq);
    if (i % snapshot_every == 0 && !ledger->WriteSnapshot(ev->Seq, "running")) ::_exit(6);
  }
}

// Reads reported sequence numbers until `want` lines were read or the output ended.
void ReadReported(base::LineReader& lines, std::vector<int64_t>& reported, size_t want) {
  while (reported.size() < want) {
    auto line = lines.Next(base::Context::Background());
    if (!line || !*line) return;
    reported.push_back(std::stoll(**line));
  }
}

// Checks the sequence numbers one round reported against what was on disk before it.
void CheckReported(const std::vector<int64_t>& reported, int64_t on_disk) {
  for (size_t i = 0; i < reported.size(); ++i) {
    ASSERT_EQ(reported[i], on_disk + 1 + static_cast<int64_t>(i))
        << "appending did not continue right after the last event on disk";
  }
}

void KillAppendersAtRandomMoments(bool queued, int rounds) {
  testkit::TempDir dir;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const int pads[] = {0, 64, 1024, 4096};

  std::string state;
  int64_t on_disk = 0;
  const testkit::RoundBudget budget(std::min(kMinRounds, rounds), rounds, kRoundBudget);
  for (int round = 0; budget.Runs(round) && !::testing::Test::HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round % kRoundsPerLedger == 0) {
      state = dir.Join("state-" + std::to_string(round / kRoundsPerLedger));
      on_disk = 0;
    }
    const int pad = pads[rng() % std::size(pads)];
    const int snapshot_every = 1 + static_cast<int>(rng() % 5);
    const size_t read_before_kill = rng() % 12;

    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      AppendUntilKilled(state, fds[1], pad, snapshot_every, queued);
    }
    ::close(fds[1]);
    std::vector<int64_t> reported;
    {
      base::LineReader lines(fds[0]);
      ReadReported(lines, reported, read_before_kill);
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
      // Whatever the child wrote before it died was reported too.
      ReadReported(lines, reported, SIZE_MAX);
    }
    ::close(fds[0]);
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL)
        << "the appender failed on its own: " << base::text::ExitText(wstatus);

    CheckReported(reported, on_disk);
    int64_t now = CheckLedger(state, reported.empty() ? on_disk : reported.back());
    ASSERT_GE(now, 0);
    on_disk = now;
  }

  // After all the kills the ledger opens, appends after the last event and reads back whole.
  auto ledger = Open(state);
  ASSERT_TRUE(ledger) << ledger.error().Message();
  EventIdentity id;
  id.TenantID = id.WorkitemID = "1";
  id.DispatchID = "77";
  id.Attempt = 1;
  auto ev = ledger->AppendNext(id, "agent.progress", "runtime",
                               json::Value{{"pad", ""}, {"padBytes", 0}});
  ASSERT_TRUE(ev) << ev.error().Message();
  EXPECT_EQ(ev->Seq, on_disk + 1);
  EXPECT_EQ(CheckLedger(state, on_disk + 1), on_disk + 1);
}

TEST(LedgerCrashTest, SigkillAtRandomMomentsLosesNothingReported) {
  KillAppendersAtRandomMoments(false, kRounds);
}

// Group commit: many events per write, each reported only once its group is flushed.
TEST(LedgerCrashTest, SigkillDuringGroupCommitsLosesNothingReported) {
  KillAppendersAtRandomMoments(true, kRounds / 4);
}

// The same through the command-line tool, killed as a separate program.
TEST(LedgerCrashTest, ToolKilledAtRandomMomentsLosesNothingReported) {
  testkit::TempDir dir;
  const std::string state = dir.Join("state");
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  int64_t on_disk = 0;
  for (int round = 0; round < 20 && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto child = StartAppender(state, 1000000, static_cast<int>(rng() % 4096),
                               1 + static_cast<int>(rng() % 5));
    ASSERT_NE(child, nullptr);
    std::vector<int64_t> reported;
    {
      base::LineReader lines(child->Stdout());
      ReadReported(lines, reported, rng() % 12);
      ASSERT_TRUE(child->Signal(SIGKILL));
      ReadReported(lines, reported, SIZE_MAX);
    }
    auto status = child->Wait();
    ASSERT_EQ(status.Signal, SIGKILL) << status.Text();
    CheckReported(reported, on_disk);
    int64_t now = CheckLedger(state, reported.empty() ? on_disk : reported.back());
    ASSERT_GE(now, 0);
    on_disk = now;
  }

  // A clean run after the kills appends after the last event and exits normally.
  auto child = StartAppender(state, 3, 10, 1);
  ASSERT_NE(child, nullptr);
  std::vector<int64_t> reported;
  {
    base::LineReader lines(child->Stdout());
    ReadReported(lines, reported, SIZE_MAX);
  }
  EXPECT_TRUE(child->Wait().Success());
  EXPECT_EQ(reported, (std::vector<int64_t>{on_disk + 1, on_disk + 2, on_disk + 3}));
  EXPECT_EQ(CheckLedger(state, on_disk + 3), on_disk + 3);
}

process::Captured RunTool(std::vector<std::string> argv) {
  process::Command cmd;
  cmd.Argv = std::move(argv);
  auto out = process::Output(base::Context::Background(), std::move(cmd));
  EXPECT_TRUE(out) << out.error().Message();
  return out ? *out : process::Captured{};
}

TEST(LedgerToolTest, RebuildReportsCountsOrError) {
  testkit::TempDir dir;
  const std::string state = dir.Join("state");
  auto run = RunTool;
  auto appended = run({QV_LEDGER_TOOL, "append", "--state-dir", state, "--dispatch", "5", "--count",
                       "4", "--snapshot-every", "3"});
  EXPECT_TRUE(appended.Status.Success()) << appended.Err;
  EXPECT_EQ(appended.Out, "1\n2\n3\n4\n");

  auto rebuilt = run({QV_LEDGER_TOOL, "rebuild", "--state-dir", state});
  EXPECT_TRUE(rebuilt.Status.Success());
  EXPECT_EQ(rebuilt.Out,
            "{\"events\":4,\"lastSeq\":4,\"snapshot\":{\"lastSeq\":3,\"runState\":\"running\"}}\n");

  testkit::WriteFile(state + "/events.jsonl", "\n");
  auto broken = run({QV_LEDGER_TOOL, "rebuild", "--state-dir", state});
  EXPECT_EQ(broken.Status.Code, 1);
  EXPECT_TRUE(broken.Out.starts_with("{\"error\":\"decode event: ")) << broken.Out;
}

// An event Rebuild could not read back is refused before it is written: the file stays as it was
// and the next append takes the sequence number the refused one would have had.
TEST(LedgerToolTest, RefusesTooLongAndTooDeepEventsAndGoesOn) {
  testkit::TempDir dir;
  const std::string state = dir.Join("state");
  auto append = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = {QV_LEDGER_TOOL, "append",     "--state-dir",
                                     state,          "--dispatch", "5"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunTool(std::move(argv));
  };
  ASSERT_EQ(append({}).Out, "1\n");
  const std::string before = testkit::ReadFile(state + "/events.jsonl");

  struct Case {
    const char* Name;
    std::vector<std::string> Flags;
    std::string Want;
  };
  const Case cases[] = {
      {"line over the limit",
       {"--payload-bytes", std::to_string(kMaxLineBytes)},
       "ledger_tool: append: event line exceeds 10485759 bytes\n"},
      {"payload one level too deep",
       {"--payload-depth", std::to_string(kMaxPayloadDepth)},
       "ledger_tool: append: payload nesting exceeds 999 levels\n"},
      {"payload far too deep",
       {"--payload-depth", "200000"},
       "ledger_tool: append: payload nesting exceeds 999 levels\n"},
  };
  for (const auto& c : cases) {
    auto refused = append(c.Flags);
    EXPECT_EQ(refused.Status.Code, 1) << c.Name;
    EXPECT_EQ(refused.Out, "") << c.Name;
    EXPECT_EQ(refused.Err, c.Want) << c.Name;
    EXPECT_EQ(testkit::ReadFile(state + "/events.jsonl"), before) << c.Name;
  }

  // The deepest payload allowed is written and reads back.
  auto deepest = append({"--payload-depth", std::to_string(kMaxPayloadDepth - 1)});
  EXPECT_EQ(deepest.Out, "2\n") << deepest.Err;
  auto rebuilt = RunTool({QV_LEDGER_TOOL, "rebuild", "--state-dir", state});
  EXPECT_EQ(rebuilt.Out,
            "{\"events\":2,\"lastSeq\":2,\"snapshot\":{\"lastSeq\":0,\"runState\":\"\"}}\n");
}

}  // namespace
}  // namespace qv::record::ledger
