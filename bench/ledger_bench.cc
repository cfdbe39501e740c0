// Event ledger throughput against the plain file operations it is built from.
//
//   AppendNext: each call opens "events.jsonl", writes one line, flushes it to disk and closes
//   it; the reference does open/write/fsync/close of the same bytes. 20,000 calls each (set
//   QV_LEDGER_BENCH_APPENDS to use fewer on a slow disk).
//   Rebuild: a ledger of about 100 MB (QV_LEDGER_BENCH_MIB) read back, against reading the same
//   lines and parsing each as JSON.
// The program prints the ratios (ledger time / reference time) after the table. Its files are
// removed at exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <tuple>

#include "base/fs.h"
#include "base/json.h"
#include "bench_util.h"
#include "fastest_reporter.h"
#include "record/ledger/ledger.h"

namespace {

namespace fs = qv::base::fs;
namespace json = qv::base::json;
namespace ledger = qv::record::ledger;

int64_t Appends() {
  return static_cast<int64_t>(qv::bench::Size("QV_LEDGER_BENCH_APPENDS", 20000, 20));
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

const json::Value& Payload() {
  static const json::Value kPayload = {
      {"tool", "Bash"}, {"status", "ok"}, {"summary", std::string(200, 's')}, {"durationMs", 1234}};
  return kPayload;
}

void BMAppendNext(benchmark::State& state) {
  auto dir = fs::TempDir::New("ledger-bench-");
  auto l = ledger::Open(dir->Sub("state"));
  if (!l) {
    state.SkipWithError(l.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto ev = l->AppendNext(Identity(), "agent.tool_use", "runtime", Payload());
    if (!ev) state.SkipWithError(ev.error().Message().c_str());
  }
}

void BMAppendReference(benchmark::State& state) {
  auto dir = fs::TempDir::New("ledger-bench-");
  const std::string path = dir->Sub("events.jsonl");
  // The same bytes a ledger line of this event has.
  auto probe_dir = fs::TempDir::New("ledger-bench-");
  auto probe = ledger::Open(probe_dir->Path());
  auto ev = probe->AppendNext(Identity(), "agent.tool_use", "runtime", Payload());
  const std::string line = *qv::record::events::EncodeEvent(*ev) + "\n";
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
        ::fsync(fd) != 0) {
      state.SkipWithError("write failed");
    }
    ::close(fd);
  }
}

// A ledger of about 100 MB, made once in a scratch directory removed at exit.
const std::string& BigLedger() {
  static std::string dir = [] {
    const size_t bytes = qv::bench::Size("QV_LEDGER_BENCH_MIB", 100, 1) << 20;
    std::string d = qv::bench::ScratchDir("ledger-bench-big-");
    if (d.empty()) std::exit(1);
    std::ofstream out(d + "/events.jsonl", std::ios::binary);
    qv::record::events::RuntimeEvent ev;
    ev.TenantID = "1";
    ev.WorkitemID = "2";
    ev.DispatchID = "3";
    ev.Attempt = 1;
    ev.Type = "agent.tool_result";
    ev.Time = "2026-12-14T10:00:00.123456789Z";
    ev.Actor = "runtime";
    size_t total = 0;
    for (int64_t seq = 1; total < bytes; ++seq) {
      ev.Seq = seq;
      ev.EventID = "3:" + std::to_string(seq);
      json::Value payload = {{"output", std::string(800, 'o')}, {"outputBytes", 800}, {"n", seq}};
      ev.Payload.Text = json::CompactSorted(payload);
      std::string line = *qv::record::events::EncodeEvent(ev) + "\n";
      out << line;
      total += line.size();
    }
    return d;
  }();
  return dir;
}

void BMRebuild(benchmark::State& state) {
  const std::string& dir = BigLedger();
  for (auto _ : state) {
    auto r = ledger::Rebuild(dir);
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
}

void BMRebuildReference(benchmark::State& state) {
  const std::string path = BigLedger() + "/events.jsonl";
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    std::vector<json::Value> parsed;
    while (std::getline(in, line)) {
      auto v = json::ParseStrict(line);
      if (!v) state.SkipWithError("parse failed");
      parsed.push_back(std::move(*v));
    }
    benchmark::DoNotOptimize(parsed);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const auto append = qv::bench::Register("BM_AppendNext", BMAppendNext);
  const auto append_ref = qv::bench::Register("BM_AppendReference", BMAppendReference);
  const auto rebuild = qv::bench::Register("BM_Rebuild", BMRebuild);
  const auto rebuild_ref = qv::bench::Register("BM_RebuildReference", BMRebuildReference);
  for (const auto* b : {&append, &append_ref}) {
    (*b)->Iterations(Appends())->Unit(benchmark::kMicrosecond);
  }
  for (const auto* b : {&rebuild, &rebuild_ref}) {
    (*b)->Iterations(3)->Unit(benchmark::kMillisecond);
  }
  qv::bench::FastestTimeReporter reporter;
  const int status = qv::bench::RunSpecified(argc, argv, reporter);
  for (const auto& [what, a, b] :
       {std::tuple{"AppendNext / open+write+fsync+close", &append, &append_ref},
        {"Rebuild / read+parse lines", &rebuild, &rebuild_ref}}) {
    const auto x = reporter.Fastest(*a);
    const auto y = reporter.Fastest(*b);
    if (x && y && *y > 0) std::printf("%s: %.2fx\n", what, *x / *y);
  }
  return status;
}
