// SHA-256 of a large file: Sha256FileHex against the sha256sum command on the same file.
//
// Prints "ratio sha256 ours/sha256sum = X.XX" (best wall time of each; lower is better, the
// target is at most 1.1). Environment:
//   QV_SHA256_BENCH_MIB   file size in MiB (default 256)
//   QV_SHA256_BENCH_REPS  timed runs of each side (default 3)
// The file is removed at exit.
// Measure in a Release build; the file is read once before timing so both sides hash from the
// page cache.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "base/fs.h"
#include "base/hash.h"
#include "bench_util.h"
#include "fastest_reporter.h"

extern char** environ;

namespace {

using qv::bench::Size;

std::string g_path;
uint64_t g_bytes = 0;
std::string g_digest;

// Runs `sha256sum <path>` and returns the digest it printed ("" on failure).
std::string RunSha256sum(const std::string& path) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  const char* argv[] = {"sha256sum", path.c_str(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, "sha256sum", &fa, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out.clear();
  }
  ::close(fds[0]);
  return out.substr(0, std::min<size_t>(out.find(' '), out.size()));
}

void BMSha256FileHex(benchmark::State& state) {
  for (auto _ : state) {
    auto digest = qv::base::hash::Sha256FileHex(g_path);
    if (!digest || *digest != g_digest) {
      state.SkipWithError("Sha256FileHex failed or disagrees with sha256sum");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes));
}

void BMSha256sumCommand(benchmark::State& state) {
  for (auto _ : state) {
    std::string digest = RunSha256sum(g_path);
    if (digest != g_digest) {
      state.SkipWithError("sha256sum failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const uint64_t mib = Size("QV_SHA256_BENCH_MIB", 256, 1);
  const auto reps = static_cast<int>(Size("QV_SHA256_BENCH_REPS", 3, 1));
  g_bytes = mib << 20;

  auto dir = qv::base::fs::TempDir::New("sha256-bench-");
  if (!dir) {
    std::fprintf(stderr, "%s\n", dir.error().Message().c_str());
    return 1;
  }
  g_path = dir->Sub("data.bin");
  {
    // Incompressible content, written 1 MiB at a time.
    std::string block = qv::base::hash::RandomBytes(1 << 20);
    int fd = ::open(g_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    for (uint64_t i = 0; fd >= 0 && i < mib; ++i) {
      block[0] = static_cast<char>(i);
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
        std::fprintf(stderr, "write %s failed\n", g_path.c_str());
        return 1;
      }
    }
    if (fd < 0 || ::close(fd) != 0) {
      std::fprintf(stderr, "create %s failed\n", g_path.c_str());
      return 1;
    }
  }
  // Warm the page cache and learn the expected digest.
  g_digest = RunSha256sum(g_path);
  if (g_digest.size() != 64) {
    std::fprintf(stderr, "sha256sum is not available\n");
    return 1;
  }

  // One hash per repetition: the fastest repetition is the best run.
  const auto ours = qv::bench::Register("Sha256FileHex", BMSha256FileHex);
  const auto tool = qv::bench::Register("sha256sum", BMSha256sumCommand);
  qv::bench::OncePerRepetition({&ours, &tool}, reps, false);
  qv::bench::FastestTimeReporter reporter;
  const int status = qv::bench::RunSpecified(argc, argv, reporter);
  const auto o = reporter.Fastest(ours);
  const auto t = reporter.Fastest(tool);
  if (o && t && *t > 0) {
    std::printf("file %llu MiB: ours %.3f s, sha256sum %.3f s\n",
                static_cast<unsigned long long>(mib), *o, *t);
    std::printf("ratio sha256 ours/sha256sum = %.2f\n", *o / *t);
  }
  return status;
}
