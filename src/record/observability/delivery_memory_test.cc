// The memory that the delivery's read of the ledger (the final summary and the trace) needs must
// not grow with the ledger. Heap use is measured by this program's own operator new, so the test
// neither depends on the machine nor on the sanitizer's allocator.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "record/events/event.h"
#include "record/ledger/ledger.h"
#include "record/observability/summary_and_trace.h"

namespace {

std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

void* Counted(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const size_t live = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}

void Uncounted(void* p) {
  if (p == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return Counted(n); }
void* operator new[](size_t n) { return Counted(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return Counted(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { Uncounted(p); }
void operator delete[](void* p) noexcept { Uncounted(p); }
void operator delete(void* p, size_t) noexcept { Uncounted(p); }
void operator delete[](void* p, size_t) noexcept { Uncounted(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Uncounted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Uncounted(p); }

namespace qv::record::observability {
namespace {

namespace fs = base::fs;
namespace json = base::json;
using events::RuntimeEvent;

// A chatty agent's ledger: `count` events, mostly lines of output as the provider sink records
// them, a tool call now and then and the engine's own events of no session.
void WriteChattyLedger(const std::string& state, int count) {
  ASSERT_TRUE(fs::MakeDirs(state));
  std::string lines;
  int64_t seq = 0;
  auto add = [&](const std::string& type, const std::string& session, const std::string& turn,
                 json::Value payload) {
    RuntimeEvent e;
    e.Seq = ++seq;
    e.EventID = "9:" + std::to_string(seq);
    e.TenantID = "1";
    e.WorkitemID = "2";
    e.DispatchID = "9";
    e.Attempt = 1;
    e.Provider = session.empty() ? "" : "claude";
    e.SessionID = session;
    e.TurnID = turn;
    e.Type = type;
    e.Time = "2026-12-14T10:00:" + std::to_string(10 + seq * 40 / count) + ".5Z";
    e.Actor = "runtime";
    e.Payload.Text = json::Compact(payload);
    lines += events::EncodeEvent(e).value() + "\n";
  };
  const json::Value empty = json::Value::object();
  add("turn.started", "s1", "t1", json::Parse(R"({"prompt":"work"})").value());
  while (seq < count) {
    json::Value p = json::Parse(R"({"providerEvent":true,"type":"assistant","tool":"",
        "callId":"","status":"","model":"m","errorCategory":"","inputSummary":"",
        "outputSummary":"","contentSummary":"","contentBytes":90,"input":null,"output":"",
        "outputBytes":0,"durationMs":0})")
                        .value();
    p["content"] = "line " + std::to_string(seq) + ": the agent keeps printing what it does here\n";
    add("agent.message", "s1", "t1", p);
    if (seq % 100 == 0) {
      const std::string call = "c" + std::to_string(seq);
      add("agent.tool_use", "s1", "t1",
          json::Parse(R"({"callId":")" + call + R"(","tool":"Bash","input":{"command":"ls"}})")
              .value());
      add("agent.tool_result", "s1", "t1",
          json::Parse(R"({"callId":")" + call + R"(","output":"a\nb"})").value());
    }
    if (seq % 50 == 0) add("dispatch.progress", "", "", json::Parse(R"({"step":"x"})").value());
  }
  add("turn.completed", "s1", "t1", empty);
  ASSERT_TRUE(fs::WriteFile(fs::Join(state, "events.jsonl"), lines));
}

// The highest heap use above the use at its start while `run` runs.
template <class Run>
size_t PeakOf(Run run) {
  const size_t start = g_live.load();
  g_peak.store(start);
  run();
  return g_peak.load() - start;
}

struct Attempt {
  SummaryOptions Summary;
  TraceOptions Trace;
};

Attempt ChattyAttempt(const fs::TempDir& tmp, const std::string& name, int count) {
  const std::string state = tmp.Sub(name + "/state");
  WriteChattyLedger(state, count);
  const std::string result = tmp.Sub(name + "/runtime-result.json");
  EXPECT_TRUE(fs::WriteFile(result, R"({"dispatchId":"9","state":"completed"})"));
  return {{state, result, tmp.Sub(name + "/obs/summary.json"), tmp.Sub(name + "/obs")},
          {state, tmp.Sub(name + "/obs/trace.json"), "9", {}}};
}

size_t DeliveryPeak(const Attempt& a, int count) {
  return PeakOf([&] {
    SummaryAndTrace out = BuildSummaryAndTrace(a.Summary, a.Trace);
    ASSERT_TRUE(out.Summary) << out.Summary.error().Message();
    ASSERT_TRUE(out.Trace) << out.Trace.error().Message();
    EXPECT_GE(out.Summary->EventCount, count);
    EXPECT_FALSE(out.Trace->WriteError);
    EXPECT_TRUE(fs::Exists(a.Trace.OutputPath));
  });
}

TEST(DeliveryMemoryTest, SummaryAndTraceDoNotGrowWithTheLedger) {
  auto tmp = fs::TempDir::New("delivery-memory").value();
  const Attempt small = ChattyAttempt(tmp, "small", 2000);
  const Attempt large = ChattyAttempt(tmp, "large", 20000);
  const size_t small_peak = DeliveryPeak(small, 2000);
  const size_t large_peak = DeliveryPeak(large, 20000);
  // Ten times the events (about 9 MB more ledger, 1 MB more output text) may cost the few
  // kilobytes that each tool call keeps to place it among its siblings, nothing per line.
  EXPECT_LT(large_peak, small_peak + (size_t{256} << 10))
      << "small " << small_peak << ", large " << large_peak;

  // The measure does see state kept per event: a read that keeps every event grows with the
  // ledger.
  auto whole = [](const Attempt& a) {
    return PeakOf([&] { ASSERT_TRUE(ledger::Rebuild(a.Trace.StateDir)); });
  };
  const size_t small_whole = whole(small), large_whole = whole(large);
  EXPECT_GT(large_whole, small_whole + (size_t{1} << 20))
      << "small " << small_whole << ", large " << large_whole;
}

}  // namespace
}  // namespace qv::record::observability
