#include "task/repos/git.h"

#include <unistd.h>

#include "base/fs_retry.h"
#include "base/process.h"
#include "base/text.h"
#include "agent/env.h"
#include "task/repos/url.h"

namespace qv::task::repos {
namespace text = base::text;
namespace process = base::process;

GitEnv DaemonEnv() { return agent::BuildEnv({}); }

GitOutcome RunGit(const base::Context& ctx, std::string_view dir,
                  const std::vector<std::string>& args, const GitEnv& env) {
  GitOutcome out;
  process::Command cmd;
  cmd.Argv.reserve(args.size() + 3);
  cmd.Argv.emplace_back("git");
  if (!dir.empty()) {
    cmd.Argv.emplace_back("-C");
    cmd.Argv.emplace_back(dir);
  }
  cmd.Argv.insert(cmd.Argv.end(), args.begin(), args.end());
  cmd.Env = env;
  // git starts helpers of its own (ssh, remote helpers): stopping the run stops them all, and a
  // helper that keeps our pipes open cannot hold the run beyond the wait delay.
  cmd.NewProcessGroup = true;
  cmd.WaitDelay = std::chrono::seconds(5);
  // Only the start can fail here: a passing shortage of descriptors or memory for its pipes or
  // the spawn is waited out, within ctx, before the run counts as failed.
  auto captured = base::fs::RetryTransientResult<process::Captured>(ctx, [&] {
    process::Command attempt = cmd;
    return process::Output(ctx, std::move(attempt));
  });
  if (!captured) {
    out.RunFailure = captured.error().Message();
    return out;
  }
  out.Stdout = std::move(captured->Out);
  out.Stderr = std::move(captured->Err);
  out.Exited = captured->Status.Exited() && captured->Status.WaitError.empty();
  out.ExitCode = captured->Status.Code;
  // A run cut short by its limit or by cancellation counts as not exited, whatever git managed
  // to print before it was stopped.
  if (ctx.Done() && !captured->Status.Success()) out.Exited = false;
  if (!captured->Status.Success()) {
    out.RunFailure = captured->Status.Text();
    if (ctx.Done()) {
      if (auto err = ctx.Err()) out.RunFailure += " (" + err->Message() + ")";
    }
  }
  return out;
}

Error GitError(std::string_view dir, const std::vector<std::string>& args, const GitOutcome& out) {
  std::vector<std::string> all;
  if (!dir.empty()) {
    all.emplace_back("-C");
    all.emplace_back(dir);
  }
  all.insert(all.end(), args.begin(), args.end());
  std::string detail(text::TrimSpace(out.Stderr));
  if (detail.empty()) detail = std::string(text::TrimSpace(out.Stdout));
  if (detail.empty()) detail = out.RunFailure;
  if (detail.empty()) detail = "failed";
  return Errorf("git {}: {}", RedactURLCredentials(text::Join(all, " ")),
                RedactURLCredentials(detail));
}

Result<std::string> GitCombinedOutputContext(const base::Context& ctx, std::string_view dir,
                                             const std::vector<std::string>& args,
                                             const GitEnv& env) {
  GitOutcome out = RunGit(ctx, dir, args, env);
  if (!out.Ok()) return Fail(GitError(dir, args, out));
  return std::move(out.Stdout);
}

Result<std::string> GitWithLimit(base::Duration limit, std::string_view dir,
                                 const std::vector<std::string>& args, const GitEnv& env) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), limit);
  auto res = GitCombinedOutputContext(ctx, dir, args, env);
  cancel();
  return res;
}

}  // namespace qv::task::repos
