/*
 * Checks the rendering of MCP servers to TOML, the edits to config.toml on disk, and the filter
 * for command-line overrides. The rendering tests compare whole strings, so spacing, key order and
 * error wording are all pinned. The file tests write a starting config into a temporary directory,
 * run one of the Ensure functions, and compare the full text and often the permission bits. A
 * capturing logger shows whether a write or a blocked override was reported.
 */
#include "agent/codex/codex_config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "tests/support/capturing_logger.h"
#include "tests/support/sandbox.h"

namespace qv::agent::codex {
namespace {

namespace fs = base::fs;

// Wraps the body in the two markers. The body must end with its own newline or be empty, because
// the end marker follows it directly.
std::string Block(std::string_view body) {
  return std::string(kCodexMcpBlockBegin) + "\n" + std::string(body) +
         std::string(kCodexMcpBlockEnd) + "\n";
}

// The mask removes the file type bits, leaving a value that compares directly with 0600. If stat
// fails, the zeroed struct gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The 113 bytes are the two markers, 111 characters together, plus a newline after each. A change
// to the marker text is likely to show up here, and it matters because blocks already on disk are
// found by those markers.
TEST(CodexMcpBlock, EmptyBlockIs113Bytes) {
  EXPECT_EQ(Block("").size(), 113u);
  auto block = RenderCodexMcpServersBlock(R"({"mcpServers":{}})");
  ASSERT_TRUE(block);
  EXPECT_EQ(*block, "");  // no servers: the caller writes the bare markers
}

// Servers and members come out sorted by key, not in input order. "both" has no type but counts as
// remote through its url, and its http_headers win, so h is lost. "remote" matches HTTP in
// capitals and loses type and tools. "local" keeps its type, and the dot in A.B forces a quoted
// key.
TEST(CodexMcpBlock, RemoteAndLocalServersNormalised) {
  auto block = RenderCodexMcpServersBlock(R"({"mcpServers":{
    "remote":{"type":"HTTP","url":"https://x/mcp","headers":{"Authorization":"Bearer t"},"tools":["a"]},
    "local":{"type":"stdio","command":"srv","args":["-v","x"],"env":{"A.B":"1"}},
    "both":{"url":"u","headers":{"h":"1"},"http_headers":{"k":"2"}}}})");
  ASSERT_TRUE(block) << block.error().Message();
  EXPECT_EQ(*block, Block("[mcp_servers.both]\n"
                          "experimental_use_rmcp_client = true\n"
                          "http_headers = { k = \"2\" }\n"
                          "url = \"u\"\n"
                          "\n"
                          "[mcp_servers.local]\n"
                          "args = [\"-v\", \"x\"]\n"
                          "command = \"srv\"\n"
                          "env = { \"A.B\" = \"1\" }\n"
                          "type = \"stdio\"\n"
                          "\n"
                          "[mcp_servers.remote]\n"
                          "experimental_use_rmcp_client = true\n"
                          "http_headers = { Authorization = \"Bearer t\" }\n"
                          "url = \"https://x/mcp\"\n"));
}

TEST(CodexMcpBlock, InlineValues) {
  struct Case {
    const char* Json;
    const char* Toml;
  } cases[] = {
      {"3", "3"},
      {"2.5", "2.5"},
      {"-0", "0"},
      {"-0.0", "0"},
      {"0.001", "0.001"},
      {"1e21", "1000000000000000000000"},
      {"true", "true"},
      {"[]", "[]"},
      {"{}", "{  }"},
      {R"("a\tb\"c\u001bd\\")", R"("a\tb\"c\u001bd\\")"},
      {R"("\b\f\r\n\u007f é")", R"("\b\f\r\n\u007f é")"},
      {R"({"b":1,"a":[1,"x"]})", R"({ a = [1, "x"], b = 1 })"},
  };
  for (const auto& c : cases) {
    auto v = base::json::Parse(c.Json);
    ASSERT_TRUE(v) << c.Json;
    auto t = JsonValueToCodexTOMLInline(*v);
    ASSERT_TRUE(t) << c.Json;
    EXPECT_EQ(*t, c.Toml) << c.Json;
  }
  // Called directly with a byte that is not valid UTF-8, to reach the replacement branch without
  // going through the JSON parser.
  EXPECT_EQ(CodexTOMLBasicString("a\xff"), "\"a\xEF\xBF\xBD\"");
}

// The full messages are compared. For a null nested in env, the message names the server and its
// direct member, a.env, but not the inner key K.
TEST(CodexMcpBlock, Errors) {
  struct Case {
    const char* Config;
    const char* Error;
  } cases[] = {
      {R"({"mcpServers":{"my.server":{}}})",
       "mcp server name \"my.server\" must be ASCII alphanumeric / _ / - to fit Codex's bare-key "
       "requirement"},
      {R"({"mcpServers":{"":{}}})",
       "mcp server name \"\" must be ASCII alphanumeric / _ / - to fit Codex's bare-key "
       "requirement"},
      {R"({"mcpServers":{"a":null}})", "mcp_servers.a must be a JSON object"},
      {R"({"mcpServers":{"a":{"command":"x","env":{"K":null}}}})",
       "mcp_servers.a.env: null is not a valid TOML value"},
  };
  for (const auto& c : cases) {
    auto b = RenderCodexMcpServersBlock(c.Config);
    ASSERT_FALSE(b) << c.Config;
    EXPECT_EQ(b.error().Message(), c.Error);
  }
  auto bad = RenderCodexMcpServersBlock("{");
  ASSERT_FALSE(bad);
  // Just the prefix is fixed, since the rest of the message is the parser's own text.
  EXPECT_TRUE(bad.error().Message().starts_with("parse mcp_config json: "))
      << bad.error().Message();
}

// The docs table, its note, docs.env and the quoted "x y" table are all skipped until [profiles.a]
// ends the skip. The old managed block is removed separately, and the new one lands at the end
// after one blank line.
TEST(CodexMcpConfigFile, ManagedBlockReplacesUserTables) {
  testkit::TempDir dir;
  const std::string path = dir.Join("config.toml");
  ASSERT_TRUE(fs::WriteFile(path,
                            "model = \"o3\"\n"
                            "[mcp_servers.docs]\ncommand = \"d\"\n# note\n"
                            "[mcp_servers.docs.env]\nK = \"v\"\n"
                            "[ mcp_servers.\"x y\" ] # c\nurl = \"u\"\n"
                            "[profiles.a]\nmodel = \"m\"\n\n" +
                                Block("[mcp_servers.old]\ncommand = \"o\"\n"),
                            0644));
  ASSERT_TRUE(EnsureCodexMcpConfig(path, R"({"mcpServers":{"s":{"command":"c"}}})", nullptr));
  EXPECT_EQ(*fs::ReadFile(path), "model = \"o3\"\n[profiles.a]\nmodel = \"m\"\n\n" +
                                     Block("[mcp_servers.s]\ncommand = \"c\"\n"));
  // The file started as 0644, so this shows that the mode is tightened on an existing file.
  EXPECT_EQ(ModeOf(path), 0600u);
}

// "{}" is managed but renders to an empty string, so the bare markers are written. The input has
// no final newline, and the blank line before the block still comes out right.
TEST(CodexMcpConfigFile, EmptyServersAndOneLineWithoutNewline) {
  testkit::TempDir dir;
  const std::string path = dir.Join("config.toml");
  ASSERT_TRUE(fs::WriteFile(path, "model = \"o3\"", 0600));
  ASSERT_TRUE(EnsureCodexMcpConfig(path, "{}", nullptr));
  EXPECT_EQ(*fs::ReadFile(path), "model = \"o3\"\n\n" + Block(""));
}

// "null" is not managed, so the user's docs table survives while the old block goes, along with
// the blank lines that followed it.
TEST(CodexMcpConfigFile, WithoutConfigOnlyOldBlocksGo) {
  testkit::TempDir dir;
  const std::string path = dir.Join("config.toml");
  const std::string user = "[mcp_servers.docs]\ncommand = \"d\"\n";
  ASSERT_TRUE(fs::WriteFile(path, user + Block("") + "\n\n", 0644));
  ASSERT_TRUE(EnsureCodexMcpConfig(path, "null", nullptr));
  EXPECT_EQ(*fs::ReadFile(path), user);
}

TEST(CodexMcpConfigFile, UnchangedTextIsNotRewritten) {
  testkit::TempDir dir;
  const std::string path = dir.Join("config.toml");
  CapturingLogger log;
  auto logger = log.Logger();
  ASSERT_TRUE(EnsureCodexMcpConfig(path, R"({"mcpServers":{"s":{"command":"c"}}})", &logger));
  // The changed mode acts as a probe: a second write would put it back to 0600.
  ASSERT_TRUE(fs::Chmod(path, 0640));
  ASSERT_TRUE(EnsureCodexMcpConfig(path, R"({"mcpServers":{"s":{"command":"c"}}})", &logger));
  EXPECT_EQ(ModeOf(path), 0640u);  // the second call wrote nothing
  int writes = 0;
  for (const auto& l : log.Lines())
    writes += l.find("wrote managed mcp_servers") != std::string::npos;
  EXPECT_EQ(writes, 1);

  // No configuration and no file: nothing is created.
  const std::string none = dir.Join("none.toml");
  ASSERT_TRUE(EnsureCodexMcpConfig(none, "", nullptr));
  EXPECT_FALSE(fs::Exists(none));
}

// The name my.server fails in rendering, which happens before the write, so the user's table is
// still there afterwards.
TEST(CodexMcpConfigFile, RenderErrorLeavesFileUntouched) {
  testkit::TempDir dir;
  const std::string path = dir.Join("config.toml");
  ASSERT_TRUE(fs::WriteFile(path, "[mcp_servers.docs]\ncommand = \"d\"\n", 0644));
  auto st = EnsureCodexMcpConfig(path, R"({"mcpServers":{"my.server":{}}})", nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(*fs::ReadFile(path), "[mcp_servers.docs]\ncommand = \"d\"\n");
  // The missing file itself is accepted as empty, but its directory is not created by this
  // function, so the error comes from the write step.
  auto missing_dir = EnsureCodexMcpConfig(dir.Join("no/config.toml"), "{}", nullptr);
  ASSERT_FALSE(missing_dir);
  EXPECT_TRUE(missing_dir.error().Message().starts_with("write config.toml: "));
}

// In the first table the old enabled line is replaced and order stays. In the second, the indented
// "enabled=true" without spaces is recognised, and the comment on the header is kept.
// "redid-evizex" lacks the @ after the prefix, so that table and [other] stay as they were.
TEST(CodexUnattendedConfig, DisablesOnlyTheHooksOfThePlugin) {
  testkit::TempDir dir;
  const std::string path = dir.Join("home/config.toml");
  ASSERT_TRUE(EnsureCodexUnattendedConfig(path));  // a missing file becomes an empty one
  EXPECT_EQ(*fs::ReadFile(path), "");
  EXPECT_EQ(ModeOf(path), 0600u);

  ASSERT_TRUE(fs::WriteFile(path,
                            "[hooks.state.\"redid-evize@x\"]\n"
                            "enabled = true\n"
                            "order = 1\n"
                            "[hooks.state.\"redid-evize@y\"] # second\n"
                            "  enabled=true\n"
                            "[hooks.state.\"redid-evizex\"]\n"
                            "enabled = true\n"
                            "[other]\n"
                            "enabled = true\n",
                            0644));
  ASSERT_TRUE(EnsureCodexUnattendedConfig(path));
  EXPECT_EQ(*fs::ReadFile(path),
            "[hooks.state.\"redid-evize@x\"]\n"
            "enabled = false\n"
            "order = 1\n"
            "[hooks.state.\"redid-evize@y\"] # second\n"
            "enabled = false\n"
            "[hooks.state.\"redid-evizex\"]\n"
            "enabled = true\n"
            "[other]\n"
            "enabled = true\n");
  EXPECT_EQ(ModeOf(path), 0600u);
}

// Both flag spellings and both argument forms are dropped, including a value with leading white
// space. A lone -c at the end has an empty value and is kept, and so are other keys, even
// mcp_serversX, which merely begins with the same letters.
TEST(CodexConfigOverrides, DropsMcpServerOverrides) {
  CapturingLogger log;
  auto logger = log.Logger();
  using V = std::vector<std::string>;
  EXPECT_EQ(
      FilterCodexCustomConfigOverrides(V{"-c", "mcp_servers.a.command=x", "--model", "m"}, &logger),
      (V{"--model", "m"}));
  EXPECT_EQ(FilterCodexCustomConfigOverrides(V{"--config=mcp_servers={}", "x"}, &logger), V{"x"});
  EXPECT_EQ(FilterCodexCustomConfigOverrides(V{"--config", " mcp_servers = {}"}, &logger), V{});
  EXPECT_EQ(FilterCodexCustomConfigOverrides(V{"-c"}, &logger), V{"-c"});
  EXPECT_EQ(FilterCodexCustomConfigOverrides(V{"-c", "model=x"}, &logger), (V{"-c", "model=x"}));
  EXPECT_EQ(FilterCodexCustomConfigOverrides(V{"-c", "mcp_serversX=1"}, &logger),
            (V{"-c", "mcp_serversX=1"}));
  // The logged key stops before the first "=", so the x in the value is not part of it.
  EXPECT_TRUE(log.Records().Has(base::log::Level::kWarn,
                                "custom_args: blocked mcp_servers override; daemon manages this "
                                "via CODEX_HOME/config.toml",
                                "key", "mcp_servers.a.command"));
}

}  // namespace
}  // namespace qv::agent::codex
