// Small helpers shared by the benchmark programs: sizes and repetition counts from the
// environment, and wall-clock timing of one run with the best run kept.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>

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
