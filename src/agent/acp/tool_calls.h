// Turning ACP tool-call notifications into tool-use and tool-result messages.
//
// Agents reveal a call's input at different moments: with the "tool_call" that starts it, in a
// later update, only as text in the call's content, or never. The client announces each call once,
// as soon as its input is known and at its end at the latest; these free functions derive the
// announced name, input and output text. Reentrant; never throws.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qv::agent::acp {

// The tool name a call is announced under, from its title ("read: /a/b" gives "read_file") and,
// for titles without a "name:" prefix, its kind ("execute" gives "terminal"). Possibly empty.
std::string HermesToolNameFromTitle(std::string_view title, std::string_view kind);

// The text of a call's content items, joined with "\n": the text of "content" items whose content
// is of type "text", and a short summary (paths and byte counts, never the texts) of "diff" items.
// `items` is a JSON array; anything else gives "".
std::string ExtractACPToolCallText(const nlohmann::json& items);

// A raw JSON value as text: "" for empty or null, a string unescaped, anything else compacted.
std::string StringifyACPValue(std::string_view raw);

// A call's input from argument text: no input (null) for blank text or "null", the object the
// text holds, or else {"text": the trimmed text}.
nlohmann::json ParseToolArgsJSON(std::string_view text);

}  // namespace qv::agent::acp
