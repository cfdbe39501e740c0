/*
 * Converts MCP configuration text into the JSON entries of a session request and removes those the
 * agent cannot use. The text is parsed strictly into a map of raw entries, and each is then
 * decoded and converted separately, so one bad entry costs only itself. The flags read from the
 * "initialize" result are meant for the filter, which looks at the "type" that conversion wrote.
 * The functions share no state and pass everything through arguments and results.
 */
#include "agent/acp/mcp_servers.h"

#include <algorithm>
#include <map>
#include <optional>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "agent/lenient_json.h"

namespace qv::agent::acp {

using nlohmann::json;

namespace {

// Holds the fields of local and remote servers together; which ones are used depends on whether
// Command or Url is filled in.
struct McpEntry {
  std::string Type, Command, Url;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env, Headers;
};

// The unnamed pointer only selects the overload by type; its value is never read.
constexpr auto FieldsOf(const McpEntry*) {
  return base::json::Fields{
      base::json::Member{"type", &McpEntry::Type},
      base::json::Member{"command", &McpEntry::Command},
      base::json::Member{"args", &McpEntry::Args},
      base::json::Member{"env", &McpEntry::Env},
      base::json::Member{"url", &McpEntry::Url},
      base::json::Member{"headers", &McpEntry::Headers},
  };
}

// The values stay raw JSON so that a malformed entry fails in its own conversion instead of
// failing the whole document. The optional lets a document without a server table be read as an
// empty list.
struct McpDocument {
  std::optional<std::map<std::string, json>> McpServers;
};

constexpr auto FieldsOf(const McpDocument*) {
  return base::json::Fields{
      base::json::Member{"mcpServers", &McpDocument::McpServers},
  };
}

// Starts from an explicit array so that an empty table gives [] and not null. For example, {"A":
// "1"} becomes [{"name": "A", "value": "1"}].
json Pairs(const std::map<std::string, std::string>& table) {
  json out = json::array();
  for (const auto& [name, value] : table) out.push_back({{"name", name}, {"value", value}});
  return out;
}

}  // namespace

base::Result<json> ConvertACPMcpServer(const std::string& name, const json& entry) {
  McpEntry e;
  if (auto st = base::json::internal::DecodeInto(entry, e); !st) {
    return base::Fail(base::Wrapf(st.error(), "parse entry: {}", st.error()));
  }
  std::string_view command = base::text::TrimSpace(e.Command);
  // A command of only whitespace counts as absent. When both are given the command wins, and url,
  // type and headers are ignored.
  if (!command.empty()) {
    // A local entry gets no "type" key, which is why the capability filter later lets it through.
    return json{
        {"name", name}, {"command", std::string(command)}, {"args", e.Args}, {"env", Pairs(e.Env)}};
  }
  std::string_view url = base::text::TrimSpace(e.Url);
  if (!url.empty()) {
    // Only "sse", in any case and with outer spaces ignored, selects SSE; a missing or unknown
    // type becomes "http".
    bool sse = base::text::ToLower(base::text::TrimSpace(e.Type)) == "sse";
    return json{{"type", sse ? "sse" : "http"},
                {"name", name},
                {"url", std::string(url)},
                {"headers", Pairs(e.Headers)}};
  }
  return base::Fail(base::Error::New("entry has neither command nor url"));
}

base::Result<std::vector<json>> BuildACPMcpServers(std::string_view config,
                                                   const base::log::Logger* logger) {
  std::vector<json> out;
  std::string_view text = base::text::TrimSpace(config);
  if (text.empty() || text == "null") return out;
  auto parsed = base::json::ParseStrict(text);
  if (!parsed) {
    return base::Fail(base::Wrapf(parsed.error(), "parse mcp_config json: {}", parsed.error()));
  }
  auto doc = base::json::FromValue<McpDocument>(*parsed);
  if (!doc) return base::Fail(base::Wrapf(doc.error(), "parse mcp_config json: {}", doc.error()));
  if (!doc->McpServers) return out;
  // std::map already orders the names by bytes.
  for (const auto& [name, entry] : *doc->McpServers) {
    auto converted = ConvertACPMcpServer(name, entry);
    if (!converted) {
      if (logger != nullptr) {
        logger->Warn("skipping invalid mcp_config entry",
                     {{"name", name}, {"error", converted.error()}});
      }
      continue;
    }
    out.push_back(std::move(*converted));
  }
  return out;
}

std::pair<bool, bool> ExtractACPMcpCapabilities(std::string_view initialize_result) {
  auto v = base::json::ParseStrict(initialize_result);
  if (!v || (!v->is_object() && !v->is_null())) return {false, false};
  bool http = false, sse = false;
  const json* caps = lenient::Member(*v, "agentCapabilities");
  if (caps == nullptr || caps->is_null()) return {false, false};
  if (!caps->is_object()) return {false, false};
  const json* mcp = lenient::Member(*caps, "mcpCapabilities");
  if (mcp == nullptr || mcp->is_null()) return {false, false};
  // If either flag is rejected, both come back false, even when http has already been read as
  // true.
  if (!mcp->is_object() || !lenient::GetBool(*mcp, "http", http) ||
      !lenient::GetBool(*mcp, "sse", sse)) {
    return {false, false};
  }
  return {http, sse};
}

std::vector<json> FilterACPMcpServersByCapability(std::vector<json> servers, bool http, bool sse,
                                                  const std::string& backend,
                                                  const base::log::Logger* logger) {
  if (servers.empty()) return servers;
  std::vector<json> kept;
  kept.reserve(servers.size());
  for (auto& entry : servers) {
    if (!entry.is_object()) {
      // Without an object there is no transport to judge, so the entry passes unchanged.
      kept.push_back(std::move(entry));
      continue;
    }
    auto type = entry.find("type");
    // An exact lowercase match is enough for converted entries, because conversion writes only
    // "sse" or "http".
    bool is_sse = type != entry.end() && type->is_string() && *type == "sse";
    bool is_http = type != entry.end() && type->is_string() && *type == "http";
    // With http true and sse false, an "http" entry stays, an "sse" entry goes, and one without a
    // type stays.
    if ((is_sse && !sse) || (is_http && !http)) {
      if (logger != nullptr) {
        std::string name;
        // The name stays empty if it is missing or not a string, so the drop is still logged.
        if (auto n = entry.find("name"); n != entry.end() && n->is_string()) name = *n;
        logger->Warn(is_sse ? "dropping sse MCP server: runtime did not advertise "
                              "mcpCapabilities.sse"
                            : "dropping http MCP server: runtime did not advertise "
                              "mcpCapabilities.http",
                     {{"backend", backend}, {"name", name}});
      }
      continue;
    }
    kept.push_back(std::move(entry));
  }
  return kept;
}

}  // namespace qv::agent::acp
