/*
 * Turns the hidden markers in a reply into a WorkflowEffect and takes them out of the text shown
 * to the user. Parsing gathers the bodies of both marker kinds, insists on one in total, decodes
 * it as JSON, then normalises and checks the effect. Stripping uses the same two patterns but does
 * not look at the body, so a marker that fails to parse is still removed.
 */
#include "agent/providers/workflow_effect.h"

#include <vector>

#include "base/json_fields.h"
#include "base/regex.h"
#include "base/text.h"

namespace qv::agent::providers {
namespace {

using base::text::TrimSpace;

const base::regex::Regex& EffectMarker() {
  // The (?s) flag lets a body run over several lines, and the lazy group stops at the first
  // comment end, so two markers in a row stay two matches.
  static const auto kRe =
      base::regex::Regex::MustCompile(R"((?s)<!--\s*quorvantel-workflow-effect:\s*(.*?)\s*-->)");
  return kRe;
}

const base::regex::Regex& StepPlanMarker() {
  static const auto kRe =
      base::regex::Regex::MustCompile(R"((?s)<!--\s*quorvantel-step-plan:\s*(.*?)\s*-->)");
  return kRe;
}

// The bodies of every marker the pattern finds, in text order.
std::vector<std::string> MarkerBodies(const base::regex::Regex& re, std::string_view text) {
  std::vector<std::string> bodies;
  for (const auto& marker : re.FindAllString(text)) {
    if (auto groups = re.FindSubmatch(marker)) bodies.push_back((*groups)[1]);
  }
  return bodies;
}

}  // namespace

using base::json::Member;

constexpr auto FieldsOf(const WorkflowEffect*) {
  return base::json::Fields{
      Member{"effect", &WorkflowEffect::Effect},
      Member{"targetAgentId", &WorkflowEffect::TargetAgentID, base::json::kOmitEmpty},
      Member{"targetStepId", &WorkflowEffect::TargetStepID, base::json::kOmitEmpty},
      Member{"targetStepHint", &WorkflowEffect::TargetStepHint, base::json::kOmitEmpty},
      Member{"reason", &WorkflowEffect::Reason, base::json::kOmitEmpty},
  };
}

namespace {

std::optional<WorkflowEffect> DecodeBody(std::string_view body) {
  auto v = base::json::ParseStrict(body);
  if (!v) return std::nullopt;
  WorkflowEffect e;
  if (!base::json::FieldsFor<WorkflowEffect>().Decode(*v, e)) return std::nullopt;
  // Trimmed before HasTarget looks at them, so a step id of two blanks counts as none.
  e.TargetStepID = std::string(TrimSpace(e.TargetStepID));
  e.TargetStepHint = std::string(TrimSpace(e.TargetStepHint));
  e.Reason = std::string(TrimSpace(e.Reason));
  return e;
}

// An agent id alone is not a target: REWORK has to name a step or hint at one.
bool HasTarget(const WorkflowEffect& e) {
  return !e.TargetStepID.empty() || !e.TargetStepHint.empty();
}

}  // namespace

void to_json(nlohmann::json& j, const WorkflowEffect& e) {
  j = base::json::FieldsFor<WorkflowEffect>().ToValue(e);
}

std::optional<WorkflowEffect> ParseWorkflowEffect(std::string_view text) {
  auto effects = MarkerBodies(EffectMarker(), text);
  auto plans = MarkerBodies(StepPlanMarker(), text);
  // One marker of each kind makes 1 + 1 = 2 and is refused just like a repeated marker.
  if (effects.size() + plans.size() != 1) return std::nullopt;

  if (!effects.empty()) {
    auto e = DecodeBody(effects.front());
    if (!e) return std::nullopt;
    e->Effect = base::text::ToUpper(TrimSpace(e->Effect));
    if (e->Effect == "REPLY_ONLY") e->Effect = std::string(kEffectNoWorkflowChange);
    // Returned before the target check, so a target or reason sent along is kept.
    if (e->Effect == kEffectNoWorkflowChange) return e;
    if (e->Effect == kEffectRework && HasTarget(*e)) return e;
    return std::nullopt;
  }

  auto e = DecodeBody(plans.front());
  if (!e) return std::nullopt;
  e->Effect = std::string(kEffectRework);
  if (!HasTarget(*e)) return std::nullopt;
  return e;
}

std::string StripWorkflowEffectMarkers(std::string_view text) {
  // The line break keeps the neighbours apart: a, marker, b becomes a and b on two lines.
  std::string out = EffectMarker().ReplaceAll(text, "\n");
  out = StepPlanMarker().ReplaceAll(out, "\n");
  return std::string(TrimSpace(out));
}

std::string GuidanceReplyMarkdown(std::string_view final_response, std::string_view output) {
  std::string_view chosen = TrimSpace(final_response).empty() ? output : final_response;
  return StripWorkflowEffectMarkers(chosen);
}

}  // namespace qv::agent::providers
