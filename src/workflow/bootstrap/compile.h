// The bootstrap documents of a dispatch attempt: "runtime-profile.md" (who the agent works as:
// provider, dispatch, attempt and the worker profile) and "task-brief.md" (the workitem), written
// into the attempt's bootstrap directory before the agent starts. The same text can be kept as a
// marked, replaceable block inside instruction files an agent tool reads natively.
//
// Thread-safety: none needed; the documents belong to one attempt's directory, written by the
// task that prepares it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "task/context/normalize.h"

namespace qv::workflow::bootstrap {

struct CompileOptions {
  std::string BootstrapDir;
  std::string Provider;
  std::string DispatchID;
  int64_t Attempt = 0;
  // Instruction files of the agent tool that get the managed block; may be empty.
  std::vector<std::string> ProviderNativePaths;
};

struct Result {
  std::string RuntimeProfilePath;
  std::string TaskBriefPath;
  std::vector<std::string> ProviderNativePaths;  // a copy of the list given
};

// Writes both documents (in place, mode 0644, replacing earlier ones), then the managed block
// into each native file in order. Of the context only WorkerProfileMarkdown and WorkitemMarkdown
// are read. Errors, returned at once: "bootstrap dir is required", "dispatch ID is required",
// "attempt must be positive" (nothing is created), "create bootstrap dir: <cause>", "write
// runtime profile: <cause>", "write task brief: <cause>", and for a native file "create native
// parent: <cause>", "read native file: <cause>", "write native file: <cause>" (later native files
// are not touched). Whatever was written before a failure stays.
//
// In a native file the block replaces every earlier block (text before and after stays); a file
// without one keeps its text, gains a line feed when it lacks a final one, an empty line and the
// block.
qv::Result<Result> Compile(const task::context::NormalizedContext& ctx, const CompileOptions& opts);

// The text of "runtime-profile.md" and "task-brief.md".
std::string RenderRuntimeProfile(const task::context::NormalizedContext& ctx,
                                 const CompileOptions& opts);
std::string RenderTaskBrief(const task::context::NormalizedContext& ctx,
                            const CompileOptions& opts);

}  // namespace qv::workflow::bootstrap
