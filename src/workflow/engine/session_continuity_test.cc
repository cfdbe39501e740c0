/*
 * Compares the prompt renderers, session rules and progress recovery with expected values spelled
 * out in the tests. The prompt tests share a fixture with a temporary attempt layout, one dispatch
 * and two repositories, and vary the recovery mode and the summary file. The session, merge and
 * phrase tests work on values built in memory, while the progress reader gets its own temporary
 * directory. Where a step prompt's wording is not the point, the expected text comes from the
 * renderer itself, so template edits do not break those cases.
 */
#include "workflow/engine/session_continuity.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "workflow/instructions/prompts.h"

namespace qv::workflow::engine {
namespace {

namespace fs = base::fs;

// GoogleTest builds a new fixture object for each test, so a test may change `src_` freely without
// affecting the next. The source dispatch "d0" is preset because the resume preamble prints it;
// the recovery mode is left for each test to choose.
class PromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = fs::MakeTempDir("prompts");
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on
    // `src_.Layout` being filled.
    ASSERT_TRUE(dir.has_value());
    root_ = *dir;
    auto layout = task::capsule::NewLayout(root_, "t1", "w1", "d1", 1);
    ASSERT_TRUE(layout.has_value());
    src_.Layout = *layout;
    src_.Assignment.DispatchID = "d1";
    src_.Assignment.TenantID = "t1";
    src_.Assignment.WorkitemID = "w1";
    src_.Assignment.Attempt = 1;
    src_.Assignment.Recovery.SourceDispatchID = "d0";
  }
  // The result is discarded on purpose: a failed cleanup does not turn a passing test into a
  // failing one.
  void TearDown() override { (void)fs::RemoveAll(root_); }

  // Creates the state directory before writing, and may be called again in one test to replace the
  // summary. A failed assertion in here ends only this helper, not the calling test.
  void WriteSummary(const std::string& content) {
    ASSERT_TRUE(fs::MakeDirs(src_.Layout.StateDir, fs::kDirMode));
    ASSERT_TRUE(fs::WriteFile(fs::Join(src_.Layout.StateDir, "recovery-summary.json"), content));
  }

  std::string root_;
  PromptSource src_;
  // The second repository has no workspace path, which lets the golden test pin how an empty path
  // is printed.
  std::vector<PreparedRepo> repos_ = [] {
    PreparedRepo a;
    a.Name = "app";
    a.WorkspacePath = "/ws/repos/app";
    a.Ref = "main";
    PreparedRepo b;
    b.Name = "lib";
    b.Ref = "v2";
    return std::vector<PreparedRepo>{a, b};
  }();
};

// No summary file is written, so the recovery modes in the table add no appendix and the expected
// text ends with the step prompt.
TEST_F(PromptTest, ResumePromptGolden) {
  const task::capsule::Layout& l = src_.Layout;
  // `Restored` selects the expected wording. Between them the rows cover both wordings with and
  // without a token and with and without an attempt, a lower-case mode, and an unknown mode that
  // behaves like an empty one.
  struct Case {
    const char* Mode;
    std::string Token;
    int64_t Attempt;
    bool Restored;
  } cases[] = {
      {"recovery", "tok", 2, true},
      {"", "tok", 0, false},
      {"LOCAL_RECOVERY", "", 3, true},
      {"SOMETHING_ELSE", "", 0, false},
  };
  for (const Case& c : cases) {
    src_.Assignment.Recovery.Mode = c.Mode;
    std::string want =
        "# QuorVantel Returning Worker Resume\n\n"
        "Resume the same worker session for dispatch `d1` from source dispatch "
        "`d0`.\n"
        "The active step is `build`. The current workspace is `" +
        l.WorkspaceDir + "`.\n";
    if (c.Attempt > 0) {
      want += "The active step attempt is `" + std::to_string(c.Attempt) +
              "`; include `\"stepAttempt\":" + std::to_string(c.Attempt) +
              "` in every runtime step event.\n";
    }
    want += "Write new artifacts under `" + l.ArtifactsOutputDir + "`.\n";
    want +=
        "The current task package, direct predecessor artifacts, and current workspace are "
        "authoritative. Do not rely on stale session memory when it conflicts with these "
        "files.\n";
    want += c.Restored
                ? "A durable runtime checkpoint was restored when available. Continue completed "
                  "work; rerun only the interrupted active step and any required verification.\n"
                : "This is a worker return after handoff. Keep the provider memory, but continue "
                  "from the newer direct predecessor delivery rather than restoring the worker's "
                  "older workspace.\n";
    want += "Read `" + l.ContextDir + "/index.json` for the current input manifest.\n";
    // The endpoint is set in each row, so a missing token alone must be enough to leave out the
    // API line.
    if (!c.Token.empty()) {
      // The doubled slash must survive where the endpoint is quoted and be gone from the
      // step-events URL.
      want +=
          "Use the current local runtime endpoint `http://127.0.0.1:9/api//` with "
          "`Authorization: Bearer tok`; the active step-events URL is `POST "
          "http://127.0.0.1:9/api/dispatches/d1/step-events`. Do not reuse the prior "
          "dispatch token.\n";
    }
    want +=
        "- `app`: path `/ws/repos/app`, current authoritative ref `main`\n"
        "- `lib`: path ``, current authoritative ref `v2`\n\n";
    // The embedded step prompt is expected with the resume flag set; rendering it here with false
    // would compare against a prompt without the session context.
    want += RenderStepPromptWithStableContext(repos_, "http://127.0.0.1:9/api//", c.Token, "build",
                                              src_, "fix it", c.Attempt, true);
    EXPECT_EQ(RenderResumePrompt(repos_, "http://127.0.0.1:9/api//", c.Token, "build", src_,
                                 "fix it", c.Attempt),
              want)
        << c.Mode;
  }
}

// Fills a PromptInput by hand and expects the same text as the wrapper, which catches a field that
// is dropped or swapped on the way. `in.Context` stays at its default because the fixture never
// fills `src_.Context`.
TEST_F(PromptTest, StepPromptPassesTheResumeFlag) {
  instructions::PromptInput in;
  in.Assignment = src_.Assignment;
  in.Repos = repos_;
  in.PackageDir = src_.Layout.PackageDir;
  in.BootstrapDir = src_.Layout.BootstrapDir;
  in.WorkspaceDir = src_.Layout.WorkspaceDir;
  in.ContextDir = src_.Layout.ContextDir;
  in.ArtifactsOutputDir = src_.Layout.ArtifactsOutputDir;
  in.ResultDir = src_.Layout.ResultDir;
  in.RuntimeAPIEndpoint = "http://e";
  in.DispatchToken = "tok";
  in.ActiveStepID = "build";
  in.StepAttempt = 2;
  in.GateFeedback = "findings";
  in.IncludeSessionContext = true;
  EXPECT_EQ(RenderStepPromptWithStableContext(repos_, "http://e", "tok", "build", src_, "findings",
                                              2, true),
            instructions::RenderStepPrompt(in));
}

TEST_F(PromptTest, RecoverySummaryAppendix) {
  src_.Assignment.Recovery.Mode = "RECOVERY";
  // No summary file: unchanged, trailing blank lines included.
  EXPECT_EQ(AppendRecoverySummary("prompt\n\n\n", src_.Assignment, src_.Layout), "prompt\n\n\n");

  // Blanks surround the JSON and newlines trail the prompt, so the next expectation shows that
  // both are trimmed.
  WriteSummary("\n  {\"a\":1}  \n");
  EXPECT_EQ(AppendRecoverySummary("prompt\n\n\n", src_.Assignment, src_.Layout),
            "prompt\n\n## Recovery summary\n\n```json\n{\"a\":1}\n```\n");
  // The contract carries it too; the bootstrap prompt does not.
  const std::string contract = RenderSystemPrompt(repos_, "", "", src_);
  // Searching for the heading is enough here, since the exact layout of the section was compared
  // above.
  EXPECT_NE(contract.find("## Recovery summary"), std::string::npos);
  EXPECT_EQ(RenderBootstrapPromptFor(repos_, "", "", src_).find("## Recovery summary"),
            std::string::npos);

  // Only recovery modes append it.
  src_.Assignment.Recovery.Mode = "";
  // The summary file still exists at this point, so the unchanged prompt is due to the mode alone.
  EXPECT_EQ(AppendRecoverySummary("prompt\n", src_.Assignment, src_.Layout), "prompt\n");
  src_.Assignment.Recovery.Mode = "local_recovery";
  EXPECT_NE(
      AppendRecoverySummary("prompt\n", src_.Assignment, src_.Layout).find("## Recovery summary"),
      std::string::npos);

  // The mode still qualifies, so the empty file is what leaves the prompt unchanged, with its
  // trailing newline kept.
  WriteSummary("");
  EXPECT_EQ(AppendRecoverySummary("prompt\n", src_.Assignment, src_.Layout), "prompt\n");
}

TEST_F(PromptTest, RecoverySummaryIsCutAt16KiBOnACharacterBoundary) {
  src_.Assignment.Recovery.Mode = "COMMENT_REWORK";
  // 16383 bytes of 'x', then a two-byte character across the limit, then more text.
  std::string big(kRecoverySummaryLimit - 1, 'x');
  // The character's two bytes sit at offsets 16383 and 16384. A plain cut at 16384 would keep the
  // first byte only, so the cut moves back to 16383 and the whole character goes.
  big += "é tail";
  WriteSummary(big);
  std::string out = AppendRecoverySummary("p", src_.Assignment, src_.Layout);
  EXPECT_EQ(out, "p\n\n## Recovery summary\n\n```json\n" +
                     std::string(kRecoverySummaryLimit - 1, 'x') + "\n```\n");

  // A summary cut at exactly the limit is trimmed after the cut.
  std::string spaced = std::string(kRecoverySummaryLimit - 2, 'y') + "  z";
  WriteSummary(spaced);
  EXPECT_EQ(AppendRecoverySummary("p", src_.Assignment, src_.Layout),
            "p\n\n## Recovery summary\n\n```json\n" + std::string(kRecoverySummaryLimit - 2, 'y') +
                "\n```\n");
}

TEST(SessionRulesTest, RestoringModes) {
  for (const char* mode : {"RECOVERY", "comment_rework", "Comment_Interaction", "SIDE_INTERACTION",
                           "canonical_interaction"}) {
    EXPECT_TRUE(RestoresWorkspaceCheckpoint(mode)) << mode;
  }
  // Local recovery is expected to be false here although it does receive the recovery summary: the
  // two rules differ in this mode.
  for (const char* mode : {"", "LOCAL_RECOVERY", "other"}) {
    EXPECT_FALSE(RestoresWorkspaceCheckpoint(mode)) << mode;
  }
}

TEST(SessionRulesTest, InitialSessionForkAndTransition) {
  // Each row carries one policy through all three session rules. The rows pin that the padded id "
  // s1 " comes back untrimmed, that another provider's id is withheld and so prevents a fork, that
  // a missing source dispatch turns "RESUME" into "CONTINUE", and that a canonical side
  // interaction resumes rather than forks.
  struct Case {
    const char* Provider;
    const char* Mode;
    const char* Behavior;
    const char* PolicyProvider;
    const char* SessionID;
    const char* Source;
    const char* WantSession;
    bool WantFork;
    const char* WantTransition;
  } cases[] = {
      {"claude", "", "", "", "", "d0", "", false, "CONTINUE"},
      {"claude", "RECOVERY", "", "CLAUDE", " s1 ", "d0", " s1 ", false, "RESUME"},
      {"claude", "RECOVERY", "", "codex", "s1", "d0", "", false, "CONTINUE"},
      {"claude", "RECOVERY", "", "", "s1", "", "s1", false, "CONTINUE"},
      {"claude", "side_interaction", "canonical", "", "s1", "d0", "s1", false, "RESUME"},
      {"claude", "side_interaction", "", "", "s1", "d0", "s1", true, "FORK"},
      {"claude", "SIDE_INTERACTION", "", "codex", "s1", "d0", "", false, "CONTINUE"},
  };
  for (const Case& c : cases) {
    DispatchAssignment a;
    a.Recovery.Mode = c.Mode;
    a.Recovery.SessionBehavior = c.Behavior;
    a.Recovery.Provider = c.PolicyProvider;
    a.Recovery.SessionID = c.SessionID;
    a.Recovery.SourceDispatchID = c.Source;
    // The session and fork results are passed on to the transition, so a wrong answer from either
    // can also show up in the last expectation.
    const std::string session = InitialProviderSessionID(c.Provider, a);
    const bool fork = ForksProviderSession(c.Provider, a);
    EXPECT_EQ(session, c.WantSession) << c.Mode << "/" << c.PolicyProvider;
    EXPECT_EQ(fork, c.WantFork) << c.Mode << "/" << c.Behavior;
    EXPECT_EQ(InitialSessionTransition(a, session, fork), c.WantTransition) << c.Mode;
  }
}

// Fields other than these three keep their defaults, so a test sets only what it wants to see
// copied or cleared.
sdlc::WorkflowStep Step(std::string id, std::string state, int64_t attempt = 0) {
  sdlc::WorkflowStep s;
  s.ID = std::move(id);
  s.State = std::move(state);
  s.Attempt = attempt;
  return s;
}

TEST(ProgressMergeTest, TakesOverFinishedStepsAndResetsTheRest) {
  sdlc::Progress current;
  current.SDLCID = "sdlc-1";
  current.Steps = {Step("a", "pending"), Step("b", "pending"), Step("c", "pending"),
                   Step("d", "pending")};
  // Only the current side gives "b" a checklist, which must survive because "b" is unfinished in
  // the checkpoint.
  current.Steps[1].Checklist = {{"c1", "current item"}};
  // Higher than the recovered revision 2, so the expectation below shows that the recovered value
  // replaces it rather than the larger one winning.
  current.PlanRevision = 9;

  sdlc::Progress recovered;
  recovered.SDLCID = "";  // an empty id merges
  sdlc::WorkflowStep a = Step("a", "completed", 2);
  a.StartedAt = "t0";
  a.CompletedAt = "t1";
  a.GateVerdict = "completed";
  a.EvidenceRefs = {"ev"};
  a.Checklist = {{"x", "done"}};
  // An interrupted step with a start time, evidence and a verdict, so that each of these is seen
  // to be cleared while attempt 3 is kept.
  sdlc::WorkflowStep b = Step("b", "executing", 3);
  b.StartedAt = "t2";
  b.EvidenceRefs = {"old"};
  b.GateVerdict = "fix_required";
  // "d" is missing from the checkpoint and "zz" from the workflow: the first must come out
  // pending, the second must not be added.
  recovered.Steps = {a, b, Step("c", "skipped", 1), Step("zz", "completed", 1)};
  recovered.PlanRevision = 2;
  recovered.PlanDispatchID = "";

  auto merged = MergeRecoveredProgress(current, recovered);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->SDLCID, "sdlc-1");
  ASSERT_EQ(merged->Steps.size(), 4u);
  // Comparing whole steps covers the copied times, verdict, evidence and checklist at once.
  EXPECT_EQ(merged->Steps[0], a);
  const sdlc::WorkflowStep& mb = merged->Steps[1];
  EXPECT_EQ(mb.State, "pending");
  EXPECT_EQ(mb.Attempt, 3);
  EXPECT_TRUE(mb.StartedAt.empty());
  EXPECT_TRUE(mb.EvidenceRefs.empty());
  EXPECT_TRUE(mb.GateVerdict.empty());
  EXPECT_EQ(mb.Checklist, current.Steps[1].Checklist);
  EXPECT_EQ(merged->Steps[2].State, "skipped");
  EXPECT_EQ(merged->Steps[3].State, "pending");
  EXPECT_EQ(merged->Steps[3].Attempt, 0);
  // Both "b" and "d" were reset; the earlier one in workflow order becomes current.
  EXPECT_EQ(merged->CurrentStepID, "b");
  EXPECT_EQ(merged->PlanRevision, 2);

  // Every step finished: the current step is the last one.
  recovered.Steps = {Step("a", "completed"), Step("b", "skipped"), Step("c", "completed"),
                     Step("d", "completed")};
  // `current` was passed by value, so it still holds its original pending steps and can be merged
  // again.
  merged = MergeRecoveredProgress(current, recovered);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->CurrentStepID, "d");

  // Both ids are now set and differ, so the merge fails even though the recovered steps would all
  // fit.
  recovered.SDLCID = "sdlc-2";
  merged = MergeRecoveredProgress(current, recovered);
  ASSERT_FALSE(merged.has_value());
  EXPECT_EQ(merged.error().Message(),
            "checkpoint SDLC \"sdlc-2\" does not match current SDLC \"sdlc-1\"");
}

TEST(ProgressMergeTest, ReadProgress) {
  auto dir = fs::MakeTempDir("progress");
  ASSERT_TRUE(dir.has_value());
  const std::string path = fs::Join(*dir, "sdlc-progress.json");
  // Nothing has been written yet, so this is the read failure of a missing file.
  EXPECT_FALSE(ReadProgress(path).has_value());
  ASSERT_TRUE(fs::WriteFile(path,
                            "{\"sdlcId\":\"x\",\"steps\":[{\"id\":\"a\",\"state\":"
                            "\"completed\"}],\"planDispatchId\":\"d9\",\"planRevision\":3}"));
  auto p = ReadProgress(path);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->SDLCID, "x");
  EXPECT_EQ(p->PlanDispatchID, "d9");
  EXPECT_EQ(p->PlanRevision, 3);
  ASSERT_EQ(p->Steps.size(), 1u);
  // Well-formed JSON whose "steps" has the wrong type: parsing succeeds and the field decoder
  // fails, which must still give the common prefix.
  ASSERT_TRUE(fs::WriteFile(path, "{\"steps\":\"nope\"}"));
  auto bad = ReadProgress(path);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("decode recovered SDLC progress: "))
      << bad.error().Message();
  (void)fs::RemoveAll(*dir);
}

TEST(ResumeUnavailableTest, TenPhrases) {
  for (const char* phrase :
       {"session not found", "thread not found", "conversation not found", "no conversation found",
        "unknown session", "invalid session", "no such session", "session does not exist",
        "unable to resume", "no rollout found for thread id"}) {
    agent::providers::AgentResult r;
    // Text on both sides of the phrase shows that it is found anywhere in the error, not just as
    // the whole message.
    r.Error = std::string("error: ") + phrase + " (x)";
    EXPECT_TRUE(IsResumeSessionUnavailable(r)) << phrase;
  }
  agent::providers::AgentResult caps;
  caps.Error = "Session Not Found";
  EXPECT_TRUE(IsResumeSessionUnavailable(caps));
  agent::providers::AgentResult kelvin;
  kelvin.Error = "un\u212Anown session";  // KELVIN SIGN folds to k
  EXPECT_TRUE(IsResumeSessionUnavailable(kelvin));
  agent::providers::AgentResult output;
  // The status says completed and the error is empty, so the output text alone must give the
  // answer.
  output.Status = "completed";
  output.Output = "no rollout found for thread id abc";
  EXPECT_TRUE(IsResumeSessionUnavailable(output));
  agent::providers::AgentResult expired;
  // Mentions a session but contains none of the phrases, so it must not count as an unavailable
  // session.
  expired.Error = "session expired";
  EXPECT_FALSE(IsResumeSessionUnavailable(expired));
}

}  // namespace
}  // namespace qv::workflow::engine
