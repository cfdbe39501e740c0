// The hermes backend: `hermes acp` driven over the Agent Client Protocol.
//
// hermes reads its instructions from context files in the working directory, so the system
// prompt is not sent (only logged as ignored); it runs unattended with HERMES_YOLO_MODE=1, which
// wins over any configured value. What a resumed session replays before the prompt is dropped.
#pragma once

#include "agent/acpdrivers/acp_driver.h"

namespace qv::agent::acpdrivers {

// Errors of Execute as executeACP's, with "hermes".
QV_ACP_BACKEND_CLASS(hermesBackend)

}  // namespace qv::agent::acpdrivers
