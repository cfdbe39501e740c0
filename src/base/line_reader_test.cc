/*
 * Drives LineReader over real kernel pipes and checks the lines, errors and resume behaviour a
 * caller sees. The table tests write each input from a Feeder thread in several chunk sizes, while
 * ReadLines collects lines until end of input or an error. The last two tests hold the write end
 * themselves, so that input stays open while a cancelled context or a closed Pipe ends the wait.
 * In the Feeder tests the reader borrows the descriptor, so the Feeder has to outlive it, which
 * declaring the Feeder first ensures.
 */
#include "base/line_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qv::base {
namespace {

// Feeds `data` into a pipe from a thread, `chunk` bytes per write, and closes it at the end.
class Feeder {
 public:
  Feeder(std::string data, size_t chunk) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_fd_ = fds[0];
    // The closure owns `data`, so `rest` stays valid for as long as the thread runs, even after
    // the constructor has returned.
    thread_ = std::jthread([w = fds[1], data = std::move(data), chunk] {
      std::string_view rest = data;
      while (!rest.empty()) {
        ssize_t n = ::write(w, rest.data(), std::min(chunk, rest.size()));
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
      ::close(w);
    });
  }
  ~Feeder() {
    // Joined by hand because the jthread member would join after this body, when the read end is
    // already closed and a late write would raise SIGPIPE. The join returns once the pipe has
    // taken the whole input, so a test that stops reading early must leave no more than the pipe
    // can hold.
    thread_.join();
    ::close(read_fd_);
  }
  int Fd() const { return read_fd_; }

 private:
  int read_fd_ = -1;
  std::jthread thread_;
};

struct ReadAll {
  std::vector<std::string> Lines;
  std::optional<base::Error> Error;
};

// Lines read before a failure are kept next to the error, so a test can check both. `line` is the
// Result, `*line` the optional that is empty at end of input, and `**line` the text.
ReadAll ReadLines(LineReader& r) {
  ReadAll out;
  for (;;) {
    auto line = r.Next(Context::Background());
    if (!line) {
      out.Error = line.error();
      return out;
    }
    if (!*line) return out;
    out.Lines.push_back(**line);
  }
}

TEST(LineReaderTest, SplitsLines) {
  struct Case {
    std::string Name;
    std::string Input;
    std::vector<std::string> Want;
  };
  const std::vector<Case> cases = {
      {"empty input", "", {}},
      {"newline terminated", "a\nbc\n", {"a", "bc"}},
      {"last line without newline", "a\nbc", {"a", "bc"}},
      {"empty lines kept", "\n\nx\n", {"", "", "x"}},
      {"crlf", "a\r\nb\r\n", {"a", "b"}},
      {"cr at end of input", "a\r", {"a"}},
      {"only one cr dropped", "a\r\r\n", {"a\r"}},
      {"inner cr kept", "a\rb\n", {"a\rb"}},
  };
  for (const auto& c : cases) {
    // With chunk 1 the "\r" and "\n" of one ending are written separately; with 4096 each input
    // goes out in a single write.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{4096}}) {
      SCOPED_TRACE(c.Name + ", chunk " + std::to_string(chunk));
      Feeder feed(c.Input, chunk);
      LineReader r(feed.Fd());
      ReadAll got = ReadLines(r);
      EXPECT_FALSE(got.Error.has_value());
      EXPECT_EQ(got.Lines, c.Want);
    }
  }
}

TEST(LineReaderTest, LineLimit) {
  constexpr size_t kMax = 8;
  const std::string at(kMax, 'x');
  const std::string over(kMax + 1, 'x');
  struct Case {
    std::string Name;
    std::string Input;
    std::vector<std::string> Want;  // lines before the end
    bool TooLong;
  };
  // A limit of 8 gives a buffer of at most 10 bytes. Eight bytes plus "\r\n" just fit; nine plus
  // "\n" also fit and fail on the length check; the 100-byte line fills the buffer without a
  // newline and fails there.
  const std::vector<Case> cases = {
      {"exactly at the limit", at + "\n" + "y\n", {at, "y"}, false},
      {"at the limit with crlf", at + "\r\n", {at}, false},
      {"at the limit at end of input", at, {at}, false},
      {"one byte over", "ok\n" + over + "\nnext\n", {"ok"}, true},
      {"one byte over at end of input", over, {}, true},
      {"far over", std::string(100, 'x') + "\n", {}, true},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{4096}}) {
      SCOPED_TRACE(c.Name + ", chunk " + std::to_string(chunk));
      Feeder feed(c.Input, chunk);
      LineReader r(feed.Fd(), kMax);
      ReadAll got = ReadLines(r);
      EXPECT_EQ(got.Lines, c.Want);
      ASSERT_EQ(got.Error.has_value(), c.TooLong);
      if (c.TooLong) {
        EXPECT_TRUE(got.Error->Is(kErrLineTooLong));
        EXPECT_EQ(got.Error->Message(), "line too long: exceeds 8 bytes");
        // Reading stays ended.
        auto again = r.Next(Context::Background());
        ASSERT_FALSE(again.has_value());
        EXPECT_TRUE(again.error().Is(kErrLineTooLong));
      }
    }
  }
}

TEST(LineReaderTest, GrowsPastTheInitialBufferUpToTheLimit) {
  const size_t max = LineReader::kInitialBuffer * 3;
  const std::string big(max, 'b');
  // The buffer grows from 1 MiB to 2 MiB and then to the cap of 3 MiB + 2. The last line has max +
  // 1 bytes and a "\n", exactly that cap, so the reader takes in the whole input before failing
  // and the Feeder's join can return.
  Feeder feed("s\n" + big + "\n" + big + "b\n", 64 << 10);
  LineReader r(feed.Fd(), max);
  ReadAll got = ReadLines(r);
  ASSERT_EQ(got.Lines.size(), 2u);
  EXPECT_EQ(got.Lines[0], "s");
  EXPECT_EQ(got.Lines[1], big);
  ASSERT_TRUE(got.Error.has_value());
  EXPECT_TRUE(got.Error->Is(kErrLineTooLong));
}

TEST(LineReaderTest, ContextEndsAWaitAndReadingResumes) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::write(fds[1], "one\ntw", 6), 6);
  LineReader r(fds[0]);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto first = r.Next(ctx);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(**first, "one");

  // "tw" has no end yet: Next waits until the cancel (or sees it at once if it came first).
  std::jthread canceller([c = cancel] { c(); });
  auto waiting = r.Next(ctx);
  ASSERT_FALSE(waiting.has_value());
  EXPECT_TRUE(waiting.error().Is(kErrCanceled));
  canceller.join();

  // The partial line was kept.
  ASSERT_EQ(::write(fds[1], "o\n", 2), 2);
  ::close(fds[1]);
  // The cancelled context stays ended, so reading goes on with another one; the kept "tw" and the
  // new "o\n" make "two".
  auto second = r.Next(Context::Background());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(**second, "two");
  auto end = r.Next(Context::Background());
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
  ::close(fds[0]);
}

TEST(LineReaderTest, ClosingThePipeEndsReading) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto pipe = Pipe::Adopt(fds[0]);
  ASSERT_TRUE(pipe.has_value());
  ASSERT_EQ(::write(fds[1], "a\n", 2), 2);
  LineReader r(*pipe);
  auto first = r.Next(Context::Background());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(**first, "a");
  // Preset to a line, so the final check passes just when the thread has stored an end of input.
  Result<std::optional<std::string>> last = std::optional<std::string>("unset");
  std::jthread reader([&] { last = r.Next(Context::Background()); });
  (*pipe)->Close();  // the write end is still open: only Close can end the reader
  // `last` is written by the thread without a lock and may be read after this join. Close may run
  // before or during the wait; both must end the reading.
  reader.join();
  ASSERT_TRUE(last.has_value());
  EXPECT_FALSE(last->has_value());
  ::close(fds[1]);
}

}  // namespace
}  // namespace qv::base
