// The hermes backend: `hermes acp` driven over the Agent Client Protocol.
//
// hermes reads its instructions from context files in the working directory, so the system
// prompt is not sent (only logged as ignored); it runs unattended with HERMES_YOLO_MODE=1, which
// wins over any configured value. What a resumed session replays before the prompt is dropped.
#pragma once

#include "agent/acpdrivers/acp_driver.h"
#include "agent/tool_backend.h"

namespace qv::agent::acpdrivers {

struct HermesTool {
  // Errors as ExecuteACP's, with "hermes".
  base::Result<Session> Execute(ToolParts& parts, const Context& ctx, const std::string& prompt,
                                const ExecOptions& opts);
};
using HermesBackend = ToolBackend<HermesTool>;

}  // namespace qv::agent::acpdrivers
