// The trace of a 100,000-event ledger (several sessions, turns with tool calls, thinking spans
// and usage), streamed from one read of the ledger as a delivery writes it, against reading the
// same file and parsing every line with nlohmann::json::parse.
// Prints both times (best of three) and the ratio. QV_TRACE_BENCH_EVENTS changes the count.
#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "bench_util.h"
#include "ledger_events.h"
#include "record/events/event.h"
#include "record/ledger/ledger.h"
#include "record/observability/trace.h"

namespace {

namespace fs = qv::base::fs;

// Renders a millisecond offset as a timestamp on one fixed day. The hour starts at 10 and wraps
// after 12 hours, so it stays within 10 to 21: 3,723,007 ms gives 11:02:03.007.
std::string TimeAt(uint64_t ms) {
  uint64_t s = ms / 1000, frac = ms % 1000;
  return fmt::format("2026-12-14T{:02}:{:02}:{:02}.{:03}Z", 10 + s / 3600 % 12, s / 60 % 60, s % 60,
                     frac);
}

// Writes whole turns until at least `count` events are out. The limit is tested only before a turn
// and before each tool round, so a turn's closing events can run past it: 100,000 yields 4,761
// turns of 21 events and one more, 100,002 lines. The stream closes on return, so the ledger is
// complete before it is read.
void WriteLedger(const std::string& path, uint64_t count) {
  std::ofstream out(path);
  uint64_t seq = 0, ms = 0;
  // Each event takes the next sequence number, from 1, and a time 7 ms after the last, so both
  // rise strictly through the file.
  auto emit = [&](const std::string& type, const std::string& session, const std::string& turn,
                  const std::string& payload) {
    out << qv::bench::LedgerLine(++seq, type, session, turn, TimeAt(ms += 7), payload) << "\n";
  };
  for (uint64_t s = 0; seq < count; ++s) {
    // Turns rotate over eight sessions, so one session's events are not contiguous in the ledger.
    std::string session = "session-" + std::to_string(s % 8);
    std::string turn = "9:turn:" + std::to_string(s);
    emit("turn.started", session, turn,
         R"({"prompt":"do the next part of the work","systemPrompt":"sys"})");
    emit("llm.thinking_started", session, turn, R"({"model":"m"})");
    emit("llm.thinking_completed", session, turn, "");
    for (int k = 0; k < 5 && seq < count; ++k) {
      // Taken before the round's first event advances `seq`, so ids never repeat; the use and its
      // result share one, which pairs them.
      std::string call = "call-" + std::to_string(seq);
      emit("agent.tool_use", session, turn,
           R"({"callId":")" + call +
               R"(","tool":"Bash","input":{"command":"ls -la src","timeout":120}})");
      emit("agent.tool_result", session, turn,
           R"({"callId":")" + call +
               R"(","status":"ok","output":"file1\nfile2\nfile3","durationMs":12})");
      emit("agent.message", session, turn, R"({"content":"working on it"})");
    }
    emit("llm.usage", session, turn,
         R"({"inputTokens":1200,"outputTokens":300,"cacheReadTokens":900})");
    emit("turn.completed", session, turn, R"({"durationMs":4000})");
    emit("dispatch.progress", "", "", R"({"step":"implement"})");
  }
}

}  // namespace

int main() {
  const uint64_t count = qv::bench::Size("QV_TRACE_BENCH_EVENTS", 100000, 200);
  auto dir = fs::TempDir::New("trace-bench").value();
  std::string state = dir.Sub("state");
  (void)fs::MakeDirs(state);
  std::string events = fs::Join(state, "events.jsonl");
  WriteLedger(events, count);
  qv::bench::BestTime trace_time, parse_time;
  size_t sink = 0;
  for (int run = 0; run < 3; ++run) {
    qv::bench::Stopwatch a;
    // A fresh stream per run, built inside the timed span, so no run starts with an earlier one's
    // events.
    qv::record::observability::TraceStream stream({state, dir.Sub("obs/trace.json"), "9", {}});
    auto read = qv::record::ledger::RebuildEach(
        state, [&](qv::record::events::RuntimeEvent& e, nlohmann::json& p) { stream.Add(e, p); });
    auto t = stream.Finish();
    trace_time.Add(a.Seconds());
    // The clock has already stopped here. A failed write arrives inside a successful result, so it
    // needs its own test.
    if (!read || !t || t->WriteError) {
      std::fprintf(stderr, "trace: %s\n",
                   !read ? read.error().Message().c_str()
                   : !t  ? t.error().Message().c_str()
                         : t->WriteError->Message().c_str());
      return 1;
    }
    // Feeding both sides' results into the printed `sink` keeps the work from being optimized
    // away.
    sink += t->Trace.Sessions.size();
    qv::bench::Stopwatch b;
    std::ifstream in(events);
    std::string line;
    while (std::getline(in, line)) sink += nlohmann::json::parse(line).size();
    parse_time.Add(b.Seconds());
  }
  std::printf("events: %llu, trace: %.3f s, read+parse: %.3f s (%zu)\n",
              static_cast<unsigned long long>(count), trace_time.Seconds(), parse_time.Seconds(),
              sink % 7);
  // Below 1 means the trace was faster.
  std::printf("trace / read+parse: %.2fx\n", trace_time.Seconds() / parse_time.Seconds());
  return 0;
}
