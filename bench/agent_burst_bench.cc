// How much of an agent's burst of messages reaches the ledger through a real engine turn, and what
// one event costs between the agent's line and the ledger.
//
// Share: a fake claude writes a burst of assistant text lines (5,000, then 20,000;
// QV_BURST_MESSAGES names one size instead) as fast as it can at the start of the first step of a
// two-step dispatch, then works the steps as the engine tests' fake does. The backend's 256-message
// queue drops what its consumer cannot take in time, so the count of burst messages in
// "events.jsonl" shows whether the event pump keeps up. Prints "burst N: recorded R of N (P%)".
//
// Cost: the same number of events handed to the engine's sink as the pump hands them (reads of up
// to 256 events, classified and traced as the pump's sink does, queued with one append each) and
// written by the ledger's committer, against writing the lines the ledger wrote to a file in
// groups of the same size, one write and one flush each, in the same process. Prints events per
// second for both and their ratio (sink and committer / file).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"
#include "bench_util.h"
#include "engine_bench_fixture.h"
#include "record/ledger/ledger.h"
#include "record/telemetry/telemetry.h"
#include "task/capsule/layout.h"
#include "tests/testkit/engine_dispatch.h"
#include "workflow/engine/emitter.h"
#include "workflow/engine/execute_dispatch.h"

namespace {

namespace fs = qv::base::fs;
namespace engine = qv::workflow::engine;
namespace ledger = qv::record::ledger;
using qv::agent::providers::ProviderEvent;

// Runs one dispatch under root and returns how many burst messages its ledger holds, or -1.
long long RunDispatch(const qv::bench::DispatchBed& bed, const std::string& root) {
  if (!bed.RunDispatch(root)) return -1;
  auto layout = qv::task::capsule::NewLayout(root, "t-1", "w-1", "d-1", 1);
  if (!layout) return -1;
  auto rebuilt = ledger::Rebuild(layout->StateDir);
  if (!rebuilt) {
    std::fprintf(stderr, "rebuild: %s\n", rebuilt.error().Message().c_str());
    return -1;
  }
  long long found = 0;
  for (const auto& ev : rebuilt->Events) {
    if (ev.Type == "agent.message" && ev.Payload.Text.find("\"burst-") != std::string::npos) {
      ++found;
    }
  }
  return found;
}

// A burst message as the pump hands it on: the fake claude's line, read and converted.
ProviderEvent BurstEvent(uint64_t i) {
  ProviderEvent e;
  e.Type = "text";
  e.Content = "burst-" + std::to_string(i);
  e.SessionID = "fake-claude-session";
  e.TurnID = "d-1:turn:1";
  e.Model = "fake-model";
  return e;
}

constexpr size_t kRead = 256;  // the most one read of the backend's queue takes

// Seconds to record n burst events through the sink's path and the committer, until the last is
// on disk; the ledger's lines are left in dir/state/events.jsonl. Negative on failure.
double SinkAndCommitter(const std::string& dir, uint64_t n) {
  auto opened = ledger::Open(fs::Join(dir, "state"));
  if (!opened) return -1;
  qv::task::dispatch::DispatchAssignment a;
  a.TenantID = "t-1";
  a.WorkitemID = "w-1";
  a.DispatchID = "d-1";
  a.Attempt = 1;
  a.AgentSelection.Provider = "claude";
  auto emitter = std::make_shared<engine::EventEmitter>(qv::Context::Background(), *opened, a,
                                                        nullptr, "dispatch-token-0123456789abcdef");
  qv::task::packagecontract::Manifest m;
  m.TaskPatternKey = "pattern";
  emitter->SetMetadata(m, a);
  opened->StartCommitter();
  // Made before the clock starts, as the reader has made them before the pump takes them.
  std::vector<std::vector<ProviderEvent>> reads;
  for (uint64_t i = 0; i < n;) {
    std::vector<ProviderEvent>& read = reads.emplace_back();
    for (size_t j = 0; j < kRead && i < n; ++j, ++i) read.push_back(BurstEvent(i));
  }
  qv::bench::Stopwatch watch;
  for (std::vector<ProviderEvent>& read : reads) {
    std::vector<engine::AgentEvent> events;
    events.reserve(read.size());
    for (ProviderEvent& e : read) {
      std::string type = qv::record::telemetry::ClassifyProviderEvent(e);
      engine::EventTrace trace = engine::ProviderEventTrace(e, type, "claude");
      const size_t bytes = e.Content.size();
      events.push_back(engine::AgentEvent{std::move(type), std::move(trace), std::move(e), bytes});
    }
    if (!emitter->EmitAgentEventsQueued(std::move(events), engine::WriteProviderEventPayload)) {
      return -1;
    }
  }
  // Returns once every event queued before it is on disk.
  if (!emitter->Emit("step.started")) return -1;
  const double seconds = watch.Seconds();
  if (emitter->LastSeq() != static_cast<int64_t>(n) + 1 || emitter->LostEvent()) return -1;
  return seconds;
}

// Seconds to write the lines of `path` to a new file in groups of kRead lines, each
// with one write call and one flush. Negative on failure.
double FileWrite(const std::string& path, const std::string& out) {
  auto data = fs::ReadFile(path);
  if (!data) return -1;
  std::vector<std::string> groups(1);
  size_t lines = 0;
  for (size_t at = 0; at < data->size();) {
    size_t end = data->find('\n', at);
    if (end == std::string::npos) break;
    if (lines > 0 && lines % kRead == 0) groups.emplace_back();
    groups.back().append(*data, at, end + 1 - at);
    ++lines;
    at = end + 1;
  }
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  qv::bench::Stopwatch watch;
  for (const std::string& g : groups) {
    if (::write(fd, g.data(), g.size()) != static_cast<ssize_t>(g.size()) || ::fsync(fd) != 0) {
      ::close(fd);
      return -1;
    }
  }
  const double seconds = watch.Seconds();
  ::close(fd);
  return seconds;
}

}  // namespace

int main() {
  const uint64_t only = qv::bench::Size("QV_BURST_MESSAGES", 0, 50);
  const std::vector<uint64_t> sizes =
      only > 0 ? std::vector<uint64_t>{only} : std::vector<uint64_t>{5000, 20000};
  auto tmp = fs::TempDir::New("agent-burst-bench").value();
  qv::bench::UseFakeClaude(tmp, QV_BURST_CLAUDE);
  ::setenv("QV_BURST_FIXTURE", QV_FAKE_CLAUDE, 1);

  qv::bench::DispatchBed bed(engine::testing::BuildTaskPackage(tmp.Sub("pkg/task.zip")));
  if (!bed.Ok()) return 1;

  for (uint64_t messages : sizes) {
    const std::string name = std::to_string(messages);
    ::setenv("QV_BURST_MESSAGES", name.c_str(), 1);
    // The fake bursts on its first run only: while this mark does not exist.
    ::setenv("QV_BURST_MARK", tmp.Sub("burst-" + name).c_str(), 1);
    qv::bench::Stopwatch watch;
    const long long found = RunDispatch(bed, tmp.Sub("ws-" + name));
    if (found < 0) return 1;
    std::printf("burst %llu: recorded %lld of %llu (%.2f%%) in %.2f s\n",
                static_cast<unsigned long long>(messages), found,
                static_cast<unsigned long long>(messages), 100.0 * found / messages,
                watch.Seconds());
  }

  const uint64_t n = sizes.back();
  qv::bench::BestTime sink;
  qv::bench::BestTime file;
  for (int run = 0; run < 3; ++run) {
    const std::string dir = tmp.Sub("cost-" + std::to_string(run));
    const double s = SinkAndCommitter(dir, n);
    const double f = FileWrite(fs::Join(dir, "state/events.jsonl"), fs::Join(dir, "copy.jsonl"));
    if (s < 0 || f < 0) {
      std::fprintf(stderr, "cost run failed\n");
      return 1;
    }
    sink.Add(s);
    file.Add(f);
  }
  std::printf(
      "per event, %llu events: sink and committer %.0f events/s, file write %.0f events/s, "
      "ratio %.2f\n",
      static_cast<unsigned long long>(n), n / sink.Seconds(), n / file.Seconds(),
      file.Seconds() / sink.Seconds());
  return 0;
}
