// Workflow-effect markers: the hidden HTML comment with which an agent says, at the end of an
// interaction reply, what its answer means for the formal workflow.
//
//   <!-- quorvantel-workflow-effect: {"effect":"NO_WORKFLOW_CHANGE"} -->
//   <!-- quorvantel-workflow-effect: {"effect":"REWORK","targetStepId":"s2","reason":"..."} -->
//   <!-- quorvantel-step-plan: {"targetStepId":"s2"} -->          (always read as REWORK)
//
// All functions are pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::agent::providers {

inline constexpr std::string_view kEffectRework = "REWORK";
inline constexpr std::string_view kEffectNoWorkflowChange = "NO_WORKFLOW_CHANGE";

struct WorkflowEffect {
  std::string Effect;         // "REWORK" or "NO_WORKFLOW_CHANGE" after parsing
  int64_t TargetAgentID = 0;  // worker that should redo the work; 0 when not named
  std::string TargetStepID;
  std::string TargetStepHint;
  std::string Reason;

  friend bool operator==(const WorkflowEffect&, const WorkflowEffect&) = default;
};

// JSON form: "effect" always, the other keys only when not empty (zero).
void to_json(nlohmann::json& j, const WorkflowEffect& e);

// The effect of a reply that holds exactly one marker (effect or step-plan kind) with a valid
// body; nullopt otherwise (no marker, several, an undecodable body, an unknown effect, or REWORK
// without a target step). "REPLY_ONLY" reads as "NO_WORKFLOW_CHANGE".
std::optional<WorkflowEffect> ParseWorkflowEffect(std::string_view text);

// The text with every marker (both kinds) replaced by a line break, trimmed of white space.
std::string StripWorkflowEffectMarkers(std::string_view text);

// What the user sees of an interaction turn: the final response when it is not blank, else the
// output, without markers.
std::string GuidanceReplyMarkdown(std::string_view final_response, std::string_view output);

}  // namespace qv::agent::providers
