// The ACP client's handling of streamed answer chunks against a plain parse of the same lines.
//
// BM_HandleLine feeds 100,000 (QV_ACP_BENCH_LINES) "session/update" agent_message_chunk lines with
// short texts to ACPClient::HandleLine, with callbacks that do what the kimi backend's do (tool
// names mapped, answer text appended under a lock, messages offered to the run's guarded queue)
// while a consumer thread drains the queue. BM_Parse parses the same lines with
// nlohmann::json::parse in one loop, and BM_ReadChunk reads them with the client's chunk reader
// alone. Prints "ratio handleLine/parse = X.XX" and "ratio read/parse = X.XX" from the fastest
// repetition of each (target: at most 1.0).
#include <benchmark/benchmark.h>

#include <cstdio>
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
#include "bench_util.h"
#include "fastest_reporter.h"

namespace {

namespace agent = qv::agent;

const std::vector<std::string>& Lines() {
  static const std::vector<std::string> kAll = [] {
    const uint64_t count = qv::bench::Size("QV_ACP_BENCH_LINES", 100000, 100);
    std::vector<std::string> out;
    out.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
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

void BMParse(benchmark::State& state) {
  const auto& lines = Lines();
  for (auto _ : state) {
    qv::bench::Stopwatch watch;
    size_t objects = 0;
    for (const auto& line : lines) {
      auto j = nlohmann::json::parse(line);
      if (j.is_object()) ++objects;
    }
    benchmark::DoNotOptimize(objects);
    state.SetIterationTime(watch.Seconds());
  }
}

// The chunk reader alone over the same lines.
void BMReadChunk(benchmark::State& state) {
  const auto& lines = Lines();
  for (auto _ : state) {
    qv::bench::Stopwatch watch;
    size_t chunks = 0;
    for (const auto& line : lines) {
      if (agent::acp::ReadChunkLine(line)) ++chunks;
    }
    benchmark::DoNotOptimize(chunks);
    state.SetIterationTime(watch.Seconds());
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

    qv::bench::Stopwatch watch;
    for (const auto& line : lines) client.HandleLine(line);
    stream.Close();
    consumer.join();
    state.SetIterationTime(watch.Seconds());
    benchmark::DoNotOptimize(received);
    benchmark::DoNotOptimize(output.size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const auto parse = qv::bench::Register("BM_Parse", BMParse);
  const auto read = qv::bench::Register("BM_ReadChunk", BMReadChunk);
  const auto handle = qv::bench::Register("BM_HandleLine", BMHandleLine);
  // Manual time: the client's setup and its consumer thread's start are not what is compared.
  for (const auto* b : {&parse, &read, &handle}) {
    (*b)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseManualTime();
  }
  qv::bench::FastestTimeReporter reporter;
  const int status = qv::bench::RunSpecified(argc, argv, reporter);
  const auto p = reporter.Fastest(parse);
  for (const auto& [b, what] : {std::pair{&handle, "handleLine/parse"}, {&read, "read/parse"}}) {
    const auto t = reporter.Fastest(*b);
    if (!p || !t || *p <= 0) continue;
    std::printf("%s: %.1f ms vs %s %.1f ms, ratio %s = %.2f\n", b->Name().c_str(), *t * 1e3,
                parse.Name().c_str(), *p * 1e3, what, *t / *p);
  }
  return status;
}
