// Event emitter throughput against the ledger appends it is built on.
//
//   emit: N events through EventEmitter::Emit, which merges the dispatch metadata into each
//   payload, replaces the dispatch token, decides raw or redacted, and appends to the ledger.
//   reference: N AppendNext calls of the same events' payloads as emit stored them (already
//   processed), into a ledger on the same file system.
// The mix: every tenth event is a "turn.started" with a 4 KiB prompt that holds the dispatch
// token; the rest are provider "agent.message" payloads of about 500 bytes. N is 100,000; set
// QV_EMITTER_BENCH_EVENTS to use fewer for a quick run. The two sides run in alternating chunks
// of 1,000 events, each into its own ledger in one temporary directory, and the program prints
// the times and the ratio emit / reference: once with every append flushed to disk (the
// ledger's real cost), once without the flush (the processing cost alone). Measure in a Release
// build. The ledgers are removed at exit.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.h"
#include "base/fs.h"
#include "base/json.h"
#include "task/packagecontract/manifest.h"
#include "workflow/engine/emitter.h"
#include "record/ledger/ledger.h"

namespace {

namespace fs = qv::base::fs;
namespace json = qv::base::json;
namespace engine = qv::workflow::engine;
namespace ledger = qv::record::ledger;

const std::string kToken(64, 'c');

qv::task::dispatch::DispatchAssignment Assignment() {
  qv::task::dispatch::DispatchAssignment a;
  a.TenantID = "1";
  a.WorkitemID = "2";
  a.DispatchID = "3";
  a.Attempt = 1;
  a.AgentSelection.Provider = "claude";
  return a;
}

struct Event {
  std::string Type;
  json::Value Payload;
};

std::vector<Event> Mix(uint64_t n) {
  std::string prompt = "Use the runtime API with the bearer token " + kToken + " for callbacks. ";
  while (prompt.size() < 4096) prompt += "Work on the active step and report progress. ";
  prompt.resize(4096);
  std::vector<Event> events;
  events.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    if (i % 10 == 0) {
      events.push_back({"turn.started",
                        {{"mode", "execute"},
                         {"fork", false},
                         {"prompt", prompt},
                         {"systemPrompt", "be careful"}}});
    } else {
      std::string content = "Step " + std::to_string(i) + ": ";
      while (content.size() < 420) content += "editing files and running the tests. ";
      events.push_back({"agent.message",
                        {{"providerEvent", true},
                         {"type", "text"},
                         {"content", content},
                         {"model", "opus"},
                         {"turnId", "3:turn:1"}}});
    }
  }
  return events;
}

std::shared_ptr<engine::EventEmitter> NewEmitter(const ledger::Ledger& store) {
  auto emitter = std::make_shared<engine::EventEmitter>(qv::Context::Background(), store,
                                                        Assignment(), nullptr, kToken);
  qv::task::packagecontract::Manifest m;
  m.TaskPatternKey = "pattern";
  m.TrialID = "trial";
  m.TrialArm = "arm";
  emitter->SetMetadata(m, Assignment());
  return emitter;
}

ledger::Ledger OpenIn(const std::string& dir, bool sync) {
  ledger::LedgerOptions opts;
  if (!sync) opts.Sync = [](int) { return qv::Ok(); };
  auto store = ledger::Open(dir, opts);
  if (!store) {
    std::fprintf(stderr, "open ledger: %s\n", store.error().Message().c_str());
    std::exit(1);
  }
  return *store;
}

ledger::EventIdentity Identity() {
  ledger::EventIdentity id;
  id.TenantID = "1";
  id.WorkitemID = "2";
  id.DispatchID = "3";
  id.Attempt = 1;
  id.Provider = "claude";
  return id;
}

struct Times {
  double Emit = 0;
  double Reference = 0;
};

// Both sides run in alternating chunks of 1,000 events, so that a busy disk slows them alike.
// The reference appends the payloads as emit stored them, taken from its after-emit hook (the
// copy is counted against emit).
Times RunPair(const std::vector<Event>& events, const std::string& dir, bool sync) {
  auto emitter = NewEmitter(OpenIn(dir + "/emit", sync));
  std::vector<json::Value> processed;
  processed.reserve(events.size());
  emitter->SetAfterEmit(
      [&](const std::string&, const json::Value& payload) { processed.push_back(payload); });
  ledger::Ledger reference = OpenIn(dir + "/reference", sync);
  const ledger::EventIdentity id = Identity();
  Times t;
  constexpr size_t kChunk = 1000;
  for (size_t from = 0; from < events.size(); from += kChunk) {
    const size_t to = std::min(events.size(), from + kChunk);
    qv::bench::Stopwatch emit_sw;
    for (size_t i = from; i < to; ++i) {
      if (!emitter->Emit(events[i].Type, events[i].Payload)) std::exit(1);
    }
    t.Emit += emit_sw.Seconds();
    qv::bench::Stopwatch ref_sw;
    for (size_t i = from; i < to; ++i) {
      if (!reference.AppendNext(id, events[i].Type, "runtime", processed[i])) std::exit(1);
    }
    t.Reference += ref_sw.Seconds();
  }
  (void)fs::RemoveAll(dir);
  return t;
}

void Print(const char* what, const Times& t, uint64_t n) {
  std::printf("%s:\n", what);
  std::printf("  emit:      %.3f s (%.1f us/event)\n", t.Emit, t.Emit * 1e6 / n);
  std::printf("  reference: %.3f s (%.1f us/event)\n", t.Reference, t.Reference * 1e6 / n);
  std::printf("  emit / AppendNext of processed payloads: %.2fx\n", t.Emit / t.Reference);
}

}  // namespace

int main() {
  const uint64_t n = qv::bench::Size("QV_EMITTER_BENCH_EVENTS", 100000, 200);
  const std::vector<Event> events = Mix(n);
  // Removed at exit, also when a failed append ends the program.
  const std::string tmp = qv::bench::ScratchDir("emitter-bench-");
  if (tmp.empty()) return 1;

  const Times with_sync = RunPair(events, fs::Join(tmp, "synced"), true);
  const Times without_sync = RunPair(events, fs::Join(tmp, "unsynced"), false);
  std::printf("events: %llu\n", static_cast<unsigned long long>(n));
  Print("flushed to disk", with_sync, n);
  Print("without fsync (processing cost)", without_sync, n);
  return 0;
}
