// Task package verification and extraction: VerifyAndExtract against `sha256sum` of the archive
// followed by `unzip -q` of it into a fresh directory.
//
// The package holds QV_PKG_BENCH_FILES files (default 2000) of text, QV_PKG_BENCH_MIB MiB in all
// (default 200), every one listed with its digest in the manifest. Prints
// "ratio verify ours/(sha256sum+unzip) = X.XX" (best wall time of each side over
// QV_PKG_BENCH_REPS runs, default 3; lower is better, the target is at most 1.2). Measure in a
// Release build; the archive is read once before timing so both sides start from the page cache.
// Its files are removed at exit.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/archive.h"
#include "base/fs.h"
#include "base/hash.h"
#include "bench_util.h"
#include "fastest_reporter.h"
#include "task/packageverifier/verifier.h"

extern char** environ;

namespace {

namespace fs = qv::base::fs;
using qv::bench::Size;

std::string g_zip;
std::string g_sha;
std::string g_work;

int Run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Text-like content: words from a small vocabulary, so the archive compresses as documents do.
std::string Text(uint64_t& x, size_t size) {
  static const char* k_words[] = {"the",      "package", "agent",    "workspace", "repository",
                                  "commit",   "step",    "verify",   "artifact",  "context",
                                  "delivery", "review",  "function", "return",    "error",
                                  "value",    "config",  "test",     "build",     "daemon"};
  std::string out;
  out.reserve(size + 16);
  while (out.size() < size) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    out += k_words[x % 20];
    out += (x >> 8) % 11 == 0 ? '\n' : ' ';
    if ((x >> 16) % 7 == 0) out += std::to_string(x % 100000);
  }
  out.resize(size);
  return out;
}

void BMVerifyAndExtract(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    const std::string dest = g_work + "/ours-" + std::to_string(n++);
    auto m = qv::task::packageverifier::VerifyAndExtract(g_zip, g_sha, dest, nullptr, false);
    state.PauseTiming();
    (void)fs::RemoveAll(dest);
    state.ResumeTiming();
    if (!m) {
      state.SkipWithError(m.error().Message().c_str());
      return;
    }
  }
}

void BMSha256sumUnzip(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    const std::string dest = g_work + "/tool-" + std::to_string(n++);
    int a = Run({"sha256sum", g_zip});
    int b = Run({"unzip", "-q", g_zip, "-d", dest});
    state.PauseTiming();
    (void)fs::RemoveAll(dest);
    state.ResumeTiming();
    if (a != 0 || b != 0) {
      state.SkipWithError("sha256sum or unzip failed (is unzip installed?)");
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const uint64_t mib = Size("QV_PKG_BENCH_MIB", 200, 1);
  const uint64_t files = Size("QV_PKG_BENCH_FILES", 2000, 20);
  const auto reps = static_cast<int>(Size("QV_PKG_BENCH_REPS", 3, 1));

  auto dir = fs::TempDir::New("package-bench-");
  if (!dir) {
    std::fprintf(stderr, "%s\n", dir.error().Message().c_str());
    return 1;
  }
  g_work = dir->Path();
  g_zip = dir->Sub("task-package.zip");
  {
    const size_t per_file = static_cast<size_t>((mib << 20) / files);
    std::vector<qv::base::archive::WriteEntry> entries(1);
    nlohmann::json digests = nlohmann::json::object();
    uint64_t x = 88172645463325252ull;
    for (uint64_t i = 0; i < files; ++i) {
      std::string name =
          "docs/part-" + std::to_string(i / 100) + "/file-" + std::to_string(i) + ".md";
      std::string data = Text(x, per_file);
      digests[name] = "sha256:" + qv::base::hash::Sha256Hex(data);
      entries.push_back({.Name = name, .Data = std::move(data)});
    }
    nlohmann::json manifest = {{"schemaVersion", "quorVantel.taskPackage.v1"},
                               {"packageId", "bench"},
                               {"tenantId", "1"},
                               {"workitemId", "2"},
                               {"dispatchId", "3"},
                               {"attempt", 1},
                               {"fileDigests", digests}};
    entries[0] = {.Name = "manifest.json", .Data = manifest.dump()};
    if (auto st = qv::base::archive::WriteZip(g_zip, entries); !st) {
      std::fprintf(stderr, "%s\n", st.error().Message().c_str());
      return 1;
    }
  }
  auto sha = qv::base::hash::Sha256FileHex(g_zip);  // also warms the page cache
  if (!sha) {
    std::fprintf(stderr, "%s\n", sha.error().Message().c_str());
    return 1;
  }
  g_sha = *sha;

  // One run per repetition: the fastest repetition is the best run.
  const auto ours = qv::bench::Register("VerifyAndExtract", BMVerifyAndExtract);
  const auto tool = qv::bench::Register("sha256sum+unzip", BMSha256sumUnzip);
  qv::bench::OncePerRepetition({&ours, &tool}, reps, false);
  qv::bench::FastestTimeReporter reporter;
  const int status = qv::bench::RunSpecified(argc, argv, reporter);
  const auto o = reporter.Fastest(ours);
  const auto t = reporter.Fastest(tool);
  if (o && t && *t > 0) {
    auto size = fs::Stat(g_zip);
    std::printf(
        "package %llu files, %llu MiB of content, archive %llu MiB: ours %.3f s, sha256sum+unzip "
        "%.3f s\n",
        static_cast<unsigned long long>(files), static_cast<unsigned long long>(mib),
        static_cast<unsigned long long>(size ? size->Size >> 20 : 0), *o, *t);
    std::printf("ratio verify ours/(sha256sum+unzip) = %.2f\n", *o / *t);
  }
  return status;
}
