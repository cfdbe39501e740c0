/*
 * Renders the prompts from a small, hand-filled input and looks for exact pieces of the resulting
 * Markdown. The fixture supplies a working endpoint, token and roster, and each test changes only
 * the fields it is about. Between them the tests cover which sections a recovery mode or missing
 * token removes, how endpoint slashes are treated, how unreadable rosters are tolerated and what a
 * step prompt contains. Only the package directory exists on disk; the other directories are plain
 * strings that appear in the text.
 */
#include "workflow/instructions/prompts.h"

#include <gtest/gtest.h>

#include "base/fs.h"

namespace qv::workflow::instructions {
namespace {

namespace fs = qv::base::fs;

// An exact, case-sensitive substring test, so a changed space or newline in a prompt fails the
// expectation.
bool Has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

class PromptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Assertions in SetUp are fatal: if the directory or roster cannot be made, GoogleTest does
    // not run the test body.
    auto d = fs::TempDir::New("prompts-test-");
    ASSERT_TRUE(d.has_value());
    dir_.emplace(std::move(*d));
    input_.Assignment.DispatchID = "77";
    input_.Assignment.TenantID = "1";
    input_.Assignment.WorkitemID = "5";
    input_.Assignment.Attempt = 1;
    input_.PackageDir = dir_->Sub("package");
    input_.BootstrapDir = "/w/bootstrap";
    input_.WorkspaceDir = "/w/workspace";
    input_.ContextDir = "/w/context";
    input_.ArtifactsOutputDir = "/w/artifacts/output";
    input_.ResultDir = "/w/result";
    // Ends in a slash on purpose, so tests using the default input also pass through the trimming
    // of the endpoint.
    input_.RuntimeAPIEndpoint = "http://127.0.0.1:9/";
    input_.DispatchToken = "tok";
    ASSERT_TRUE(fs::MakeDirs(input_.PackageDir).has_value());
    ASSERT_TRUE(fs::WriteFile(fs::Join(input_.PackageDir, "roster.json"),
                              R"({"digitalTeammates":[{"roleCode":"qa"}]})")
                    .has_value());
  }

  // Optional because the directory can only be created in SetUp, where failure can be asserted.
  // Also gives tests paths that lie beside the package directory.
  std::optional<fs::TempDir> dir_;
  PromptInput input_;
};

// Runs on into the next sentence, so it proves that the roster holds just the one target and that
// the text continues on the same line.
const char* kRosterLine = "- Use one exact target from the package roster: `qa`. The runtime";
const char* kCompletionSentence = "A successful process exit is not sufficient";

// Pairs each mode with the sections it should show. Mode names are tried in upper and lower case,
// and an empty token stands for an unavailable API.
TEST_F(PromptsTest, RootPromptByMode) {
  struct Case {
    std::string Mode;
    std::string Token;
    bool ProgressApi, Capabilities, Reply, Handoff, Boundary;
  } cases[] = {
      {"", "tok", true, true, false, true, false},
      {"RECOVERY", "tok", true, true, false, true, false},
      {"COMMENT_INTERACTION", "tok", true, false, true, false, false},
      {"side_interaction", "tok", true, false, true, false, true},
      {"", "", false, false, false, false, false},
      {"SIDE_INTERACTION", "", false, false, false, false, true},
  };
  for (const auto& c : cases) {
    PromptInput in = input_;
    in.Assignment.Recovery.Mode = c.Mode;
    in.DispatchToken = c.Token;
    const std::string root = RenderRootPrompt(in);
    const std::string label = c.Mode + "/" + c.Token;
    EXPECT_EQ(Has(root, "## Runtime Progress API\n"), c.ProgressApi) << label;
    EXPECT_EQ(Has(root, "## Runtime Workitem Capabilities\n"), c.Capabilities) << label;
    EXPECT_EQ(Has(root, "## Interaction Reply Delivery\n"), c.Reply) << label;
    EXPECT_EQ(Has(root, "/dispatches/77/handoff"), c.Handoff) << label;
    EXPECT_EQ(Has(root, kRosterLine), c.Handoff) << label;
    // Whatever removes the handoff call, an interaction mode or a missing token, must put this
    // sentence in its place.
    EXPECT_EQ(Has(root, "Handoff is not available in this interaction turn."), !c.Handoff) << label;
    // Depends on the mode alone: the boundary also shows without a token.
    EXPECT_EQ(Has(root, "\n## SIDE_INTERACTION Workflow Boundary\n\n"), c.Boundary) << label;
    EXPECT_EQ(Has(root, kCompletionSentence), c.ProgressApi) << label;
    EXPECT_EQ(Has(root, "Bearer tok"), !c.Token.empty()) << label;
  }
}

// The endpoint is displayed exactly as configured, but every URL built from it must have a single
// slash before "dispatches".
TEST_F(PromptsTest, EndpointWithTrailingSlashes) {
  input_.RuntimeAPIEndpoint = "http://127.0.0.1:9///";
  const std::string root = RenderRootPrompt(input_);
  EXPECT_TRUE(Has(root, "- Endpoint: `http://127.0.0.1:9///`\n"));
  EXPECT_TRUE(Has(root, "`POST http://127.0.0.1:9/dispatches/77/step-events`"));
  EXPECT_TRUE(Has(root, "`POST http://127.0.0.1:9/dispatches/77/comment`"));
  EXPECT_TRUE(Has(root, "`POST http://127.0.0.1:9/dispatches/77/workitem-status`"));
  EXPECT_TRUE(Has(root, "`POST http://127.0.0.1:9/dispatches/77/handoff`"));
  // Catches trimming that leaves one slash behind, which would join with the path's own slash.
  EXPECT_FALSE(Has(root, "9//dispatches"));
  EXPECT_TRUE(Has(RenderBootstrapPrompt(input_),
                  "- Runtime API: `http://127.0.0.1:9///` with `Authorization: Bearer tok`\n"));

  // The only step is also the last one, which is what makes the structured handoff section appear.
  input_.Context.SDLCJSON =
      R"({"steps":[{"id":"s"}],"outputContract":{"reviewerHandoffRequired":true}})";
  input_.ActiveStepID = "s";
  EXPECT_TRUE(Has(RenderStepPrompt(input_), "`POST http://127.0.0.1:9/dispatches/77/handoff`"));
}

TEST_F(PromptsTest, RootPromptDetails) {
  input_.Assignment.RuntimePolicy.MemoryMode = "NONE";  // the comparison is case-sensitive
  // Made only of a space, line feeds and an ideographic space, so it must count as blank and give
  // the "(not provided)" text.
  input_.Context.WorkitemMarkdown = " \n\u3000\n";
  std::string root = RenderRootPrompt(input_);
  EXPECT_TRUE(Has(root,
                  "- `learning_delta/` for platform memory or knowledge updates proposed "
                  "by this run\n"));
  EXPECT_TRUE(Has(root, "## Task Brief\n\n(not provided)\n\n## Completion Rules\n"));
  // The source dispatch and step id are left unset in the fixture, so their lines must be absent
  // rather than empty.
  EXPECT_FALSE(Has(root, "sourceDispatchId"));
  EXPECT_FALSE(Has(root, "sdlcStepId"));
  EXPECT_TRUE(Has(
      root,
      "  - Minimal valid example: "
      R"(`{"candidates":[{"assetType":"SKILL","assetId":88,"contextKey":"skill:review-handoff",)"
      R"("failureSummary":"Observed repeatable handoff failure","suggestedPatch":{"mode":"UPDATE",)"
      R"("name":"review-handoff","type":"WORKFLOW","installSpec":"Use the corrected handoff rule.",)"
      R"("description":"Prevent repeated invalid handoffs."}}]}`. Replace every example value )"
      "with real traceable data.\n"));
  EXPECT_TRUE(
      Has(root,
          "- Use these ONLY when your SDLC step instruction tells you to (e.g. "
          "\"\u8bc4\u8bba\u5de5\u5355\u8bf4\u660e\u5206\u652f\u4e0e MR \u94fe\u63a5\").\n"));

  input_.Assignment.RuntimePolicy.MemoryMode = "none";
  EXPECT_TRUE(Has(RenderRootPrompt(input_), "memory is disabled, so do not read or write"));
  input_.Assignment.RuntimePolicy.MemoryMode = "provider-local";
  EXPECT_TRUE(Has(RenderRootPrompt(input_), "provider-native memory is managed locally"));

  // A roster that leads outside the package, cannot be read or describes nobody drops only its
  // line.
  const std::string outside = dir_->Sub("outside.json");
  // The roster's content stays valid and reachable through the link, so only the link's leading
  // out of the package can explain the missing line.
  ASSERT_TRUE(fs::Rename(fs::Join(input_.PackageDir, "roster.json"), outside).has_value());
  ASSERT_TRUE(fs::Symlink(outside, fs::Join(input_.PackageDir, "roster.json")).has_value());
  EXPECT_FALSE(Has(RenderRootPrompt(input_), "package roster"));
  // Removing the link first makes the next roster an ordinary file inside the package, which
  // leaves the broken JSON as the only reason for failure.
  ASSERT_TRUE(fs::Remove(fs::Join(input_.PackageDir, "roster.json")).has_value());
  ASSERT_TRUE(fs::WriteFile(fs::Join(input_.PackageDir, "roster.json"), "{bad").has_value());
  root = RenderRootPrompt(input_);
  EXPECT_FALSE(Has(root, "package roster"));
  // The sentence before the roster line must still run cleanly into the next heading.
  EXPECT_TRUE(Has(root, "routing resolution belongs to the runtime and server.\n\n## Task Brief"));
}

TEST_F(PromptsTest, StepPrompt) {
  input_.Context.SDLCJSON =
      R"({"steps":[{"id":"a","name":"Build","checklist":[{"id":"1","text":"done","checked":true}]},)"
      R"({"id":"b"}],"outputContract":{"reviewerHandoffRequired":true}})";
  input_.Context.RequirementDocuments = {{"a.md", "abc"}};
  input_.ActiveStepID = "a";
  std::string step = RenderStepPrompt(input_);
  // The item is marked as checked in the package, yet it has to be rendered open, so the agent
  // does not take it as already done.
  EXPECT_TRUE(Has(step, "- Step name: Build\n\n## Checklist\n\n- [ ] done\n"));
  // A step attempt of 0 means unset and is mentioned nowhere in the prompt.
  EXPECT_FALSE(Has(step, "Step attempt"));
  EXPECT_FALSE(Has(step, "stepAttempt"));
  EXPECT_FALSE(Has(step, "Required Structured Handoff"));  // not the last step
  // Without the session context the step prompt only refers to the requirement documents; the
  // second half of this test switches the flag and expects them in full.
  EXPECT_TRUE(Has(step, "## Requirement Set\n"));
  EXPECT_FALSE(Has(step, "## Requirement Documents\n"));

  input_.ActiveStepID = "b";
  input_.StepAttempt = 2;
  input_.GateFeedback = "  missing tests \n";
  input_.IncludeSessionContext = true;
  // With no token the handoff requirement must still be stated, but without the request URL, as
  // the expected text below shows.
  input_.DispatchToken = "";
  step = RenderStepPrompt(input_);
  EXPECT_TRUE(Has(step, "- Active step: `b`\n- Step attempt: `2`\n"));
  EXPECT_TRUE(Has(step, "## Requirement Documents\n"));
  EXPECT_FALSE(Has(step, "requirementsHash"));
  // One long piece checks the order and spacing of the neighbouring sections too, and shows the
  // feedback trimmed at both ends.
  EXPECT_TRUE(Has(step,
                  "\n## Required Structured Handoff\n\nStructured reviewer handoff is required "
                  "before this step can complete. A comment or completion summary does not "
                  "count.\n\n## Gate Feedback\n\nmissing tests\n\nFix only"));
  EXPECT_TRUE(Has(step,
                  "\nEvery runtime step event for this turn must include `\"stepAttempt\":2` "
                  "together with the exact active step id.\n"));
  EXPECT_TRUE(step.ends_with(
      "\nExecute only this active step. Use the runtime step-events API and request completion "
      "when ready.\n"));

  input_.ActiveStepID = "zz";  // names no step: only the closing sections
  // Feedback of nothing but Unicode whitespace counts as none, so its heading must not appear.
  input_.GateFeedback = " \u3000 ";
  step = RenderStepPrompt(input_);
  EXPECT_FALSE(Has(step, "Step name"));
  EXPECT_FALSE(Has(step, "Gate Feedback"));
  // The attempt rule is written even though the active step id matches no step.
  EXPECT_TRUE(Has(step, "\"stepAttempt\":2"));
}

}  // namespace
}  // namespace qv::workflow::instructions
