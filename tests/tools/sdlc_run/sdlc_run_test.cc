// Drives sdlc_run end to end: a scripted step that completes, one that never asks for
// completion, and a scenario file that does not decode.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"

namespace {

namespace fs = qv::base::fs;
namespace json = qv::base::json;

// Writes scenario files, runs the sdlc_run binary on them and checks the JSON lines it prints by
// position. The fixture gives each test its own temporary directory, which holds the scenario file
// and, for the full run, the four workflow directories. Since the checks go by index, a change in
// the tool's output order or in the number of scripted turns shifts the lines that follow.
struct ToolRun {
  int Code = -1;
  std::vector<json::Value> Lines;
};

class SdlcRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::TempDir::New("sdlc-run-test-");
    ASSERT_TRUE(d.has_value());
    dir_.emplace(std::move(*d));
  }

  // A result that never came from a process keeps the code -1, which no test expects. A line that
  // is not JSON fails the test and is left out of Lines, which shifts later indexes.
  ToolRun Run(const std::string& scenario) {
    const std::string path = dir_->Sub("scenario.json");
    EXPECT_TRUE(fs::WriteFile(path, scenario));
    qv::base::process::Command cmd;
    cmd.Argv = {QV_SDLC_RUN, path};
    auto out = qv::base::process::Output(qv::Context::Background(), std::move(cmd));
    EXPECT_TRUE(out) << out.error().Message();
    if (!out) return {};
    ToolRun r{out->Status.Code, {}};
    std::istringstream in(out->Out);
    for (std::string line; std::getline(in, line);) {
      auto v = json::ParseStrict(line);
      EXPECT_TRUE(v) << line;
      if (v) r.Lines.push_back(*v);
    }
    return r;
  }

  // Returns the members without the outer braces, {"a":1} becoming "a":1, so the caller can splice
  // them into a larger object. Dumping through the JSON type takes care of escaping the paths.
  std::string Dirs() {
    json::Value d{{"stateDir", dir_->Sub("state")},
                  {"workspaceDir", dir_->Sub("ws")},
                  {"artifactsOutputDir", dir_->Sub("out")},
                  {"artifactsAcceptedDir", dir_->Sub("acc")}};
    std::string s = d.dump();
    return s.substr(1, s.size() - 2);
  }

  std::optional<fs::TempDir> dir_;
};

TEST_F(SdlcRunTest, RunsAScriptedWorkflow) {
  ToolRun r = Run("{" + Dirs() + R"(,
    "progress": {"sdlcId": "s", "steps": [
      {"id": "a", "required": true, "state": "pending"},
      {"id": "b", "required": true, "state": "pending", "dependsOn": ["a"]}]},
    "turns": [
      {"sessionId": "s1", "files": {"notes.txt": "hi"},
       "post": [{"stepId": "a", "stepAttempt": 1, "type": "completion_requested",
                 "evidenceRefs": ["e1"]}]},
      {"status": "completed"},
      {"status": "completed"}]})");
  ASSERT_EQ(r.Code, 0);
  // Nine lines: three calls, one post, one finalizer call, then flushes, events, progress and the
  // final state. Only the first turn requests completion; the other two report "completed" but
  // post nothing, so step b ends as failed.
  ASSERT_EQ(r.Lines.size(), 9u);
  EXPECT_EQ(r.Lines[0]["call"]["method"], "execute");
  EXPECT_EQ(r.Lines[1]["call"]["method"], "resume");
  EXPECT_EQ(r.Lines[1]["call"]["sessionId"], "s1");
  EXPECT_EQ(r.Lines[3]["post"]["ok"], true);
  EXPECT_EQ(r.Lines[4]["finalize"],
            (json::Value{{"stepId", "a"}, {"stepAttempt", 1}, {"verdict", "completed"}}));
  EXPECT_EQ(r.Lines[5]["flushes"], 1);
  EXPECT_EQ(r.Lines[6]["events"].back()["type"], "step.failed");
  EXPECT_EQ(r.Lines[7]["progress"]["steps"][0]["state"], "completed");
  EXPECT_EQ(r.Lines[7]["progress"]["steps"][1]["state"], "failed");
  EXPECT_EQ(r.Lines[8]["state"], "failed");
  EXPECT_EQ(r.Lines[8]["result"]["SessionID"], "s1");
  EXPECT_TRUE(fs::Exists(dir_->Sub("out/notes.txt")));
}

TEST_F(SdlcRunTest, ABadScenarioExitsTwo) {
  // Each text fails at a later stage: parsing, the check for an object, then the type of "turns".
  // The tool creates directories only after decoding, so "x" is never made.
  for (const std::string bad : {"not json", "[]", R"({"turns": 3, "stateDir": "x"})"}) {
    ToolRun r = Run(bad);
    EXPECT_EQ(r.Code, 2) << bad;
    ASSERT_EQ(r.Lines.size(), 1u);
    EXPECT_TRUE(r.Lines[0].contains("error"));
  }
}

}  // namespace
