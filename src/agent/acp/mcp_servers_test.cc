/*
 * Pins how an mcp_config text becomes the server list of a session request, and how that list is
 * cut down to the remote kinds a runtime advertises. The conversion tests compare the list as one
 * compact string, so entry order, field names and the shape of headers and env are checked
 * together. The capability tests read the http and sse flags from a reply and pass them to the
 * filter. CapturingLogger lets a skipped or dropped entry be checked by its warning as well as by
 * its absence.
 */
#include "agent/acp/mcp_servers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "tests/support/capturing_logger.h"

namespace qv::agent::acp {
namespace {

using nlohmann::json;

// The list as it is written into a session request.
std::string Written(const std::vector<json>& list) { return base::json::CompactSorted(json(list)); }

TEST(BuildACPMcpServers, EmptyConfigurations) {
  // None of these is an error: blank text, null, an object without mcpServers, and an mcpServers
  // that is empty or null. A "servers" key does not count, so its entry is ignored.
  for (std::string cfg : {"", "  \n ", "null", R"({"servers":[{"command":"x"}]})",
                          R"({"mcpServers":{}})", R"({"mcpServers":null})"}) {
    auto list = BuildACPMcpServers(cfg, nullptr);
    ASSERT_TRUE(list.has_value()) << cfg;
    EXPECT_EQ(Written(*list), "[]") << cfg;
  }
}

TEST(BuildACPMcpServers, UnreadableDocumentFails) {
  // A wrong type fails where an absent value would not: mcpServers as an array, or an array at the
  // top. The last text holds a valid object, but what trails it spoils the document.
  for (std::string cfg : {"{", R"({"mcpServers":[]})", "[1]", R"({"mcpServers":{}} x)"}) {
    auto list = BuildACPMcpServers(cfg, nullptr);
    ASSERT_FALSE(list.has_value()) << cfg;
    EXPECT_TRUE(list.error().Message().starts_with("parse mcp_config json: "))
        << list.error().Message();
  }
}

TEST(BuildACPMcpServers, ConvertsSortsAndSkipsInvalidEntries) {
  CapturingLogger logs;
  auto logger = logs.Logger();
  // The names come out as C, a, b, d: sorted by byte, so upper case goes first. In "b" the command
  // wins over the url, while the blank command in "C" counts as none and its url is used. " SSE "
  // is trimmed and folded; "streamable-http" and "websocket" both end up as http.
  auto list = BuildACPMcpServers(R"({"mcpServers":{
      "b": {"command": " node ", "args": ["srv.js"], "env": {"Z": "1", "A": "2"}, "url": "http://ignored"},
      "a": {"type": " SSE ", "url": " https://a.example/sse ", "headers": {"X-Key": "k", "Accept": "*/*"}},
      "C": {"command": "  ", "url": "https://c.example/mcp", "type": "streamable-http"},
      "d": {"type": "websocket", "url": "wss://d.example"},
      "e": {"command": "x", "args": "not a list"},
      "f": {"type": "http"}
    }})",
                                 &logger);
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  EXPECT_EQ(
      Written(*list),
      R"([{"headers":[],"name":"C","type":"http","url":"https://c.example/mcp"},)"
      R"({"headers":[{"name":"Accept","value":"*/*"},{"name":"X-Key","value":"k"}],"name":"a","type":"sse","url":"https://a.example/sse"},)"
      R"({"args":["srv.js"],"command":"node","env":[{"name":"A","value":"2"},{"name":"Z","value":"1"}],"name":"b"},)"
      R"({"headers":[],"name":"d","type":"http","url":"wss://d.example"}])");

  EXPECT_TRUE(logs.Records().Has(base::log::Level::kWarn, "skipping invalid mcp_config entry",
                                 "name", "e"));
  EXPECT_TRUE(logs.Records().Has(base::log::Level::kWarn, "skipping invalid mcp_config entry",
                                 "name", "f"));
  // Each bad entry has its own reason: "f" has nothing to start or reach, and the args of "e" have
  // the wrong type. Neither stops the other four from being converted.
  EXPECT_NE(logs.Text().find("entry has neither command nor url"), std::string::npos);
  EXPECT_NE(logs.Text().find("parse entry: "), std::string::npos);
}

TEST(BuildACPMcpServers, LocalEntryWithoutArgsOrEnv) {
  auto list = BuildACPMcpServers(R"({"mcpServers":{"x":{"command":"srv"}}})", nullptr);
  ASSERT_TRUE(list.has_value());
  // Missing args and env are written as empty arrays, not left out, and a local entry carries no
  // type.
  EXPECT_EQ(Written(*list), R"([{"args":[],"command":"srv","env":[],"name":"x"}])");
}

TEST(ExtractACPMcpCapabilities, Table) {
  struct Case {
    std::string Raw;
    bool Http, Sse;
  };
  // In the fourth case the wrongly typed http flag costs the valid sse flag too: the result is
  // false for both, as for text that is not JSON.
  const Case cases[] = {
      {R"({"agentCapabilities":{"mcpCapabilities":{"http":true,"sse":true}}})", true, true},
      {R"({"agentCapabilities":{"mcpCapabilities":{"http":true}}})", true, false},
      {"{}", false, false},
      {R"({"agentCapabilities":{"mcpCapabilities":{"http":"yes","sse":true}}})", false, false},
      {"not json", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Raw);
    auto [http, sse] = ExtractACPMcpCapabilities(c.Raw);
    EXPECT_EQ(http, c.Http);
    EXPECT_EQ(sse, c.Sse);
  }
}

TEST(FilterACPMcpServersByCapability, DropsUnadvertisedRemoteKinds) {
  std::vector<json> list = {
      json{{"type", "http"}, {"name", "h"}, {"url", "u"}, {"headers", json::array()}},
      json{{"name", "local"}, {"command", "c"}, {"args", json::array()}, {"env", json::array()}},
      json{{"type", "sse"}, {"name", "s"}, {"url", "u"}, {"headers", json::array()}},
      json("not an object"),
  };
  CapturingLogger logs;
  auto logger = logs.Logger();
  auto [http, sse] = ExtractACPMcpCapabilities("{}");
  auto kept = FilterACPMcpServersByCapability(list, http, sse, "kimi", &logger);
  // The entry without a type and the one that is not an object are not remote kinds, so both stay,
  // in their old order.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["name"], "local");
  EXPECT_EQ(kept[1], json("not an object"));
  EXPECT_TRUE(logs.Records().Has(
      base::log::Level::kWarn,
      "dropping http MCP server: runtime did not advertise mcpCapabilities.http", "name", "h"));
  EXPECT_TRUE(logs.Records().Has(
      base::log::Level::kWarn,
      "dropping sse MCP server: runtime did not advertise mcpCapabilities.sse", "backend", "kimi"));
  // One warning for each dropped entry and none for the kept ones.
  EXPECT_EQ(logs.Lines().size(), 2u);

  // With both advertised everything stays; a null logger is fine.
  EXPECT_EQ(FilterACPMcpServersByCapability(list, true, true, "kimi", nullptr).size(), 4u);
  // Only the sse entry goes, so 4 - 1 = 3.
  EXPECT_EQ(FilterACPMcpServersByCapability(list, true, false, "kimi", nullptr).size(), 3u);
}

}  // namespace
}  // namespace qv::agent::acp
