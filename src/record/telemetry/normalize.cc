/*
 * Turns a provider event into its normalised record: the type text is trimmed, lower-cased and
 * hyphen-folded, then classified together with the tool name, and the raw texts move across beside
 * their redacted summaries. The copying overload hands a private copy to the moving one, so both
 * give the same result. Classification on its own uses the same folding and rules, so its answer
 * equals the record's Type.
 */
#include <string>
#include <utility>

#include "base/text.h"
#include "record/telemetry/telemetry.h"

namespace qv::record::telemetry {

namespace {

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string LowerTrimmed(std::string_view s, bool hyphen_to_underscore) {
  std::string out(TrimSpace(s));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (hyphen_to_underscore && c == '-') c = '_';
  }
  return out;
}

using base::text::Contains;

}  // namespace

EventType ClassifyEvent(std::string_view type, std::string_view tool_name) {
  // Hyphens are kept in tool names, so "run-command" does not match "run_command" below.
  const std::string tool = LowerTrimmed(tool_name, false);
  const bool result = Contains(type, "result") || Contains(type, "complete");
  // The rules run from specific to general and the first match wins: "reasoning" with tool "bash"
  // is thinking, not a bash call.
  if (type == "thinking" || type == "reasoning" || type.ends_with("thinking_started")) {
    return "llm.thinking_started";
  }
  if (type.ends_with("thinking_completed")) return "llm.thinking_completed";
  if (type == "usage" || type == "llm_usage") return "llm.usage";
  if (tool.starts_with("mcp_")) return result ? "mcp.result" : "mcp.call";
  if (tool == "bash" || tool == "shell" || tool == "terminal" || tool == "exec_command") {
    return result ? "bash.result" : "bash.call";
  }
  if (tool == "run_command" || tool == "command" || tool == "cli") {
    return result ? "cli.result" : "cli.call";
  }
  if (Contains(type, "tool")) return result ? "agent.tool_result" : "agent.tool_use";
  return "agent.message";
}

EventType ClassifyProviderEvent(const ProviderEvent& event) {
  return ClassifyEvent(LowerTrimmed(event.Type, true), event.Tool);
}

NormalizedProviderEvent NormalizeProviderEvent(const ProviderEvent& event) {
  ProviderEvent copy = event;
  return NormalizeProviderEvent(std::move(copy));
}

NormalizedProviderEvent NormalizeProviderEvent(ProviderEvent&& event) {
  const std::string type = LowerTrimmed(event.Type, true);
  NormalizedProviderEvent out;
  out.Type = ClassifyEvent(type, event.Tool);
  out.Tool = std::move(event.Tool);
  out.CallID = std::move(event.CallID);
  out.Status = std::move(event.Status);
  out.SessionID = std::move(event.SessionID);
  out.TurnID = std::move(event.TurnID);
  out.Model = std::move(event.Model);
  out.ErrorCategory = std::move(event.ErrorCategory);
  // Sizes are taken before the moves below, which leave the source strings unspecified.
  out.ContentBytes = static_cast<int64_t>(event.Content.size());
  out.OutputBytes = static_cast<int64_t>(event.Output.size());
  out.DurationMs = event.DurationMs;
  if (!event.Input.is_null()) {
    // Redaction sees the whole input before the summary is cut, and must run before the move.
    out.InputSummary = SummarizeJSON(RedactValue(event.Input));
    out.Input = std::move(event.Input);
  }
  out.OutputSummary = SummarizeText(event.Output);
  out.Output = std::move(event.Output);
  // Wider than the classification: "thinking_delta" is recorded as "agent.message", yet its
  // content is withheld and only its length kept.
  const bool thinking = type == "thinking" || type == "reasoning" || type.starts_with("thinking_");
  if (!thinking) {
    out.ContentSummary = SummarizeText(event.Content);
    out.Content = std::move(event.Content);
  }
  return out;
}

}  // namespace qv::record::telemetry
