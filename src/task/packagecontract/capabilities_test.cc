#include "task/packagecontract/capabilities.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::task::packagecontract {
namespace {

const std::string kDigest(64, 'a');

std::string skill(const std::string& extra = "", const std::string& path = "skills/review",
                  const std::string& sha = kDigest) {
  return R"({"id":"s1","name":"review","path":")" + path + R"(","version":"1","sha256":")" + sha +
         R"(","required":true)" + extra + "}";
}

std::string plugin(const std::string& providers = R"(["claude"])") {
  return R"({"id":"p1","name":"fmt","path":"plugins/fmt","version":"1","sha256":")" + kDigest +
         R"(","providers":)" + providers + R"(,"required":false})";
}

std::string doc(const std::string& skills, const std::string& plugins = "[]",
                const std::string& mcp = "[]") {
  return R"({"schemaVersion":"quorvantel.capabilities.v1","skills":[)" + skills +
         R"(],"plugins":)" + plugins + R"(,"mcpServers":)" + mcp + "}";
}

std::string mcp(const std::string& body) { return "[" + body + "]"; }

TEST(ParseCapabilitiesTest, AcceptsFullDocument) {
  const std::string text =
      doc(skill(), "[" + plugin() + "]",
          mcp(R"({"name":"jira","transport":"stdio","command":"npx","args":["-y","x"],)"
              R"("env":{"ANY_KEY":"v"},"required":true},)"
              R"({"name":"docs","transport":"sse","url":"https://mcp.example/sse",)"
              R"("authType":"dispatch_token","headers":{"X-Free":"1"}})")) +
      " \n\t ";
  auto d = ParseCapabilities(text);
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  ASSERT_EQ(d->Skills.size(), 1u);
  EXPECT_TRUE(d->Skills[0].Required);
  ASSERT_EQ(d->Plugins.size(), 1u);
  EXPECT_EQ(d->Plugins[0].Providers, std::vector<std::string>{"claude"});
  ASSERT_EQ(d->MCPServers.size(), 2u);
  EXPECT_EQ(d->MCPServers[0].Env.at("ANY_KEY"), "v");
  EXPECT_EQ(d->MCPServers[1].Headers.at("X-Free"), "1");
}

TEST(ParseCapabilitiesTest, Refusals) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // exact message, or a prefix when it ends in "*"
  };
  const std::string sv = R"("schemaVersion":"quorvantel.capabilities.v1")";
  const Case cases[] = {
      {"unknown top-level key", "{" + sv + R"(,"extra":1})",
       R"(decode capabilities: unknown field "extra")"},
      {"unknown key in skill", doc(skill(R"(,"x":1)")),
       R"(decode capabilities: unknown field "x")"},
      {"unknown key in plugin", doc(skill(), R"([{"id":"p","bogus":true}])"),
       R"(decode capabilities: unknown field "bogus")"},
      {"unknown key in mcp", doc(skill(), "[]", mcp(R"({"name":"a","cmd":"x"})")),
       R"(decode capabilities: unknown field "cmd")"},
      {"second value", doc(skill()) + "\n{}", "decode capabilities: multiple JSON values"},
      {"second scalar value", doc(skill()) + " 5", "decode capabilities: multiple JSON values"},
      {"trailing garbage", doc(skill()) + " ]", "decode capabilities: *"},
      {"syntax error", R"({"schemaVersion": })", "decode capabilities: *"},
      {"wrong type", "{" + sv + R"(,"skills":{}})",
       "decode capabilities: cannot unmarshal object*"},
      {"skills list type", "{" + sv + R"(,"skills":"x"})",
       R"(decode capabilities: cannot unmarshal string into field "skills" of type []object)"},
      {"skill required type", doc(skill(R"(,"required":"yes")")),
       R"(decode capabilities: cannot unmarshal string into field "skills.required" of type bool)"},
      {"plugin providers type", doc(skill(), R"([{"id":"p","providers":"claude"}])"),
       R"(decode capabilities: cannot unmarshal string into field "plugins.providers" of type []string)"},
      {"mcp env type", doc(skill(), "[]", mcp(R"({"name":"a","env":{"K":1}})")),
       R"(decode capabilities: cannot unmarshal number into field "mcpServers.env" of type string)"},
      {"mcp headers type", doc(skill(), "[]", mcp(R"({"name":"a","headers":[]})")),
       R"(decode capabilities: cannot unmarshal array into field "mcpServers.headers" of type map[string]string)"},
      {"not an object", "[]", "decode capabilities: *"},
      {"empty", "", "decode capabilities: *"},
      {"schema upper case", R"({"schemaVersion":"QUORVANTEL.CAPABILITIES.V1"})",
       R"(unsupported capability schema "QUORVANTEL.CAPABILITIES.V1")"},
      {"schema missing", "{}", R"(unsupported capability schema "")"},
      {"skill name",
       doc(R"({"id":"s","name":"-x","path":"a","version":"1","sha256":")" + kDigest + R"("})"),
       "skill identity is invalid"},
      {"skill no version", doc(R"({"id":"s","name":"x","path":"a","sha256":")" + kDigest + R"("})"),
       "skill identity is invalid"},
      {"path climbs out", doc(skill("", "a/../../x")), R"(unsafe capability path "a/../../x")"},
      {"path is dot", doc(skill("", "a/..")), R"(unsafe capability path "a/..")"},
      {"path absolute", doc(skill("", "/etc")), R"(unsafe capability path "/etc")"},
      {"path backslash", doc(skill("", "a\\\\b")), R"(unsafe capability path "a\\b")"},
      {"path empty", doc(skill("", "")), R"(unsafe capability path "")"},
      {"digest 63", doc(skill("", "a", std::string(63, 'a'))),
       "skill review requires a SHA-256 digest"},
      {"digest not hex", doc(skill("", "a", std::string(63, 'a') + "g")),
       "skill review requires a SHA-256 digest"},
      {"plugin without providers", doc(skill(), "[" + plugin("[]") + "]"),
       "plugin fmt providers are required"},
      {"skills checked before plugins", doc(skill("", "../x"), "[" + plugin("[]") + "]"),
       R"(unsafe capability path "../x")"},
      {"mcp name", doc(skill(), "[]", mcp(R"({"name":"a b","transport":"stdio","command":"x"})")),
       R"(MCP server name "a b" is invalid)"},
      {"stdio command with args",
       doc(skill(), "[]", mcp(R"({"name":"a","transport":"stdio","command":"npx -y srv"})")),
       "MCP server a command must be an executable name"},
      {"stdio command absolute",
       doc(skill(), "[]", mcp(R"({"name":"a","transport":"stdio","command":"/bin/sh"})")),
       "MCP server a command must be an executable name"},
      {"stdio command shell",
       doc(skill(), "[]", mcp(R"({"name":"a","transport":"stdio","command":"x;rm"})")),
       "MCP server a command must be an executable name"},
      {"stdio with url",
       doc(skill(), "[]",
           mcp(R"({"name":"a","transport":"stdio","command":"x","url":"http://h"})")),
       "MCP server a stdio transport cannot define url"},
      {"sse other scheme",
       doc(skill(), "[]", mcp(R"({"name":"a","transport":"sse","url":"ftp://h/x"})")),
       "MCP server a requires an http or https URL"},
      {"sse no host",
       doc(skill(), "[]", mcp(R"({"name":"a","transport":"sse","url":"https:///x"})")),
       "MCP server a requires an http or https URL"},
      {"http with command",
       doc(skill(), "[]", mcp(R"({"name":"a","transport":"http","url":"http://h","command":"x"})")),
       "MCP server a remote transport cannot define command"},
      {"transport upper case",
       doc(skill(), "[]", mcp(R"({"name":"a","transport":"STDIO","command":"x"})")),
       R"(MCP server a transport "STDIO" is unsupported)"},
      {"transport empty", doc(skill(), "[]", mcp(R"({"name":"a"})")),
       R"(MCP server a transport "" is unsupported)"},
  };
  for (const Case& c : cases) {
    auto d = ParseCapabilities(c.text);
    ASSERT_FALSE(d.has_value()) << c.name;
    const std::string got = d.error().Message();
    if (!c.want.empty() && c.want.back() == '*') {
      EXPECT_EQ(got.rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << c.name << ": " << got;
      EXPECT_NE(got, "decode capabilities: multiple JSON values") << c.name;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

TEST(ParseCapabilitiesTest, AcceptedForms) {
  const std::string accepted[] = {
      doc(skill("", "./skills/review")),
      doc(skill("", "a/../b")),
      doc(skill("", "skills/..hidden")),
      doc(skill("", "a", std::string(64, 'F'))),
      doc(skill(), "[" + plugin(R"(["Claude","codex"])") + "]"),
      doc(skill(), "[]",
          mcp(R"({"name":"a.b_c-1","transport":"stdio","command":"node_modules/.bin/srv+x"})")),
      doc(skill(), "[]", mcp(R"({"name":"a","transport":"http","url":"HTTP://h:8080/mcp"})")),
      R"({"schemaVersion":"quorvantel.capabilities.v1"})",
  };
  for (const std::string& text : accepted) {
    auto d = ParseCapabilities(text);
    EXPECT_TRUE(d.has_value()) << text << ": " << d.error().Message();
  }
}

}  // namespace
}  // namespace qv::task::packagecontract
