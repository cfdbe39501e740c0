// The "mcpServers" list an ACP session request carries, built from the run's MCP configuration.
//
// The configuration document names servers under "mcpServers"; ACP wants a list of entries,
// local ones ({"name", "command", "args", "env"}) or remote ones ({"type": "http"|"sse", "name",
// "url", "headers"}), with environment and headers as lists of {"name", "value"} pairs. Entries
// come out ordered by server name; remote transports the agent did not advertise in its
// "initialize" result are dropped. Reentrant; never throws.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace qv::agent::acp {

// The ACP server entries of an MCP configuration document, in ascending byte order of server name.
// Blank text or null gives an empty list. An unreadable document fails with
// "parse mcp_config json: <cause>"; an unreadable or incomplete entry is skipped (logged at WARN
// "skipping invalid mcp_config entry" when logger is not null).
base::Result<std::vector<nlohmann::json>> BuildACPMcpServers(std::string_view config,
                                                             const base::log::Logger* logger);

// One entry: local when it has a command, else remote when it has a URL. Errors: "parse entry:
// <cause>", "entry has neither command nor url".
base::Result<nlohmann::json> ConvertACPMcpServer(const std::string& name,
                                                 const nlohmann::json& entry);

// The (http, sse) remote transports an "initialize" result advertises under
// agentCapabilities.mcpCapabilities; false for both when the result does not decode.
std::pair<bool, bool> ExtractACPMcpCapabilities(std::string_view initialize_result);

// The entries whose remote transport the agent accepts; local entries (and anything that is not
// an object) are kept. Each dropped entry is logged at WARN naming the backend and the server.
std::vector<nlohmann::json> FilterACPMcpServersByCapability(std::vector<nlohmann::json> servers,
                                                            bool http, bool sse,
                                                            const std::string& backend,
                                                            const base::log::Logger* logger);

}  // namespace qv::agent::acp
