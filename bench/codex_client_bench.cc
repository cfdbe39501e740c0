// The cost of the codex client's line handling against plain JSON parsing of the same lines.
//
// 100,000 "item/agentMessage/delta" notification lines go through CodexClient::HandleLine with
// the driver's callbacks (each line's activity text is logged at DEBUG and offered to a 256-item
// queue that a consumer thread drains, everything waiting at once), and, for reference, through
// nlohmann::json::parse in one loop. Prints "ratio handleLine/parse = X.XX" from the fastest
// repetition of each (target: at most 1.0).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "agent/codex/codex_client.h"
#include "fastest_reporter.h"

namespace {

using qv::agent::codex::CodexClient;

constexpr int kLineCount = 100000;

const std::vector<std::string>& Lines() {
  static const std::vector<std::string> kAll = [] {
    std::vector<std::string> out;
    out.reserve(kLineCount);
    for (int i = 0; i < kLineCount; ++i) {
      out.push_back(
          R"({"jsonrpc":"2.0","method":"item/agentMessage/delta","params":{"threadId":"thr-1","turnId":"turn-1","itemId":"msg_)" +
          std::to_string(i % 100) + R"(","delta":"Some words of the answer, piece )" +
          std::to_string(i) + R"( of the stream."}})");
    }
    return out;
  }();
  return kAll;
}

void BMParse(benchmark::State& state) {
  const auto& lines = Lines();
  for (auto _ : state) {
    size_t objects = 0;
    for (const auto& l : lines) {
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (j.is_object()) ++objects;
    }
    benchmark::DoNotOptimize(objects);
  }
}

void BMHandleLine(benchmark::State& state) {
  const auto& lines = Lines();
  for (auto _ : state) {
    qv::agent::Config cfg;
    CodexClient client(cfg, [](std::string_view) -> qv::base::Status { return {}; });
    qv::base::Chan<std::string> activity(256);
    client.SetThreadID("thr-1");
    const qv::base::log::Logger& logger = cfg.Logger;
    const bool log_activity = logger.Enabled(qv::base::log::Level::kDebug);
    client.OnSemanticActivity = [&](const std::string& a) {
      if (log_activity) {
        logger.Debug("codex semantic activity observed", {{"activity", a}});
      }
      activity.TrySend(a);
    };
    client.OnMessage = [](qv::agent::Message) {};
    client.OnTurnDone = [](bool) {};
    size_t drained = 0;
    std::jthread consumer([&] {
      // As the driver's activity loop does: everything waiting in one call.
      std::vector<std::string> batch;
      while (activity.RecvAll(qv::Context::Background(), batch)) {
        drained += batch.size();
        batch.clear();
      }
    });
    for (const auto& l : lines) client.HandleLine(l);
    activity.Close();
    consumer.join();
    benchmark::DoNotOptimize(drained);
  }
}

BENCHMARK(BMParse)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();
BENCHMARK(BMHandleLine)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qv::bench::FastestTimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& t = reporter.Times();
  auto parse = t.find("BM_Parse");
  auto handle = t.find("BM_HandleLine");
  if (parse != t.end() && handle != t.end() && parse->second > 0) {
    std::printf("BM_HandleLine: %.1f ms vs BM_Parse %.1f ms, ratio handleLine/parse = %.2f\n",
                handle->second * 1e3, parse->second * 1e3, handle->second / parse->second);
  }
  benchmark::Shutdown();
  return 0;
}
