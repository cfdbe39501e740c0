#include "workflow/engine/gate_command.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/process.h"

namespace qv::workflow::engine {
namespace process = base::process;

namespace {

// The first bytes of the output; the copying thread of the output pipe writes, the caller reads
// once the command has ended.
struct BoundedSink {
  explicit BoundedSink(size_t keep) : Keep(keep) {}

  void Append(std::string_view chunk) {
    std::lock_guard<std::mutex> lock(Mu);
    size_t room = Keep - std::min(Keep, Data.size());
    if (chunk.size() > room) Truncated = true;
    Data.append(chunk.substr(0, room));
  }

  const size_t Keep;
  std::mutex Mu;
  std::string Data;
  bool Truncated = false;
};

}  // namespace

GateCommandRun RunGateCommand(const base::Context& ctx, std::vector<std::string> argv,
                              std::string dir, std::vector<std::string> env, size_t keep) {
  GateCommandRun run;
  try {
    auto sink = std::make_shared<BoundedSink>(keep);
    process::Command cmd;
    cmd.Argv = std::move(argv);
    cmd.Dir = std::move(dir);
    cmd.Env = std::move(env);
    cmd.NewProcessGroup = true;
    cmd.WaitDelay = kGateCommandWaitDelay;
    cmd.Ctx = ctx;
    cmd.StdOut = process::Stdio::Writer([sink](std::string_view c) { sink->Append(c); });
    // One pipe for both streams keeps the order in which the command wrote them.
    cmd.StdErr = process::Stdio::SameAsStdout();
    auto proc = process::Start(std::move(cmd));
    if (!proc) {
      run.Failure = proc.error().Message();
      return run;
    }
    process::ExitStatus status = (*proc)->Wait();
    proc->reset();
    {
      std::lock_guard<std::mutex> lock(sink->Mu);
      run.Output = std::move(sink->Data);
      run.Truncated = sink->Truncated;
    }
    run.Success = status.Success();
    // A run cut short by the end of its context counts as killed, whatever it printed before.
    run.Exited = status.Exited() && status.WaitError.empty() && !(ctx.Done() && !run.Success);
    run.ExitCode = status.Code;
    if (!run.Success) {
      run.Failure = status.WaitError.empty() ? status.Text() : status.WaitError;
      if (ctx.Done()) {
        if (auto err = ctx.Err()) run.Failure += " (" + err->Message() + ")";
      }
    }
  } catch (const std::exception& e) {
    run = GateCommandRun{};
    run.Failure = std::string("run command: ") + e.what();
  }
  return run;
}

}  // namespace qv::workflow::engine
