// The claude backend's stream handling against a plain parse of the same lines.
//
// BM_ClaudeExecute runs a fake claude (this program, re-run in its fake mode) that prints 200,000
// assistant stream-json lines (about 100 MB; QV_AGENT_STREAM_BENCH_LINES changes the count) as
// fast as it can, and measures the time from Execute until the Result arrives while another
// thread drains Messages. BM_ParseFile reads the same lines from a file and parses each with
// nlohmann::json in one loop, BM_DecodeFile decodes each with the stream's line decoder instead.
// Prints "ratio execute/parse = X.XX" and "ratio decode/parse = X.XX" from the fastest repetition
// of each (target: at most 1.0). The file is removed at exit.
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
#include "bench_util.h"
#include "fastest_reporter.h"

namespace {

// Set to the number of lines in the fake claude's environment.
constexpr const char* kFakeEnv = "QV_AGENT_BENCH_FAKE_CLAUDE";

uint64_t Lines() { return qv::bench::Size("QV_AGENT_STREAM_BENCH_LINES", 200000, 200); }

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

// The fake claude: reads the prompt line, then writes the whole stream of `lines` lines.
int RunFakeClaude(uint64_t lines) {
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
  for (uint64_t i = 0; i < lines; ++i) {
    out += AssistantLine(static_cast<int>(i));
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
  cfg.Env = {{kFakeEnv, std::to_string(Lines())}, {"IS_SANDBOX", "1"}};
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

// The lines in a file, made on first use in a scratch directory removed at exit.
const std::string& LinesFile() {
  static const std::string kPath = [] {
    const std::string dir = qv::bench::ScratchDir("agent-bench-");
    if (dir.empty()) std::exit(1);
    const std::string path = qv::base::fs::Join(dir, "lines.jsonl");
    std::ofstream f(path, std::ios::binary);
    f << R"({"type":"system","subtype":"init","session_id":"bench"})"
         "\n";
    for (uint64_t i = 0; i < Lines(); ++i) f << AssistantLine(static_cast<int>(i));
    f << R"({"type":"result","subtype":"success","session_id":"bench","result":"done"})"
         "\n";
    if (!f.flush()) {
      std::fprintf(stderr, "write %s failed\n", path.c_str());
      std::exit(1);
    }
    return path;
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

}  // namespace

int main(int argc, char** argv) {
  if (const char* fake = std::getenv(kFakeEnv); fake != nullptr && *fake != '\0') {
    return RunFakeClaude(std::strtoull(fake, nullptr, 10));
  }
  benchmark::Initialize(&argc, argv);
  const auto decode = qv::bench::Register("BM_DecodeFile", BMDecodeFile);
  const auto parse = qv::bench::Register("BM_ParseFile", BMParseFile);
  const auto execute = qv::bench::Register("BM_ClaudeExecute", BMClaudeExecute);
  for (const auto* b : {&decode, &parse, &execute}) {
    (*b)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();
  }
  qv::bench::FastestTimeReporter reporter;
  const int status = qv::bench::RunSpecified(argc, argv, reporter);
  const auto p = reporter.Fastest(parse);
  for (const auto& [b, what] : {std::pair{&execute, "execute/parse"}, {&decode, "decode/parse"}}) {
    const auto t = reporter.Fastest(*b);
    if (!p || !t || *p <= 0) continue;
    std::printf("%s: %.1f ms vs %s %.1f ms, ratio %s = %.2f\n", b->Name().c_str(), *t * 1e3,
                parse.Name().c_str(), *p * 1e3, what, *t / *p);
  }
  return status;
}
