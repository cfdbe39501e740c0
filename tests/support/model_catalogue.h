// Helpers for the model catalogue tests: a sandbox with the catalogue on a fake clock and fake
// listing tools whose answers are files next to them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/text.h"
#include "agent/models/models.h"
#include "tests/support/sandbox.h"

namespace qv::agent {

inline std::string ModelsFixture(const std::string& rel) {
  return std::string(QV_SOURCE_DIR) + "/tests/fixtures/" + rel;
}

// A tool made from tests/fixtures/models/fake_lister.sh: each argument list gets its output,
// error text and exit status from files, and every run is counted.
class FakeLister {
 public:
  FakeLister(const std::string& dir, const std::string& name) : dir_(dir), name_(name) {
    testkit::WriteFile(Path(), testkit::ReadFile(ModelsFixture("models/fake_lister.sh")), 0755);
  }
  std::string Path() const { return dir_ + "/" + name_; }
  void Answer(const std::string& args, const std::string& out, int code = 0,
              const std::string& err = "") const {
    std::string base = Path() + "." + Key(args);
    testkit::WriteFile(base + ".out", out);
    testkit::WriteFile(base + ".code", std::to_string(code));
    testkit::WriteFile(base + ".err", err);
  }
  // Runs whose argument list was exactly `args`.
  int Calls(const std::string& args) const {
    std::string calls = ReadCalls();
    int n = 0;
    for (const auto& line : base::text::Split(calls, "\n")) n += line == args ? 1 : 0;
    return n;
  }

 private:
  static std::string Key(std::string args) {
    std::replace(args.begin(), args.end(), ' ', '_');
    std::replace(args.begin(), args.end(), '/', '_');
    return args;
  }
  std::string ReadCalls() const {
    try {
      return testkit::ReadFile(Path() + ".calls");
    } catch (const std::exception&) {
      return "";
    }
  }
  std::string dir_;
  std::string name_;
};

// A sandboxed PATH and HOME, the catalogue on a fake clock and every cache empty.
class CatalogueTest : public ::testing::Test {
 protected:
  CatalogueTest() {
    models::SetCatalogueClockForTesting(&clock_);
    models::ResetModelCachesForTesting();
  }
  ~CatalogueTest() override {
    models::ResetModelCachesForTesting();
    models::SetCatalogueClockForTesting(nullptr);
  }
  static std::vector<std::string> IDs(const std::vector<models::Model>& models) {
    std::vector<std::string> out;
    for (const auto& m : models) out.push_back(m.ID);
    return out;
  }
  static std::vector<std::string> Levels(const models::Model& m) {
    std::vector<std::string> out;
    if (m.Thinking) {
      for (const auto& l : m.Thinking->SupportedLevels) out.push_back(l.Value);
    }
    return out;
  }
  static const models::Model& Find(const std::vector<models::Model>& models,
                                   const std::string& id) {
    for (const auto& m : models) {
      if (m.ID == id) return m;
    }
    static const models::Model kNone;
    ADD_FAILURE() << "no model " << id;
    return kNone;
  }

  base::FakeClock clock_;
  testkit::Sandbox sandbox_;
};

}  // namespace qv::agent
