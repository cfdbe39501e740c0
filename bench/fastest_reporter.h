// How a Google Benchmark program finds its own figures: it registers each benchmark function
// through Register, which keeps the name the function's runs are reported under, and asks the
// FastestTimeReporter for that registration's time. The name is written once, where the function
// is registered; nothing looks a function up by a copy of it.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace qv::bench {

// A benchmark function as registered by Register. Its settings go through ->
// (Unit, Iterations, Repetitions, UseManualTime...); Name() there would rename its runs and hide
// its figures, so a different name is given to Register instead.
class Registered {
 public:
  Registered(std::string name, benchmark::internal::Benchmark* bench)
      : name_(std::move(name)), bench_(bench) {}
  // The name its runs are reported under.
  const std::string& Name() const { return name_; }
  benchmark::internal::Benchmark* operator->() const { return bench_; }

 private:
  std::string name_;
  benchmark::internal::Benchmark* bench_;
};

// Registers `fn` (a function or lambda taking benchmark::State&) under `name`.
template <class Fn>
Registered Register(std::string name, Fn&& fn) {
  benchmark::internal::Benchmark* b =
      benchmark::RegisterBenchmark(name.c_str(), std::forward<Fn>(fn));
  return Registered(std::move(name), b);
}

// Times each of `benches` once per repetition, `reps` repetitions, in milliseconds, by the wall
// clock or, with `manual_time`, by the time the function sets itself (to leave its own setting-up
// out): the fastest repetition is the best run, for a run too long to repeat within one.
inline void OncePerRepetition(std::initializer_list<const Registered*> benches, int reps,
                              bool manual_time) {
  for (const Registered* b : benches) {
    benchmark::internal::Benchmark* run = (*b)->Iterations(1)->Repetitions(reps);
    (manual_time ? run->UseManualTime() : run->UseRealTime())->Unit(benchmark::kMillisecond);
  }
}

// A console reporter that also keeps, for each benchmark function, the fastest real time per
// iteration over its repetitions (the manual time for one that uses it), so that a program can
// print ratios after the table. A function registered with several arguments keeps the fastest
// of them all: register one function per figure.
class FastestTimeReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) failed_ = true;
      if (r.error_occurred || r.run_type != Run::RT_Iteration || r.iterations <= 0) continue;
      double t = r.real_accumulated_time / static_cast<double>(r.iterations);
      auto [it, inserted] = times_.emplace(r.run_name.function_name, t);
      if (!inserted && t < it->second) it->second = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Seconds per iteration of b's fastest repetition; nullopt when b did not run (the command
  // line left it out, or it failed).
  std::optional<double> Fastest(const Registered& b) const {
    auto it = times_.find(b.Name());
    if (it == times_.end()) return std::nullopt;
    return it->second;
  }

  // True when a run ended with an error (SkipWithError).
  bool Failed() const { return failed_; }

 private:
  std::map<std::string, double> times_;
  bool failed_ = false;
};

// Runs the benchmarks the command line selects (Google Benchmark's flags; Initialize has been
// called) with `reporter` and shuts the library down. Returns main's exit code: 1 when a flag was
// not understood or a benchmark failed, else 0.
inline int RunSpecified(int argc, char** argv, FastestTimeReporter& reporter) {
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (reporter.Failed()) {
    std::fprintf(stderr, "a benchmark failed: its figures are missing\n");
    return 1;
  }
  return 0;
}

}  // namespace qv::bench
