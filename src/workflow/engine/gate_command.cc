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
  explicit BoundedSink(size_t keep) : keep(keep) {}

  void Append(std::string_view chunk) {
    std::lock_guard<std::mutex> lock(mu);
    size_t room = keep - std::min(keep, data.size());
    if (chunk.size() > room) truncated = true;
    data.append(chunk.substr(0, room));
  }

  const size_t keep;
  std::mutex mu;
  std::string data;
  bool truncated = false;
};

}  // namespace

GateCommandRun runGateCommand(const base::Context& ctx, std::vector<std::string> argv,
                              std::string dir, std::vector<std::string> env, size_t keep) {
  GateCommandRun run;
  try {
    auto sink = std::make_shared<BoundedSink>(keep);
    process::Command cmd;
    cmd.argv = std::move(argv);
    cmd.dir = std::move(dir);
    cmd.env = std::move(env);
    cmd.new_process_group = true;
    cmd.wait_delay = kGateCommandWaitDelay;
    cmd.ctx = ctx;
    cmd.std_out = process::Stdio::Writer([sink](std::string_view c) { sink->Append(c); });
    // One pipe for both streams keeps the order in which the command wrote them.
    cmd.std_err = process::Stdio::SameAsStdout();
    auto proc = process::Start(std::move(cmd));
    if (!proc) {
      run.Failure = proc.error().Message();
      return run;
    }
    process::ExitStatus status = (*proc)->Wait();
    proc->reset();
    {
      std::lock_guard<std::mutex> lock(sink->mu);
      run.Output = std::move(sink->data);
      run.Truncated = sink->truncated;
    }
    run.Success = status.Success();
    // A run cut short by the end of its context counts as killed, whatever it printed before.
    run.Exited = status.Exited() && status.wait_error.empty() && !(ctx.Done() && !run.Success);
    run.ExitCode = status.code;
    if (!run.Success) {
      run.Failure = status.wait_error.empty() ? status.Text() : status.wait_error;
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
