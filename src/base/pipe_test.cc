#include "base/pipe.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <thread>

#include <gtest/gtest.h>

#include "base/unique_fd.h"

namespace qv::base {
namespace {

struct PipePair {
  std::shared_ptr<Pipe> Ours;
  UniqueFd Other;
};

// A pipe whose read end (read_side = true) or write end is a Pipe.
PipePair MakePipe(bool read_side) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  PipePair p;
  auto adopted = Pipe::Adopt(read_side ? fds[0] : fds[1]);
  EXPECT_TRUE(adopted.has_value());
  p.Ours = *adopted;
  p.Other.Reset(read_side ? fds[1] : fds[0]);
  return p;
}

TEST(PipeTest, CloseFromAnotherThreadEndsABlockedRead) {
  PipePair p = MakePipe(true);
  std::array<char, 16> buf;
  Result<size_t> got = size_t{99};
  std::jthread reader([&] { got = p.Ours->Read(Context::Background(), buf); });
  // The reader is blocked (or about to be); Close must wake it either way.
  p.Ours->Close();
  reader.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 0u);
  EXPECT_TRUE(p.Ours->Finished());
  EXPECT_TRUE(p.Ours->Write("x").error().Is(kErrPipeClosed));
}

TEST(PipeTest, ContextEndsAReadWithoutLosingLaterData) {
  PipePair p = MakePipe(true);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::array<char, 16> buf;
  Result<size_t> got = size_t{0};
  std::jthread reader([&, c = ctx] { got = p.Ours->Read(c, buf); });
  cancel();
  reader.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(kErrCanceled));

  // The pipe stays usable with another context (a stale wake-up must not end the next wait).
  std::jthread writer([&] { ASSERT_EQ(::write(p.Other.Get(), "hi", 2), 2); });
  got = p.Ours->Read(Context::Background(), buf);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::string_view(buf.data(), *got), "hi");
}

TEST(PipeTest, StopWaitingDeliversBufferedDataThenEnds) {
  PipePair p = MakePipe(true);
  ASSERT_EQ(::write(p.Other.Get(), "tail", 4), 4);
  p.Ours->StopWaiting();  // the write end stays open, as when a grandchild holds it
  std::array<char, 16> buf;
  auto got = p.Ours->Read(Context::Background(), buf);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::string_view(buf.data(), *got), "tail");
  got = p.Ours->Read(Context::Background(), buf);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 0u);
}

TEST(PipeTest, WriteErrors) {
  {
    // Nobody reads: the write fails instead of the process dying of SIGPIPE.
    PipePair p = MakePipe(false);
    ::signal(SIGPIPE, SIG_IGN);
    p.Other.Reset();
    auto st = p.Ours->Write("data");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "write: broken pipe");
  }
  {
    // A full pipe: the blocked write ends with the context.
    PipePair p = MakePipe(false);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
    std::string big(1 << 20, 'x');
    auto st = p.Ours->Write(ctx, big);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(kErrDeadlineExceeded));
  }
}

}  // namespace
}  // namespace qv::base
