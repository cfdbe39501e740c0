// Telemetry: turning agent messages into runtime events, and keeping secrets and local paths out
// of what is stored and sent.
//
// All functions are pure, never fail and may run on any thread at once; the redaction vocabulary
// is fixed at program start.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/json.h"
#include "record/events/event.h"
#include "record/telemetry/provider_event.h"

namespace qv::record::telemetry {

using events::EventType;
using events::RuntimeEvent;

inline constexpr size_t kSummaryLimit = 1024;
inline constexpr std::string_view kRedacted = "[REDACTED]";
inline constexpr std::string_view kLocalPath = "[LOCAL_PATH]";

// What NormalizeProviderEvent makes of one agent message.
struct NormalizedProviderEvent {
  EventType Type;  // the runtime event type the message is recorded under
  std::string Tool;
  std::string CallID;
  std::string Status;
  std::string SessionID;
  std::string TurnID;
  std::string Model;
  std::string ErrorCategory;
  std::string InputSummary;    // redacted input as compact JSON, cut to 1024 bytes
  std::string OutputSummary;   // redacted output, cut to 1024 bytes
  std::string ContentSummary;  // redacted content, cut to 1024 bytes; empty for thinking
  std::optional<base::json::Value> Input;  // raw
  std::string Output;                      // raw
  std::string Content;                     // raw; empty for thinking
  int64_t ContentBytes = 0;
  int64_t OutputBytes = 0;
  int64_t DurationMs = 0;
};

// Classifies and summarises one provider event.
NormalizedProviderEvent NormalizeProviderEvent(const ProviderEvent& event);
// The same, moving the event's texts and input into the result instead of copying them (its Type
// is left as it was, the rest unspecified).
NormalizedProviderEvent NormalizeProviderEvent(ProviderEvent&& event);
// NormalizeProviderEvent(event).Type without the rest of its work.
EventType ClassifyProviderEvent(const ProviderEvent& event);

// The redacted copy of an event payload: sensitive keys become "[REDACTED]", an absolute path
// directly under a path key becomes "[LOCAL_PATH]/<base name>", every other text (at any depth)
// is redacted and cut to 1024 bytes. Objects and lists are walked; numbers, booleans and null
// stay. Values under the top-level keys named in `typed` are records the emitter placed there
// whole (lists of texts, tables, state names) and are kept as they are.
base::json::Value SanitizePayload(const base::json::Value& payload,
                                  const std::set<std::string, std::less<>>& typed = {});

// The copy of an event reported live: the payload loses the top-level keys "prompt",
// "systemPrompt", "input", "output", "content" and "error" and is re-encoded compactly with keys
// in byte order (integers stay exact). A payload that is not a JSON object is removed; JSON null
// stays null; an empty payload stays empty.
RuntimeEvent CompactRuntimeEventForLive(const RuntimeEvent& event);

// Building blocks, exposed for tests and for the engine's own summaries.
EventType ClassifyEvent(std::string_view normalized_type, std::string_view tool);
bool IsSensitiveKey(std::string_view key);
bool IsPathKey(std::string_view key);
bool IsAbsolutePath(std::string_view text);
std::string RedactText(std::string_view text);
base::json::Value RedactValue(const base::json::Value& value);
std::string SummarizeText(std::string_view text);
std::string SummarizeJSON(const base::json::Value& value);

}  // namespace qv::record::telemetry
