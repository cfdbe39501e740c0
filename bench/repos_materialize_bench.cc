// Materialising a repository through the shared object cache against a plain `git clone`.
//
// A generated origin with about 50 MB of incompressible history (50 commits, each rewriting one of
// five files, so the checked-out tree is about a tenth of it) is served over the file://
// transport (so that git packs and sends objects as it would for a remote, instead of hard-linking
// a local path). The cached side warms the cache once, then times a materialisation into a fresh
// target that borrows the cache's objects; the plain side times `git clone` into a fresh target.
//
// Prints "ratio materialize cached/plain clone = X.XX" (best wall time of each; lower is better,
// the target is at most 0.5), and the same ratio for a materialisation that also checks out a
// ref. Environment:
//   QV_REPOS_BENCH_MIB   history size in MiB (default 50)
//   QV_REPOS_BENCH_REPS  timed runs of each side (default 3)
// HOME is pointed at a temporary directory, so the cache and git configuration of the machine are
// never touched; it is removed at exit. Measure in a Release build.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/process.h"
#include "bench_util.h"
#include "fastest_reporter.h"
#include "task/repos/git.h"
#include "task/repos/materializer.h"

namespace {
namespace bfs = qv::base::fs;
namespace repos = qv::task::repos;
using qv::bench::Size;
using qv::bench::Stopwatch;

std::optional<bfs::TempDir> g_dir;
std::string g_url;
std::string g_cache;
int g_target = 0;

bool Git(const std::string& dir, const std::vector<std::string>& args) {
  auto out = repos::GitWithLimit(std::chrono::minutes(15), dir, args, repos::DaemonEnv());
  if (!out) std::fprintf(stderr, "%s\n", out.error().Message().c_str());
  return out.has_value();
}

// Origin with `mib` MiB of random blobs spread over 50 commits, built with fast-import.
bool MakeOrigin(uint64_t mib) {
  auto dir = bfs::TempDir::New("repos-bench-");
  if (!dir) return false;
  g_dir.emplace(std::move(*dir));
  const std::string root = g_dir->Path();
  (void)bfs::MakeDirs(g_dir->Sub("home"));
  ::setenv("HOME", g_dir->Sub("home").c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_AUTHOR_NAME", "Bench", 1);
  ::setenv("GIT_AUTHOR_EMAIL", "bench@example.invalid", 1);
  ::setenv("GIT_COMMITTER_NAME", "Bench", 1);
  ::setenv("GIT_COMMITTER_EMAIL", "bench@example.invalid", 1);
  const std::string origin = g_dir->Sub("origin.git");
  if (!Git("", {"init", "-q", "--bare", "-b", "main", origin})) return false;

  // Each commit rewrites one of a few files: the history is large, the checked-out tree small.
  constexpr int kCommits = 50;
  constexpr int kFiles = 5;
  const size_t blob = static_cast<size_t>(mib) * 1024 * 1024 / kCommits;
  std::mt19937_64 rng(42);
  std::string stream;
  stream.reserve(static_cast<size_t>(mib) * 1024 * 1024 + kCommits * 256);
  for (int i = 0; i < kCommits; ++i) {
    std::string data(blob, '\0');
    for (size_t k = 0; k + 8 <= data.size(); k += 8) {
      uint64_t r = rng();
      std::memcpy(&data[k], &r, 8);
    }
    stream += "blob\nmark :" + std::to_string(i + 1) + "\ndata " + std::to_string(data.size()) +
              "\n" + data + "\n";
    std::string msg = "commit " + std::to_string(i);
    stream += "commit refs/heads/main\ncommitter Bench <bench@example.invalid> " +
              std::to_string(1700000000 + i) + " +0000\ndata " + std::to_string(msg.size()) + "\n" +
              msg + "\n";
    stream += "M 644 :" + std::to_string(i + 1) + " file" + std::to_string(i % kFiles) + ".bin\n\n";
  }
  qv::base::process::Command cmd;
  cmd.Argv = {"git", "-C", origin, "fast-import", "--quiet"};
  cmd.StdIn = qv::base::process::Stdio::Bytes(std::move(stream));
  auto run = qv::base::process::Output(qv::Context::Background(), std::move(cmd));
  if (!run || !run->Status.Success()) {
    std::fprintf(stderr, "fast-import failed: %s\n", run ? run->Err.c_str() : "start");
    return false;
  }
  if (!Git(origin, {"repack", "-a", "-d", "-q"})) return false;
  g_url = "file://" + origin;
  g_cache = g_dir->Sub("home/.quorvantel/git-object-cache/v1");
  // Warm the cache: the first materialisation of a remote fills it.
  auto warm = repos::NewGitMaterializerWithCache(g_cache).Materialize(
      {.URL = g_url, .TargetDir = g_dir->Sub("warm/app")});
  if (!warm) {
    std::fprintf(stderr, "%s\n", warm.error().Message().c_str());
    return false;
  }
  return true;
}

std::string FreshTarget() { return g_dir->Sub("t/" + std::to_string(++g_target) + "/app"); }

// Without `with_ref`, materialises the default branch as cloned (the same work as `git clone`);
// with it, also checks out the ref "main" (resolve and `checkout --detach`).
void MaterializeCached(benchmark::State& state, bool with_ref) {
  auto m = repos::NewGitMaterializerWithCache(g_cache);
  for (auto _ : state) {
    const std::string target = FreshTarget();
    Stopwatch watch;
    auto got = m.Materialize({.URL = g_url, .Ref = with_ref ? "main" : "", .TargetDir = target});
    double secs = watch.Seconds();
    if (!got) {
      state.SkipWithError(got.error().Message().c_str());
      return;
    }
    state.SetIterationTime(secs);
  }
}

void BMMaterializeCached(benchmark::State& state) { MaterializeCached(state, false); }
void BMMaterializeCachedRef(benchmark::State& state) { MaterializeCached(state, true); }

void BMPlainClone(benchmark::State& state) {
  for (auto _ : state) {
    const std::string target = FreshTarget();
    Stopwatch watch;
    bool ok = Git("", {"clone", "-q", "--", g_url, target});
    double secs = watch.Seconds();
    if (!ok) {
      state.SkipWithError("git clone failed");
      return;
    }
    state.SetIterationTime(secs);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const uint64_t mib = Size("QV_REPOS_BENCH_MIB", 50, 1);
  const auto reps = static_cast<int>(Size("QV_REPOS_BENCH_REPS", 3, 1));
  if (!MakeOrigin(mib)) return 1;
  // One run per repetition: the fastest repetition is the best run.
  const auto cached = qv::bench::Register("materialize/cached", BMMaterializeCached);
  const auto cached_ref = qv::bench::Register("materialize/cached+ref", BMMaterializeCachedRef);
  const auto plain = qv::bench::Register("git_clone/plain", BMPlainClone);
  qv::bench::OncePerRepetition({&cached, &cached_ref, &plain}, reps, true);
  qv::bench::FastestTimeReporter reporter;
  const int status = qv::bench::RunSpecified(argc, argv, reporter);
  const auto c = reporter.Fastest(cached);
  const auto r = reporter.Fastest(cached_ref);
  const auto p = reporter.Fastest(plain);
  if (c && p && *p > 0) {
    std::printf("ratio materialize cached/plain clone = %.2f (cached %.0f ms, plain %.0f ms)\n",
                *c / *p, *c * 1000, *p * 1000);
  }
  if (r && p && *p > 0) {
    std::printf("ratio materialize cached with ref checkout/plain clone = %.2f (%.0f ms)\n",
                *r / *p, *r * 1000);
  }
  g_dir.reset();
  return status;
}
