/*
 * Checks the TOML conversion against an expected JSON document, then feeds malformed texts and
 * inspects the position in the resulting error.
 */
#include "base/toml.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv::base::toml {
namespace {

using ::testing::HasSubstr;

TEST(TomlTest, ConvertsEveryValueKind) {
  auto doc = TomlToJson(R"(
model = "o3"
approval_policy = "never"
retries = 3
ratio = 0.5
enabled = true
born = 1979-05-27T07:32:00Z
day = 1979-05-27
args = ["-y", "--fast"]
a.b.c = 1

[mcp_servers.docs]
command = "npx"
env = { TOKEN = "x" }

[[profiles]]
name = "one"
[[profiles]]
name = "two"
)");
  // Stops here on failure, because the lines below dereference the result.
  ASSERT_TRUE(doc) << doc.error().Message();
  const nlohmann::json want = nlohmann::json::parse(R"({
    "model": "o3", "approval_policy": "never", "retries": 3, "ratio": 0.5, "enabled": true,
    "born": "1979-05-27T07:32:00Z", "day": "1979-05-27", "args": ["-y", "--fast"],
    "a": {"b": {"c": 1}},
    "mcp_servers": {"docs": {"command": "npx", "env": {"TOKEN": "x"}}},
    "profiles": [{"name": "one"}, {"name": "two"}]
  })");
  EXPECT_EQ(*doc, want) << doc->dump(2);
  // Needed besides the comparison above, since nlohmann::json treats 3 and 3.0 as equal.
  EXPECT_TRUE((*doc)["retries"].is_number_integer());
  // Empty text is a valid document with no keys: an object, not null or an error.
  EXPECT_EQ(*TomlToJson(""), nlohmann::json::object());
}

TEST(TomlTest, SyntaxErrorsCarryPosition) {
  const std::tuple<std::string_view, uint32_t> cases[] = {
      {"a = 1\nb = \n", 2},
      {"a = 1\na = 2\n", 2},     // redefined key
      {"[t]\nx = \"open\n", 2},  // unterminated string
      {"x = [1, 2\n", 1},
  };
  for (const auto& [text, line] : cases) {
    auto doc = ParseToml(text);
    ASSERT_FALSE(doc) << text;
    const ParseError* pe = doc.error().As<ParseError>();
    ASSERT_NE(pe, nullptr) << text;
    // A lower bound only: the parser may notice an unterminated value after the line it began on.
    EXPECT_GE(pe->Line(), line) << text;
    EXPECT_GT(pe->Column(), 0u) << text;
    EXPECT_THAT(doc.error().Message(), HasSubstr("toml: line ")) << text;
  }
}

}  // namespace
}  // namespace qv::base::toml
