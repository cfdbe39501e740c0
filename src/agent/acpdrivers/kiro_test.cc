// kiro's names, its command rule and its completion rule against the scripted fake agent.
#include "agent/acpdrivers/kiro.h"

#include <gtest/gtest.h>

#include "agent/acp/client.h"
#include "agent/acpdrivers/test_util.h"

namespace qv::agent::acpdrivers {
namespace {

using nlohmann::json;

// The rows pin which part of a title counts. Text before a colon names the tool, so "Run shell
// command: npm test" gives "terminal", while a title that starts with its colon is kept whole and
// ": x" becomes ":_x". A title outside the table is lower-cased with underscores for spaces, as
// "My Tool" shows, and an empty title stays empty.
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
  for (const auto& [in, want] : cases) EXPECT_EQ(KiroToolNameFromTitle(in), want) << in;
}

// The false rows mark where the rule stops. "env" is a program and not a NAME=value word, "cd repo
// && ..." starts with another command, fish is not among the accepted shells, and "myquorvantel"
// merely ends in the right name.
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
  for (const auto& [in, want] : cases) EXPECT_EQ(IsKiroIssueCommentAddCommand(in), want) << in;
  // "_=" is the smallest case that passes: a one-character name and an empty value.
  for (std::string w : {"A_1=x", "_=", "a="}) EXPECT_TRUE(IsEnvAssignment(w)) << w;
  // Each word breaks one condition: a digit first, an empty name, a "-" inside the name, and no
  // "=" at all.
  for (std::string w : {"1A=x", "=x", "A-B=x", "AB"}) EXPECT_FALSE(IsEnvAssignment(w)) << w;
}

// Starts from errors that match and then changes the method, the code or the message alone, so a
// false result points at the one field that caused it.
TEST(Kiro, GoalCompleteCloseError) {
  auto err = [](std::string method, int64_t code, std::string msg, std::string data) {
    return acp::NewACPRPCError({std::move(method), code, std::move(msg), std::move(data)});
  };
  // The message matches despite its padding and case, and the data matches with other text in
  // front of it.
  EXPECT_TRUE(IsKiroGoalCompleteCloseError(
      err("session/prompt", -32603, " internal ERROR ", "x Failed To Generate A Response")));
  // The wrapped error still matches, because the whole chain is searched and not just the
  // outermost error.
  EXPECT_TRUE(IsKiroGoalCompleteCloseError(
      err("session/prompt", -32603, "Internal error", "failed to generate a response")
          .Wrap("kiro")));
  EXPECT_FALSE(IsKiroGoalCompleteCloseError(
      err("session/new", -32603, "Internal error", "failed to generate a response")));
  EXPECT_FALSE(IsKiroGoalCompleteCloseError(
      err("session/prompt", -32000, "Internal error", "failed to generate a response")));
  EXPECT_FALSE(IsKiroGoalCompleteCloseError(
      err("session/prompt", -32603, "Other", "failed to generate a response")));
  // The right words are not enough: a plain error carries no method or code to compare.
  EXPECT_FALSE(IsKiroGoalCompleteCloseError(base::Error::New("failed to generate a response")));
}

json Update(json u) { return {{"update", std::move(u)}}; }
json ToolCall(const std::string& id, const std::string& title, json input) {
  return Update({{"sessionUpdate", "tool_call"},
                 {"toolCallId", id},
                 {"title", title},
                 {"rawInput", std::move(input)}});
}
// This update has no title, so the call it ends is known only by its id, which must equal that of
// an earlier ToolCall.
json ToolDone(const std::string& id, const std::string& status) {
  return Update({{"sessionUpdate", "tool_call_update"}, {"toolCallId", id}, {"status", status}});
}

// Each case plays its steps during session/prompt and then fails that request, so the final status
// shows whether the steps counted as a finished task.
TEST(Kiro, CompletionRuleRescuesOnlyTheInternalFailureAfterReportedDone) {
  const json close_err = {
      {"code", -32603}, {"message", "Internal error"}, {"data", "Failed to generate a response"}};
  const json goal = ToolCall("g1", "Goal Complete: done", {{"summary", "ok"}});
  // The title says no more than that a shell ran; the command in rawInput is what makes this call
  // a report.
  const json comment =
      ToolCall("t1", "Run shell command",
               {{"command", "bash -c \"quorvantel issue comment add --body done\""}});
  struct Case {
    std::string Label;
    json Steps;
    json Error;
    std::string Status;
  };
  // A braced pair such as {goal, ToolDone(...)} becomes a JSON array of two steps, since goal is
  // an object and not a string key. The case without steps spells out json::array(), because {}
  // would give null. In the last case g1 completes and g2 then fails, which pins that a later
  // failed goal_complete takes back the earlier report.
  const std::vector<Case> cases = {
      {"goal complete", {goal, ToolDone("g1", "completed")}, close_err, "completed"},
      {"no completed call", json::array(), close_err, "failed"},
      {"issue comment posted", {comment, ToolDone("t1", "completed")}, close_err, "completed"},
      {"issue comment failed", {comment, ToolDone("t1", "failed")}, close_err, "failed"},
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
       close_err,
       "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    FakeACP fake(json{{"session/prompt", {{"steps", c.Steps}, {"error", c.Error}}}});
    auto out = RunACP<KiroBackend>(fake, {});
    EXPECT_EQ(out.Result.Status, c.Status) << out.Result.Error;
    // A rescued run has an empty error, so the warning is what still tells that the prompt failed.
    if (c.Status == "completed") {
      EXPECT_EQ(out.Result.Error, "");
      EXPECT_TRUE(fake.Logs.Records().Has(
          base::log::Level::kWarn,
          "kiro session/prompt failed after completed task result; preserving completed task "
          "status"));
    } else {
      EXPECT_TRUE(out.Result.Error.starts_with("kiro session/prompt failed: ")) << out.Result.Error;
    }
  }
}

// A goal_complete replayed while a session loads is no report of this run.
TEST(Kiro, ReplayedGoalCompleteIsNotTracked) {
  // The replayed steps would count as a report during the prompt. Here they arrive before
  // session/load is answered, and the prompt then fails with the very error the rule rescues, so
  // "failed" proves that they were ignored.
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
  // The id to resume is what makes the backend send session/load instead of opening a new session.
  opts.ResumeSessionID = "s0";
  auto out = RunACP<KiroBackend>(fake, opts);
  EXPECT_EQ(out.Result.Status, "failed");
  EXPECT_TRUE(out.Messages.empty());
}

TEST(Kiro, UsageAddsUpWithACancelledStop) {
  FakeACP fake(json{
      {"session/prompt",
       {{"steps", {Update({{"sessionUpdate", "usage_update"}, {"usage", {{"inputTokens", 100}}}})}},
        {"result", {{"stopReason", "cancelled"}, {"usage", {{"inputTokens", 100}}}}}}}});
  ExecOptions opts;
  // The model name becomes the key of the usage map checked below.
  opts.Model = "k";
  auto out = RunACP<KiroBackend>(fake, opts);
  EXPECT_EQ(out.Result.Status, "aborted");
  EXPECT_EQ(out.Result.Error, "kiro cancelled the prompt");
  // The 100 input tokens of the update and the 100 of the prompt's result add up to 200, even
  // though the prompt was cancelled.
  EXPECT_EQ(out.Result.Usage, (std::map<std::string, TokenUsage>{{"k", {200, 0, 0, 0}}}));
}

}  // namespace
}  // namespace qv::agent::acpdrivers
