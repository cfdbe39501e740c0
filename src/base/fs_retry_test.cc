#include "base/fs_retry.h"

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/scope_guard.h"

namespace qv::base::fs {
namespace {

using namespace std::chrono_literals;

TEST(IsTransient, ResourceShortagesOnly) {
  struct Case {
    int Err;
    bool Transient;
  } cases[] = {{ENOSPC, true}, {EDQUOT, true}, {EMFILE, true},  {ENFILE, true},  {ENOMEM, true},
               {EAGAIN, true}, {EIO, false},   {EACCES, false}, {ENOENT, false}, {EROFS, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(IsTransientErrno(c.Err), c.Transient) << ErrnoText(c.Err);
    // Found through the wrapping a caller adds.
    EXPECT_EQ(IsTransient(MakePathError("write", "/x", c.Err).Wrap("write event")), c.Transient)
        << ErrnoText(c.Err);
    // A call that names no path (a pipe, a spawn's fork) counts the same.
    EXPECT_EQ(IsTransient(MakeSyscallError("pipe", c.Err).Wrap("stdout").Wrap("start agent")),
              c.Transient)
        << ErrnoText(c.Err);
  }
  EXPECT_EQ(MakeSyscallError("pipe", EMFILE).Message(), "pipe: too many open files");
  EXPECT_FALSE(IsTransient(Error::New("no space left on device")));
}

// A write failing with `err` for its first `failures` calls, then succeeding.
struct FlakyWrite {
  int Err;
  int Failures;
  int Calls = 0;
  Status operator()() {
    if (Calls++ < Failures) return Fail(MakePathError("write", "/state/events.jsonl", Err));
    return Ok();
  }
};

class RetryTransientTest : public ::testing::Test {
 protected:
  RetryTransientTest() : recorder_(std::make_shared<log::Recorder>()) {
    opts_.Clock = &clock_;
    opts_.Logger = log::Logger(recorder_);
    opts_.Window = 30s;
  }

  // Runs RetryTransient on a task of its own, moving the fake clock on through every wait it
  // arms until it returns.
  Status Run(const Context& ctx, const std::function<Status()>& write) {
    std::atomic<bool> done{false};
    Status result;
    std::jthread task([&] {
      result = RetryTransient(ctx, write, opts_);
      done = true;
    });
    while (!done) {
      if (clock_.PendingTimers() > 0) clock_.Advance(opts_.MaxDelay);
      std::this_thread::yield();
    }
    return result;
  }

  size_t Count(log::Level level) const {
    size_t n = 0;
    for (const auto& e : recorder_->Entries()) n += e.Level == level;
    return n;
  }

  FakeClock clock_;
  std::shared_ptr<log::Recorder> recorder_;
  RetryOptions opts_;
};

TEST_F(RetryTransientTest, WaitsOutAShortageAndWarnsOnce) {
  for (int err : {ENOSPC, EMFILE}) {
    auto before = recorder_->Entries().size();
    FlakyWrite write{err, 5};
    ASSERT_TRUE(Run(Context::Background(), std::ref(write)));
    EXPECT_EQ(write.Calls, 6);
    auto entries = recorder_->Entries();
    ASSERT_EQ(entries.size(), before + 1);
    EXPECT_EQ(entries.back().Level, log::Level::kWarn);
    EXPECT_EQ(entries.back().Message, "durable write waits for resources");
    ASSERT_NE(entries.back().Find("path"), nullptr);
    EXPECT_EQ(entries.back().Find("path")->Text(), "/state/events.jsonl");
    EXPECT_EQ(entries.back().Find("error")->Text(), "write /state/events.jsonl: " + ErrnoText(err));
  }
}

TEST_F(RetryTransientTest, OtherFailuresAreNotRetried) {
  FlakyWrite write{EIO, 5};
  Status st = RetryTransient(Context::Background(), std::ref(write), opts_);
  ASSERT_FALSE(st);
  EXPECT_EQ(write.Calls, 1);
  EXPECT_TRUE(recorder_->Entries().empty());
}

TEST_F(RetryTransientTest, GivesUpWithTheErrorAfterTheWindow) {
  opts_.Window = 10s;
  FlakyWrite write{ENOSPC, 1 << 30};
  const TimePoint start = clock_.Now();
  Status st = Run(Context::Background(), std::ref(write));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "write /state/events.jsonl: no space left on device");
  EXPECT_GE(clock_.Now() - start, 10s);
  EXPECT_LT(clock_.Now() - start, 10s + opts_.MaxDelay * 2);
  EXPECT_GT(write.Calls, 3);
  EXPECT_EQ(Count(log::Level::kWarn), 1u);
  EXPECT_EQ(Count(log::Level::kError), 1u);
}

TEST_F(RetryTransientTest, AnEndedContextStopsTheWait) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  FlakyWrite write{EMFILE, 1 << 30};
  Status st;
  std::jthread task([&] { st = RetryTransient(ctx, std::ref(write), opts_); });
  ASSERT_TRUE(clock_.WaitForTimers(1));
  cancel();
  task.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsTransient(st.error()));
  EXPECT_EQ(write.Calls, 1);
}

// The daemon's stop ends a wait that its caller's context would have let run, and a wait that
// begins after the stop gives up at its first failure.
TEST_F(RetryTransientTest, TheDaemonsStopEndsEveryWait) {
  auto [stop, end] = Context::WithCancel(Context::Background());
  SetStopContext(stop);
  ScopeGuard restore([] { SetStopContext(Context::Background()); });

  FlakyWrite waiting{ENOSPC, 1 << 30};
  Status st;
  std::jthread task([&] { st = RetryTransient(Context::Background(), std::ref(waiting), opts_); });
  ASSERT_TRUE(clock_.WaitForTimers(1));
  end();
  task.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsTransient(st.error()));
  EXPECT_EQ(waiting.Calls, 1);

  FlakyWrite after{EMFILE, 1 << 30};
  ASSERT_FALSE(RetryTransient(Context::Background(), std::ref(after), opts_));
  EXPECT_EQ(after.Calls, 1);
  // A write that succeeds is not refused for the stop.
  FlakyWrite fine{EMFILE, 0};
  EXPECT_TRUE(RetryTransient(Context::Background(), std::ref(fine), opts_));
}

// A read whose value is needed: the value of its first try after the shortage, or the failure
// that ended its tries.
TEST_F(RetryTransientTest, AReadGivesItsValueOnceTheShortagePasses) {
  struct Case {
    int Err;
    int Failures;
    int Calls;
    bool Ok;
  } cases[] = {{EMFILE, 3, 4, true}, {EIO, 3, 1, false}};
  for (const Case& c : cases) {
    FlakyWrite flaky{c.Err, c.Failures};
    Result<int> got = 0;
    ASSERT_TRUE(Run(Context::Background(), [&]() -> Status {
      got = RetryTransientResult<int>(
          Context::Background(),
          [&]() -> Result<int> {
            QV_RETURN_IF_ERROR(flaky());
            return 7;
          },
          opts_);
      return Ok();
    }));
    EXPECT_EQ(flaky.Calls, c.Calls) << ErrnoText(c.Err);
    ASSERT_EQ(got.has_value(), c.Ok) << ErrnoText(c.Err);
    if (c.Ok) {
      EXPECT_EQ(*got, 7);
    } else {
      EXPECT_EQ(got.error().Message(), "write /state/events.jsonl: " + ErrnoText(c.Err));
    }
  }
}

// A walk cut short by a shortage starts over on a fresh value: what the cut walk found is not
// kept twice; one that fails otherwise is not walked again.
TEST_F(RetryTransientTest, AWalkStartsOverOnAFreshValue) {
  struct Case {
    int Err;
    int Calls;
    bool Ok;
  } cases[] = {{EMFILE, 3, true}, {EACCES, 1, false}};
  for (const Case& c : cases) {
    int calls = 0;
    Result<std::vector<std::string>> found;
    ASSERT_TRUE(Run(Context::Background(), [&]() -> Status {
      found = WalkWaitingOut<std::vector<std::string>>(
          Context::Background(),
          [&](std::vector<std::string>& out) -> Status {
            out.push_back("a");
            if (++calls < 3) return Fail(MakePathError("open", "/tree/b", c.Err));
            out.push_back("b");
            return Ok();
          },
          opts_);
      return Ok();
    }));
    EXPECT_EQ(calls, c.Calls) << ErrnoText(c.Err);
    ASSERT_EQ(found.has_value(), c.Ok) << ErrnoText(c.Err);
    if (c.Ok) {
      EXPECT_EQ(*found, (std::vector<std::string>{"a", "b"}));
    }
  }
}

}  // namespace
}  // namespace qv::base::fs
