#include "agent/env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/sandbox.h"

namespace qv::agent {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

TEST(MergeEnv, DropsEnclosingClaudeSessionButKeepsLookalikes) {
  std::vector<std::string> base = {"PATH=/bin",
                                   "CLAUDECODE=1",
                                   "CLAUDECODE_X=1",
                                   "CLAUDECODEX=1",
                                   "CLAUDE_CODE_OTHER=1",
                                   "CLAUDE_CODE_EXECPATH=/x",
                                   "CLAUDE_CODE_SSE_PORT=1",
                                   "CLAUDE_CODE_ENTRYPOINT=cli",
                                   "CLAUDE_CODE_SESSION_ID=s",
                                   "CLAUDECODE"};
  EXPECT_THAT(MergeEnvWithoutSecrets(base, {}),
              ElementsAre("PATH=/bin", "CLAUDECODEX=1", "CLAUDE_CODE_OTHER=1"));
}

TEST(MergeEnv, ExtraEntriesComeLastAndAreNeverDropped) {
  auto env = MergeEnvWithoutSecrets(
      {"A=daemon", "B=2"},
      {{"A", "backend"}, {"CLAUDECODE", "1"}, {"QUORVANTEL_EXECUTOR_TOKEN", "own"}});
  EXPECT_THAT(env, ElementsAre("A=daemon", "B=2", "A=backend", "CLAUDECODE=1",
                               "QUORVANTEL_EXECUTOR_TOKEN=own"));
}

TEST(MergeEnv, DropsTheDaemonsOwnSecrets) {
  auto env =
      MergeEnvWithoutSecrets({"QUORVANTEL_EXECUTOR_TOKEN=secret", "QUORVANTEL_SERVER_API_KEY=k",
                              "QUORVANTEL_EXECUTOR_ID=7", "QUORVANTEL_LOCAL_API_ADDR=127.0.0.1:1",
                              "QUORVANTEL_TOKENIZER=x", "GITHUB_TOKEN=g"},
                             {});
  EXPECT_THAT(env, ElementsAre("QUORVANTEL_EXECUTOR_ID=7", "QUORVANTEL_LOCAL_API_ADDR=127.0.0.1:1",
                               "QUORVANTEL_TOKENIZER=x", "GITHUB_TOKEN=g"));
}

TEST(BuildEnv, LaysConfigOverTheProcessEnvironment) {
  testkit::ScopedEnv scoped;
  scoped.Set("QV_AGENT_ENV_PROBE", "daemon");
  scoped.Set("QUORVANTEL_EXECUTOR_TOKEN", "secret");
  auto env = BuildEnv({{"QV_AGENT_ENV_PROBE", "backend"}});
  EXPECT_THAT(env, Contains("QV_AGENT_ENV_PROBE=daemon"));
  EXPECT_EQ(env.back(), "QV_AGENT_ENV_PROBE=backend");
  EXPECT_THAT(env, Not(Contains("QUORVANTEL_EXECUTOR_TOKEN=secret")));
}

}  // namespace
}  // namespace qv::agent
