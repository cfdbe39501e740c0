// The claude backend's stream handling against a plain parse of the same lines.
//
// BM_ClaudeExecute runs a fake claude (this program, re-run in its fake mode) that prints 200,000
// assistant stream-json lines (about 100 MB) as fast as it can, and measures the time from
// Execute until the Result arrives while another thread drains Messages. BM_ParseFile reads the
// same lines from a file and parses each with nlohmann::json in one loop, BM_DecodeFile decodes
// each with the stream's line decoder instead. Prints "ratio execute/parse = X.XX" and "ratio
// decode/parse = X.XX" from the fastest repetition of each (target: at most 1.0).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/fs.h"
#include "agent/stream/claude.h"
#include "agent/stream/stream_json.h"
#include "fastest_reporter.h"

namespace {

constexpr int kLines = 200000;
constexpr const char* kFakeEnv = "QV_AGENT_BENCH_FAKE_CLAUDE";

// One assistant line of about 500 bytes; the text carries the line number so that no two lines
// are alike.
std::string AssistantLine(int i) {
  static const std::string kTmpl = [] {
    std::string text = "line 000000: ";
    while (text.size() < 380) text += "the quick brown fox jumps over the lazy dog; ";
    nlohmann::json j = {{"type", "assistant"},
                        {"message",
                         {{"role", "assistant"},
                          {"model", "bench-model"},
                          {"content", nlohmann::json::array({{{"type", "text"}, {"text", text}}})},
                          {"usage",
                           {{"input_tokens", 12},
                            {"output_tokens", 34},
                            {"cache_read_input_tokens", 56},
                            {"cache_creation_input_tokens", 7}}}}}};
    return j.dump() + "\n";
  }();
  static const size_t kDigits = kTmpl.find("line 000000") + 5;
  std::string line = kTmpl;
  char num[8];
  std::snprintf(num, sizeof(num), "%06d", i % 1000000);
  line.replace(kDigits, 6, num);
  return line;
}

// The fake claude: reads the prompt line, then writes the whole stream.
int RunFakeClaude() {
  std::string prompt;
  char c;
  while (::read(0, &c, 1) == 1 && c != '\n') prompt.push_back(c);
  std::string out = R"({"type":"system","subtype":"init","session_id":"bench"})"
                    "\n";
  auto flush = [&] {
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
      ssize_t n = ::write(1, p, left);
      if (n <= 0) std::_Exit(1);
      p += n;
      left -= static_cast<size_t>(n);
    }
    out.clear();
  };
  for (int i = 0; i < kLines; ++i) {
    out += AssistantLine(i);
    if (out.size() > (1 << 20)) flush();
  }
  out += R"({"type":"result","subtype":"success","session_id":"bench","result":"done"})"
         "\n";
  flush();
  return 0;
}

std::string SelfPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) std::abort();
  return std::string(buf, static_cast<size_t>(n));
}

void BMClaudeExecute(benchmark::State& state) {
  qv::agent::Config cfg;
  cfg.ExecutablePath = SelfPath();
  cfg.Env = {{kFakeEnv, "1"}, {"IS_SANDBOX", "1"}};
  // Keep the per-run log lines out of the measurement's output.
  cfg.Logger = qv::base::log::Logger(
      std::make_shared<qv::base::log::TextHandler>(qv::base::log::Level::kWarn));
  qv::agent::stream::ClaudeBackend backend(cfg);
  for (auto _ : state) {
    auto session = backend.Execute(qv::Context::Background(), "go", {});
    if (!session) {
      state.SkipWithError(session.error().Message().c_str());
      return;
    }
    size_t messages = 0;
    std::jthread drain([&] {
      // As the turn's pump does: everything waiting in one call.
      std::vector<qv::agent::Message> batch;
      while (session->Messages.RecvAll(qv::Context::Background(), batch)) {
        messages += batch.size();
        batch.clear();
      }
    });
    auto result = session->Result.Recv();
    if (!result || result->Status != "completed") {
      state.SkipWithError("run did not complete");
      return;
    }
    drain.join();
    benchmark::DoNotOptimize(messages);
  }
}

const std::string& LinesFile() {
  static const std::string kPath = [] {
    auto p = qv::base::fs::MakeTempFile("", "quorvantel-agent-bench-*.jsonl");
    if (!p) std::abort();
    std::ofstream f(*p, std::ios::binary);
    f << R"({"type":"system","subtype":"init","session_id":"bench"})"
         "\n";
    for (int i = 0; i < kLines; ++i) f << AssistantLine(i);
    f << R"({"type":"result","subtype":"success","session_id":"bench","result":"done"})"
         "\n";
    return *p;
  }();
  return kPath;
}

void BMParseFile(benchmark::State& state) {
  const std::string& path = LinesFile();
  for (auto _ : state) {
    std::ifstream f(path, std::ios::binary);
    std::string line;
    size_t objects = 0;
    while (std::getline(f, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object()) ++objects;
    }
    benchmark::DoNotOptimize(objects);
  }
}

// The line decoder alone over the same lines, read the same way.
void BMDecodeFile(benchmark::State& state) {
  const std::string& path = LinesFile();
  for (auto _ : state) {
    std::ifstream f(path, std::ios::binary);
    std::string line;
    size_t decoded = 0;
    while (std::getline(f, line)) {
      if (qv::agent::stream::DecodeSDKMessage(line)) ++decoded;
    }
    benchmark::DoNotOptimize(decoded);
  }
}

BENCHMARK(BMDecodeFile)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseRealTime();
BENCHMARK(BMParseFile)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();
BENCHMARK(BMClaudeExecute)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (const char* fake = std::getenv(kFakeEnv); fake != nullptr && *fake != '\0') {
    return RunFakeClaude();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qv::bench::FastestTimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& t = reporter.Times();
  auto parse = t.find("BM_ParseFile");
  auto exec = t.find("BM_ClaudeExecute");
  if (parse != t.end() && exec != t.end() && parse->second > 0) {
    std::printf("BM_ClaudeExecute: %.1f ms vs BM_ParseFile %.1f ms, ratio execute/parse = %.2f\n",
                exec->second * 1e3, parse->second * 1e3, exec->second / parse->second);
  }
  auto decode = t.find("BM_DecodeFile");
  if (parse != t.end() && decode != t.end() && parse->second > 0) {
    std::printf("BM_DecodeFile: %.1f ms vs BM_ParseFile %.1f ms, ratio decode/parse = %.2f\n",
                decode->second * 1e3, parse->second * 1e3, decode->second / parse->second);
  }
  if (auto it = t.find("BM_ParseFile"); it != t.end()) (void)qv::base::fs::Remove(LinesFile());
  benchmark::Shutdown();
  return 0;
}
