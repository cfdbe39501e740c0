// The codex backend: one agent turn over `codex app-server --listen stdio://`.
//
// Before the start the run's MCP servers are written into the codex home's config.toml (and the
// plugin hooks that would wait for a person are switched off for unattended runs). The driver then
// introduces itself, opens the run's thread (fork, resume or start), starts one turn with the
// prompt and streams the tool's messages while two watchdogs watch the turn: an inactivity window
// (no activity at all; a tool call in flight stretches it up to five windows) and a no-progress
// window (the turn started but nothing followed). Guidance items steer the running turn. At the
// end standard input is closed, the tool gets a grace period to exit, and its whole process group
// is killed.
//
// Thread-safety: a backend serves any number of concurrent runs; destroying it cancels the runs it
// still has going and waits for them (their results are still delivered).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "agent/backend.h"
#include "agent/tool_backend.h"

namespace qv::agent::codex {

struct CodexTool {
  // Errors before the start (nothing left running): `codex executable not found at "<path>":
  // <cause>`, "apply codex mcp_config: <cause>", "apply codex unattended config: <cause>", "codex:
  // mcp_config is set but CODEX_HOME env var is not configured; cannot apply managed MCP", "codex
  // stdout pipe: no pipe", "start codex: <cause>".
  base::Result<Session> Execute(ToolParts& parts, const Context& ctx, const std::string& prompt,
                                const ExecOptions& opts);
};
using CodexBackend = ToolBackend<CodexTool>;

// "app-server --listen stdio://" and the filtered extra and custom arguments.
std::vector<std::string> BuildCodexArgs(const base::log::Logger& logger, const ExecOptions& opts);

// The no-progress window of an inactivity window: 300 s when that is not positive or longer than
// 300 s, else four fifths of it.
base::Duration CodexNoProgressWindow(base::Duration inactivity);

// "status:<status>", "<type>:<tool>" for tool messages, else the type.
std::string DescribeCodexSemanticActivity(const Message& m);
void LogCodexAgentMessage(const base::log::Logger& logger, const Message& m);

struct CodexTimeoutDiagnostic {
  enum Kind { kNone = 0, kSemanticInactivity = 1, kNoProgress = 2 };
  int Kind = kNone;
  base::Duration Window{0};
  std::string LastActivity;
  std::string ThreadID;
  std::string TurnID;
  std::string Model;
  std::string CliVersion;
};
std::string BuildCodexTimeoutDiagnosticError(std::string_view stderr_tail,
                                             const CodexTimeoutDiagnostic& d);
std::string FormatCodexDiagnosticFields(const CodexTimeoutDiagnostic& d);
// The version line of `<executable> --version` (2 s limit on clock), or "unknown".
std::string DetectCodexVersionForDiagnostics(const std::string& executable,
                                             const std::vector<std::string>& env,
                                             const base::log::Logger& logger,
                                             base::Clock& clock = base::RealClock());

}  // namespace qv::agent::codex
