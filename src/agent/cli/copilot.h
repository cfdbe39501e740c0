// The copilot backend.
//
// Each run is one `copilot --output-format json --allow-all --no-ask-user ...` with the prompt on
// standard input (closed after it): a prompt given as an argument would be taken for an option
// when it begins with "-", and would fail past the system's limit for one argument. The tool's
// JSON event lines become Messages; the answer is rebuilt from streamed deltas and whole
// assistant messages. Failures carry the tool's exit code and the tail of its standard error.
//
// Thread-safety: a backend serves any number of concurrent runs; destroying it cancels the runs it
// still has going and waits for them (their results are still delivered).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "agent/backend.h"
#include "agent/tool_backend.h"

namespace qv::agent::cli {

struct CopilotTool {
  // Errors before the start (nothing left running): `copilot executable not found at "<path>":
  // <cause>`, "copilot stdout pipe: no pipe", "start copilot: <cause>".
  base::Result<Session> Execute(ToolParts& parts, const Context& ctx, const std::string& prompt,
                                const ExecOptions& opts);
};
using CopilotBackend = ToolBackend<CopilotTool>;

// The argument list after the executable (the prompt goes to standard input).
std::vector<std::string> BuildCopilotArgs(const base::log::Logger& logger, const ExecOptions& opts);

// The run state the driver owns and updates event by event.
struct CopilotRunState {
  std::string Output;
  std::string SessionID;
  std::string Model;  // the requested model, or "copilot"; replaced by announced models
  std::string Status = std::string(kStatusCompleted);
  std::string Error;
  std::map<std::string, TokenUsage> Usage;

  explicit CopilotRunState(const std::string& requested_model)
      : Model(requested_model.empty() ? "copilot" : requested_model) {}
};

// Updates the run state for one event and returns the messages it yields, in order. Data that
// does not decode for the event's type voids the event.
std::vector<Message> HandleCopilotEvent(CopilotRunState& state, const std::string& type,
                                        const base::json::Value& data,
                                        const std::string& session_id, int64_t exit_code);

// The error text with "copilot exited with code N" joined to it once.
std::string WithCopilotExitCode(const std::string& error_text, int64_t exit_code);

}  // namespace qv::agent::cli
