// Drives workflow_tool end to end: prompt goldens from one fixture package in several modes, and
// the JSON answers of the other commands.
//
// Set QV_UPDATE_GOLDEN=1 to rewrite the golden files after an intended change of a prompt.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"

namespace {

namespace fs = qv::base::fs;
using nlohmann::json;

// The std::string wrapper is needed because two string literals can't be joined with +. kPackage
// is built from this value, so the two definitions must stay in this order: globals in one source
// file are initialized top to bottom.
const std::string kFixtures = std::string(QV_SOURCE_DIR) + "/tests/fixtures/prompts";
const std::string kPackage = kFixtures + "/package";

struct ToolRun {
  // Stays -1 when the process could not be run at all. The tests expect 0, 1 or 2, so such a run
  // can't pass for a real exit code.
  int Code = -1;
  std::string Out;
  std::string Err;
};

// Runs the tool to its end and captures both output streams. A non-zero exit is an ordinary result
// that the caller checks through Code; only a failure to run the program is reported here.
ToolRun Tool(std::vector<std::string> args) {
  qv::base::process::Command cmd;
  cmd.Argv = {QV_WORKFLOW_TOOL};
  cmd.Argv.insert(cmd.Argv.end(), args.begin(), args.end());
  auto out = qv::base::process::Output(qv::Context::Background(), std::move(cmd));
  EXPECT_TRUE(out) << out.error().Message();
  // EXPECT_TRUE records a failure but carries on, and ASSERT_TRUE can't be used in a function that
  // returns a value. Without this return the next line would read a result that isn't there.
  if (!out) return {};
  return {out->Status.Code, out->Out, out->Err};
}

// For commands that answer with a single JSON value. The parser accepts trailing whitespace but
// throws on empty output or on a second value, and gtest reports the exception as a failure of the
// test.
json Line(const ToolRun& r) {
  EXPECT_TRUE(r.Out.ends_with("\n")) << r.Out;
  return json::parse(r.Out);
}

std::vector<json> Lines(const ToolRun& r) {
  std::vector<json> out;
  for (const auto& l : qv::base::text::Split(r.Out, "\n")) {
    // Splitting output that ends in a newline leaves an empty last piece, which json::parse would
    // throw on.
    if (!l.empty()) out.push_back(json::parse(l));
  }
  return out;
}

class WorkflowToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::TempDir::New("workflow-tool-test-");
    // A fatal failure in SetUp keeps gtest from running the test body, so the bodies can use dir_
    // without checking it.
    ASSERT_TRUE(d.has_value());
    dir_.emplace(std::move(*d));
  }
  std::string Write(const std::string& name, const std::string& data) {
    const std::string path = dir_->Sub(name);
    EXPECT_TRUE(fs::WriteFile(path, data).has_value());
    return path;
  }
  // Empty until SetUp fills it. gtest builds a new fixture object for each test, so file names
  // such as a.json can't clash between tests.
  std::optional<fs::TempDir> dir_;
};

// ---- prompts ----

std::string AssignmentWithMode(const std::string& mode) {
  auto text = fs::ReadFile(kFixtures + "/assignment.json");
  EXPECT_TRUE(text.has_value());
  json a = json::parse(*text);
  // Only this one field differs from the ordinary assignment, so a difference between the goldens
  // of one kind and one set of flags comes from the mode.
  a["recovery"]["mode"] = mode;
  return a.dump();
}

// The ASSERT checks in here end only this function, not the calling test. One missing or differing
// golden therefore doesn't hide the results of the cases after it.
void ExpectGolden(const std::string& name, std::string text) {
  // The package directory is the checkout's own; the goldens name it <PACKAGE>.
  text = qv::base::text::ReplaceAll(text, kPackage, "<PACKAGE>");
  const std::string path = kFixtures + "/golden/" + name;
  // Only the presence of the variable counts, so QV_UPDATE_GOLDEN=0 also rewrites the files. In
  // this mode nothing is compared.
  if (std::getenv("QV_UPDATE_GOLDEN") != nullptr) {
    ASSERT_TRUE(fs::MakeDirs(fs::Dir(path)).has_value());
    ASSERT_TRUE(fs::WriteFile(path, text).has_value());
    return;
  }
  auto want = fs::ReadFile(path);
  ASSERT_TRUE(want.has_value()) << path << " (run with QV_UPDATE_GOLDEN=1 to create it)";
  EXPECT_EQ(text, *want) << name;
}

TEST_F(WorkflowToolTest, PromptGoldens) {
  const std::string ordinary = kFixtures + "/assignment.json";
  const std::string comment = Write("comment.json", AssignmentWithMode("COMMENT_INTERACTION"));
  const std::string side = Write("side.json", AssignmentWithMode("side_interaction"));
  // Fixed values keep the prompts the same on every machine. ExpectGolden replaces only the
  // package path, so a prompt that printed the repos.json path would tie its golden to one
  // checkout.
  const std::vector<std::string> common = {"--package", kPackage,  "--workspaces-root",
                                           "/x/ws",     "--repos", kFixtures + "/repos.json"};
  const std::vector<std::string> api = {"--endpoint", "http://127.0.0.1:4100/", "--token",
                                        "tok-secret"};
  struct Case {
    std::string Golden;
    std::string Kind;
    std::string Assignment;
    // When false, both --endpoint and --token are left out.
    bool WithApi;
    std::vector<std::string> Extra;
  } cases[] = {
      {"root.md", "root", ordinary, true, {}},
      {"root_comment_interaction.md", "root", comment, true, {}},
      {"root_side_interaction.md", "root", side, true, {}},
      {"root_no_token.md", "root", ordinary, false, {}},
      {"bootstrap.md", "bootstrap", ordinary, true, {}},
      {"bootstrap_no_token.md", "bootstrap", side, false, {}},
      {"step.md",
       "step",
       ordinary,
       true,
       {"--step", "implement", "--step-attempt", "2", "--gate-feedback", "  tests missing\n"}},
      {"step_review_session.md",
       "step",
       ordinary,
       false,
       {"--step", "review", "--session-context"}},
      {"step_review.md", "step", comment, true, {"--step", "review", "--step-attempt", "1"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"prompt", c.Kind, "--assignment", c.Assignment};
    args.insert(args.end(), common.begin(), common.end());
    if (c.WithApi) args.insert(args.end(), api.begin(), api.end());
    args.insert(args.end(), c.Extra.begin(), c.Extra.end());
    ToolRun r = Tool(args);
    // Stops the whole test, unlike a golden mismatch. In update mode this also keeps the output of
    // a failed run from being written as a golden.
    ASSERT_EQ(r.Code, 0) << c.Golden << ": " << r.Err;
    EXPECT_EQ(r.Err, "");
    ExpectGolden(c.Golden, r.Out);
  }
}

TEST_F(WorkflowToolTest, PromptErrors) {
  ToolRun r = Tool({"prompt", "root", "--package", dir_->Sub("none"), "--assignment",
                    kFixtures + "/assignment.json", "--workspaces-root", "/x"});
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Out, "");
  EXPECT_NE(r.Err, "");
  // A lone brace is JSON cut short, so the failure comes from decoding the assignment, not from
  // finding the file.
  r = Tool({"prompt", "root", "--package", kPackage, "--assignment", Write("a.json", "{"),
            "--workspaces-root", "/x"});
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Out, "");
  EXPECT_NE(r.Err.find("decode assignment"), std::string::npos) << r.Err;
  EXPECT_EQ(Tool({"prompt", "other", "--package", kPackage}).Code, 2);
}

// ---- resolve, describe ----

TEST_F(WorkflowToolTest, ResolveAndDescribe) {
  const std::string roster = kPackage + "/roster.json";
  // The target has other letter case and outer spaces, yet must match the roster's "product
  // owner". Comparing parsed values leaves key order out of this check.
  EXPECT_EQ(Line(Tool({"resolve", "--roster", roster, "--target", " PRODUCT owner "})),
            json::parse(R"({"nextOwner":"1001","nextRole":"product owner","toType":"HUMAN"})"));
  ToolRun bad = Tool({"resolve", "--roster", roster, "--target", "nobody"});
  EXPECT_EQ(bad.Code, 1);
  // Unlike prompt, this command puts its error on stdout as JSON. The raw strings need the j
  // delimiter because the text itself contains a closing parenthesis followed by a quote, which
  // would end a plain R"( string.
  EXPECT_EQ(
      Line(bad),
      json::parse(R"j({"error":"unknown handoff target \"nobody\"; allowed targets: )j"
                  R"j(`product owner` (Ann, userId 1001), `qa`, `reviewer` (Code Reviewer)",)j"
                  R"j("invalidTarget":true})j"));
  // The roster is valid JSON of the wrong shape. invalidTarget must then be false, which lets a
  // caller tell a bad target name from a roster that can't be used.
  ToolRun broken = Tool({"resolve", "--roster", Write("r.json", "[1]"), "--target", "x"});
  EXPECT_EQ(broken.Code, 1);
  EXPECT_EQ(Line(broken)["invalidTarget"], false);

  ToolRun desc = Tool({"describe", "--roster", roster});
  EXPECT_EQ(desc.Code, 0);
  EXPECT_EQ(Line(desc)["allowed"],
            "`product owner` (Ann, userId 1001), `qa`, `reviewer` (Code Reviewer)");
  ToolRun missing = Tool({"describe", "--roster", dir_->Sub("missing.json")});
  EXPECT_EQ(missing.Code, 1);
  EXPECT_TRUE(Line(missing).contains("error"));
}

// ---- controller ----

TEST_F(WorkflowToolTest, Controller) {
  // Step b starts in verifying with its single retry already used, so its later fix_required must
  // fail with 1/1. Step a starts fresh, with a checklist as its gate.
  const std::string steps = Write("steps.json", R"([
    {"id":"a","retryBudget":1,"gatePolicy":{"checklistRequired":true}},
    {"id":"b","dependsOn":["a"],"required":true,"initialStatus":"verifying",
     "initialStepAttempt":3,"initialRetriesUsed":1,"retryBudget":1}])");
  // The intents are applied in order and each gives one output line. Step a climbs from version 2
  // to 5, is refused at the gate and stays at 5, then the checklist raises it to 6. That makes
  // expectedVersion 5 stale, while 6 is accepted and gives 7. Every intent for b is refused, so b
  // stays at version 1.
  const std::string intents = Write("intents.json", R"([
    {"stepId":"b","action":"ready"},
    {"stepId":"a","action":"ready"},
    {"stepId":"a","action":"execute"},
    {"stepId":"a","action":"request_completion"},
    {"stepId":"a","action":"verify"},
    {"stepId":"a","action":"complete"},
    {"checklist":{"stepId":"a","items":[{"id":"1","text":"x","checked":true}]}},
    {"stepId":"a","action":"complete","expectedVersion":5},
    {"stepId":"a","action":"complete","expectedVersion":6,"review":{"approved":true}},
    {"stepId":"b","action":"fix_required"},
    {"stepId":"b","action":"skip"},
    {"stepId":"zz","action":"ready"}])");
  ToolRun r = Tool({"controller", "--steps", steps, "--intents", intents});
  // Refused intents are answers, not failures of the run, so the exit code is 0 even though half
  // of the lines carry an error.
  ASSERT_EQ(r.Code, 0) << r.Out << r.Err;
  auto lines = Lines(r);
  const std::vector<std::string> want = {
      R"({"error":"cannot ready step \"b\" from verifying","status":"verifying","version":1,"stepAttempt":3,"retriesUsed":1})",
      R"({"error":"","status":"ready","version":2,"stepAttempt":1,"retriesUsed":0})",
      R"({"error":"","status":"executing","version":3,"stepAttempt":1,"retriesUsed":0})",
      R"({"error":"","status":"completion_requested","version":4,"stepAttempt":1,"retriesUsed":0})",
      R"({"error":"","status":"verifying","version":5,"stepAttempt":1,"retriesUsed":0})",
      R"({"error":"step \"a\" gate: checklist not fully checked","status":"verifying","version":5,"stepAttempt":1,"retriesUsed":0})",
      R"({"error":"","status":"verifying","version":6,"stepAttempt":1,"retriesUsed":0})",
      R"({"error":"stale version for step \"a\": got 5, current 6","status":"verifying","version":6,"stepAttempt":1,"retriesUsed":0})",
      R"({"error":"","status":"completed","version":7,"stepAttempt":1,"retriesUsed":0})",
      R"j({"error":"fix budget exhausted for step \"b\" (1/1)","status":"verifying","version":1,"stepAttempt":3,"retriesUsed":1})j",
      R"({"error":"cannot skip required step \"b\"","status":"verifying","version":1,"stepAttempt":3,"retriesUsed":1})",
      R"({"error":"unknown step \"zz\"","status":"","version":0,"stepAttempt":0,"retriesUsed":0})",
  };
  // Must be fatal, since the loop below indexes lines by the size of want.
  ASSERT_EQ(lines.size(), want.size()) << r.Out;
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i], json::parse(want[i])) << i;
  // Key order is part of the answer.
  EXPECT_TRUE(r.Out.starts_with(R"({"error":"cannot ready step \"b\" from verifying","status")"));

  // A duplicate ID rejects the step list as a whole: one error line comes out, and none of the
  // intents is answered.
  ToolRun dup = Tool({"controller", "--steps", Write("dup.json", R"([{"id":"a"},{"id":"a"}])"),
                      "--intents", intents});
  EXPECT_EQ(dup.Code, 1);
  EXPECT_EQ(dup.Out, "{\"error\":\"duplicate step ID \\\"a\\\"\"}\n");
}

// ---- progress ----

TEST_F(WorkflowToolTest, Progress) {
  // Nothing here creates the state directory, so the tool has to make it.
  const std::string out = dir_->Sub("state/sdlc-progress.json");
  // Marks use zero-based indexes: 1 is implement. The same index is marked twice and the later
  // mark must hold. With an empty --step, the current step comes out as review, the first one not
  // completed; plan is expected to be completed too, though no mark names it.
  ToolRun r = Tool({"progress", "--sdlc", kPackage + "/sdlc.json", "--step", "", "--out", out,
                    "--mark", "1=in_progress", "--mark", "1=completed"});
  ASSERT_EQ(r.Code, 0) << r.Out << r.Err;
  EXPECT_EQ(Line(r), json::parse(R"({"currentStepId":"review","controllerSteps":[
      {"id":"plan","initialStatus":"completed","initialStepAttempt":0,"initialRetriesUsed":0},
      {"id":"implement","initialStatus":"completed","initialStepAttempt":0,"initialRetriesUsed":0},
      {"id":"review","initialStatus":"pending","initialStepAttempt":0,"initialRetriesUsed":0}]})"));
  auto written = fs::ReadFile(out);
  ASSERT_TRUE(written.has_value());
  auto doc = json::parse(*written);
  EXPECT_EQ(doc["currentStepId"], "review");
  EXPECT_EQ(doc["steps"][1]["state"], "completed");

  // Without --sdlc there is no step list, and the current step is the one given by --step.
  ToolRun root = Tool({"progress", "--step", "build", "--out", dir_->Sub("root.json")});
  EXPECT_EQ(Line(root)["currentStepId"], "build");

  // Both failing runs below share this path, so the checks show that neither a step list without
  // steps nor a malformed mark leaves a progress file behind.
  const std::string never = dir_->Sub("never.json");
  ToolRun bad = Tool(
      {"progress", "--sdlc", Write("s.json", R"({"steps":[]})"), "--step", "x", "--out", never});
  EXPECT_EQ(bad.Code, 1);
  EXPECT_EQ(bad.Out, "{\"error\":\"sdlc.json must define at least one step\"}\n");
  EXPECT_FALSE(fs::Exists(never));
  ToolRun mark = Tool({"progress", "--step", "x", "--out", never, "--mark", "oops"});
  EXPECT_EQ(mark.Code, 1);
  EXPECT_FALSE(fs::Exists(never));
}

// ---- compile ----

TEST_F(WorkflowToolTest, Compile) {
  const std::string boot = dir_->Sub("bootstrap");
  ToolRun r =
      Tool({"compile", "--package", kPackage, "--bootstrap-dir", boot, "--provider", "codex",
            "--dispatch", "33", "--attempt", "2", "--native", dir_->Sub("AGENTS.md")});
  ASSERT_EQ(r.Code, 0) << r.Out << r.Err;
  // The extra parentheses are needed because the preprocessor would take the commas inside the
  // braces as separators between macro arguments.
  EXPECT_EQ(Line(r), (json{{"runtimeProfilePath", boot + "/runtime-profile.md"},
                           {"taskBriefPath", boot + "/task-brief.md"}}));
  // Compared as exact text, so blank lines and the final newline count. The number after
  // "Dispatch:" is the --dispatch argument.
  EXPECT_EQ(*fs::ReadFile(boot + "/task-brief.md"),
            "# QuorVantel Task Brief\n\nDispatch: 33\n\n# Add rate limiting\n\nLimit the public "
            "API to 100 requests per minute per token.\n");
  EXPECT_TRUE(fs::Exists(dir_->Sub("AGENTS.md")));

  // Attempts count from 1, so 0 is the nearest value that must be refused. The other required
  // arguments repeat the successful run, which leaves the attempt as the cause.
  ToolRun bad = Tool({"compile", "--package", kPackage, "--bootstrap-dir", boot, "--provider",
                      "codex", "--dispatch", "33", "--attempt", "0"});
  EXPECT_EQ(bad.Code, 1);
  EXPECT_EQ(bad.Out, "{\"error\":\"attempt must be positive\"}\n");
}

}  // namespace
