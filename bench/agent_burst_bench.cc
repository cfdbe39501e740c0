// How much of an agent's burst of messages reaches the ledger through a real engine turn.
//
// A fake claude writes QV_BURST_MESSAGES (default 20,000) assistant text lines as fast as it can
// at the start of the first step of a two-step dispatch, then works the steps as the engine
// tests' fake does. The backend's 256-message queue drops what its consumer cannot take in time,
// so the count of burst messages in "events.jsonl" shows whether the event pump keeps up. First
// with every event written and flushed on its own (the ledger before group commit), then with
// group commit. Prints "recorded N of M" for each; the last line is the group commit's.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/fs.h"
#include "bench_util.h"
#include "daemon/localapi/server.h"
#include "engine_bench_fixture.h"
#include "providers/agent_backend.h"
#include "runtime/capsule/layout.h"
#include "runtime/engine/engine.h"
#include "runtime/engine/execute_test_util.h"
#include "runtime/ledger/ledger.h"
#include "runtime/progress/broker.h"
#include "tests/tools/engine_run/step_events_api.h"

namespace {

namespace fs = qv::base::fs;
namespace engine = qv::runtime::engine;
using qv::Context;

// Runs one dispatch and returns how many burst messages its ledger holds, or -1.
long long runDispatch(const std::string& root, const std::string& url,
                      const std::shared_ptr<qv::runtime::progress::Broker>& broker,
                      const std::string& endpoint, bool syncEachEvent) {
  auto token = broker->IssueDispatchToken("d-1");
  auto backend = qv::providers::NewAgentBackend("claude");
  if (!token || !backend) return -1;
  engine::EngineOptions o;
  o.WorkspacesRoot = root;
  o.Backend = *backend;
  const auto a = qv::bench::assignment(url);
  o.ArtifactUploadURL = a.UploadPolicy.ArtifactUploadURL;
  o.ObservabilityUploadURL = a.UploadPolicy.ObservabilityUploadURL;
  o.CompletionWaiter = broker;
  o.RuntimeAPI = {endpoint, *token};
  auto e = engine::New(std::move(o));
  if (!e) return -1;
  e->LedgerSyncEachEvent = syncEachEvent;
  engine::DispatchOutcome out = e->ExecuteDispatch(Context::Background(), a);
  if (out.Err || out.Result.State != "completed") {
    std::fprintf(stderr, "dispatch: state %s error %s\n", out.Result.State.c_str(),
                 out.Err ? out.Err->Message().c_str() : "");
    return -1;
  }
  auto layout = qv::runtime::capsule::NewLayout(root, "t-1", "w-1", "d-1", 1);
  if (!layout) return -1;
  auto rebuilt = qv::runtime::ledger::Rebuild(layout->StateDir);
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

  const std::string zip = engine::testing::buildTaskPackage(tmp.Sub("pkg/task.zip"));
  qv::bench::loopbackServer server(zip);
  auto broker = std::make_shared<qv::runtime::progress::Broker>();
  auto api = qv::daemon::localapi::Server::Listen("127.0.0.1:0",
                                                  qv::tools::stepEventsHandler(broker));
  if (!api) {
    std::fprintf(stderr, "local api: %s\n", api.error().Message().c_str());
    return 1;
  }
  const std::string endpoint = "http://" + (*api)->Addr();

  struct Mode {
    const char* name;
    bool syncEachEvent;
  };
  int status = 0;
  for (const Mode& mode : {Mode{"one flush per event", true}, Mode{"group commit", false}}) {
    const std::string name = mode.syncEachEvent ? "each" : "group";
    ::setenv("QV_BURST_MARK", tmp.Sub("burst-" + name).c_str(), 1);
    qv::bench::Stopwatch watch;
    const long long found =
        runDispatch(tmp.Sub("ws-" + name), server.Url(), broker, endpoint, mode.syncEachEvent);
    if (found < 0) {
      status = 1;
      continue;
    }
    std::printf("%s: recorded %lld of %llu (%.2f%%) in %.2f s\n", mode.name, found,
                static_cast<unsigned long long>(messages), 100.0 * found / messages,
                watch.Seconds());
  }
  (*api)->Stop();
  return status;
}
