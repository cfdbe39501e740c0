// Drives gate_eval end to end: its answer line, its exit status, and the decoding of every key of
// the gate description file it is given.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"

namespace {

namespace fs = qv::base::fs;
namespace json = qv::base::json;

// Code stays -1 when the tool could not be run. Standard error is not kept, because gate_eval
// prints its errors on standard output as JSON.
struct ToolRun {
  int Code = -1;
  std::string Out;
};

ToolRun Tool(std::vector<std::string> args) {
  qv::base::process::Command cmd;
  cmd.Argv = {QV_GATE_EVAL};
  cmd.Argv.insert(cmd.Argv.end(), args.begin(), args.end());
  auto out = qv::base::process::Output(qv::Context::Background(), std::move(cmd));
  EXPECT_TRUE(out) << out.error().Message();
  if (!out) return {};
  return {out->Status.Code, out->Out};
}

class GateEvalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::TempDir::New("gate-eval-test-");
    // A fatal failure in SetUp keeps the test body from running, so the tests can use dir_ without
    // checking it.
    ASSERT_TRUE(d.has_value());
    // The directory comes from a factory that can fail, so dir_ is an optional that is filled only
    // after the check.
    dir_.emplace(std::move(*d));
    for (const char* sub : {"output", "accepted", "workspace"}) {
      ASSERT_TRUE(fs::MakeDirs(dir_->Sub(sub)));
    }
  }
  std::string Write(const std::string& name, const std::string& data) {
    const std::string path = dir_->Sub(name);
    EXPECT_TRUE(fs::MakeDirs(fs::Dir(path)));
    EXPECT_TRUE(fs::WriteFile(path, data).has_value());
    return path;
  }
  // A spec with the three directories filled in and the given keys merged over it.
  std::string Spec(json::Value extra) {
    json::Value spec = {{"artifactsOutputDir", dir_->Sub("output")},
                        {"artifactsAcceptedDir", dir_->Sub("accepted")},
                        {"workspaceDir", dir_->Sub("workspace")}};
    // Keys in extra win over the three defaults. Each call writes the same spec.json, so a spec
    // has to be used before the next one is made; the loop over the gate cases does so by running
    // the tool at once.
    spec.update(extra);
    return Write("spec.json", json::Compact(spec));
  }
  std::optional<fs::TempDir> dir_;
};

TEST_F(GateEvalTest, CompletedGateEchoesTheReferences) {
  // No evidence/a.log is ever written, so the references are repeated as given and not looked up
  // under this spec. The unknown key shows that extra keys do not make a spec invalid.
  ToolRun r = Tool({Spec({{"evidenceRefs", {"evidence/a.log", "pr:3"}}, {"unknownKey", 1}})});
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.Out,
            "{\"verdict\":\"completed\",\"reason\":\"agent requested completion\","
            "\"evidenceRefs\":[\"evidence/a.log\",\"pr:3\"]}\n");
  // Without references the list is printed as [] and not as null, and a gate with no requirements
  // completes.
  r = Tool({Spec(json::Value::object())});
  EXPECT_EQ(r.Out,
            "{\"verdict\":\"completed\",\"reason\":\"agent requested completion\","
            "\"evidenceRefs\":[]}\n");
}

TEST_F(GateEvalTest, EveryGateFieldIsRead) {
  // An empty spec completes, so each case sets keys that make the gate fail with a reason of their
  // own. A key that was no longer read would change the verdict or the text.
  struct Case {
    const char* Name;
    json::Value Spec;
    std::string WantReason;
  } cases[] = {
      {"finalStep, handoffRequired",
       {{"finalStep", true}, {"handoffRequired", true}},
       "structured handoff is required for successful delivery; submit the current step attempt "
       "handoff before completion"},
      {"successArtifacts",
       {{"finalStep", true}, {"successArtifacts", {"docs/report.md", "/etc/passwd"}}},
       "missing required artifacts: [docs/report.md /etc/passwd]"},
      {"requiredEvidence",
       {{"requiredEvidence", {{{"kind", "jira"}, {"acceptedStates", {"done"}}}}}},
       "missing required delivery evidence: write deliverables/delivery-evidence.json and "
       "continue the active step"},
      {"gitDelivery",
       {{"gitDelivery", {{"repositories", {"app"}}, {"scope", "CHANGED"}}}},
       "git delivery gate must use either repositories or scope, not both"},
      {"repos and gitDelivery",
       {{"repos", {{{"name", "app"}, {"targetDir", "/nonexistent/app"}, {"sshPrivateKey", ""}}}},
        {"gitDelivery", {{"repositories", {"app"}}, {"branch", "CURRENT"}}}},
       "verify repo \"app\" working tree: git status --porcelain: exit status 128: fatal: cannot "
       "change to '/nonexistent/app': No such file or directory"},
      {"verificationCommands and workspaceDir",
       {{"verificationCommands",
         {{{"argv", {"sh", "-c", "pwd; exit 4"}}, {"timeoutSeconds", 30}}}}},
       ""},  // filled below: the workspace directory
      {"repos without target",
       {{"repos", {{{"name", "docs"}, {"path", "group/docs"}}}},
        {"verificationCommands", {{{"argv", {"true"}}, {"cwd", "repo://group/docs"}}}}},
       "repo cwd \"repo://group/docs\" has no target dir"},
  };
  // Index 5 is the verificationCommands entry, so cases added before it move this index. Its
  // reason depends on the temporary directory: the command prints its working directory and exits
  // with 4, and the reason quotes both, which shows that workspaceDir was used.
  cases[5].WantReason = "verification command [sh -c pwd; exit 4] failed (exit: exit status 4):\n" +
                        dir_->Sub("workspace") + "\n";
  for (const auto& c : cases) {
    ToolRun r = Tool({Spec(c.Spec)});
    // A failed gate is still a valid answer and exits 0; status 2 is kept for runs in which no
    // gate was evaluated.
    EXPECT_EQ(r.Code, 0) << c.Name;
    auto answer = json::ParseStrict(r.Out);
    ASSERT_TRUE(answer.has_value()) << c.Name << ": " << r.Out;
    EXPECT_EQ((*answer)["verdict"], "failed") << c.Name;
    // The whole text is compared, including the part that git supplies for the missing repository.
    // In the successArtifacts case the absolute path is expected among the missing ones, next to
    // the relative one.
    EXPECT_EQ((*answer)["reason"], c.WantReason) << c.Name;
  }
}

TEST_F(GateEvalTest, BadSpecFileExitsTwo) {
  // The files are all written while this table is built, before the first run, so each needs its
  // own name. Only a prefix is given, since the rest of some messages comes from the file system
  // or the JSON reader.
  struct Case {
    std::vector<std::string> Args;
    std::string WantPrefix;
  } cases[] = {
      {{dir_->Sub("missing.json")}, "read spec file: "},
      {{Write("bad.json", "{\"finalStep\":")}, "decode spec file: "},
      {{Write("list.json", "[]")}, "decode spec file: not a JSON object"},
      {{Write("type.json", "{\"finalStep\":\"yes\"}")}, "decode spec file: "},
      {{Write("repos.json", "{\"repos\":[1]}")}, "decode spec file: repos[0]: not an object"},
      {{Write("key.json", "{\"repos\":[{\"name\":\"a\",\"sshPrivateKey\":7}]}")},
       "decode spec file: repos[0]: "},
      {{}, "usage: gate_eval SPEC_FILE"},
  };
  for (const auto& c : cases) {
    ToolRun r = Tool(c.Args);
    EXPECT_EQ(r.Code, 2) << c.WantPrefix;
    auto answer = json::ParseStrict(r.Out);
    ASSERT_TRUE(answer.has_value()) << r.Out;
    // The error must be the only key, so a bad spec never comes with a verdict beside it.
    ASSERT_EQ(answer->size(), 1u) << r.Out;
    // For the repos cases the prefix includes the index of the faulty entry, here repos[0].
    EXPECT_TRUE((*answer)["error"].get<std::string>().starts_with(c.WantPrefix)) << r.Out;
  }
}

}  // namespace
