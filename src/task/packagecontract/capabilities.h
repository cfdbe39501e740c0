// The capabilities document: the package's "skills.json" when it names a schema.
//
// It lists the skills, MCP servers and plugins the task may use. Unlike every other document of
// the package it is decoded strictly: a member that no record declares, at any depth, is an error,
// and nothing but white space may follow the one JSON value.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_fields.h"

namespace qv::task::packagecontract {

namespace json = qv::base::json;

inline constexpr std::string_view kCapabilitiesSchema = "quorvantel.capabilities.v1";

// A skill packaged as a directory. Name is also the directory it is installed under; Path is
// package-relative.
struct PackagedCapability {
  std::string ID;
  std::string Name;
  std::string Path;
  std::string Version;
  std::string SHA256;
  bool Required = false;

  bool operator==(const PackagedCapability&) const = default;
};
constexpr auto FieldsOf(const PackagedCapability*) {
  return base::json::StrictFields{
      base::json::Member{"id", &PackagedCapability::ID},
      base::json::Member{"name", &PackagedCapability::Name},
      base::json::Member{"path", &PackagedCapability::Path},
      base::json::Member{"version", &PackagedCapability::Version},
      base::json::Member{"sha256", &PackagedCapability::SHA256},
      base::json::Member{"required", &PackagedCapability::Required},
  };
}

// An agent plugin packaged as a directory, with the provider ids (compared ignoring case) that
// can use it.
struct PluginCapability {
  std::string ID;
  std::string Name;
  std::string Path;
  std::string Version;
  std::string SHA256;
  std::vector<std::string> Providers;
  bool Required = false;

  bool operator==(const PluginCapability&) const = default;
};
constexpr auto FieldsOf(const PluginCapability*) {
  return base::json::StrictFields{
      base::json::Member{"id", &PluginCapability::ID},
      base::json::Member{"name", &PluginCapability::Name},
      base::json::Member{"path", &PluginCapability::Path},
      base::json::Member{"version", &PluginCapability::Version},
      base::json::Member{"sha256", &PluginCapability::SHA256},
      base::json::Member{"providers", &PluginCapability::Providers},
      base::json::Member{"required", &PluginCapability::Required},
  };
}

// An MCP server the task may use: a local command ("stdio") or an endpoint ("http", "sse").
struct MCPServerCapability {
  std::string Name;
  std::string Transport;
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string URL;
  std::string AuthType;
  std::map<std::string, std::string> Headers;
  bool Required = false;

  bool operator==(const MCPServerCapability&) const = default;
};
constexpr auto FieldsOf(const MCPServerCapability*) {
  return base::json::StrictFields{
      base::json::Member{"name", &MCPServerCapability::Name},
      base::json::Member{"transport", &MCPServerCapability::Transport},
      base::json::Member{"command", &MCPServerCapability::Command},
      base::json::Member{"args", &MCPServerCapability::Args},
      base::json::Member{"env", &MCPServerCapability::Env},
      base::json::Member{"url", &MCPServerCapability::URL},
      base::json::Member{"authType", &MCPServerCapability::AuthType},
      base::json::Member{"headers", &MCPServerCapability::Headers},
      base::json::Member{"required", &MCPServerCapability::Required},
  };
}

struct CapabilitiesDocument {
  std::string SchemaVersion;
  std::vector<PackagedCapability> Skills;
  std::vector<MCPServerCapability> MCPServers;
  std::vector<PluginCapability> Plugins;

  bool operator==(const CapabilitiesDocument&) const = default;
};
constexpr auto FieldsOf(const CapabilitiesDocument*) {
  return base::json::StrictFields{
      base::json::Member{"schemaVersion", &CapabilitiesDocument::SchemaVersion},
      base::json::Member{"skills", &CapabilitiesDocument::Skills},
      base::json::Member{"mcpServers", &CapabilitiesDocument::MCPServers},
      base::json::Member{"plugins", &CapabilitiesDocument::Plugins},
  };
}

// ParseCapabilities decodes and checks a capabilities document. On failure it returns the first
// error and never a partial document:
//   - "decode capabilities: <cause>" for malformed JSON, a wrong type or an undeclared member;
//     "decode capabilities: multiple JSON values" when a second value follows the first;
//   - "unsupported capability schema \"<v>\"" unless the schema is exactly kCapabilitiesSchema;
//   - per skill, then per plugin: "<kind> identity is invalid", "unsafe capability path \"<p>\"",
//     "<kind> <name> requires a SHA-256 digest"; a plugin without providers:
//     "plugin <name> providers are required";
//   - per MCP server: "MCP server name \"<n>\" is invalid", "MCP server <n> command must be an
//     executable name", "MCP server <n> stdio transport cannot define url", "MCP server <n>
//     requires an http or https URL", "MCP server <n> remote transport cannot define command",
//     "MCP server <n> transport \"<t>\" is unsupported".
// The digest's form is checked, not its value. Thread-safe.
Result<CapabilitiesDocument> ParseCapabilities(std::string_view document);

}  // namespace qv::task::packagecontract
