// engine_run: runs one dispatch through the engine as the daemon will, for scenario tests,
// benchmarks and scripts. Built with the tests, never installed.
//
//   engine_run ASSIGNMENT_FILE WORKSPACE_ROOT SERVER_BASE_URL PROVIDER
//
// It reads the assignment, makes every server-relative URL of it ("/...") absolute on
// SERVER_BASE_URL (the package's download and refresh URLs, the upload URLs, the checkpoint URLs
// and each checkpoint candidate's), issues the dispatch's token from a progress broker and serves
// the agent's one callback, POST /dispatches/{id}/step-events, on 127.0.0.1 with a free port
// (every other request is answered 404). QUORVANTEL_LOCAL_API_ADDR names that address for the
// children. The engine gets WORKSPACE_ROOT, the backend of PROVIDER, the assignment's upload URLs
// and subagent limits, the broker as completion waiter and the local API as runtime API; no
// reporter, pause controller or guidance queue, as for a queue-directory dispatch. SIGINT and
// SIGTERM cancel the dispatch.
//
// It prints one line: {"result":<the runtime result as stored>} with "error":"<text>" when the
// dispatch ended with one, and exits 0 without an error, 1 with one. A run that cannot start
// prints {"error":"<text>"} and exits 1; wrong arguments print the usage on standard error and
// exit 2. Logs go to standard error.
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/fs.h"
#include "base/json.h"
#include "daemon/localapi/server.h"
#include "task/dispatch/assignment.h"
#include "agent/providers/agent_backend.h"
#include "workflow/engine/engine.h"
#include "workflow/engine/runtime_result.h"
#include "workflow/progress/broker.h"
#include "tests/testkit/step_events_api.h"

namespace {

namespace json = qv::base::json;
namespace localapi = qv::daemon::localapi;
namespace engine = qv::workflow::engine;
using qv::Context;
using qv::task::dispatch::DispatchAssignment;

constexpr const char* kUsage =
    "usage: engine_run ASSIGNMENT_FILE WORKSPACE_ROOT SERVER_BASE_URL PROVIDER\n";

void PrintLine(const json::OrderedValue& v) { std::printf("%s\n", json::Compact(v).c_str()); }

int FailLine(const std::string& message) {
  json::OrderedValue v = json::OrderedValue::object();
  v["error"] = message;
  PrintLine(v);
  return 1;
}

// A server-relative URL on the server's base; an absolute one as it is.
void Absolutize(std::string& url, const std::string& base) {
  if (!url.empty() && url.front() == '/') url = base + url;
}

void AbsolutizeAll(DispatchAssignment& a, std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  Absolutize(a.TaskPackageRef.DownloadURL, base);
  Absolutize(a.TaskPackageRef.RefreshURL, base);
  Absolutize(a.UploadPolicy.ArtifactUploadURL, base);
  Absolutize(a.UploadPolicy.ObservabilityUploadURL, base);
  Absolutize(a.Recovery.CheckpointDownloadURL, base);
  Absolutize(a.Recovery.CheckpointUploadURL, base);
  for (auto& c : a.Recovery.CheckpointCandidates) Absolutize(c.DownloadURL, base);
}

// Cancels `cancel` when SIGINT or SIGTERM arrives (both blocked in every thread), until stopped.
std::jthread WatchSignals(const sigset_t& set, qv::CancelFunc cancel) {
  return std::jthread([set, cancel](std::stop_token stop) {
    const timespec tick{0, 100'000'000};
    while (!stop.stop_requested()) {
      if (::sigtimedwait(&set, nullptr, &tick) > 0) {
        cancel();
        return;
      }
    }
  });
}

int Run(int argc, char** argv) {
  if (argc != 5) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts: all inherit it

  auto text = qv::base::fs::ReadFile(argv[1]);
  if (!text) return FailLine("read assignment: " + text.error().Message());
  auto decoded = qv::task::dispatch::DecodeAssignment(*text);
  if (!decoded) return FailLine(decoded.error().Message());
  DispatchAssignment a = std::move(*decoded);
  AbsolutizeAll(a, argv[3]);

  auto broker = std::make_shared<qv::workflow::progress::Broker>();
  auto token = broker->IssueDispatchToken(a.DispatchID);
  if (!token) return FailLine(token.error().Message());
  auto server = localapi::Server::Listen("127.0.0.1:0", qv::tools::StepEventsHandler(broker));
  if (!server) return FailLine(server.error().Message());
  ::setenv("QUORVANTEL_LOCAL_API_ADDR", (*server)->Addr().c_str(), 1);

  auto backend = qv::agent::providers::NewAgentBackend(argv[4]);
  if (!backend) return FailLine(backend.error().Message());
  engine::EngineOptions options;
  options.WorkspacesRoot = argv[2];
  options.Backend = std::move(*backend);
  options.ArtifactUploadURL = a.UploadPolicy.ArtifactUploadURL;
  options.ObservabilityUploadURL = a.UploadPolicy.ObservabilityUploadURL;
  options.MaxSubagents = a.RuntimePolicy.MaxSubagents;
  options.MaxConcurrentSubagents = a.RuntimePolicy.MaxConcurrentSubagents;
  options.CompletionWaiter = broker;
  options.RuntimeAPI = {"http://" + (*server)->Addr(), *token};
  auto built = engine::New(std::move(options));
  if (!built) return FailLine(built.error().Message());

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  engine::DispatchOutcome out;
  {
    std::jthread watcher = WatchSignals(signals, cancel);
    out = built->ExecuteDispatch(ctx, a);
  }
  (*server)->Stop();
  cancel();

  json::OrderedValue line = json::OrderedValue::object();
  line["result"] = engine::EncodeRuntimeResult(out.Result);
  if (out.Err) line["error"] = out.Err->Message();
  PrintLine(line);
  return out.Err ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
