// How much of an agent's burst of messages reaches the ledger through a real engine turn.
//
// A fake claude writes QV_BURST_MESSAGES (default 20,000) assistant text lines as fast as it can
// at the start of the first step of a two-step dispatch, then works the steps as the engine
// tests' fake does. The backend's 256-message queue drops what its consumer cannot take in time,
// so the count of burst messages in "events.jsonl" shows whether the event pump keeps up. Prints
// "recorded N of M".
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/fs.h"
#include "bench_util.h"
#include "engine_bench_fixture.h"
#include "task/capsule/layout.h"
#include "tests/testkit/engine_dispatch.h"
#include "record/ledger/ledger.h"

namespace {

namespace fs = qv::base::fs;
namespace engine = qv::workflow::engine;

// Runs one dispatch and returns how many burst messages its ledger holds, or -1.
long long runDispatch(const qv::bench::dispatchBed& bed, const std::string& root) {
  if (!bed.RunDispatch(root)) return -1;
  auto layout = qv::task::capsule::NewLayout(root, "t-1", "w-1", "d-1", 1);
  if (!layout) return -1;
  auto rebuilt = qv::record::ledger::Rebuild(layout->StateDir);
  if (!rebuilt) {
    std::fprintf(stderr, "rebuild: %s\n", rebuilt.error().Message().c_str());
    return -1;
  }
  long long found = 0;
  for (const auto& ev : rebuilt->Events) {
    if (ev.Type == "agent.message" && ev.Payload.text.find("\"burst-") != std::string::npos) {
      ++found;
    }
  }
  return found;
}

}  // namespace

int main() {
  const uint64_t messages = qv::bench::EnvOr("QV_BURST_MESSAGES", 20000);
  auto tmp = fs::TempDir::New("agent-burst-bench").value();
  qv::bench::UseFakeClaude(tmp, QV_BURST_CLAUDE);
  ::setenv("QV_BURST_FIXTURE", QV_FAKE_CLAUDE, 1);
  ::setenv("QV_BURST_MESSAGES", std::to_string(messages).c_str(), 1);

  qv::bench::dispatchBed bed(engine::testing::buildTaskPackage(tmp.Sub("pkg/task.zip")));
  if (!bed.ok()) return 1;

  ::setenv("QV_BURST_MARK", tmp.Sub("burst").c_str(), 1);
  qv::bench::Stopwatch watch;
  const long long found = runDispatch(bed, tmp.Sub("ws"));
  if (found < 0) return 1;
  std::printf("group commit: recorded %lld of %llu (%.2f%%) in %.2f s\n", found,
              static_cast<unsigned long long>(messages), 100.0 * found / messages, watch.Seconds());
  return 0;
}
