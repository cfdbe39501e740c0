// The claude backend and its twin, the codebuddy backend.
//
// Both drive their tool in print mode with JSON lines on standard input and output (see
// stream_json.h). The claude tool runs as the leader of a process group of its own that is killed
// after every run, gets the plugin directories of QUORVANTEL_PLUGIN_ROOT, can fork a resumed
// session, is refused the permission bypass as root outside a sandbox, must not launch background
// tasks, and has its input closed right after the prompt. The codebuddy tool keeps its input open
// until its result line and has none of the rest.
//
// Thread-safety: a backend serves any number of concurrent runs.
#pragma once

#include <string>
#include <vector>

#include "agent/backend.h"
#include "agent/stream/stream_run.h"
#include "agent/tool_backend.h"

namespace qv::agent::stream {

// Each tool keeps the usage totals of the sessions its runs saw (see SessionUsageTotals).
struct ClaudeTool {
  base::Result<Session> Execute(ToolParts& parts, const Context& ctx, const std::string& prompt,
                                const ExecOptions& opts);
  SessionUsageTotals Totals;
};
struct CodebuddyTool {
  base::Result<Session> Execute(ToolParts& parts, const Context& ctx, const std::string& prompt,
                                const ExecOptions& opts);
  SessionUsageTotals Totals;
};
using ClaudeBackend = ToolBackend<ClaudeTool>;
using CodebuddyBackend = ToolBackend<CodebuddyTool>;

// The claude argument list before the MCP file: fixed flags, model, effort, turns, system prompt,
// resume (and fork), the filtered extra and custom arguments, then the plugin directories.
std::vector<std::string> BuildClaudeArgs(const ExecOptions& opts, const Config& cfg);
// The codebuddy argument list before the MCP file (no fork flag, no plugin directories).
std::vector<std::string> BuildCodebuddyArgs(const ExecOptions& opts, const Config& cfg);

// Writes the prompt line in one write; returns the write's error.
base::Status WriteClaudeInput(base::Pipe& input, const std::string& prompt);
base::Status WriteCodebuddyInput(base::Pipe& input, const std::string& prompt);

// True when the last IS_SANDBOX entry of env has a value of 1, on, yes or true (any case).
bool EnvHasSandbox(const std::vector<std::string>& env);

// Refuses the permission bypass for a root daemon outside a sandbox.
base::Status ClaudeRootSudoPreflight(const std::vector<std::string>& args,
                                     const std::vector<std::string>& env);
// As ClaudeRootSudoPreflight with the effective user id given (for tests).
base::Status ClaudeRootSudoPreflightAs(const std::vector<std::string>& args,
                                       const std::vector<std::string>& env, unsigned euid);

// The failure text of a claude run: a default for a blank failure, then the stderr tail.
std::string FinalizeClaudeError(const std::string& status, const std::string& text,
                                const std::optional<std::string>& exit_err,
                                const std::string& tail);

}  // namespace qv::agent::stream
