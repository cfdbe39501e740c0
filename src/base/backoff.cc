/*
 * Computes a capped, doubling retry delay and applies a random factor drawn by the caller.
 */
#include "base/backoff.h"

#include <algorithm>
#include <random>

namespace qv::base {

Duration JitteredBackoff(Duration base, Duration max, int failure, double r, double spread) {
  if (base <= Duration::zero()) return Duration::zero();
  Duration d = std::min(base, max);
  for (int i = 1; i < failure && d < max; ++i) {
    // Comparing with half of max first keeps the doubling from overflowing: with max 60s, 32s
    // exceeds 30s and becomes 60s, not 64s.
    d = d > max / 2 ? max : d * 2;
  }
  r = std::clamp(r, 0.0, 1.0);
  spread = std::clamp(spread, 0.0, 1.0);
  const double factor = 1 + (2 * r - 1) * spread;
  const auto scaled = std::chrono::duration<double, Duration::period>(d) * factor;
  return std::min(std::chrono::duration_cast<Duration>(scaled), max);
}

double JitterSample() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

}  // namespace qv::base
