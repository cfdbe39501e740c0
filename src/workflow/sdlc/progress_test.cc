/*
 * Checks how a workflow definition is loaded, how marking steps moves the current one, what the
 * state machine is started with, and which bytes reach the disk. Most cases feed small JSON
 * definitions through LoadWorkflow and look at the Progress that comes back, so a fault in loading
 * can show up in the later tests too. The write test uses a fake clock and a temporary directory,
 * which makes the whole document comparable as one string.
 */
#include "workflow/sdlc/progress.h"

#include <gtest/gtest.h>

#include "base/fs.h"

namespace qv::workflow::sdlc {
namespace {

namespace fs = qv::base::fs;

TEST(LoadWorkflowTest, WithoutDefinition) {
  // Each pair is the requested id and the id expected both for the single step and for the current
  // step.
  for (const auto& [requested, want] :
       std::vector<std::pair<std::string, std::string>>{{"", "root"}, {"build", "build"}}) {
    auto p = LoadWorkflow("", requested);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->CurrentStepID, want);
    ASSERT_EQ(p->Steps.size(), 1u);
    EXPECT_EQ(p->Steps[0].ID, want);
    EXPECT_EQ(p->Steps[0].Name, "Root dispatch");
    EXPECT_EQ(p->Steps[0].State, "pending");
    EXPECT_TRUE(p->Steps[0].Required);
  }
}

TEST(LoadWorkflowTest, CurrentStepRules) {
  // The closing brace is left off so that a case can append another key, such as currentStepId,
  // before ending the object.
  const std::string three =
      R"({"steps":[{"id":"a","state":"completed"},{"id":"b","state":"skipped"},{"id":"c"}])";
  // The last case has only terminal steps and no other hint, so the choice falls back to the first
  // step, "a".
  struct Case {
    std::string Doc;
    std::string Requested;
    std::string Want;
  } cases[] = {
      {three + "}", "b", "b"},                               // requested and named
      {three + ",\"currentStepId\":\"zz\"}", "nope", "zz"},  // definition's, named or not
      {three + "}", "nope", "c"},                            // first non-terminal
      {R"({"steps":[{"id":"a","state":"completed"},{"id":"b","state":"skipped"}]})", "", "a"},
  };
  for (const auto& c : cases) {
    auto p = LoadWorkflow(c.Doc, c.Requested);
    ASSERT_TRUE(p.has_value()) << c.Doc << ": " << p.error().Message();
    EXPECT_EQ(p->CurrentStepID, c.Want) << c.Doc;
  }
  auto p = LoadWorkflow(three + "}", "");
  EXPECT_EQ(p->Steps[2].State, "pending");  // empty state read as pending
  EXPECT_FALSE(p->Steps[2].Required);
}

// Rule violations are compared with their full message. Decoding failures are compared only by
// prefix, because the rest of the text comes from the JSON layer.
TEST(LoadWorkflowTest, Errors) {
  struct Case {
    std::string Doc;
    std::string Want;
  } cases[] = {
      {R"({"steps":[]})", "sdlc.json must define at least one step"},
      {R"({"workflow":"w"})", "sdlc.json must define at least one step"},
      {R"({"steps":[{"id":"a"},{"name":"x"}]})", "sdlc step id is required"},
      {R"({"steps":[{"id":"a"},{"id":"a"}]})", "duplicate sdlc step id \"a\""},
  };
  for (const auto& c : cases) {
    auto p = LoadWorkflow(c.Doc, "");
    ASSERT_FALSE(p.has_value()) << c.Doc;
    EXPECT_EQ(p.error().Message(), c.Want);
  }
  // The inputs cover broken syntax as well as valid JSON of the wrong type, which fail at
  // different stages but share one prefix. The single space is not an empty definition, so it must
  // fail to parse instead of yielding the root step.
  for (const char* bad : {"{", R"({"steps":"x"})", R"({"steps":[{"id":1}]})", " "}) {
    auto p = LoadWorkflow(bad, "");
    ASSERT_FALSE(p.has_value()) << bad;
    EXPECT_TRUE(p.error().Message().starts_with("decode sdlc.json: ")) << p.error().Message();
  }
}

TEST(ProgressTest, MarkStepMovesTheCurrentStep) {
  // The open steps are "a", "d" and "e"; "b" and "c" are terminal from the start, so a forward
  // search has something to pass over.
  auto p = LoadWorkflow(
      R"({"steps":[{"id":"a"},{"id":"b","state":"completed"},{"id":"c","state":"blocked"},)"
      R"({"id":"d","checklist":[{"id":"1","text":"x"}]},{"id":"e"}]})",
      "");
  ASSERT_TRUE(p.has_value());
  p->MarkStep(0, "completed");
  EXPECT_EQ(p->CurrentStepID, "d");  // skips the completed and the blocked step
  // Marking may jump ahead: "e" becomes current although "d" before it is still open.
  p->MarkStep(4, "in_progress");
  EXPECT_EQ(p->CurrentStepID, "e");
  p->MarkStep(3, "fix_required");  // not terminal: the marked step, though "e" is later
  EXPECT_EQ(p->CurrentStepID, "d");
  EXPECT_EQ(p->Steps[3].Checklist.size(), 1u);  // an empty checklist keeps the definition's
  // The new list replaces the old one whole, so item "1" is gone and only item "9" remains.
  p->MarkStep(3, "completed", {{"9", "new", true}});
  EXPECT_EQ(p->Steps[3].Checklist, (std::vector<ChecklistItem>{{"9", "new", true}}));
  EXPECT_EQ(p->CurrentStepID, "e");
  p->MarkStep(4, "failed");
  EXPECT_EQ(p->CurrentStepID, "e");  // nothing after the last step
  const Progress before = *p;
  // Index 5 is one past the last of the five steps and -1 lies before the first; the comparison
  // with the snapshot shows that neither touches any field.
  p->MarkStep(5, "completed");
  p->MarkStep(-1, "completed");
  EXPECT_EQ(*p, before);
}

TEST(ProgressTest, ControllerSteps) {
  // The states cover each way a status is mapped: renamed, kept as it is, and turned into pending,
  // the last for a state awaiting a fix, an unknown one and a missing one.
  auto p = LoadWorkflow(
      R"({"steps":[)"
      R"({"id":"a","state":"fix_required","attempt":3,"retryBudget":4,"kind":"code",)"
      R"("dependsOn":["b"],"required":true,"timeoutSeconds":60,"gatePolicy":{"evidenceRequired":true}},)"
      R"({"id":"b","state":"in_progress"},{"id":"c","state":"verifying","attempt":1},)"
      R"({"id":"d","state":"cancelled"},{"id":"e","state":"weird"},{"id":"f"}]})",
      "");
  ASSERT_TRUE(p.has_value());
  auto steps = p->ControllerSteps();
  ASSERT_EQ(steps.size(), 6u);
  EXPECT_EQ(steps[0].ID, "a");
  EXPECT_EQ(steps[0].Kind, "code");
  EXPECT_EQ(steps[0].DependsOn, std::vector<std::string>{"b"});
  EXPECT_TRUE(steps[0].Required);
  EXPECT_EQ(steps[0].TimeoutSeconds, 60);
  EXPECT_EQ(steps[0].RetryBudget, 4);
  EXPECT_TRUE(steps[0].GatePolicy.EvidenceRequired);
  // Each row holds the initial status, the step attempt and the retries used, in plan order. Step
  // "c" with attempt 1 has used no retry, just like the steps with attempt 0.
  const std::vector<std::tuple<std::string, int64_t, int64_t>> want = {
      {"pending", 3, 2},   {"executing", 0, 0}, {"verifying", 1, 0},
      {"cancelled", 0, 0}, {"pending", 0, 0},   {"pending", 0, 0}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(steps[i].InitialStatus, std::get<0>(want[i])) << i;
    EXPECT_EQ(steps[i].InitialStepAttempt, std::get<1>(want[i])) << i;
    EXPECT_EQ(steps[i].InitialRetriesUsed, std::get<2>(want[i])) << i;
  }
  // Feeds the result to a real controller to show that the starting counters arrive there. Step
  // "a" depends on "b", which comes later in the plan, and the controller must still accept the
  // list.
  auto c = NewController(steps);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Step("a")->StepAttempt, 3);
  EXPECT_EQ(c->Step("a")->RetriesUsed, 2);
}

TEST(ProgressTest, WriteExactBytes) {
  auto dir = fs::TempDir::New("sdlc-test-");
  ASSERT_TRUE(dir.has_value());
  // The definition mixes keys that are set, missing and undeclared, so the expected text shows
  // which are written as defaults, which are left out, and that "unknown" is dropped.
  auto p = LoadWorkflow(
      R"({"sdlcId":"s1","workflow":"w","unknown":1,"steps":[)"
      R"({"id":"a","name":"<A&B>","required":true,"gatePolicy":{"requiredArtifacts":["r"],)"
      R"("verificationCommands":[{"argv":["make"]}],"gitDelivery":{"scope":"CHANGED"},)"
      R"("requiredEvidence":[{"kind":"mr"}]},"checklist":[{"id":"1","text":"t"}],"attempt":2},)"
      R"({"id":"b","state":"completed"}],"outputContract":{},"planRevision":2})",
      "");
  ASSERT_TRUE(p.has_value());
  p->PlanDispatchID = "d9";
  // A marker value: it must still be there after Write, while the file carries the clock's time.
  p->UpdatedAt = "old";
  // Neither "state" nor "deeper" exists yet, so Write has to create both levels.
  const std::string path = dir->Sub("state/deeper/sdlc-progress.json");
  // The seconds give 2025-12-14T08:13:20 in UTC and the 120000000 nanoseconds appear as .12,
  // without trailing zeros.
  FakeClock clock(base::TimePoint(std::chrono::seconds(1765700000)) +
                  std::chrono::nanoseconds(120000000));
  ASSERT_TRUE(p->Write(path, clock).has_value());
  EXPECT_EQ(p->UpdatedAt, "old");
  const std::string want = R"({
  "sdlcId": "s1",
  "workflow": "w",
  "currentStepId": "a",
  "steps": [
    {
      "id": "a",
      "name": "\u003cA\u0026B\u003e",
      "state": "pending",
      "required": true,
      "gatePolicy": {
        "requiredArtifacts": [
          "r"
        ],
        "requiredEvidence": [
          {
            "kind": "mr"
          }
        ],
        "verificationCommands": [
          {
            "argv": [
              "make"
            ],
            "cwd": "",
            "timeoutSeconds": 0
          }
        ],
        "gitDelivery": {
          "scope": "CHANGED",
          "branch": ""
        }
      },
      "checklist": [
        {
          "id": "1",
          "text": "t",
          "checked": false
        }
      ],
      "attempt": 2
    },
    {
      "id": "b",
      "state": "completed",
      "gatePolicy": {}
    }
  ],
  "outputContract": {},
  "planRevision": 2,
  "planDispatchId": "d9",
  "updatedAt": "2025-12-14T08:13:20.12Z"
}
)";
  auto got = fs::ReadFile(path);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, want);
  EXPECT_EQ(fs::Stat(path)->Mode, 0644u);
  auto entries = fs::ReadDir(fs::Dir(path));
  ASSERT_EQ(entries->size(), 1u);  // no temporary file left

  EXPECT_EQ(p->Write("", clock).error().Message(), "sdlc progress path is required");
  // A regular file stands where the directory should be, so the failure comes from creating the
  // directory, before any document is written.
  ASSERT_TRUE(fs::WriteFile(dir->Sub("file"), "x").has_value());
  auto blocked = p->Write(dir->Sub("file/sdlc-progress.json"), clock);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().Message().starts_with("create sdlc progress dir: "));
}

}  // namespace
}  // namespace qv::workflow::sdlc
