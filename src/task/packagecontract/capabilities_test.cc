/*
 * Runs ParseCapabilities over JSON text put together by small string builders. By default the
 * skill and plugin builders give entries that pass the checks, so a refusal case spoils one part
 * through an argument and expects the message for just that part. One test reads decoded values
 * back, one pins error texts and the order of the checks, and one lists unusual forms that must
 * stay accepted. The builders paste their arguments in without escaping, so callers pass JSON
 * text, not plain values.
 */
#include "task/packagecontract/capabilities.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::task::packagecontract {
namespace {

// The parentheses matter: they select the count-and-character constructor and give 64 hex digits,
// the length ValidDigest demands. Braces would build a two-character string instead, and the
// default skill and plugin would then be refused.
const std::string kDigest(64, 'a');

// extra lands after the last member, so it must begin with its own comma. path is raw JSON: the
// C++ literal "a\\\\b" puts two backslashes into the document, which decode to the single one that
// SafeRelativePath refuses. An extra that sets "required" repeats a key already present.
std::string Skill(const std::string& extra = "", const std::string& path = "skills/review",
                  const std::string& sha = kDigest) {
  return R"({"id":"s1","name":"review","path":")" + path + R"(","version":"1","sha256":")" + sha +
         R"(","required":true)" + extra + "}";
}

// providers is the whole JSON array, brackets included; passing "[]" produces the empty list that
// ParseCapabilities refuses for a plugin.
std::string Plugin(const std::string& providers = R"(["claude"])") {
  return R"({"id":"p1","name":"fmt","path":"plugins/fmt","version":"1","sha256":")" + kDigest +
         R"(","providers":)" + providers + R"(,"required":false})";
}

// The arguments are not alike: skills goes between brackets supplied here, while plugins and mcp
// must bring their own. An empty skills string therefore gives an empty list, but an empty plugins
// string would give malformed JSON.
std::string Doc(const std::string& skills, const std::string& plugins = "[]",
                const std::string& mcp = "[]") {
  return R"({"schemaVersion":"quorvantel.capabilities.v1","skills":[)" + skills +
         R"(],"plugins":)" + plugins + R"(,"mcpServers":)" + mcp + "}";
}

// Supplies the brackets that Doc expects around its server list; body may hold several objects
// separated by commas.
std::string Mcp(const std::string& body) { return "[" + body + "]"; }

TEST(ParseCapabilitiesTest, AcceptsFullDocument) {
  // Env and header keys are free-form map entries, so ANY_KEY and X-Free pass although undeclared
  // members of a record are errors. The white space at the end must be skipped too, leaving
  // nothing after the first value.
  const std::string text =
      Doc(Skill(), "[" + Plugin() + "]",
          Mcp(R"({"name":"jira","transport":"stdio","command":"npx","args":["-y","x"],)"
              R"("env":{"ANY_KEY":"v"},"required":true},)"
              R"({"name":"docs","transport":"sse","url":"https://mcp.example/sse",)"
              R"("authType":"dispatch_token","headers":{"X-Free":"1"}})")) +
      " \n\t ";
  auto d = ParseCapabilities(text);
  // A fatal assertion, because the lines below dereference d; the size checks are fatal for the
  // same reason, as they guard the indexing.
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
    std::string Name;
    std::string Text;
    std::string Want;  // exact message, or a prefix when it ends in "*"
  };
  // Left without braces so that a case can append a further member, starting with a comma, and
  // close the object itself.
  const std::string sv = R"("schemaVersion":"quorvantel.capabilities.v1")";
  // Several rows fix an order or a boundary. For "a/../../x" the depth in SafeRelativePath goes 1,
  // 0, -1 and fails at once, while "a/.." ends at 0 and fails the final test. After a full
  // document, " 5" parses as a second value, but " ]" is handed to the parser as one byte and
  // yields a parse error instead. The row with both a bad skill path and a plugin lacking
  // providers expects the path error, since skills are checked first.
  const Case cases[] = {
      {"unknown top-level key", "{" + sv + R"(,"extra":1})",
       R"(decode capabilities: unknown field "extra")"},
      {"unknown key in skill", Doc(Skill(R"(,"x":1)")),
       R"(decode capabilities: unknown field "x")"},
      {"unknown key in plugin", Doc(Skill(), R"([{"id":"p","bogus":true}])"),
       R"(decode capabilities: unknown field "bogus")"},
      {"unknown key in mcp", Doc(Skill(), "[]", Mcp(R"({"name":"a","cmd":"x"})")),
       R"(decode capabilities: unknown field "cmd")"},
      {"second value", Doc(Skill()) + "\n{}", "decode capabilities: multiple JSON values"},
      {"second scalar value", Doc(Skill()) + " 5", "decode capabilities: multiple JSON values"},
      {"trailing garbage", Doc(Skill()) + " ]", "decode capabilities: *"},
      {"syntax error", R"({"schemaVersion": })", "decode capabilities: *"},
      {"wrong type", "{" + sv + R"(,"skills":{}})",
       "decode capabilities: cannot unmarshal object*"},
      {"skills list type", "{" + sv + R"(,"skills":"x"})",
       R"(decode capabilities: cannot unmarshal string into field "skills" of type []object)"},
      {"skill required type", Doc(Skill(R"(,"required":"yes")")),
       R"(decode capabilities: cannot unmarshal string into field "skills.required" of type bool)"},
      {"plugin providers type", Doc(Skill(), R"([{"id":"p","providers":"claude"}])"),
       R"(decode capabilities: cannot unmarshal string into field "plugins.providers" of type []string)"},
      {"mcp env type", Doc(Skill(), "[]", Mcp(R"({"name":"a","env":{"K":1}})")),
       R"(decode capabilities: cannot unmarshal number into field "mcpServers.env" of type string)"},
      {"mcp headers type", Doc(Skill(), "[]", Mcp(R"({"name":"a","headers":[]})")),
       R"(decode capabilities: cannot unmarshal array into field "mcpServers.headers" of type map[string]string)"},
      {"not an object", "[]", "decode capabilities: *"},
      {"empty", "", "decode capabilities: *"},
      {"schema upper case", R"({"schemaVersion":"QUORVANTEL.CAPABILITIES.V1"})",
       R"(unsupported capability schema "QUORVANTEL.CAPABILITIES.V1")"},
      {"schema missing", "{}", R"(unsupported capability schema "")"},
      {"skill name",
       Doc(R"({"id":"s","name":"-x","path":"a","version":"1","sha256":")" + kDigest + R"("})"),
       "skill identity is invalid"},
      {"skill no version", Doc(R"({"id":"s","name":"x","path":"a","sha256":")" + kDigest + R"("})"),
       "skill identity is invalid"},
      {"path climbs out", Doc(Skill("", "a/../../x")), R"(unsafe capability path "a/../../x")"},
      {"path is dot", Doc(Skill("", "a/..")), R"(unsafe capability path "a/..")"},
      {"path absolute", Doc(Skill("", "/etc")), R"(unsafe capability path "/etc")"},
      {"path backslash", Doc(Skill("", "a\\\\b")), R"(unsafe capability path "a\\b")"},
      {"path empty", Doc(Skill("", "")), R"(unsafe capability path "")"},
      {"digest 63", Doc(Skill("", "a", std::string(63, 'a'))),
       "skill review requires a SHA-256 digest"},
      {"digest not hex", Doc(Skill("", "a", std::string(63, 'a') + "g")),
       "skill review requires a SHA-256 digest"},
      {"plugin without providers", Doc(Skill(), "[" + Plugin("[]") + "]"),
       "plugin fmt providers are required"},
      {"skills checked before plugins", Doc(Skill("", "../x"), "[" + Plugin("[]") + "]"),
       R"(unsafe capability path "../x")"},
      {"mcp name", Doc(Skill(), "[]", Mcp(R"({"name":"a b","transport":"stdio","command":"x"})")),
       R"(MCP server name "a b" is invalid)"},
      {"stdio command with args",
       Doc(Skill(), "[]", Mcp(R"({"name":"a","transport":"stdio","command":"npx -y srv"})")),
       "MCP server a command must be an executable name"},
      {"stdio command absolute",
       Doc(Skill(), "[]", Mcp(R"({"name":"a","transport":"stdio","command":"/bin/sh"})")),
       "MCP server a command must be an executable name"},
      {"stdio command shell",
       Doc(Skill(), "[]", Mcp(R"({"name":"a","transport":"stdio","command":"x;rm"})")),
       "MCP server a command must be an executable name"},
      {"stdio with url",
       Doc(Skill(), "[]",
           Mcp(R"({"name":"a","transport":"stdio","command":"x","url":"http://h"})")),
       "MCP server a stdio transport cannot define url"},
      {"sse other scheme",
       Doc(Skill(), "[]", Mcp(R"({"name":"a","transport":"sse","url":"ftp://h/x"})")),
       "MCP server a requires an http or https URL"},
      {"sse no host",
       Doc(Skill(), "[]", Mcp(R"({"name":"a","transport":"sse","url":"https:///x"})")),
       "MCP server a requires an http or https URL"},
      {"http with command",
       Doc(Skill(), "[]", Mcp(R"({"name":"a","transport":"http","url":"http://h","command":"x"})")),
       "MCP server a remote transport cannot define command"},
      {"transport upper case",
       Doc(Skill(), "[]", Mcp(R"({"name":"a","transport":"STDIO","command":"x"})")),
       R"(MCP server a transport "STDIO" is unsupported)"},
      {"transport empty", Doc(Skill(), "[]", Mcp(R"({"name":"a"})")),
       R"(MCP server a transport "" is unsupported)"},
  };
  for (const Case& c : cases) {
    auto d = ParseCapabilities(c.Text);
    // Stops the whole test at the first document wrongly accepted, so later rows do not run; a
    // wrong message below is only recorded and the loop goes on.
    ASSERT_FALSE(d.has_value()) << c.Name;
    const std::string got = d.error().Message();
    // The empty check must come first, since calling back() on an empty string is undefined.
    if (!c.Want.empty() && c.Want.back() == '*') {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test:
      // the result is 0 on a match and npos otherwise.
      EXPECT_EQ(got.rfind(c.Want.substr(0, c.Want.size() - 1), 0), 0u) << c.Name << ": " << got;
      // The bare prefix "decode capabilities: " also fits the message for a second value, so that
      // one is ruled out here. Without this, the trailing " ]" row could not tell a parse error
      // from a second value.
      EXPECT_NE(got, "decode capabilities: multiple JSON values") << c.Name;
    } else {
      EXPECT_EQ(got, c.Want) << c.Name;
    }
  }
}

TEST(ParseCapabilitiesTest, AcceptedForms) {
  // These sit just inside the rules. "a/../b" takes the depth through 1, 0, 1 and so never leaves
  // the package; "..hidden" is an ordinary segment because only an exact ".." climbs. A command
  // may contain slashes after its first character. The upper-case HTTP scheme passes only if
  // ParseURL lowers it, as HttpURL compares with lower-case names. The last document has no lists,
  // so no per-entry check runs.
  const std::string accepted[] = {
      Doc(Skill("", "./skills/review")),
      Doc(Skill("", "a/../b")),
      Doc(Skill("", "skills/..hidden")),
      Doc(Skill("", "a", std::string(64, 'F'))),
      Doc(Skill(), "[" + Plugin(R"(["Claude","codex"])") + "]"),
      Doc(Skill(), "[]",
          Mcp(R"({"name":"a.b_c-1","transport":"stdio","command":"node_modules/.bin/srv+x"})")),
      Doc(Skill(), "[]", Mcp(R"({"name":"a","transport":"http","url":"HTTP://h:8080/mcp"})")),
      R"({"schemaVersion":"quorvantel.capabilities.v1"})",
  };
  for (const std::string& text : accepted) {
    auto d = ParseCapabilities(text);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a result that holds a document.
    EXPECT_TRUE(d.has_value()) << text << ": " << d.error().Message();
  }
}

}  // namespace
}  // namespace qv::task::packagecontract
