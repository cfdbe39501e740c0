// Fake agent tools for tests.
//
// InstallFakeTool puts an executable named like the real tool into a bin directory (usually
// Sandbox::Bin()). It runs tests/fixtures/fake_agent.py with a scenario, a script of steps such
// as "stdout {...}", "expect control_request", "sleep 50", "exit 2" (the format is described at
// the top of fake_agent.py). A "record" step appends what the tool saw (argv, environment,
// working directory, stdin lines so far) to a record file that ReadFakeToolRecords returns.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qv::testkit {

struct FakeTool {
  std::string Path;        // the executable: <bin_dir>/<name>
  std::string Scenario;    // the scenario file
  std::string RecordPath;  // where "record" steps append
};

// Writes <bin_dir>/<name> (a small sh wrapper, mode 0755), <bin_dir>/<name>.scenario with
// scenario_text and an empty <bin_dir>/<name>.record. Installing again replaces the scenario and
// clears the records. Throws std::runtime_error on failure.
FakeTool InstallFakeTool(const std::string& bin_dir, const std::string& name,
                         std::string_view scenario_text);

// One "record" step of a run of the tool.
struct FakeToolRecord {
  std::vector<std::string> Argv;  // argv[0] is the name the tool was run by
  std::map<std::string, std::string> Env;
  std::string Cwd;
  std::vector<std::string> StdinLines;
};

// Every record written so far, oldest first. Throws on a malformed record file.
std::vector<FakeToolRecord> ReadFakeToolRecords(const FakeTool& tool);

}  // namespace qv::testkit
