/*
 * Projects provider environments from a fixture home and compares the resulting paths, variables
 * and files. The fixture supplies the user's configuration, a capsule and fixed option values, and
 * its Shared helper gives the variables common to all providers, to which each test adds its own.
 * Plain table tests cover the two path helpers that need no projection. Failure tests check the
 * exact message or its beginning, and for invalid options also that the capsule was never created.
 */
#include "task/providerenv/project.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/log.h"
#include "tests/support/agent_home.h"
#include "tests/support/sandbox.h"

namespace qv::task::providerenv {
namespace {

namespace fs = base::fs;
using execenv::Golden;
using execenv::HomeFixture;
using Env = std::map<std::string, std::string>;

class ProjectTest : public ::testing::Test {
 protected:
  HomeFixture fx_;
  base::log::ScopedDefaultRecorder log_;  // the homes log through the default logger
  // Members are initialised in declaration order, so fx_ must stay above the two paths built from
  // it.
  std::string capsule_ = fx_.Sb.Join("capsule");
  std::string ws_ = fx_.Sb.Join("capsule/workspace");

  // Shared repeats the dispatch "42" and attempt 3 set here, so the two must change together.
  ProjectOptions Opts(std::string provider, std::string memory = "") {
    return ProjectOptions{.Provider = std::move(provider),
                          .WorkspaceDir = ws_,
                          .CapsuleDir = capsule_,
                          .DispatchID = "42",
                          .Attempt = 3,
                          .MemoryMode = std::move(memory)};
  }
  // A function that returns a value cannot use ASSERT, so a failure is recorded and an empty
  // projection lets the test run on.
  Projection Project(ProjectOptions o) {
    auto p = providerenv::Project(std::move(o));
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : Projection{};
  }
  // Tests compare the whole map, so a surplus variable fails them just as a missing one does.
  Env Shared(const std::string& provider, const std::string& plugin_root) {
    return {{"QUORVANTEL_PROVIDER", provider},
            {"QUORVANTEL_DISPATCH_ID", "42"},
            {"QUORVANTEL_ATTEMPT", "3"},
            {"QUORVANTEL_PLUGIN_ROOT", plugin_root}};
  }
};

TEST_F(ProjectTest, ProviderWithoutHomeOfItsOwnGetsSharedVariablesOnly) {
  Projection p = Project(Opts("hermes"));
  EXPECT_EQ(p.HomeDir, capsule_ + "/provider-home/hermes");
  EXPECT_EQ(fs::Stat(p.HomeDir)->Mode, 0700u);
  EXPECT_TRUE(fs::ReadDir(p.HomeDir)->empty());
  EXPECT_EQ(p.Env, Shared("hermes", ws_ + "/.agent_context/plugins"));
  EXPECT_EQ(p.NativeSkillRoot, ws_ + "/.agent_context/skills");
  EXPECT_EQ(p.NativePluginRoot, ws_ + "/.agent_context/plugins");
  EXPECT_EQ(p.MCPConfigPath, "");
}

TEST_F(ProjectTest, ClaudeMatchesIgnoringCaseButKeepsTheNameInThePath) {
  Projection p = Project(Opts("Claude"));
  // The home and QUORVANTEL_PROVIDER keep the capital letter, while the choice of branch and the
  // workspace directories ignore it.
  const std::string home = capsule_ + "/provider-home/Claude";
  EXPECT_EQ(p.HomeDir, home);
  Env want = Shared("Claude", ws_ + "/.claude/plugins");
  want["CLAUDE_CONFIG_DIR"] = home;
  want["CLAUDE_CODE_DISABLE_AUTO_MEMORY"] = "1";
  EXPECT_EQ(p.Env, want);
  EXPECT_EQ(p.NativeSkillRoot, ws_ + "/.claude/skills");
  EXPECT_EQ(p.NativePluginRoot, ws_ + "/.claude/plugins");
  // ".claude.json" is the link to the user's global file, a regular file.
  EXPECT_EQ(p.MCPConfigPath, home + "/.claude.json");
  EXPECT_EQ(*fs::ReadLink(home + "/.claude.json"), fx_.Sb.Home() + "/.claude.json");
  EXPECT_EQ(*fs::ReadLink(home + "/sessions"), fx_.Sb.Home() + "/.claude/sessions");
}

TEST_F(ProjectTest, ClaudeMemoryMode) {
  struct Case {
    const char* Mode;
    bool ProviderLocal;
  };
  // Only the exact lower-case spelling turns the local mode on; every other row behaves like the
  // empty one.
  const Case cases[] = {
      {"provider-local", true}, {"Provider-Local", false}, {"", false}, {"platform", false}};
  for (const auto& c : cases) {
    auto o = Opts("claude", c.Mode);
    // The index, 0 to 3, gives each row a capsule of its own. Otherwise the "projects" directory
    // left by the first row would still exist when later rows expect none.
    o.CapsuleDir = capsule_ + "/" + std::to_string(&c - cases);
    Projection p = Project(o);
    EXPECT_EQ(p.Env.count("CLAUDE_CODE_DISABLE_AUTO_MEMORY"), c.ProviderLocal ? 0u : 1u) << c.Mode;
    EXPECT_EQ(fs::Exists(p.HomeDir + "/projects"), c.ProviderLocal) << c.Mode;
  }
}

TEST_F(ProjectTest, ClaudeDanglingGlobalLinkGivesNoMcpConfig) {
  // With the user's global file gone and a link to a nonexistent target planted before the
  // projection, the claude branch finds no regular file behind ".claude.json".
  ASSERT_TRUE(fs::Remove(fx_.Sb.Home() + "/.claude.json"));
  const std::string home = capsule_ + "/provider-home/claude";
  testkit::MakeDirs(home);
  ASSERT_EQ(::symlink((fx_.Sb.Home() + "/gone.json").c_str(), (home + "/.claude.json").c_str()), 0);
  Projection p = Project(Opts("claude"));
  EXPECT_EQ(p.MCPConfigPath, "");
}

TEST_F(ProjectTest, Codex) {
  Projection p = Project(Opts("codex"));
  const std::string home = capsule_ + "/provider-home/codex";
  Env want = Shared("codex", ws_ + "/.codex/plugins");
  want["CODEX_HOME"] = home;
  EXPECT_EQ(p.Env, want);
  // The skill root lies in the per-task home, the plugin root in the workspace.
  EXPECT_EQ(p.NativeSkillRoot, home + "/skills");
  EXPECT_EQ(p.NativePluginRoot, ws_ + "/.codex/plugins");
  EXPECT_EQ(p.MCPConfigPath, "");
  EXPECT_EQ(fs::Stat(home)->Mode, 0700u);
  EXPECT_EQ(testkit::ReadFile(home + "/config.toml"), Golden("config.toml"));

  // Projecting again into the same home must leave config.toml as it was, not add to it a second
  // time.
  Project(Opts("codex"));
  EXPECT_EQ(testkit::ReadFile(home + "/config.toml"), Golden("config.toml"));
  EXPECT_TRUE(log_.Records().Has(base::log::Level::kInfo, "execenv: codex auth.json is symlink"));
  // What the auth file holds never reaches the log.
  for (const auto& e : log_.Records().Entries()) {
    for (const auto& a : e.Attrs)
      EXPECT_EQ(a.Value.Text().find("fixture-not-a-secret"), std::string::npos);
  }
}

TEST_F(ProjectTest, CodexInvalidTomlFailsTheProjection) {
  // The table header is never closed, which makes the user's file invalid TOML.
  testkit::WriteFile(fx_.Sb.Home() + "/.codex/config.toml", "[features\n");
  auto p = providerenv::Project(Opts("codex"));
  ASSERT_FALSE(p);
  // The message names the config.toml in the per-task home, not the user's file. Project adds only
  // the leading "prepare codex home: "; the rest comes from the preparation step.
  const std::string want = "prepare codex home: sync codex model_catalog_json: parse " + capsule_ +
                           "/provider-home/codex/config.toml: toml: ";
  EXPECT_EQ(p.error().Message().rfind(want, 0), 0u) << p.error().Message();
}

TEST_F(ProjectTest, Zelto) {
  Projection p = Project(Opts("zelto"));
  const std::string home = capsule_ + "/provider-home/zelto";
  Env want = Shared("zelto", ws_ + "/.zelto/plugins");
  want["ZELTO_CONFIG_DIR"] = home;
  EXPECT_EQ(p.Env, want);
  EXPECT_EQ(p.NativeSkillRoot, ws_ + "/.zelto/skills");
  // The fixture's mcp.json has no servers; settings.json has one.
  EXPECT_EQ(p.MCPConfigPath, home + "/settings.json");
  // This mode is that of the file in the per-task home, readable and writable by its owner alone.
  EXPECT_EQ(fs::Stat(home + "/mcp.json")->Mode, 0600u);
}

TEST(ZeltoMCPConfigPath, FirstFileWithServersWins) {
  testkit::TempDir tmp;
  struct Case {
    const char* Name;
    const char* Mcp;       // nullptr: no file
    const char* Settings;  // nullptr: no file
    const char* Want;
  };
  const char* k_servers = R"({"mcpServers":{"a":{"command":"x"}}})";
  // A present mcp.json does not settle the search: with no servers or invalid JSON it yields to
  // settings.json. In the rows without a settings file, a rejected mcp.json gives an empty result.
  const Case cases[] = {
      {"mcp.json first", k_servers, k_servers, "mcp.json"},
      {"empty servers skipped", R"({"mcpServers":{}})", k_servers, "settings.json"},
      {"invalid json skipped", "{not json", k_servers, "settings.json"},
      {"trailing data is not one object", R"({"mcpServers":{"a":{}}} x)", nullptr, ""},
      {"servers not an object", R"({"mcpServers":["a"]})", nullptr, ""},
      {"top level not an object", "[1]", nullptr, ""},
      {"nothing", nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    // Each row has its own directory, so a file written for one cannot satisfy the next.
    const std::string dir = tmp.Join(std::to_string(&c - cases));
    testkit::MakeDirs(dir);
    if (c.Mcp != nullptr) testkit::WriteFile(dir + "/mcp.json", c.Mcp);
    if (c.Settings != nullptr) testkit::WriteFile(dir + "/settings.json", c.Settings);
    // Want holds a bare file name; when it is empty the expected result is an empty string, not
    // the directory.
    const std::string want = *c.Want == '\0' ? "" : dir + "/" + c.Want;
    EXPECT_EQ(ZeltoMCPConfigPath(dir), want) << c.Name;
  }
}

TEST_F(ProjectTest, AttemptAndExistingHomeMode) {
  const std::string home = capsule_ + "/provider-home/cursor";
  // The home exists beforehand with a wider mode, so the 0700 found below shows that the
  // projection narrows an existing directory.
  testkit::MakeDirs(home, 0755);
  auto o = Opts("cursor");
  o.Attempt = 12;
  Projection p = Project(o);
  EXPECT_EQ(p.Env["QUORVANTEL_ATTEMPT"], "12");
  EXPECT_EQ(fs::Stat(home)->Mode, 0700u);
  EXPECT_EQ(p.NativeSkillRoot, ws_ + "/.cursor/skills");
}

TEST_F(ProjectTest, InvalidOptionsCreateNothing) {
  struct Case {
    ProjectOptions O;
    const char* Want;
  };
  // The first two rows leave several options empty at once and so pin the order of the checks:
  // provider, then dispatch ID, before the workspace.
  const Case cases[] = {
      {{.Provider = "", .WorkspaceDir = "", .CapsuleDir = "", .DispatchID = ""},
       "provider is required"},
      {{.Provider = "claude", .WorkspaceDir = "", .CapsuleDir = capsule_, .DispatchID = ""},
       "dispatch ID is required"},
      {{.Provider = "claude", .WorkspaceDir = "", .CapsuleDir = capsule_, .DispatchID = "1"},
       "workspace dir is required"},
      {{.Provider = "claude", .WorkspaceDir = ws_, .CapsuleDir = "", .DispatchID = "1"},
       "capsule dir is required"},
      {{.Provider = "../../escape", .WorkspaceDir = ws_, .CapsuleDir = capsule_, .DispatchID = "1"},
       "invalid provider \"../../escape\""},
      {{.Provider = "..", .WorkspaceDir = ws_, .CapsuleDir = capsule_, .DispatchID = "1"},
       "invalid provider \"..\""},
  };
  for (const auto& c : cases) {
    auto p = providerenv::Project(c.O);
    ASSERT_FALSE(p) << c.Want;
    EXPECT_EQ(p.error().Message(), c.Want);
  }
  // Six of the seven kinds of mistake need not be told apart here: whichever check fails, it does
  // so before the home is made.
  EXPECT_FALSE(fs::Exists(capsule_));
}

TEST(NativeSkillRoot, Table) {
  struct Case {
    const char* Provider;
    const char* Home;
    const char* Want;
  };
  // Every row but one passes a home, yet only codex uses it, giving "/h/skills"; "Codex" with no
  // home falls back to the workspace. The hermes row stands for ids absent from the table.
  const Case cases[] = {
      {"pi", "/h", "/ws/.pi/skills"},
      {"KIMI", "/h", "/ws/.kimi/skills"},
      {"kiro", "/h", "/ws/.kiro/skills"},
      {"traecli", "/h", "/ws/.traecli/skills"},
      {"codex", "/h", "/h/skills"},
      {"Codex", "", "/ws/.codex/skills"},
      {"zelto", "/h", "/ws/.zelto/skills"},
      {"claude", "/h", "/ws/.claude/skills"},
      {"codebuddy", "/h", "/ws/.claude/skills"},
      {"cursor", "/h", "/ws/.cursor/skills"},
      {"copilot", "/h", "/ws/.github/skills"},
      {"vuzodave", "/h", "/ws/skills"},
      {"opencode", "/h", "/ws/.opencode/skills"},
      {"antigravity", "/h", "/ws/.agents/skills"},
      {"hermes", "/h", "/ws/.agent_context/skills"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NativeSkillRoot(c.Provider, "/ws", c.Home), c.Want) << c.Provider;
}

}  // namespace
}  // namespace qv::task::providerenv
