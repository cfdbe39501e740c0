// The kiro backend: `kiro-cli acp --trust-all-tools` driven over the Agent Client Protocol.
//
// kiro resumes with "session/load", gets the system prompt in front of the prompt (sent under
// both "content" and "prompt"), names its tools through its own title table and adds the prompt's
// four token counts to those of its usage updates. One rule of its own: once the agent has reported
// its task done (a completed goal_complete call, or a completed `quorvantel issue comment add`
// command), kiro's internal "failed to generate a response" failure of the prompt still ends the
// run "completed".
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "agent/acpdrivers/acp_driver.h"
#include "agent/tool_backend.h"

namespace qv::agent::acpdrivers {

struct KiroTool {
  // Errors as ExecuteACP's, with "kiro".
  base::Result<Session> Execute(ToolParts& parts, const Context& ctx, const std::string& prompt,
                                const ExecOptions& opts);
};
using KiroBackend = ToolBackend<KiroTool>;

// kiro's tool name of a tool title: KimiToolNameFromTitle's rule and table plus "code",
// "todo list" and "todo_list".
std::string KiroToolNameFromTitle(std::string_view title);

// True when a shell command line runs `quorvantel issue comment add`, directly (after leading
// NAME=value assignments, the program named by path or "./") or as `sh|bash|zsh|dash -c "..."`.
bool IsKiroIssueCommentAddCommand(std::string_view command);

// True for a word NAME=value whose NAME is a letter or "_" followed by letters, digits and "_".
bool IsEnvAssignment(std::string_view word);

// True when err's chain holds kiro's internal failure of "session/prompt": code -32603, message
// "Internal error" (trimmed, any case), data mentioning "failed to generate a response".
bool IsKiroGoalCompleteCloseError(const base::Error& err);

}  // namespace qv::agent::acpdrivers
