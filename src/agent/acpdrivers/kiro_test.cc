// kiro's names, its command rule and its completion rule against the scripted fake agent.
#include "agent/acpdrivers/kiro.h"

#include <gtest/gtest.h>

#include "agent/acp/client.h"
#include "agent/acpdrivers/test_util.h"

namespace qv::agent::acpdrivers {
namespace {

using nlohmann::json;

TEST(Kiro, ToolNamesFromTitles) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Run shell command: npm test", "terminal"},
      {"Read File", "read_file"},
      {"Web Search: weather", "web_search"},
      {"TODO_LIST", "todo_write"},
      {"todo list", "todo_write"},
      {"Code", "code"},
      {"Apply Diff", "apply_diff"},
      {": x", ":_x"},
      {"My Tool", "my_tool"},
      {"Goal Complete", "goal_complete"},
      {"Goal Complete: all done", "goal_complete"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(kiroToolNameFromTitle(in), want) << in;
}

TEST(Kiro, IssueCommentCommands) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"QUORVANTEL_DEBUG=1 ./quorvantel issue comment add --body done", true},
      {"bash -c 'quorvantel issue comment add --body done'", true},
      {"/bin/sh -c \"A=1 quorvantel issue comment add\"", true},
      {"/usr/local/bin/quorvantel issue comment add", true},
      {"env quorvantel issue comment add", false},
      {"cd repo && quorvantel issue comment add", false},
      {"quorvantel issue comment list", false},
      {"quorvantel issue comment", false},
      {"fish -c 'quorvantel issue comment add'", false},
      {"myquorvantel issue comment add", false},
      {"", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(isKiroIssueCommentAddCommand(in), want) << in;
  for (std::string w : {"A_1=x", "_=", "a="}) EXPECT_TRUE(isEnvAssignment(w)) << w;
  for (std::string w : {"1A=x", "=x", "A-B=x", "AB"}) EXPECT_FALSE(isEnvAssignment(w)) << w;
}

TEST(Kiro, GoalCompleteCloseError) {
  auto err = [](std::string method, int64_t code, std::string msg, std::string data) {
    return acp::newACPRPCError({std::move(method), code, std::move(msg), std::move(data)});
  };
  EXPECT_TRUE(isKiroGoalCompleteCloseError(
      err("session/prompt", -32603, " internal ERROR ", "x Failed To Generate A Response")));
  EXPECT_TRUE(isKiroGoalCompleteCloseError(
      err("session/prompt", -32603, "Internal error", "failed to generate a response")
          .Wrap("kiro")));
  EXPECT_FALSE(isKiroGoalCompleteCloseError(
      err("session/new", -32603, "Internal error", "failed to generate a response")));
  EXPECT_FALSE(isKiroGoalCompleteCloseError(
      err("session/prompt", -32000, "Internal error", "failed to generate a response")));
  EXPECT_FALSE(isKiroGoalCompleteCloseError(
      err("session/prompt", -32603, "Other", "failed to generate a response")));
  EXPECT_FALSE(isKiroGoalCompleteCloseError(base::Error::New("failed to generate a response")));
}

json Update(json u) { return {{"update", std::move(u)}}; }
json ToolCall(const std::string& id, const std::string& title, json input) {
  return Update({{"sessionUpdate", "tool_call"},
                 {"toolCallId", id},
                 {"title", title},
                 {"rawInput", std::move(input)}});
}
json ToolDone(const std::string& id, const std::string& status) {
  return Update({{"sessionUpdate", "tool_call_update"}, {"toolCallId", id}, {"status", status}});
}

TEST(Kiro, CompletionRuleRescuesOnlyTheInternalFailureAfterReportedDone) {
  const json closeErr = {
      {"code", -32603}, {"message", "Internal error"}, {"data", "Failed to generate a response"}};
  const json goal = ToolCall("g1", "Goal Complete: done", {{"summary", "ok"}});
  const json comment =
      ToolCall("t1", "Run shell command",
               {{"command", "bash -c \"quorvantel issue comment add --body done\""}});
  struct Case {
    std::string label;
    json steps;
    json error;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"goal complete", {goal, ToolDone("g1", "completed")}, closeErr, "completed"},
      {"no completed call", json::array(), closeErr, "failed"},
      {"issue comment posted", {comment, ToolDone("t1", "completed")}, closeErr, "completed"},
      {"issue comment failed", {comment, ToolDone("t1", "failed")}, closeErr, "failed"},
      {"wrong code",
       {goal, ToolDone("g1", "completed")},
       {{"code", -32000}, {"message", "Internal error"}, {"data", "failed to generate a response"}},
       "failed"},
      {"wrong message",
       {goal, ToolDone("g1", "completed")},
       {{"code", -32603}, {"message", "Oops"}, {"data", "failed to generate a response"}},
       "failed"},
      {"later failed goal_complete",
       {goal, ToolDone("g1", "completed"), ToolCall("g2", "goal_complete", {{"a", 1}}),
        ToolDone("g2", "failed")},
       closeErr,
       "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeACP fake(json{{"session/prompt", {{"steps", c.steps}, {"error", c.error}}}});
    auto out = RunACP<kiroBackend>(fake, {});
    EXPECT_EQ(out.result.Status, c.status) << out.result.Error;
    if (c.status == "completed") {
      EXPECT_EQ(out.result.Error, "");
      EXPECT_TRUE(fake.logs.records().Has(
          base::log::Level::kWarn,
          "kiro session/prompt failed after completed task result; preserving completed task "
          "status"));
    } else {
      EXPECT_TRUE(out.result.Error.starts_with("kiro session/prompt failed: ")) << out.result.Error;
    }
  }
}

// A goal_complete replayed while a session loads is no report of this run.
TEST(Kiro, ReplayedGoalCompleteIsNotTracked) {
  FakeACP fake(
      json{{"session/load",
            {{"steps", {ToolCall("g1", "goal_complete", {{"a", 1}}), ToolDone("g1", "completed")}},
             {"result", json::object()}}},
           {"session/prompt",
            {{"error",
              {{"code", -32603},
               {"message", "Internal error"},
               {"data", "failed to generate a response"}}}}}});
  ExecOptions opts;
  opts.ResumeSessionID = "s0";
  auto out = RunACP<kiroBackend>(fake, opts);
  EXPECT_EQ(out.result.Status, "failed");
  EXPECT_TRUE(out.messages.empty());
}

TEST(Kiro, UsageAddsUpWithACancelledStop) {
  FakeACP fake(json{
      {"session/prompt",
       {{"steps", {Update({{"sessionUpdate", "usage_update"}, {"usage", {{"inputTokens", 100}}}})}},
        {"result", {{"stopReason", "cancelled"}, {"usage", {{"inputTokens", 100}}}}}}}});
  ExecOptions opts;
  opts.Model = "k";
  auto out = RunACP<kiroBackend>(fake, opts);
  EXPECT_EQ(out.result.Status, "aborted");
  EXPECT_EQ(out.result.Error, "kiro cancelled the prompt");
  EXPECT_EQ(out.result.Usage, (std::map<std::string, TokenUsage>{{"k", {200, 0, 0, 0}}}));
}

}  // namespace
}  // namespace qv::agent::acpdrivers
