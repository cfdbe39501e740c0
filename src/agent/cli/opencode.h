// The opencode backend.
//
// Each run is one `opencode run --format json --dangerously-skip-permissions ...` in a process
// group of its own. The prompt goes to the tool's standard input (closed after it), so that a
// prompt starting with "-" is not taken for an option and a long prompt does not hit the system's
// limit for one argument. The run's MCP servers and the system prompt reach the tool through one
// JSON document in OPENCODE_CONFIG_CONTENT: the servers under "mcp", the system prompt as a file
// in the run's private temporary directory named under "instructions" (removed with the run). A
// document the user configured in OPENCODE_CONFIG_CONTENT is kept with these merged into it.
// The tool's JSON event lines become Messages as they arrive and exactly one Result at the end.
//
// On cancellation or timeout a watcher sends SIGTERM to the tool's group and, when the tool is
// still there after the grace period, SIGKILL.
//
// Thread-safety: a backend serves any number of concurrent runs; destroying it cancels the runs
// it still has going and waits for them (their results are still delivered).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/pipe.h"
#include "agent/backend.h"
#include "agent/tool_backend.h"

namespace qv::agent::cli {

struct OpencodeTool {
  // Errors before the start (nothing left running or on disk): `opencode executable not found at
  // "<path>": <cause>`, the MCP translation's errors unchanged, "create opencode instructions
  // file: <cause>", "opencode stdout pipe: no pipe", "start opencode: <cause>".
  base::Result<Session> Execute(ToolParts& parts, const Context& ctx, const std::string& prompt,
                                const ExecOptions& opts);
};
using OpencodeBackend = ToolBackend<OpencodeTool>;

// The argument list after the executable (the prompt is not part of it).
std::vector<std::string> BuildOpencodeArgs(const ExecOptions& opts,
                                           const base::log::Logger& logger);

// What reading a run's event stream yields.
struct OpencodeOutcome {
  std::string Status = std::string(kStatusCompleted);
  std::string Error;
  std::string Output;
  std::string SessionID;
  TokenUsage Tokens;
};

// Reads event lines until the end of `out` (or a line longer than max_line), sending messages
// through `emit` as they arrive.
OpencodeOutcome ProcessEvents(const std::shared_ptr<base::Pipe>& out, size_t max_line,
                              const base::log::Logger& logger,
                              const std::function<void(Message)>& emit);

// Handles one line (trimmed, undecodable lines skipped) into the outcome.
void HandleOpencodeLine(std::string_view line, OpencodeOutcome& outcome,
                        const base::log::Logger& logger, const std::function<void(Message)>& emit);

// A tool state's "output" as text: absent gives "", a string its text, anything else its compact
// JSON.
std::string ExtractToolOutput(const std::optional<nlohmann::json>& output);

}  // namespace qv::agent::cli
