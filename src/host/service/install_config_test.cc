/*
 * Checks how the installer's settings are read from the environment, validated, and turned into
 * the service's variables and search path. Tests that read the environment use a fixture that
 * supplies a sandboxed home and PATH and clears the daemon's own variables first. The validation
 * and variable-map tests fill the record by hand and need no sandbox.
 */
#include "host/service/install_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/sandbox.h"

namespace qv::host::service {
namespace {

// A variable newly read by the code under test belongs here too, otherwise a value from the
// developer's shell could change the results. PATH is absent because the tests rely on the
// sandbox's value.
const char* const kSettings[] = {
    "QUORVANTEL_WORKSPACE_ROOT",
    "QUORVANTEL_SERVER_WS_URL",
    "QUORVANTEL_SERVER_URL",
    "QUORVANTEL_EXECUTOR_TOKEN",
    "QUORVANTEL_EXECUTOR_ID",
    "QUORVANTEL_DAEMON_ID",
    "QUORVANTEL_RUNTIME_ID",
    "QUORVANTEL_PROVIDER",
    "QUORVANTEL_MODEL",
    "QUORVANTEL_REASONING_EFFORT",
    "QUORVANTEL_CONTEXT_WINDOW",
    "QUORVANTEL_MEMORY_MODE",
    "QUORVANTEL_MAX_CONCURRENT_DISPATCHES",
    "QUORVANTEL_CLAUDE_SETTINGS",
    "QUORVANTEL_LOCAL_API_ADDR",
    "QUORVANTEL_CLAUDE_PATH",
    "QUORVANTEL_CODEX_PATH",
    "QUORVANTEL_ZELTO_CLI",
};

class InstallConfigTest : public ::testing::Test {
 protected:
  InstallConfigTest() {
    // The sandbox member is constructed before this body runs, so its environment is ready to be
    // changed. The fixture is built anew for each test, so each starts with these variables unset.
    for (const char* name : kSettings) sandbox_.Env().Unset(name);
  }
  testkit::Sandbox sandbox_;
};

TEST_F(InstallConfigTest, DefaultsFromAnEmptyEnvironment) {
  const InstallConfig c = ConfigFromEnv();
  // The path of the test program itself depends on the build, so only its being absolute is
  // checked.
  EXPECT_TRUE(c.BinaryPath.starts_with("/")) << c.BinaryPath;
  EXPECT_EQ(c.WorkspaceRoot, sandbox_.Home() + "/quorvantel_workspaces");
  EXPECT_EQ(c.RuntimeID, "rt_claude_default");
  EXPECT_EQ(c.Provider, "claude");
  EXPECT_EQ(c.MemoryMode, "platform");
  EXPECT_EQ(c.MaxConcurrent, "10");
  EXPECT_EQ(c.LocalAPIAddr, "127.0.0.1:34989");
  // No claude tool is configured, so the sandbox's PATH comes back without an addition.
  EXPECT_EQ(c.Path, sandbox_.Bin() + ":/usr/bin:/bin");
  EXPECT_EQ(c.LogDir, sandbox_.Home() + "/.quorvantel/logs");
  for (const std::string* empty :
       {&c.ServerWSURL, &c.ServerURL, &c.ExecutorToken, &c.ExecutorID, &c.DaemonID, &c.Model,
        &c.ReasoningEffort, &c.ContextWindow, &c.ClaudeSettings}) {
    EXPECT_EQ(*empty, "");
  }
}

TEST_F(InstallConfigTest, ValuesAreTakenAsTheyAre) {
  // Each variable holds its own name between blanks, so one assertion catches both trimming and a
  // value read from the wrong variable.
  for (const char* name : kSettings) sandbox_.Env().Set(name, std::string(" ") + name + " ");
  // This must follow the loop, which would otherwise overwrite it. The provider other has no tool,
  // so none of the padded tool paths is used.
  sandbox_.Env().Set("QUORVANTEL_PROVIDER", "other");
  const InstallConfig c = ConfigFromEnv();
  EXPECT_EQ(c.WorkspaceRoot, " QUORVANTEL_WORKSPACE_ROOT ");
  EXPECT_EQ(c.ExecutorToken, " QUORVANTEL_EXECUTOR_TOKEN ");
  EXPECT_EQ(c.MaxConcurrent, " QUORVANTEL_MAX_CONCURRENT_DISPATCHES ");
  EXPECT_EQ(c.LocalAPIAddr, " QUORVANTEL_LOCAL_API_ADDR ");
  EXPECT_EQ(c.ServerWSURL, " QUORVANTEL_SERVER_WS_URL ");
  EXPECT_EQ(c.Provider, "other");
}

TEST(InstallConfig, ValidateReportsTheFirstMissingEssential) {
  struct Case {
    std::string Binary, Token, Id, Want;
  };
  // Each row supplies one more essential than the row before, which fixes the order of the checks:
  // with all three missing, only the binary path is reported.
  const Case cases[] = {
      {"", "", "",
       "cannot determine daemon binary path; ensure the daemon binary is properly "
       "installed"},
      {"/d", "", "",
       "QUORVANTEL_EXECUTOR_TOKEN is not set; configure the executor token before "
       "installing the service"},
      {"/d", "t", "",
       "QUORVANTEL_EXECUTOR_ID is not set; configure the executor ID before "
       "installing the service"},
      {"/d", "t", "  ", ""},  // blanks count as set
  };
  for (const auto& c : cases) {
    InstallConfig config;
    config.BinaryPath = c.Binary;
    config.ExecutorToken = c.Token;
    config.ExecutorID = c.Id;
    auto st = config.Validate();
    if (c.Want.empty()) {
      EXPECT_TRUE(st);
    } else {
      // The assertion ends the test if validation unexpectedly succeeds, since the next line reads
      // an error that would not be there.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.Want);
    }
  }
}

TEST(InstallConfig, EnvMapAlwaysHoldsTheEssentialsAndOptionalsOnlyWhenSet) {
  InstallConfig c;
  // A std::map iterates in key order, so the expected names below have to be listed
  // alphabetically.
  auto keys = [](const std::map<std::string, std::string>& m) {
    std::vector<std::string> k;
    for (const auto& [name, value] : m) k.push_back(name);
    return k;
  };
  // The record is still empty here, so these eight names show that the essentials are listed even
  // without a value.
  EXPECT_THAT(
      keys(c.EnvMap()),
      ::testing::ElementsAre("QUORVANTEL_EXECUTOR_ID", "QUORVANTEL_EXECUTOR_TOKEN",
                             "QUORVANTEL_LOCAL_API_ADDR", "QUORVANTEL_MAX_CONCURRENT_DISPATCHES",
                             "QUORVANTEL_MEMORY_MODE", "QUORVANTEL_PROVIDER",
                             "QUORVANTEL_RUNTIME_ID", "QUORVANTEL_WORKSPACE_ROOT"));
  c.Model = "m";
  c.ReasoningEffort = "r";
  c.ContextWindow = "c";
  c.ClaudeSettings = "s";
  c.Path = "/p";
  c.ServerWSURL = "ws";
  c.ServerURL = "u";
  c.DaemonID = "d";
  // These two are filled in to show that they add no variable: eight essentials and eight optional
  // settings give the 16 expected below.
  c.BinaryPath = "/never/in/env";
  c.LogDir = "/never/in/env";
  const auto env = c.EnvMap();
  EXPECT_EQ(env.size(), 16u);
  EXPECT_EQ(env.at("PATH"), "/p");
  EXPECT_EQ(env.at("QUORVANTEL_SERVER_WS_URL"), "ws");
  EXPECT_EQ(env.at("QUORVANTEL_DAEMON_ID"), "d");
}

TEST_F(InstallConfigTest, ServicePathPutsTheProvidersToolFirst) {
  const std::string on_path = sandbox_.Bin();
  const std::string off_path = sandbox_.Join("tools");
  const std::string plain = sandbox_.Join("plain");
  // Both directories get a tool called codex, so the expected path shows which one was used;
  // notexec exists but lacks execute permission.
  testkit::WriteFile(on_path + "/codex", "#!/bin/sh\n", 0755);
  testkit::WriteFile(off_path + "/codex", "#!/bin/sh\n", 0755);
  testkit::WriteFile(plain + "/notexec", "data", 0644);
  const std::string path = sandbox_.Bin() + ":/usr/bin:/bin";
  const std::string zelto_default = sandbox_.Home() + "/.quorvantel/zelto-cli/node_modules/.bin";

  struct Case {
    std::string Name, Provider, Var, Tool, Want;
    bool MakeZeltoDefault = false;
  };
  // Tools whose directory is already on PATH, or that cannot be found, leave it unchanged;
  // otherwise the directory goes in front. The claude rows can point at a file called codex
  // because only its location matters.
  const Case cases[] = {
      {"codex on PATH", "codex", "QUORVANTEL_CODEX_PATH", on_path + "/codex", path},
      {"codex by name", "codex", "QUORVANTEL_CODEX_PATH", "codex", path},
      {"codex elsewhere", "codex", "QUORVANTEL_CODEX_PATH", off_path + "/codex",
       off_path + ":" + path},
      {"provider trimmed and lower-cased", " Codex ", "QUORVANTEL_CODEX_PATH", off_path + "/codex",
       off_path + ":" + path},
      {"empty provider is claude", "", "QUORVANTEL_CLAUDE_PATH", off_path + "/codex",
       off_path + ":" + path},
      {"exists but not executable", "claude", "QUORVANTEL_CLAUDE_PATH", plain + "/notexec",
       plain + ":" + path},
      {"missing tool", "claude", "QUORVANTEL_CLAUDE_PATH", off_path + "/nothing", path},
      {"no tool path", "claude", "QUORVANTEL_CLAUDE_PATH", "", path},
      {"other provider", "cursor", "QUORVANTEL_CLAUDE_PATH", off_path + "/codex", path},
      {"zelto without a tool", "zelto", "QUORVANTEL_ZELTO_CLI", "", path},
      {"zelto at the default place", "zelto", "QUORVANTEL_ZELTO_CLI", "",
       zelto_default + ":" + path, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Declared inside the loop, so one row's variable is undone before the next row runs.
    testkit::ScopedEnv env;
    env.Set(c.Var, c.Tool);
    // The file stays in the sandbox for the rest of the test, so the row that expects no zelto
    // tool has to come before this one.
    if (c.MakeZeltoDefault) testkit::WriteFile(zelto_default + "/zeltocli", "#!/bin/sh\n", 0755);
    EXPECT_EQ(ServicePath(c.Provider, sandbox_.Home()), c.Want);
  }

  testkit::ScopedEnv env;
  // The tool is given by its full path and is found even with nothing to search. The result must
  // be the directory alone, without a colon.
  env.Set("PATH", "");
  env.Set("QUORVANTEL_CODEX_PATH", off_path + "/codex");
  EXPECT_EQ(ServicePath("codex", sandbox_.Home()), off_path);
}

}  // namespace
}  // namespace qv::host::service
