/*
 * Pins down how a bootstrap document with MCP servers becomes the JSON text handed to opencode.
 * Entries under "mcpServers" are translated into opencode's own form, entries under "mcp" are
 * taken as they stand, and both end up under one "mcp" key, which can sit beside a list of
 * instruction files. Two tests call the translators for one entry and for a whole map directly;
 * the others go through the document builders. Where a test compares exact text, key order,
 * escaping and error wording are part of what it fixes.
 */
#include "agent/cli/opencode_mcp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace qv::agent::cli {
namespace {

using nlohmann::json;
using ::testing::StartsWith;

// An empty string is a success that means "nothing to configure", which differs from both an error
// and an empty JSON object. The empty document, a bare null, and absent, null or empty sections
// all have to end there.
TEST(OpenCodeMCPConfig, NoEntriesGiveNoVariable) {
  for (std::string doc : {std::string(""), std::string(R"({"mcpServers":{},"servers":null})"),
                          std::string(R"({"mcpServers":{},"mcp":{}})"),
                          std::string(R"({"mcpServers":null})"), std::string("null")}) {
    auto content = BuildOpenCodeMCPConfigContent(doc);
    // The streamed message is evaluated only when the assertion fails, so error() is not touched
    // on a result that holds a value.
    ASSERT_TRUE(content) << doc << ": " << content.error().Message();
    EXPECT_EQ(*content, "") << doc;
  }
}

TEST(OpenCodeMCPConfig, TranslatesCommonEntriesWithSortedKeys) {
  // The bootstrap file as the loader writes it, plus one opencode entry of the same name as a
  // translated one (the translated entry wins) and a bare switch.
  const std::string doc = R"({
    "mcpServers": {
      "npx-srv": {"command": "npx", "args": ["-y", "srv"], "env": {"TOKEN": "t"}, "timeout": 30},
      "list-cmd": {"command": ["node", "x.js"], "args": ["ignored"], "enabled": false},
      "remote": {"type": "http", "url": "https://r.example/mcp", "headers": {"Authorization": "Bearer a<b"},
                 "oauth": false, "command": "ignored", "enabled": "yes"},
      "dup": {"command": "translated"}
    },
    "servers": [{"name": "ignored"}],
    "mcp": {
      "dup": {"type": "local", "command": ["native"]},
      "inherited": {"enabled": false}
    }
  })";
  auto content = BuildOpenCodeMCPConfigContent(doc);
  ASSERT_TRUE(content) << content.error().Message();
  EXPECT_EQ(
      *content,
      R"({"mcp":{)"
      R"("dup":{"command":["translated"],"type":"local"},)"
      R"("inherited":{"enabled":false},)"
      R"("list-cmd":{"command":["node","x.js"],"enabled":false,"type":"local"},)"
      R"("npx-srv":{"command":["npx","-y","srv"],"environment":{"TOKEN":"t"},"timeout":30,"type":"local"},)"
      R"("remote":{"headers":{"Authorization":"Bearer a\u003cb"},"oauth":false,"type":"remote","url":"https://r.example/mcp"}}})");
}

// With no "env" in the entry, "environment" is accepted as the source of the same output key.
// Comparing parsed values keeps the order of keys out of this check.
TEST(OpenCodeMCPConfig, EnvironmentKeyWhenNoEnv) {
  auto entry =
      TranslateMCPServerForOpenCode("s", json::parse(R"({"command":"x","environment":{"A":"1"}})"));
  ASSERT_TRUE(entry) << entry.error().Message();
  EXPECT_EQ((*entry)["environment"], json::parse(R"({"A":"1"})"));
}

// Both settings travel in one document, and a key without content is left out: with an empty
// server document the result holds "instructions" alone, with no empty "mcp" object beside it.
TEST(OpenCodeMCPConfig, InstructionsShareTheDocument) {
  auto content =
      BuildOpenCodeConfigContent(R"({"mcpServers":{"a":{"command":"x"}}})", {"/tmp/i.md"});
  ASSERT_TRUE(content) << content.error().Message();
  EXPECT_EQ(*content,
            R"({"instructions":["/tmp/i.md"],"mcp":{"a":{"command":["x"],"type":"local"}}})");
  content = BuildOpenCodeConfigContent("", {"/tmp/i.md"});
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, R"({"instructions":["/tmp/i.md"]})");
}

TEST(OpenCodeMCPConfig, Refusals) {
  struct Case {
    std::string Name;
    std::string Doc;
    std::string Want;  // exact, or a prefix when it ends with "*"
  };
  // The wording shows which stage refuses. A bad document shape is reported as a parse error, a
  // faulty command or args in an entry being translated is reported without the "opencode
  // mcp_config:" prefix, and field checks carry that prefix. A translated entry can also fail a
  // field check, as with timeout 0, and then reads just like a native one. A change to a message
  // has to be made here too.
  const Case cases[] = {
      {"not json", "{", "opencode mcp_config: parse mcp_config: *"},
      {"document not an object", "[]", "opencode mcp_config: parse mcp_config: *"},
      {"mcpServers entry not an object", R"({"mcpServers":{"a":1}})",
       "opencode mcp_config: parse mcp_config: *"},
      {"mcp not an object", R"({"mcp":[1]})", "opencode mcp_config: parse mcp_config: *"},
      {"empty url, no command", R"({"mcpServers":{"a":{"url":""}}})",
       R"(server "a" has neither url nor command)"},
      {"null entry", R"({"mcpServers":{"a":null}})", R"(server "a" has neither url nor command)"},
      {"command number", R"({"mcpServers":{"a":{"command":3}}})",
       R"(server "a": command must be a string or string array)"},
      {"command null", R"({"mcpServers":{"a":{"command":null}}})",
       R"(server "a": command must be a string or string array)"},
      {"command list with number", R"({"mcpServers":{"a":{"command":["x",1]}}})",
       R"(server "a": command array must contain only strings)"},
      {"args not a list", R"({"mcpServers":{"a":{"command":"x","args":"y"}}})",
       R"(server "a": args must be an array)"},
      {"args with number", R"({"mcpServers":{"a":{"command":"x","args":[1]}}})",
       R"(server "a": args must contain only strings)"},
      {"remote headers of numbers", R"({"mcpServers":{"a":{"url":"https://x","headers":{"X":1}}}})",
       R"(opencode mcp_config: server "a": *)"},
      {"translated timeout 0", R"({"mcpServers":{"a":{"command":"x","timeout":0}}})",
       R"(opencode mcp_config: server "a": `timeout` must be a positive integer, got 0)"},
      {"native entry not an object", R"({"mcp":{"a":"x"}})",
       R"(opencode mcp_config: server "a": entry must be a JSON object)"},
      {"native type not a string", R"({"mcp":{"a":{"type":5}}})",
       R"(opencode mcp_config: server "a": `type` must be a string, got 5)"},
      {"native missing type", R"({"mcp":{"a":{"command":["x"]}}})",
       R"(opencode mcp_config: server "a": missing required field `type` (must be "local" or "remote", or use bare {"enabled": bool} to override an inherited server))"},
      {"native switch with other key", R"({"mcp":{"a":{"enabled":true,"x":1}}})",
       R"(opencode mcp_config: server "a": missing required field `type`*)"},
      {"native unknown type", R"({"mcp":{"a":{"type":"stdio"}}})",
       R"(opencode mcp_config: server "a": invalid type "stdio" (must be "local" or "remote"))"},
      {"native local extra key", R"({"mcp":{"a":{"type":"local","command":["x"],"cwd":"/w"}}})",
       R"(opencode mcp_config: server "a": unknown field "cwd")"},
      {"native local without command", R"({"mcp":{"a":{"type":"local","command":[]}}})",
       R"(opencode mcp_config: server "a": local server missing required field `command`)"},
      {"native local fractional timeout",
       R"({"mcp":{"a":{"type":"local","command":["x"],"timeout":1.5}}})",
       R"(opencode mcp_config: server "a": *)"},
      {"native remote without url", R"({"mcp":{"a":{"type":"remote"}}})",
       R"(opencode mcp_config: server "a": remote server missing required field `url`)"},
      {"native remote negative timeout",
       R"({"mcp":{"a":{"type":"remote","url":"u","timeout":-2}}})",
       R"(opencode mcp_config: server "a": `timeout` must be a positive integer, got -2)"},
      {"oauth true", R"({"mcp":{"a":{"type":"remote","url":"u","oauth":true}}})",
       R"(opencode mcp_config: server "a": `oauth`: must be an object or `false`, got true)"},
      {"oauth null", R"({"mcp":{"a":{"type":"remote","url":"u","oauth":null}}})",
       R"(opencode mcp_config: server "a": `oauth`: must be an object or `false`, got null)"},
      {"oauth port 0", R"({"mcp":{"a":{"type":"remote","url":"u","oauth":{"callbackPort":0}}}})",
       R"(opencode mcp_config: server "a": `oauth`: `callbackPort` must be in 1..65535, got 0)"},
      {"oauth unknown key", R"({"mcp":{"a":{"type":"remote","url":"u","oauth":{"client":"x"}}}})",
       R"(opencode mcp_config: server "a": `oauth`: unknown field "client")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto content = BuildOpenCodeMCPConfigContent(c.Doc);
    // On an unexpected success the built text is printed, which is readable at that point because
    // the result then holds a value.
    ASSERT_FALSE(content) << *content;
    // The star is a marker of this table and is cut off before comparing, so "parse mcp_config: *"
    // asks for a message starting with "parse mcp_config: ". This leaves the wording after it
    // free, such as the JSON parser's own.
    if (c.Want.ends_with("*")) {
      EXPECT_THAT(content.error().Message(), StartsWith(c.Want.substr(0, c.Want.size() - 1)));
    } else {
      EXPECT_EQ(content.error().Message(), c.Want);
    }
  }
}

TEST(OpenCodeMCPConfig, NativeEntriesPassAsWritten) {
  const std::string doc = R"({"mcp":{
      "r":{"type":"remote","url":"https://x","oauth":{"clientId":"c","callbackPort":19876},"timeout":5,"enabled":true},
      "off":{"enabled":false}}})";
  auto entries = TranslateMCPConfigForOpenCode(doc);
  ASSERT_TRUE(entries) << entries.error().Message();
  auto parsed = json::parse(doc)["mcp"];
  // Compares JSON values, so nothing may be added, renamed or dropped, not even inside the nested
  // oauth object. Looking up with at() makes a lost entry fail the test, where an inserting lookup
  // would yield an empty one.
  EXPECT_EQ(entries->at("r"), parsed["r"]);
  EXPECT_EQ(entries->at("off"), parsed["off"]);
}

}  // namespace
}  // namespace qv::agent::cli
