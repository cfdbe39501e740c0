// The traecli backend: `traecli acp serve --yolo` driven over the Agent Client Protocol.
//
// traecli resumes with "session/load", gets the system prompt in front of the prompt and names
// its tools by title, mapped like kimi's. Its message queue is a traecliMessageStream
// (acp_driver.h), as every ACP member's is.
#pragma once

#include "agent/acpdrivers/acp_driver.h"

namespace qv::agent::acpdrivers {

// Errors of Execute as executeACP's, with "traecli".
QV_ACP_BACKEND_CLASS(traecliBackend)

}  // namespace qv::agent::acpdrivers
