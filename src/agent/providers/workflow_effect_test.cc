/*
 * Pins the exact text that goes into and comes out of the marker functions and the prompts that
 * deal with guidance. Tables drive parsing and stripping, each row giving an input and the result
 * wanted. The batch and repair prompt tests compare two renderings, so what the guidance items or
 * a quoted reply add shows up as an exact suffix.
 */
#include "agent/providers/workflow_effect.h"

#include <gtest/gtest.h>

#include <optional>

#include "agent/providers/prompts.h"

namespace qv::agent::providers {
namespace {

constexpr const char* kNoChange =
    R"(<!-- quorvantel-workflow-effect: {"effect":"NO_WORKFLOW_CHANGE"} -->)";

// The row with a blank targetStepId and a padded hint shows trimming at work: the id becomes
// empty, yet the hint alone is enough for REWORK. The agent id must be a JSON number, since "12"
// in quotes makes the whole body undecodable, while an unknown key such as "extra" is ignored and
// the case of keys does not matter.
TEST(ParseWorkflowEffectTest, Table) {
  struct Case {
    const char* Name;
    std::string Text;
    std::optional<WorkflowEffect> Want;
  };
  const WorkflowEffect no_change{.Effect = "NO_WORKFLOW_CHANGE"};
  const Case cases[] = {
      {"no change", std::string("Done.\n") + kNoChange, no_change},
      {"lower case effect with blanks",
       R"(<!--quorvantel-workflow-effect:{"effect":"  no_workflow_change "}-->)", no_change},
      {"reply only", R"(<!-- quorvantel-workflow-effect: {"effect":"REPLY_ONLY"} -->)", no_change},
      {"no change keeps its fields",
       R"(<!-- quorvantel-workflow-effect: {"effect":"NO_WORKFLOW_CHANGE","reason":" r ","targetAgentId":5} -->)",
       WorkflowEffect{.Effect = "NO_WORKFLOW_CHANGE", .TargetAgentID = 5, .Reason = "r"}},
      {"rework with only a reason",
       R"(<!-- quorvantel-workflow-effect: {"effect":"REWORK","reason":"x"} -->)", std::nullopt},
      {"rework with a hint",
       R"(<!-- quorvantel-workflow-effect: {"effect":"REWORK","targetStepId":"  ","targetStepHint":" planning ","targetAgentId":123} -->)",
       WorkflowEffect{.Effect = "REWORK", .TargetAgentID = 123, .TargetStepHint = "planning"}},
      {"keys in other case",
       R"(<!-- quorvantel-workflow-effect: {"EFFECT":"rework","TargetStepID":"s2","extra":1} -->)",
       WorkflowEffect{.Effect = "REWORK", .TargetStepID = "s2"}},
      {"unknown effect", R"(<!-- quorvantel-workflow-effect: {"effect":"PAUSE"} -->)",
       std::nullopt},
      {"step plan", R"(<!-- quorvantel-step-plan: {"targetStepId":"s3"} -->)",
       WorkflowEffect{.Effect = "REWORK", .TargetStepID = "s3"}},
      {"step plan overrides its effect",
       R"(<!-- quorvantel-step-plan: {"effect":"NO_WORKFLOW_CHANGE","targetStepHint":"h"} -->)",
       WorkflowEffect{.Effect = "REWORK", .TargetStepHint = "h"}},
      {"step plan without target", R"(<!-- quorvantel-step-plan: {"reason":"r"} -->)",
       std::nullopt},
      {"effect and step plan",
       std::string(kNoChange) + R"(<!-- quorvantel-step-plan: {"targetStepId":"s3"} -->)",
       std::nullopt},
      {"same marker twice", std::string(kNoChange) + "\n" + kNoChange, std::nullopt},
      {"no marker", "plain answer", std::nullopt},
      {"body not JSON", "<!-- quorvantel-workflow-effect: {effect:REWORK} -->", std::nullopt},
      {"body not an object", "<!-- quorvantel-workflow-effect: [1] -->", std::nullopt},
      {"agent id as string",
       R"(<!-- quorvantel-workflow-effect: {"effect":"REWORK","targetStepId":"s","targetAgentId":"12"} -->)",
       std::nullopt},
      {"spread over lines",
       "text\n<!--\n  quorvantel-workflow-effect:\n  {\n\"effect\":\n\"REWORK\",\n"
       "\"targetStepId\": \"s9\"\n}\n-->\n",
       WorkflowEffect{.Effect = "REWORK", .TargetStepID = "s9"}},
      {"marker name is case-sensitive",
       R"(<!-- QuorVantel-workflow-effect: {"effect":"NO_WORKFLOW_CHANGE"} -->)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseWorkflowEffect(c.Text);
    // Compares whole values through the defaulted operator==, so a stray value in a field the row
    // leaves out fails too.
    EXPECT_EQ(got, c.Want) << c.Name;
  }
}

TEST(WorkflowEffectTest, JsonOmitsEmptyFieldsButEffect) {
  // Every field is at its default here, yet the effect key stays because it alone lacks
  // kOmitEmpty.
  nlohmann::json j = WorkflowEffect{};
  EXPECT_EQ(j.dump(), R"({"effect":""})");
  j = WorkflowEffect{.Effect = "REWORK", .TargetAgentID = 7, .TargetStepID = "s"};
  EXPECT_EQ(j.dump(), R"({"effect":"REWORK","targetAgentId":7,"targetStepId":"s"})");
}

// In the third row two markers sit between letters and each turns into one line break; the step
// plan with an empty object is removed although it would yield no effect.
TEST(StripWorkflowEffectMarkersTest, Table) {
  struct Case {
    std::string In, Want;
  } cases[] = {
      {std::string("Answer here.\n\n") + kNoChange + "\n", "Answer here."},
      {kNoChange, ""},
      {std::string("a") + kNoChange + "b<!-- quorvantel-step-plan: {} -->c", "a\nb\nc"},
      {"  no markers  ", "no markers"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripWorkflowEffectMarkers(c.In), c.Want) << c.In;
}

TEST(GuidanceReplyTest, FinalResponseElseOutput) {
  // The first argument holds only white space, so the output is used, and the blank before its
  // marker goes in the final trim.
  EXPECT_EQ(GuidanceReplyMarkdown(" \n ", std::string("From output ") + kNoChange), "From output");
  EXPECT_EQ(GuidanceReplyMarkdown("Final", "Output"), "Final");
  AgentResult r{.Output = "out", .FinalResponse = std::string("fin ") + kNoChange};
  EXPECT_EQ(GuidanceReplyForResult(r), "fin");
}

TEST(PromptsTest, GuidanceBlocksFollowFixedParagraphsInOrder) {
  std::vector<Guidance> items{{.ID = 7, .Content = "  first \n"}, {.ID = 9, .Content = "second"}};
  std::string p = RenderGuidanceBatchPrompt(items);
  // Content is trimmed, so the padded first item shows as plain "first", and an empty line sets
  // each comment block off.
  const std::string tail = "\n[comment 7]\nfirst\n\n[comment 9]\nsecond\n";
  // Without this guard the subtraction below could wrap around, as sizes are unsigned.
  ASSERT_GE(p.size(), tail.size());
  EXPECT_EQ(p.substr(p.size() - tail.size()), tail);
  // What precedes the blocks must equal the prompt for no items, so items change nothing in the
  // fixed part.
  EXPECT_EQ(p.substr(0, p.size() - tail.size()), RenderGuidanceBatchPrompt({}));

  std::string empty = RenderGuidanceBatchPrompt({});
  EXPECT_EQ(empty.back(), '\n');
  EXPECT_EQ(std::count(empty.begin(), empty.end(), '\n'), 6);
  EXPECT_NE(empty.find("The runtime sends that response exactly once through TASK_GUIDANCE_ACK.\n"),
            std::string::npos);
  EXPECT_NE(
      empty.find(R"(`<!-- quorvantel-workflow-effect: {"effect":"REWORK","targetAgentId":123,)"),
      std::string::npos);
  // The example markers in the prompt are themselves valid markers.
  EXPECT_TRUE(ParseWorkflowEffect(kNoChange));
}

TEST(PromptsTest, RoutingPrompt) {
  std::string p = RenderWorkflowRoutingPrompt({{.ID = 3, .Content = "go"}});
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(p.rfind("QuorVantel workflow routing preflight. Decide routing only;", 0), 0u);
  // The ending checked below accounts for three of the breaks: the empty line, the comment heading
  // and its text.
  EXPECT_EQ(std::count(p.begin(), p.end(), '\n'), 3 + 3);
  EXPECT_EQ(p.find("targetAgentId"), std::string::npos);
  EXPECT_TRUE(p.ends_with("\n[comment 3]\ngo\n"));
}

TEST(PromptsTest, RepairPromptQuotesPrecedingReplyOnlyWhenNotBlank) {
  std::vector<Guidance> items{{.ID = 1, .Content = "c"}};
  std::string blank = RenderWorkflowEffectRepairPrompt(items, "  \n");
  EXPECT_TRUE(blank.ends_with("\n[comment 1]\nc\n"));
  EXPECT_EQ(blank.find("[preceding assistant reply]"), std::string::npos);
  EXPECT_EQ(blank.rfind("QuorVantel workflow effect protocol repair.", 0), 0u);

  std::string quoted = RenderWorkflowEffectRepairPrompt(items, "  my reply \n");
  // The reply is trimmed before quoting, and blank already ends in a line break, so the added one
  // gives an empty line.
  EXPECT_EQ(quoted, blank + "\n[preceding assistant reply]\nmy reply\n");
  // The start-or-redo paragraph is shared with the guidance batch prompt.
  const std::string shared =
      "When the user asks the mentioned worker to start or redo work covered by that worker's "
      "SDLC, return `REWORK` before calling tools and identify the earliest affected step.";
  EXPECT_NE(blank.find(shared), std::string::npos);
  EXPECT_NE(RenderGuidanceBatchPrompt({}).find(shared), std::string::npos);
}

}  // namespace
}  // namespace qv::agent::providers
