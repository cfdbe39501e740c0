// Running the git command line for repository materialisation.
//
// Every git command is a child process of the `git` found on the search path, with an explicit
// environment and either the caller's cancellation or a time limit of its own. Failures become
// "git <args>: <detail>" with any credentials of URLs removed from both parts.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace qv::task::repos {

// "KEY=value" entries; the complete environment of a git child.
using GitEnv = std::vector<std::string>;

// The limit of each git command run by materialisation and repository preparation.
inline constexpr base::Duration kGitCommandTimeout = std::chrono::minutes(15);

// The daemon's own environment as it is at the time of the call, less its secret settings: git
// runs in repositories whose configuration (hooks, credential helpers, ssh commands) the task
// package or the agent controls.
GitEnv DaemonEnv();

// How one git run ended.
struct GitOutcome {
  std::string Stdout;
  std::string Stderr;
  // True when git ran and ended with an exit status (zero or not); false when it could not be
  // started, was stopped at its limit or by cancellation.
  bool Exited = false;
  int ExitCode = -1;
  // The text of the run failure ("exit status 128", "signal: killed", a start error); empty on
  // success.
  std::string RunFailure;

  bool Ok() const { return Exited && ExitCode == 0; }
};

// Runs `git [-C dir] args...` under ctx. Never fails as a call: every outcome is described.
GitOutcome RunGit(const base::Context& ctx, std::string_view dir,
                  const std::vector<std::string>& args, const GitEnv& env);

// The error value of a failed outcome: "git <-C dir args...>: <detail>", the detail being the
// trimmed standard error, else the trimmed standard output, else the run failure. User
// information of URLs is left out of both parts.
Error GitError(std::string_view dir, const std::vector<std::string>& args, const GitOutcome& out);

// Runs git under ctx and returns its standard output, or GitError.
Result<std::string> GitCombinedOutputContext(const base::Context& ctx, std::string_view dir,
                                             const std::vector<std::string>& args,
                                             const GitEnv& env);

// Runs git under a limit of its own (the process is stopped when it expires).
Result<std::string> GitWithLimit(base::Duration limit, std::string_view dir,
                                 const std::vector<std::string>& args, const GitEnv& env);

}  // namespace qv::task::repos
