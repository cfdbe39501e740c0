// The cost of the codex client's line handling against plain JSON parsing of the same lines.
//
// 100,000 "item/agentMessage/delta" notification lines (QV_CODEX_BENCH_LINES changes the count) go
// through CodexClient::HandleLine with the driver's callbacks (each line's activity text is logged
// at DEBUG and offered to a 256-item queue that a consumer thread drains, everything waiting at
// once), and, for reference, through nlohmann::json::parse in one loop. Prints "ratio
// handleLine/parse = X.XX" from the fastest repetition of each (target: at most 1.0).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "agent/codex/codex_client.h"
#include "bench_util.h"
#include "fastest_reporter.h"

namespace {

using qv::agent::codex::CodexClient;

const std::vector<std::string>& Lines() {
  static const std::vector<std::string> kAll = [] {
    const uint64_t count = qv::bench::Size("QV_CODEX_BENCH_LINES", 100000, 100);
    std::vector<std::string> out;
    out.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const auto parse = qv::bench::Register("BM_Parse", BMParse);
  const auto handle = qv::bench::Register("BM_HandleLine", BMHandleLine);
  for (const auto* b : {&parse, &handle}) {
    (*b)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();
  }
  qv::bench::FastestTimeReporter reporter;
  const int status = qv::bench::RunSpecified(argc, argv, reporter);
  const auto p = reporter.Fastest(parse);
  const auto h = reporter.Fastest(handle);
  if (p && h && *p > 0) {
    std::printf("%s: %.1f ms vs %s %.1f ms, ratio handleLine/parse = %.2f\n", handle.Name().c_str(),
                *h * 1e3, parse.Name().c_str(), *p * 1e3, *h / *p);
  }
  return status;
}
