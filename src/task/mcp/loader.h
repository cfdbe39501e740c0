// The MCP configuration of an agent run.
//
// Before an agent runs, Load decides which MCP servers it may use and writes them into
// <bootstrap>/mcp.json: the user's own servers, the task package's "mcp.json" servers and the
// servers of the package's "skills.json" are merged (later sources replace earlier ones whole, by
// name), required servers are checked, each server's authentication headers are resolved (stored
// OAuth tokens, the user's agent configuration, the dispatch's MCP token) and, for zelto runs, the
// environment of local server commands is projected. The agent backends read the written file
// and translate it into each tool's own form, so its byte form is a contract.
//
// Neither function keeps state or takes a lock; concurrent callers use different bootstrap
// directories. Header and token values are never logged.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "task/packagecontract/manifest.h"

namespace qv::task::mcp {

// What Load reads. Empty documents mean "absent".
struct LoadOptions {
  // Directory that receives "mcp.json"; required.
  std::string BootstrapDir;
  // Provider id of the agent that will use the file ("claude", "zelto", ...).
  std::string Provider;
  // The user's MCP configuration (object with "mcpServers").
  std::string UserMCPJSON;
  // The task package's "mcp.json" (its "servers" object is read).
  std::string PackageMCPJSON;
  // The task package's "skills.json" (capabilities document, or the plain "mcpServers" list).
  std::string SkillsJSON;
  // Only RequiredMCPServers is read.
  packagecontract::Policy Policy;
  // The dispatch's (or conversation turn's) MCP token, for "quorvantel-dispatch" servers.
  std::string DispatchMCPToken;
};

// One effective server; an element of the file's "servers" list.
struct LoadedServer {
  std::string Name;
  std::string Transport;
  std::string Command;  // "" for a remote server
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string URL;
  std::string AuthType;
  std::map<std::string, std::string> Headers;  // includes the resolved authentication header

  bool operator==(const LoadedServer&) const = default;
};

struct LoadResult {
  // <BootstrapDir>/mcp.json, or "" when no input document was given (nothing was written).
  std::string ConfigPath;
  // The effective servers in ascending byte order of their names.
  std::vector<LoadedServer> Servers;
  // Server name to the source it came from: "user", "task" or "skills".
  std::map<std::string, std::string> Sources;
};

// Merges the three sources, checks and authenticates the servers and writes <bootstrap>/mcp.json
// (mode 0600 when any server carries an environment or headers, else 0644 for a new file).
// With all three documents empty it writes nothing and returns an empty result. Every failure
// ends the call with no partial result; the error names the server or document at fault.
Result<LoadResult> Load(const LoadOptions& opts);

// The environment of a local MCP server command: for the cloud MCP proxy run through the daemon's
// own uvx (the bare name, found in the daemon's PATH, or that program's absolute path) with the
// proxy package as its first argument, `env` with the user's cloud credentials projected from the
// cloud CLI's active profile (unless the environment already names credentials); otherwise a copy
// of `env`. `env` is taken as a package's: one that sets PATH or any UV_* or PIP_* variable gets
// no credentials. Never fails: any problem with the cloud CLI's configuration leaves the
// credentials out. An empty result means none.
std::map<std::string, std::string> ProjectLocalCommandEnv(
    std::string_view command, const std::vector<std::string>& args,
    const std::map<std::string, std::string>& env);

// ProjectLocalCommandEnv for `env` that is the daemon's own environment rather than a package's:
// its PATH and uv settings are the user's, so they do not keep the credentials out.
std::map<std::string, std::string> ProjectDaemonCommandEnv(
    std::string_view command, const std::vector<std::string>& args,
    const std::map<std::string, std::string>& env);

}  // namespace qv::task::mcp
