// The line reader against a plain read() loop over the same bytes: 256 MiB of lines of 60 to 140
// bytes (QV_LINE_READER_BENCH_MIB changes the size), written into a pipe by a writer thread. Prints
// "ratio line_reader/read = X.XX" (lower is better; the line reader should stay within 1.3 of the
// plain loop) from the fastest of several repetitions of each, which keeps the ratio meaningful on
// a busy machine.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/line_reader.h"
#include "base/pipe.h"
#include "bench_util.h"
#include "fastest_reporter.h"

namespace {

// The bytes each run reads.
size_t Total() {
  static const size_t kTotal = qv::bench::Size("QV_LINE_READER_BENCH_MIB", 256, 1) << 20;
  return kTotal;
}

// One MiB of lines, repeated by the writer.
const std::string& Block() {
  static const std::string kBlock = [] {
    std::string b;
    unsigned seed = 12345;
    while (b.size() < (size_t{1} << 20)) {
      seed = seed * 1103515245 + 12345;
      size_t len = 60 + (seed >> 16) % 81;
      for (size_t i = 0; i < len; ++i) b.push_back(static_cast<char>('a' + (i + seed) % 26));
      b.push_back('\n');
    }
    return b;
  }();
  return kBlock;
}

// A pipe filled with Total() bytes by a thread; the read end is the caller's.
class Source {
 public:
  Source() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read_fd_ = fds[0];
    writer_ = std::jthread([w = fds[1]] {
      const std::string& b = Block();
      size_t left = Total();
      while (left > 0) {
        size_t n = std::min(left, b.size());
        const char* p = b.data();
        size_t rest = n;
        while (rest > 0) {
          ssize_t k = ::write(w, p, rest);
          if (k <= 0) std::abort();
          p += k;
          rest -= static_cast<size_t>(k);
        }
        left -= n;
      }
      ::close(w);
    });
  }
  ~Source() {
    writer_.join();
    if (read_fd_ >= 0) ::close(read_fd_);
  }
  int Fd() const { return read_fd_; }
  int Release() { return std::exchange(read_fd_, -1); }

 private:
  int read_fd_ = -1;
  std::jthread writer_;
};

void BMReadLoop(benchmark::State& state) {
  std::unique_ptr<char[]> buf(new char[1 << 20]);
  for (auto _ : state) {
    Source src;
    size_t total = 0;
    for (;;) {
      ssize_t n = ::read(src.Fd(), buf.get(), 1 << 20);
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Total()));
}

template <bool kCopy, bool kPipe>
void BMLineReader(benchmark::State& state) {
  const auto ctx = qv::Context::Background();
  for (auto _ : state) {
    Source src;
    std::shared_ptr<qv::base::Pipe> pipe;
    std::unique_ptr<qv::base::LineReader> reader;
    if (kPipe) {
      pipe = *qv::base::Pipe::Adopt(src.Release());
      reader = std::make_unique<qv::base::LineReader>(pipe);
    } else {
      reader = std::make_unique<qv::base::LineReader>(src.Fd());
    }
    size_t lines = 0;
    for (;;) {
      if constexpr (kCopy) {
        auto line = reader->Next(ctx);
        if (!line || !*line) break;
        benchmark::DoNotOptimize(line->value().data());
      } else {
        auto line = reader->NextView(ctx);
        if (!line || !*line) break;
        benchmark::DoNotOptimize(line->value().data());
      }
      ++lines;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Total()));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const auto base = qv::bench::Register("BM_ReadLoop", BMReadLoop);
  const qv::bench::Registered readers[] = {
      qv::bench::Register("BM_LineReader/pipe/view", BMLineReader<false, true>),
      qv::bench::Register("BM_LineReader/pipe/copy", BMLineReader<true, true>),
      qv::bench::Register("BM_LineReader/fd/view", BMLineReader<false, false>),
  };
  base->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(9)->UseRealTime();
  for (const auto& r : readers) {
    r->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(9)->UseRealTime();
  }
  qv::bench::FastestTimeReporter reporter;
  const int status = qv::bench::RunSpecified(argc, argv, reporter);
  const auto b = reporter.Fastest(base);
  for (const auto& r : readers) {
    const auto t = reporter.Fastest(r);
    if (!b || !t || *b <= 0) continue;
    std::printf("%s: %.1f ms vs %.1f ms, ratio line_reader/read = %.2f\n", r.Name().c_str(),
                *t * 1e3, *b * 1e3, *t / *b);
  }
  return status;
}
