// The opencode tool's configuration document for one run.
//
// opencode takes extra configuration as one JSON object in OPENCODE_CONFIG_CONTENT. The run's MCP
// configuration (the bootstrap "mcp.json") is turned into its "mcp" table: the common
// "mcpServers" entries are translated, opencode's own "mcp" entries are checked and passed on as
// written, and every entry that ends up in the output is checked strictly against opencode's
// entry forms (local, remote, or a bare {"enabled": bool} switch). Any error refuses the whole
// run. Nothing is written to disk and nothing is logged here.
//
// Thread-safety: pure functions.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace qv::agent::cli {

// The compact, key-sorted text {"mcp":{...}} for a run's MCP configuration, or "" when the
// document is empty or yields no entry (the backend then sets no variable). Errors are prefixed
// "opencode mcp_config: " (entry checks, parse, marshal) or name the server (`server "<name>":
// ...`).
base::Result<std::string> BuildOpenCodeMCPConfigContent(std::string_view mcp_config);

// As BuildOpenCodeMCPConfigContent, with "instructions" naming the given files (when any) in the
// same document, so that one variable carries both.
base::Result<std::string> BuildOpenCodeConfigContent(std::string_view mcp_config,
                                                     const std::vector<std::string>& instructions);

// The document the tool gets when the user's configuration (`user`, the OPENCODE_CONFIG_CONTENT of
// Config.Env) meets the one built for the run (`built`, from BuildOpenCodeConfigContent): the
// user's object with the run's "mcp" table in place of its own and the run's instruction files
// after its own "instructions" (a value there that is not a list is replaced), compact with
// sorted keys. nullopt when `user` is not a JSON object: no merge is possible.
std::optional<std::string> MergeOpenCodeConfigContent(std::string_view user,
                                                      std::string_view built);

// The accepted entries by server name.
base::Result<std::map<std::string, nlohmann::json>> TranslateMCPConfigForOpenCode(
    std::string_view mcp_config);

// Checks opencode's own entries; returns them unchanged.
base::Result<std::map<std::string, nlohmann::json>> ValidateOpenCodeNativeMCPMap(
    const std::map<std::string, nlohmann::json>& entries);
base::Result<nlohmann::json> ValidateOpenCodeNativeMCPEntry(const std::string& name,
                                                            const nlohmann::json& entry);

// The opencode entry for one common "mcpServers" entry (a JSON object).
base::Result<nlohmann::json> TranslateMCPServerForOpenCode(const std::string& name,
                                                           const nlohmann::json& server);

// The command of a common entry: a list of strings, or a string followed by its "args". An entry
// without "command" gives an empty list.
base::Result<std::vector<std::string>> OpenCodeCommand(const nlohmann::json& server);
// An optional list of strings under `key`.
base::Result<std::vector<std::string>> StringSliceField(const nlohmann::json& server,
                                                        std::string_view key);

// Checks an "oauth" value: false, or an object of the OAuth form.
base::Status ValidateOpenCodeOAuth(const nlohmann::json& raw);

}  // namespace qv::agent::cli
