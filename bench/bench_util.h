// Small helpers shared by the benchmark programs: sizes and repetition counts from the
// environment, a scratch directory removed at exit, and wall-clock timing of one run with the
// best run kept.
//
// Every program runs at its tiny size when QV_BENCH_TINY is set (to anything but "" or "0"): a
// smoke run (scripts/bench_smoke.sh) that shows in seconds that it runs, prints its figures and
// leaves nothing behind. No figure of a tiny run means anything.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"

namespace qv::bench {

// The positive decimal number in $name, or `def` when the variable is unset, empty, not a number
// or zero.
inline uint64_t EnvOr(const char* name, uint64_t def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return def;
  char* end = nullptr;
  unsigned long long n = std::strtoull(v, &end, 10);
  return (end != nullptr && *end == '\0' && n > 0) ? n : def;
}

// True in a smoke run: $QV_BENCH_TINY is set to something other than "" or "0".
inline bool Tiny() {
  const char* v = std::getenv("QV_BENCH_TINY");
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

// A size or count of the benchmark: $name when it holds a positive number, else `tiny` in a
// smoke run, else `full`.
inline uint64_t Size(const char* name, uint64_t full, uint64_t tiny) {
  return EnvOr(name, Tiny() ? tiny : full);
}

// Removes `path` with everything below it when the program ends by returning from main or by
// std::exit, whatever path it took there (a crash or a signal still leaves it). For what a
// benchmark makes outside a base::fs::TempDir it owns, or what it cannot hand to one on every
// path out. Thread-safe.
inline void RemoveAtExit(std::string path) {
  struct Paths {
    std::mutex Mu;
    std::vector<std::string> List;  // guarded by Mu
    ~Paths() {
      for (const std::string& p : List) (void)base::fs::RemoveAll(p);
    }
  };
  static Paths paths;
  std::lock_guard lock(paths.Mu);
  paths.List.push_back(std::move(path));
}

// A new directory under the system's temporary directory (see base::fs::MakeTempDir), removed
// with everything in it at exit as RemoveAtExit does; its path, or "" when it could not be made
// (the reason on standard error).
inline std::string ScratchDir(std::string_view prefix) {
  auto dir = base::fs::MakeTempDir(prefix);
  if (!dir) {
    std::fprintf(stderr, "make scratch directory: %s\n", dir.error().Message().c_str());
    return "";
  }
  RemoveAtExit(*dir);
  return *dir;
}

// Wall-clock (steady) time since construction.
class Stopwatch {
 public:
  double Seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

 private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point start_ = Clock::now();
};

// The fastest of several runs, which keeps a ratio meaningful on a busy machine.
class BestTime {
 public:
  void Add(double seconds) { best_ = std::min(best_, seconds); }
  // False until a run was added.
  bool Measured() const { return best_ < std::numeric_limits<double>::infinity(); }
  double Seconds() const { return best_; }

 private:
  double best_ = std::numeric_limits<double>::infinity();
};

}  // namespace qv::bench
