// The kimi backend: `kimi acp` driven over the Agent Client Protocol.
//
// kimi gets the system prompt in front of the prompt, names its tools by title (mapped to the
// common tool names), and has no notification gate: what a resumed session replays is passed on.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "agent/acpdrivers/acp_driver.h"
#include "agent/tool_backend.h"

namespace qv::agent::acpdrivers {

struct KimiTool {
  // Errors as ExecuteACP's, with "kimi".
  base::Result<Session> Execute(ToolParts& parts, const Context& ctx, const std::string& prompt,
                                const ExecOptions& opts);
};
using KimiBackend = ToolBackend<KimiTool>;

// The common tool name of a tool title such as "Read file: /a/b" ("read_file"): the text before a
// ":" that is not the first character, trimmed and lower-cased, looked up in a small table; a
// title outside the table gives its lower-case text with blanks as "_". Empty for a blank title.
std::string KimiToolNameFromTitle(std::string_view title);

// Lower-case title text to tool name.
using ToolNameTable = std::map<std::string, std::string, std::less<>>;

// kimi's table (which kiro extends).
const ToolNameTable& KimiToolNameTable();

// The rule behind KimiToolNameFromTitle with another table.
std::string ToolNameFromTitle(std::string_view title, const ToolNameTable& names);

}  // namespace qv::agent::acpdrivers
