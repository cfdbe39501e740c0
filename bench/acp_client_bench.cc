// The ACP client's handling of streamed answer chunks against a plain parse of the same lines.
//
// BM_HandleLine feeds 100,000 "session/update" agent_message_chunk lines with short texts to
// ACPClient::HandleLine, with callbacks that do what the kimi backend's do (tool names
// mapped, answer text appended under a lock, messages offered to the run's guarded queue) while a
// consumer thread drains the queue. BM_Parse parses the same lines with nlohmann::json::parse in
// one loop, and BM_ReadChunk reads them with the client's chunk reader alone. Prints "ratio
// handleLine/parse = X.XX" and "ratio read/parse = X.XX" from the fastest repetition of each
// (target: at most 1.0).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "agent/acp/chunk_line.h"
#include "agent/acp/client.h"
#include "agent/acpdrivers/acp_driver.h"
#include "agent/acpdrivers/kimi.h"

namespace {

namespace agent = qv::agent;

constexpr int kLineCount = 100000;

const std::vector<std::string>& Lines() {
  static const std::vector<std::string> kAll = [] {
    std::vector<std::string> out;
    out.reserve(kLineCount);
    for (int i = 0; i < kLineCount; ++i) {
      nlohmann::json j = {
          {"jsonrpc", "2.0"},
          {"method", "session/update"},
          {"params",
           {{"sessionId", "sess-bench"},
            {"update",
             {{"sessionUpdate", "agent_message_chunk"},
              {"content", {{"type", "text"}, {"text", "chunk " + std::to_string(i) + " "}}}}}}}};
      out.push_back(j.dump());
    }
    return out;
  }();
  return kAll;
}

double best_handle = std::numeric_limits<double>::max();
double best_parse = std::numeric_limits<double>::max();

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BMParse(benchmark::State& state) {
  const auto& lines = Lines();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    size_t objects = 0;
    for (const auto& line : lines) {
      auto j = nlohmann::json::parse(line);
      if (j.is_object()) ++objects;
    }
    benchmark::DoNotOptimize(objects);
    best_parse = std::min(best_parse, Seconds(start));
  }
}

double best_read = std::numeric_limits<double>::max();

// The chunk reader alone over the same lines.
void BMReadChunk(benchmark::State& state) {
  const auto& lines = Lines();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    size_t chunks = 0;
    for (const auto& line : lines) {
      if (agent::acp::ReadChunkLine(line)) ++chunks;
    }
    benchmark::DoNotOptimize(chunks);
    best_read = std::min(best_read, Seconds(start));
  }
}

void BMHandleLine(benchmark::State& state) {
  const auto& lines = Lines();
  for (auto _ : state) {
    qv::base::Chan<agent::Message> queue(agent::kMessageQueueCapacity);
    agent::acpdrivers::TraecliMessageStream stream(
        [queue](agent::Message m) { queue.TrySend(std::move(m)); }, [queue] { queue.Close(); });
    std::mutex output_mu;
    std::string output;
    agent::acp::ACPClient client;
    client.StdinWriter = [](std::string_view) { return qv::base::Ok(); };
    client.OnMessage = [&](agent::Message m) {
      if (m.Type == agent::kMessageToolUse)
        m.Tool = agent::acpdrivers::KimiToolNameFromTitle(m.Tool);
      if (m.Type == agent::kMessageText) {
        std::lock_guard lk(output_mu);
        output += m.Content;
      }
      stream.Send(std::move(m));
    };
    client.OnPromptDone = [](const agent::acp::ACPPromptResult&) {};
    size_t received = 0;
    std::jthread consumer([&] {
      // As the turn's pump does: everything waiting in one call.
      std::vector<agent::Message> batch;
      while (queue.RecvAll(qv::Context::Background(), batch)) {
        received += batch.size();
        batch.clear();
      }
    });

    auto start = std::chrono::steady_clock::now();
    for (const auto& line : lines) client.HandleLine(line);
    stream.Close();
    consumer.join();
    best_handle = std::min(best_handle, Seconds(start));
    benchmark::DoNotOptimize(received);
    benchmark::DoNotOptimize(output.size());
  }
}

BENCHMARK(BMParse)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();
BENCHMARK(BMReadChunk)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();
BENCHMARK(BMHandleLine)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  if (best_parse > 0 && best_parse < std::numeric_limits<double>::max() &&
      best_handle < std::numeric_limits<double>::max()) {
    std::printf("BM_HandleLine: %.1f ms vs BM_Parse %.1f ms, ratio handleLine/parse = %.2f\n",
                best_handle * 1e3, best_parse * 1e3, best_handle / best_parse);
  }
  if (best_parse > 0 && best_parse < std::numeric_limits<double>::max() &&
      best_read < std::numeric_limits<double>::max()) {
    std::printf("BM_ReadChunk: %.1f ms vs BM_Parse %.1f ms, ratio read/parse = %.2f\n",
                best_read * 1e3, best_parse * 1e3, best_read / best_parse);
  }
  benchmark::Shutdown();
  return 0;
}
