// Reading ACP session notifications: update kinds, token counts and prompt outcomes.
//
// Agents disagree on how they spell update kinds and token-count keys, so everything here
// normalises: "agentMessageChunk", "AGENT-MESSAGE-CHUNK" and "agent_message_chunk" are one kind,
// and each token count is looked up under several names. Reentrant; never throws.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "agent/acp/client.h"

namespace qv::agent::acp {

// Canonical update kinds.
inline constexpr std::string_view kUpdateTurnEnd = "turn_end";
inline constexpr std::string_view kUpdateToolCall = "tool_call";
inline constexpr std::string_view kUpdateToolCallUpdate = "tool_call_update";
inline constexpr std::string_view kUpdateUsage = "usage_update";
inline constexpr std::string_view kUpdateAgentMessageChunk = "agent_message_chunk";
inline constexpr std::string_view kUpdateAgentThoughtChunk = "agent_thought_chunk";

// The canonical kind of a kind text (trimmed, "_" and "-" removed, case ignored), or empty. The
// view refers to one of the kUpdate constants.
std::string_view NormalizedACPUpdateKind(std::string_view text);
// The same as a string.
std::string NormalizeACPUpdateType(std::string_view text);

// The kind and payload of an update: from its "sessionUpdate", else its "type" (the payload is
// then the whole update), else from the name of its only member (the payload is that member's
// value); otherwise an empty kind and the whole update.
std::pair<std::string, std::string> NormalizeACPUpdate(std::string_view update);

// The four counts of a usage object and which of them it carried. Empty, null or a non-object
// gives zeros, none present.
std::pair<TokenUsage, AcpUsagePresence> ParseACPTokenUsageWithPresence(std::string_view raw);

// The first count that the members named `names` (tried in order, absent ones skipped) yield: a
// number (or a string holding a JSON number), truncated toward zero, or a string holding a
// decimal integer. 0 when none does. Values beyond the 64-bit range saturate.
int64_t AcpUsageInt64(const nlohmann::json& object, std::span<const std::string_view> names);

}  // namespace qv::agent::acp
