// The prompts of interaction turns, and the reply a user sees of one.
//
// Each prompt is a few fixed paragraphs (each ending with a line break) followed by one block per
// guidance item, in list order: "\n[comment <id>]\n<content trimmed>\n". Pure functions, callable
// from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/providers/types.h"

namespace qv::agent::providers {

// GuidanceReplyMarkdown of the result's final response and output.
std::string GuidanceReplyForResult(const AgentResult& result);

// The prompt of a guidance turn: answer every comment in one consolidated reply and end it with
// exactly one workflow-effect marker.
std::string RenderGuidanceBatchPrompt(const std::vector<Guidance>& items);

// The routing preflight: decide routing only and answer with the marker alone.
std::string RenderWorkflowRoutingPrompt(const std::vector<Guidance>& items);

// The repair turn after a reply whose marker was missing or malformed. When the preceding reply
// is not blank it is quoted at the end, trimmed.
std::string RenderWorkflowEffectRepairPrompt(const std::vector<Guidance>& items,
                                             std::string_view preceding_reply);

}  // namespace qv::agent::providers
