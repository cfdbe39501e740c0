// JSON helpers of the ACP client that keep member values as the agent wrote them.
//
// Replies hand their "result" to the caller unparsed, error data and tool output are reported in
// the agent's own words, so the client needs the exact bytes of a member's value, not a
// re-encoding of it. Everything here is reentrant and never throws.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::agent::acp::internal {

// One member of a JSON object: its name (unescaped) and its value's exact text.
struct RawMember {
  std::string Name;
  std::string_view Raw;
};

// Parses a whole text as one JSON value (nesting is bounded, trailing text refused); nullopt on
// any error.
std::optional<nlohmann::json> ParseValue(std::string_view text);

// The members of a JSON object text, in document order, with views into `text`. nullopt when the
// text is not one JSON object.
std::optional<std::vector<RawMember>> SplitObject(std::string_view text);

// SplitObject for a text already known to be one valid JSON object (a member of a parsed line):
// scans it without parsing it again.
std::vector<RawMember> SplitValidObject(std::string_view text);

// The string a raw JSON value taken from valid JSON holds, or nullopt when it is not a string.
std::optional<std::string> DecodeValidString(std::string_view raw);

// The raw value of the member named `name` (exact match; the last of duplicates), or nullopt.
std::optional<std::string_view> FindExact(const std::vector<RawMember>& members,
                                          std::string_view name);
// As FindExact, falling back to the first ASCII case-insensitive match, the way records are
// decoded elsewhere in this package.
std::optional<std::string_view> FindFold(const std::vector<RawMember>& members,
                                         std::string_view name);
// The member FindFold picks, or nullptr.
const RawMember* FindFoldMember(const std::vector<RawMember>& members, std::string_view name);

// The text with the white space between tokens removed; strings, numbers and member order are
// kept as written. The text must be valid JSON.
std::string CompactRaw(std::string_view text);

// A JSON text is empty or the literal null (after trimming).
bool IsEmptyOrNull(std::string_view raw);

}  // namespace qv::agent::acp::internal
