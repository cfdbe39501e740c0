// A console reporter that also keeps, for each benchmark function, the fastest real time per
// iteration over its repetitions, so that a program can print ratios after the table.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace qv::bench {

class FastestTimeReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations <= 0) continue;
      double t = r.real_accumulated_time / static_cast<double>(r.iterations);
      auto [it, inserted] = times_.emplace(r.run_name.function_name, t);
      if (!inserted && t < it->second) it->second = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Seconds per iteration, by benchmark function name.
  const std::map<std::string, double>& Times() const { return times_; }

 private:
  std::map<std::string, double> times_;
};

}  // namespace qv::bench
