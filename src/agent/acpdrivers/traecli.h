// The traecli backend: `traecli acp serve --yolo` driven over the Agent Client Protocol.
//
// traecli resumes with "session/load", gets the system prompt in front of the prompt and names
// its tools by title, mapped like kimi's. Its message queue is a TraecliMessageStream
// (acp_driver.h), as every ACP member's is.
#pragma once

#include "agent/acpdrivers/acp_driver.h"
#include "agent/tool_backend.h"

namespace qv::agent::acpdrivers {

struct TraecliTool {
  // Errors as ExecuteACP's, with "traecli".
  base::Result<Session> Execute(ToolParts& parts, const Context& ctx, const std::string& prompt,
                                const ExecOptions& opts);
};
using TraecliBackend = ToolBackend<TraecliTool>;

}  // namespace qv::agent::acpdrivers
