// The delivery's reads of a long ledger: a finished attempt whose ledger holds 1,000,000 agent
// events (a chatty agent's lines of output as the provider sink records them, a tool call every
// hundred lines, the engine's own events between), written directly. Runs the two steps of a
// delivery that read the ledger — the observability summary before the upload, then the final
// summary and the trace from one read — and prints the peak RSS growth while they run (goal:
// at most 32 MB) and the time of the final summary and trace against one plain read of the same
// file with every line parsed by nlohmann::json::parse (goal: at most 1.5x), best of three.
// QV_DELIVERY_BENCH_EVENTS changes the count.
#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "bench_util.h"
#include "ledger_events.h"
#include "record/events/event.h"
#include "record/observability/summary.h"
#include "record/observability/summary_and_trace.h"

namespace {

namespace fs = qv::base::fs;
namespace obs = qv::record::observability;

std::string TimeAt(uint64_t ms) {
  uint64_t s = ms / 1000, frac = ms % 1000;
  return fmt::format("2026-12-14T{:02}:{:02}:{:02}.{:03}Z", 10 + s / 3600 % 12, s / 60 % 60, s % 60,
                     frac);
}

// The payload a provider event gets in the ledger, with the line as its content.
std::string ProviderPayload(std::string_view type, std::string_view call,
                            std::string_view content) {
  return fmt::format(
      R"({{"providerEvent":true,"type":"{0}","providerType":"{0}","tool":"{1}","callId":"{2}",)"
      R"("status":"","model":"m","errorCategory":"","inputSummary":"","outputSummary":"",)"
      R"("contentSummary":"","contentBytes":{3},"input":{4},"output":"{5}","content":"{6}",)"
      R"("outputBytes":0,"durationMs":0}})",
      type, call.empty() ? "" : "Bash", call, content.size(),
      call.empty() ? "null" : R"({"command":"ls -la"})", call.empty() ? "" : "a\\nb", content);
}

void WriteLedger(const std::string& path, uint64_t count) {
  std::ofstream out(path);
  uint64_t seq = 0;
  auto emit = [&](const std::string& type, const std::string& session, const std::string& turn,
                  const std::string& payload) {
    ++seq;
    out << qv::bench::LedgerLine(seq, type, session, turn, TimeAt(seq / 20), payload, "agent",
                                 turn.empty() ? "" : turn + ":llm")
        << "\n";
  };
  emit("session.started", "s1", "", "");
  for (uint64_t turn_no = 1; seq < count; ++turn_no) {
    const std::string turn = "9:turn:" + std::to_string(turn_no);
    emit("turn.started", "s1", turn, R"({"prompt":"do the next part of the work"})");
    for (int line = 0; line < 100000 && seq < count; ++line) {
      emit("agent.message", "s1", turn,
           ProviderPayload("assistant", "", fmt::format("building step {} of the work: ok", seq)));
      if (line % 100 == 99) {
        const std::string call = "call-" + std::to_string(seq);
        emit("agent.tool_use", "s1", turn, ProviderPayload("tool_use", call, ""));
        emit("agent.tool_result", "s1", turn, ProviderPayload("tool_result", call, ""));
      }
      if (line % 1000 == 999) emit("dispatch.progress", "", "", R"({"step":"implement"})");
    }
    emit("turn.completed", "s1", turn, "");
  }
  emit("dispatch.completed", "", "", R"({"state":"completed"})");
}

// The resident set now and at its peak, in kilobytes ("VmRSS" and "VmHWM").
long StatusKB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size() + 1));
  }
  return -1;
}

// Starts a new peak at the current resident set; false where the kernel does not allow it.
bool ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return out.good();
}

}  // namespace

int main() {
  const uint64_t count = qv::bench::Size("QV_DELIVERY_BENCH_EVENTS", 1000000, 1000);
  auto dir = fs::TempDir::New("delivery-bench").value();
  const std::string state = dir.Sub("state");
  (void)fs::MakeDirs(state);
  const std::string events = fs::Join(state, "events.jsonl");
  WriteLedger(events, count);
  const std::string result = dir.Sub("runtime-result.json");
  (void)fs::WriteFile(result, R"({"dispatchId":"9","state":"completed","artifacts":[]})");
  obs::SummaryOptions summary{state, result, dir.Sub("obs/summary.json"), dir.Sub("obs")};
  obs::TraceOptions trace{state, dir.Sub("obs/trace.json"), "9", {}};

  qv::bench::BestTime first_time, final_time, parse_time;
  long peak_growth_kb = 0;
  bool peak_known = true;
  for (int run = 0; run < 3; ++run) {
    const long before = StatusKB("VmRSS:");
    peak_known = ResetPeak() && peak_known;
    qv::bench::Stopwatch a;
    auto first = obs::BuildSummary(summary);
    first_time.Add(a.Seconds());
    qv::bench::Stopwatch b;
    auto delivered = obs::BuildSummaryAndTrace(summary, trace);
    final_time.Add(b.Seconds());
    peak_growth_kb = std::max(peak_growth_kb, StatusKB("VmHWM:") - before);
    if (!first || !delivered.Summary || !delivered.Trace || delivered.Trace->WriteError) {
      std::fprintf(stderr, "delivery failed\n");
      return 1;
    }
    qv::bench::Stopwatch c;
    std::ifstream in(events);
    std::string line;
    size_t sink = 0;
    while (std::getline(in, line)) sink += nlohmann::json::parse(line).size();
    parse_time.Add(c.Seconds());
    if (sink == 0) return 1;
  }
  std::printf("events: %llu, ledger: %.0f MB, trace: %.0f MB\n",
              static_cast<unsigned long long>(count), fs::Stat(events).value().Size / 1e6,
              fs::Stat(trace.OutputPath).value().Size / 1e6);
  if (peak_known) {
    std::printf("peak RSS growth during delivery: %.1f MB (goal <= 32 MB)\n",
                peak_growth_kb / 1024.0);
  } else {
    std::printf("peak RSS growth during delivery: unknown (cannot reset the peak)\n");
  }
  std::printf(
      "read+parse: %.3f s, summary before upload: %.3f s (%.2fx), "
      "final summary and trace: %.3f s\n",
      parse_time.Seconds(), first_time.Seconds(), first_time.Seconds() / parse_time.Seconds(),
      final_time.Seconds());
  std::printf("final summary and trace / read+parse: %.2fx (goal <= 1.5x)\n",
              final_time.Seconds() / parse_time.Seconds());
  return 0;
}
