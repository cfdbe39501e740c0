#include "tests/support/fake_tool.h"

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "tests/support/sandbox.h"

namespace qv::testkit {
namespace {

// Single-quoted for sh: the wrapper must work for any temp path.
std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The interpreter is fixed when the tool is installed: tests replace PATH, and a python3 found
// there later (or none at all) must not change which one runs the fake.
std::string FindPython() {
  for (const char* p : {"/usr/bin/python3", "/usr/local/bin/python3", "/bin/python3"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  throw std::runtime_error("python3 not found for the fake agent tool");
}

}  // namespace

FakeTool InstallFakeTool(const std::string& bin_dir, const std::string& name,
                         std::string_view scenario_text) {
  FakeTool tool;
  tool.Path = bin_dir + "/" + name;
  tool.Scenario = tool.Path + ".scenario";
  tool.RecordPath = tool.Path + ".record";
  WriteFile(tool.Scenario, scenario_text);
  WriteFile(tool.RecordPath, "");
  std::string script = "#!/bin/sh\nexec " + ShellQuote(FindPython()) + " " +
                       ShellQuote(std::string(QV_SOURCE_DIR) + "/tests/fixtures/fake_agent.py") +
                       " --scenario " + ShellQuote(tool.Scenario) + " --record " +
                       ShellQuote(tool.RecordPath) + " --argv0 \"$0\" -- \"$@\"\n";
  // Write under a temp name and rename, so that a tool being replaced is never run half-written.
  std::string tmp = tool.Path + ".tmp";
  WriteFile(tmp, script, 0755);
  if (::rename(tmp.c_str(), tool.Path.c_str()) != 0) {
    throw std::runtime_error("install fake tool " + tool.Path);
  }
  return tool;
}

std::vector<FakeToolRecord> ReadFakeToolRecords(const FakeTool& tool) {
  std::vector<FakeToolRecord> out;
  std::istringstream in(ReadFile(tool.RecordPath));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object()) {
      throw std::runtime_error("malformed fake tool record: " + line);
    }
    FakeToolRecord r;
    r.Argv = j.value("argv", std::vector<std::string>{});
    r.Env = j.value("env", std::map<std::string, std::string>{});
    r.Cwd = j.value("cwd", std::string());
    r.StdinLines = j.value("stdin", std::vector<std::string>{});
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace qv::testkit
