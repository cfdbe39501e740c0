// The antigravity backend: one `agy -p <prompt>` print-mode run per turn.
//
// The answer comes back as plain text on standard output; every non-blank line is also streamed
// as a "text" message. The tool writes a log file (a fresh temporary file per run) from which the
// run learns the conversation id (the session to resume), a print-mode time-out and provider
// errors. When the tool exits successfully without printing anything, the answer is recovered
// from the conversation's transcript file. A requested model is checked against `agy models`
// before anything starts. No token usage and no tool calls are reported.
//
// Thread-safety: a backend serves any number of concurrent runs; destroying it cancels the runs
// it still has going and waits for them (their results are still delivered).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "agent/backend.h"
#include "agent/models/models.h"
#include "agent/tool_backend.h"

namespace qv::agent::cli {

struct AntigravityTool {
  // Errors before the start (nothing left running or on disk): `agy executable not found at
  // "<path>": <cause>`, the model refusal of AntigravityModelError, "create agy log file:
  // <cause>", "agy stdout pipe: no pipe", "start agy: <cause>".
  base::Result<Session> Execute(ToolParts& parts, const Context& ctx, const std::string& prompt,
                                const ExecOptions& opts);
};
using AntigravityBackend = ToolBackend<AntigravityTool>;

// The print-mode limit handed to the tool: the run's timeout when positive, else 24 h.
base::Duration AntigravityPrintTimeout(base::Duration timeout);
// The limit as the tool reads it: at least 1 s, as duration text ("24h0m0s", "1m30s").
std::string AntigravityFormatTimeout(base::Duration d);

// The argument list after the executable; `timeout` is the run's, from which the print timeout
// is derived.
std::vector<std::string> BuildAntigravityArgs(const std::string& prompt,
                                              const std::string& log_path, base::Duration timeout,
                                              const base::log::Logger& logger,
                                              const ExecOptions& opts);

// No error for an empty model or an empty list, or when the model is listed (exact match); else
// "antigravity model \"<model>\" is not available from `agy models`; pick one of: <ids>" (the
// listed ids joined by ", ").
std::optional<Error> AntigravityModelError(const std::string& model,
                                           const std::vector<models::Model>& listed);

// Readers of the tool's log file; an unreadable file or no match gives "" (false). A log larger
// than 2 MiB is read only in its first and last MiB.
std::string ReadAntigravityConversationID(const std::string& log_path);
bool AntigravityPrintTimedOut(const std::string& log_path);
std::string AntigravityProviderError(const std::string& log_path);
std::string ReadAntigravityAppDataDir(const std::string& log_path);
// The model's answers after the last user input in the conversation's transcript, joined by a
// blank line; "" when none can be read.
std::string ReadAntigravityTranscriptOutput(const std::string& log_path,
                                            const std::string& conversation_id);

}  // namespace qv::agent::cli
