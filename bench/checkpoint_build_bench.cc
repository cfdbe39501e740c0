// Building a workspace checkpoint against the same work done by git and tar as child processes.
//
// A generated repository holds a base commit of 2,500 text files, three commits after the base,
// every base file modified in the working tree and 2,500 untracked files: 5,000 files of about
// 100 MB of text-like content in all. The checkpoint side times Build (with its size limit raised
// so that one archive is built); the reference side times `git bundle create` of the commits after
// the base, `git diff --binary HEAD` into a file, and `tar czf` of the bundle, the patch and the
// untracked files, run one after the other.
//
// Prints "ratio checkpoint build/git+tar = X.XX" (best wall time of each; lower is better, the
// target is at most 1.3) and the peak resident memory of Build. Environment:
//   QV_CHECKPOINT_BENCH_MIB    content size in MiB (default 100)
//   QV_CHECKPOINT_BENCH_FILES  base files, and as many untracked (default 2500)
//   QV_CHECKPOINT_BENCH_REPS   timed runs of each side (default 3)
// HOME is pointed at a temporary directory, removed at exit. Measure in a Release build.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "bench_util.h"
#include "fastest_reporter.h"
#include "record/checkpoint/build.h"
#include "task/repos/git.h"

namespace {
namespace bfs = qv::base::fs;
namespace checkpoint = qv::record::checkpoint;
namespace process = qv::base::process;
namespace repos = qv::task::repos;
using qv::bench::Size;
using qv::bench::Stopwatch;

int g_files = 0;  // modified; as many untracked

std::optional<bfs::TempDir> g_dir;
std::string g_repo;
std::string g_base;
std::vector<std::string> g_untracked;
qv::task::capsule::Layout g_layout;
uint64_t g_peak_kib = 0;
size_t g_archive_bytes = 0;
int g_run = 0;

bool Git(const std::string& dir, const std::vector<std::string>& args) {
  auto out = repos::GitWithLimit(std::chrono::minutes(15), dir, args, repos::DaemonEnv());
  if (!out) std::fprintf(stderr, "%s\n", out.error().Message().c_str());
  return out.has_value();
}

// About `bytes` of lines of words, like source text.
std::string Text(std::mt19937_64& rng, size_t bytes) {
  static const char* k_words[] = {
      "return", "const",      "value", "status", "if",   "for",  "int", "std::string", "auto",
      "error",  "checkpoint", "repo",  "=",      "{",    "}",    "(",   ")",           ";",
      "while",  "result",     "data",  "size_t", "name", "path", "0",   "1",           "nullptr"};
  std::string out;
  out.reserve(bytes + 80);
  while (out.size() < bytes) {
    const int words = 3 + static_cast<int>(rng() % 9);
    out.append(static_cast<size_t>(rng() % 4) * 2, ' ');
    for (int w = 0; w < words; ++w) {
      if (w > 0) out.push_back(' ');
      out += k_words[rng() % std::size(k_words)];
    }
    out.push_back('\n');
  }
  return out;
}

bool Write(const std::string& path, const std::string& data) {
  auto st = bfs::WriteFile(path, data);
  if (!st) std::fprintf(stderr, "%s\n", st.error().Message().c_str());
  return st.has_value();
}

bool MakeWorkspace(uint64_t mib) {
  auto dir = bfs::TempDir::New("checkpoint-bench-");
  if (!dir) return false;
  g_dir.emplace(std::move(*dir));
  (void)bfs::MakeDirs(g_dir->Sub("home"));
  ::setenv("HOME", g_dir->Sub("home").c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_AUTHOR_NAME", "Bench", 1);
  ::setenv("GIT_AUTHOR_EMAIL", "bench@example.invalid", 1);
  ::setenv("GIT_COMMITTER_NAME", "Bench", 1);
  ::setenv("GIT_COMMITTER_EMAIL", "bench@example.invalid", 1);
  g_repo = g_dir->Sub("repo");
  if (!Git("", {"init", "-q", "-b", "main", g_repo})) return false;

  const size_t per_file = static_cast<size_t>(mib) * 1024 * 1024 / (2 * g_files);
  std::mt19937_64 rng(7);
  std::vector<std::string> base(g_files);
  for (int i = 0; i < g_files; ++i) {
    base[i] = Text(rng, per_file);
    const std::string rel = "src/d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".cc";
    (void)bfs::MakeDirs(bfs::Dir(bfs::Join(g_repo, rel)));
    if (!Write(bfs::Join(g_repo, rel), base[i])) return false;
  }
  if (!Git(g_repo, {"add", "-A"}) || !Git(g_repo, {"commit", "-q", "-m", "base"})) return false;
  auto head = repos::GitWithLimit(std::chrono::minutes(1), g_repo, {"rev-parse", "HEAD"},
                                  repos::DaemonEnv());
  if (!head) return false;
  g_base = std::string(qv::base::text::TrimSpace(*head));

  for (int c = 0; c < 3; ++c) {
    for (int k = 0; k < 20; ++k) {
      const std::string rel = "new/c" + std::to_string(c) + "_" + std::to_string(k) + ".cc";
      (void)bfs::MakeDirs(bfs::Dir(bfs::Join(g_repo, rel)));
      if (!Write(bfs::Join(g_repo, rel), Text(rng, 8192))) return false;
    }
    if (!Git(g_repo, {"add", "-A"}) ||
        !Git(g_repo, {"commit", "-q", "-m", "work " + std::to_string(c)})) {
      return false;
    }
  }
  // Every base file modified (a quarter of its lines rewritten), as many files untracked.
  for (int i = 0; i < g_files; ++i) {
    const std::string rel = "src/d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".cc";
    std::string changed;
    size_t line = 0, start = 0;
    const std::string& text = base[i];
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size() - 1;
      if (line++ % 4 == 0) {
        changed += Text(rng, 1).substr(0, end - start) + "\n";
      } else {
        changed.append(text, start, end - start + 1);
      }
      start = end + 1;
    }
    if (!Write(bfs::Join(g_repo, rel), changed)) return false;
    const std::string untracked =
        "gen/d" + std::to_string(i % 50) + "/u" + std::to_string(i) + ".txt";
    (void)bfs::MakeDirs(bfs::Dir(bfs::Join(g_repo, untracked)));
    if (!Write(bfs::Join(g_repo, untracked), Text(rng, per_file))) return false;
    g_untracked.push_back(untracked);
  }
  auto layout = qv::task::capsule::NewLayout(g_dir->Sub("ws"), "t", "w", "d", 1);
  if (!layout || !layout->Create()) return false;
  g_layout = *layout;
  return true;
}

// The peak resident set of this process since the last reset, in KiB.
uint64_t PeakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BMCheckpointBuild(benchmark::State& state) {
  checkpoint::BuildOptions o;
  o.Layout = g_layout;
  o.Repos = {repos::PreparedRepo{.Name = "app", .TargetDir = g_repo, .Commit = g_base}};
  o.DispatchID = "d";
  o.MaxBytes = int64_t{1} << 30;
  for (auto _ : state) {
    o.CheckpointSeq = ++g_run;
    ResetPeak();
    Stopwatch watch;
    auto res = checkpoint::Build(o);
    const double secs = watch.Seconds();
    if (!res) {
      state.SkipWithError(res.error().Message().c_str());
      return;
    }
    g_peak_kib = std::max(g_peak_kib, PeakKiB());
    g_archive_bytes = res->Archive.size();
    state.SetIterationTime(secs);
  }
}

bool Run(std::vector<std::string> argv, const std::string& dir, const std::string& out_file = "") {
  process::Command cmd;
  cmd.Argv = std::move(argv);
  cmd.Dir = dir;
  if (!out_file.empty()) cmd.StdOut = process::Stdio::File(out_file, /*append=*/false);
  auto p = process::Start(std::move(cmd));
  return p && (*p)->Wait().Success();
}

void BMGitAndTar(benchmark::State& state) {
  const std::string list = g_dir->Sub("untracked.list");
  {
    std::ofstream out(list);
    for (const auto& u : g_untracked) out << u << '\n';
  }
  for (auto _ : state) {
    const std::string out = g_dir->Sub("ref-" + std::to_string(++g_run));
    (void)bfs::MakeDirs(out);
    Stopwatch watch;
    bool ok = Run({"git", "bundle", "create", "-q", out + "/commits.bundle", "HEAD", "^" + g_base},
                  g_repo) &&
              Run({"git", "diff", "--binary", "HEAD"}, g_repo, out + "/working.patch") &&
              Run({"tar", "czf", out + "/checkpoint.tar.gz", "-C", out, "commits.bundle",
                   "working.patch", "-C", g_repo, "-T", list},
                  g_repo);
    const double secs = watch.Seconds();
    if (!ok) {
      state.SkipWithError("git or tar failed");
      return;
    }
    (void)bfs::RemoveAll(out);
    state.SetIterationTime(secs);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const uint64_t mib = Size("QV_CHECKPOINT_BENCH_MIB", 100, 1);
  g_files = static_cast<int>(Size("QV_CHECKPOINT_BENCH_FILES", 2500, 20));
  const auto reps = static_cast<int>(Size("QV_CHECKPOINT_BENCH_REPS", 3, 1));
  if (!MakeWorkspace(mib)) return 1;
  // One run per repetition: the fastest repetition is the best run.
  const auto build = qv::bench::Register("checkpoint/build", BMCheckpointBuild);
  const auto reference = qv::bench::Register("git_bundle+diff+tar_czf", BMGitAndTar);
  qv::bench::OncePerRepetition({&build, &reference}, reps, true);
  qv::bench::FastestTimeReporter reporter;
  const int status = qv::bench::RunSpecified(argc, argv, reporter);
  const auto b = reporter.Fastest(build);
  const auto r = reporter.Fastest(reference);
  if (b && r && *r > 0) {
    std::printf("ratio checkpoint build/git+tar = %.2f (build %.0f ms, git+tar %.0f ms)\n", *b / *r,
                *b * 1000, *r * 1000);
    std::printf("peak memory of checkpoint build = %.0f MiB (archive %.1f MiB)\n",
                g_peak_kib / 1024.0, g_archive_bytes / 1048576.0);
  }
  g_dir.reset();
  return status;
}
