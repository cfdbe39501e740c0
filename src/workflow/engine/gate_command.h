// Child processes of the step completion gate: git queries and verification commands.
//
// A command runs in a process group of its own with the agent-run environment handed in by the
// caller. Its standard output and standard error are collected together, in the order written,
// but only the first `keep` bytes are held: a command that prints without end cannot fill memory.
// The end of the caller's context (its time limit included) kills the whole group; a process
// that left the group and still holds the output pipe is cut off after a short wait delay.
//
// Thread-safety: reentrant; each call owns its child.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"

namespace qv::workflow::engine {

// How long the end of a gate command waits for output still held open by its descendants.
inline constexpr base::Duration kGateCommandWaitDelay = std::chrono::seconds(2);

// The outcome of one gate command.
struct GateCommandRun {
  // Standard output and standard error together, at most `keep` bytes of them.
  std::string Output;
  // More output came than was kept.
  bool Truncated = false;
  // The command started, ran to its end and exited with status 0.
  bool Success = false;
  // True when it ended with an exit status of its own (ExitCode), not killed or unstartable.
  bool Exited = false;
  int ExitCode = -1;
  // Why it did not succeed: "exit status 2", "signal: killed (context deadline exceeded)", or the
  // start error ("exec: \"x\": executable file not found in $PATH"). Empty on success.
  std::string Failure;
};

// Runs argv (argv[0] looked up on the search path when it holds no "/") in dir with exactly env.
// Never fails as a call and never throws: every outcome is described by the result.
GateCommandRun RunGateCommand(const base::Context& ctx, std::vector<std::string> argv,
                              std::string dir, std::vector<std::string> env, size_t keep);

}  // namespace qv::workflow::engine
