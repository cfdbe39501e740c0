// ExecuteDispatch of a two-step package against the same fake claude run directly.
//
// The dispatch: the package from a loopback server, the fake claude of tests/fixtures/engine
// (it writes one file, posts completion_requested at once and exits) for each step, the result
// and observability uploads to the same server, the step events through the local API's handler.
// The reference: per step, the fake run with the argv and the stdin line the claude backend
// sends, its post answered by a stub endpoint, until it exits. Prints both times (best of
// QV_ENGINE_BENCH_RUNS, default 3), the engine's cost per dispatch and the ratio.
// QV_ENGINE_BENCH_TRACE=1 also prints the time and type of every event of each dispatch on
// standard error, to see where the engine's time goes.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "base/fs.h"
#include "base/process.h"
#include "bench_util.h"
#include "engine_bench_fixture.h"
#include "agent/backend.h"
#include "agent/stream/claude.h"
#include "agent/stream/stream_json.h"
#include "tests/testkit/engine_dispatch.h"

namespace {

namespace fs = qv::base::fs;
namespace engine = qv::workflow::engine;
using qv::Context;

// One dispatch end to end; false (with a message) when it did not complete.
bool RunDispatch(const qv::bench::DispatchBed& bed, const std::string& root) {
  if (!bed.RunDispatch(root)) return false;
  if (std::getenv("QV_ENGINE_BENCH_TRACE")) {
    auto layout = qv::task::capsule::NewLayout(root, "t-1", "w-1", "d-1", 1);
    for (const auto& ev : engine::testing::LedgerEvents(*layout)) {
      std::fprintf(stderr, "%s %s\n", ev.Time.c_str(), ev.Type.c_str());
    }
  }
  return true;
}

// The fake agent on one step, as the claude backend starts it.
bool RunDirect(const std::string& dir, const std::string& url, const std::string& step) {
  const std::string contract = fs::Join(dir, "runtime-contract.md");
  const std::string outputs = fs::Join(dir, "output");
  (void)fs::WriteFile(contract, "- Authorization header: `Authorization: Bearer " +
                                    std::string(64, 'a') + "`\n- Step events URL: `POST " + url +
                                    "/stub/dispatches/d-1/step-events`\n\nWrite outputs under `" +
                                    outputs + "` using these typed directories:\n");
  const std::string prompt = "# Active SDLC Turn\n\n- Active step: `" + step +
                             "`\n- Step attempt: `1`\n- Stable dispatch contract: `" + contract +
                             "`\n\nExecute only this active step.\n";
  qv::agent::ExecOptions opts;
  opts.SystemPrompt = "# Worker\nYou build things.";
  qv::agent::Config cfg;
  auto line = qv::agent::stream::BuildClaudeInput(prompt);
  if (!line) return false;
  qv::base::process::Command cmd;
  cmd.Argv = {"claude"};
  for (std::string& arg : qv::agent::stream::BuildClaudeArgs(opts, cfg)) cmd.Argv.push_back(arg);
  cmd.Dir = dir;
  cmd.StdIn = qv::base::process::Stdio::Bytes(*line);
  auto out = qv::base::process::Output(Context::Background(), std::move(cmd));
  if (!out || out->Status.Code != 0) {
    std::fprintf(stderr, "direct run failed: %s\n",
                 out ? out->Err.c_str() : out.error().Message().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main() {
  const uint64_t runs = qv::bench::Size("QV_ENGINE_BENCH_RUNS", 3, 1);
  auto tmp = fs::TempDir::New("engine-dispatch-bench").value();
  qv::bench::UseFakeClaude(tmp, QV_FAKE_CLAUDE);

  qv::bench::DispatchBed bed(engine::testing::BuildTaskPackage(tmp.Sub("pkg/task.zip")));
  if (!bed.Ok()) return 1;
  const std::string url = bed.Server.Url();

  qv::bench::BestTime dispatch_time, direct_time;
  for (uint64_t run = 0; run < runs; ++run) {
    const std::string root = tmp.Sub("ws-" + std::to_string(run));
    qv::bench::Stopwatch a;
    if (!RunDispatch(bed, root)) return 1;
    dispatch_time.Add(a.Seconds());

    const std::string dir = tmp.Sub("direct-" + std::to_string(run));
    (void)fs::MakeDirs(dir);
    qv::bench::Stopwatch b;
    for (const char* step : {"plan", "build"}) {
      if (!RunDirect(dir, url, step)) return 1;
    }
    direct_time.Add(b.Seconds());
  }
  const double engine_ms = (dispatch_time.Seconds() - direct_time.Seconds()) * 1000;
  std::printf("ExecuteDispatch: %.3f s, fake agent directly (2 steps): %.3f s\n",
              dispatch_time.Seconds(), direct_time.Seconds());
  std::printf("engine cost per dispatch: %.0f ms (target <= 300 ms)\n", engine_ms);
  std::printf("ExecuteDispatch / direct: %.2fx (target <= 2x)\n",
              dispatch_time.Seconds() / direct_time.Seconds());
  return 0;
}
