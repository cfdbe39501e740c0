// How many rounds a randomized kill test runs: all of them on a quiet machine, and on a loaded
// one as many as fit in its time budget but never fewer than its minimum. A round's cost is
// mostly fsync and process start-up, which a busy machine stretches several times over; the
// budget keeps such a test inside its time limit without weakening it where time allows.
#pragma once

#include <chrono>

namespace qv::testkit {

class RoundBudget {
 public:
  RoundBudget(int min_rounds, int max_rounds, std::chrono::steady_clock::duration budget)
      : min_(min_rounds), max_(max_rounds), end_(std::chrono::steady_clock::now() + budget) {}

  // Whether round number `round` (counted from 0) should run.
  bool Runs(int round) const {
    if (round >= max_) return false;
    return round < min_ || std::chrono::steady_clock::now() < end_;
  }

 private:
  int min_;
  int max_;
  std::chrono::steady_clock::time_point end_;
};

}  // namespace qv::testkit
