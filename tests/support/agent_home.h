// Test helpers for the per-task agent homes: a sandbox HOME filled from the fixture tree and a
// recorder of structured log lines. Test-only; not part of the library.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/log.h"
#include "tests/support/sandbox.h"

namespace qv::task::execenv {

inline std::string FixtureDir() {
  return std::string(QV_SOURCE_DIR) + "/tests/fixtures/providerenv";
}

// The text of a golden file under the fixture's "golden" directory.
inline std::string Golden(std::string_view name) {
  return testkit::ReadFile(FixtureDir() + "/golden/" + std::string(name));
}

// A private HOME (holding a copy of the fixture home unless told otherwise) with the variables
// that redirect the tools' shared homes unset.
struct HomeFixture {
  testkit::Sandbox Sb;

  explicit HomeFixture(bool with_fixture = true) {
    for (const char* var :
         {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "ZELTO_CONFIG_DIR", "QUORVANTEL_CODEX_MULTI_AGENT"}) {
      Sb.Env().Unset(var);
    }
    if (with_fixture) {
      auto st = base::fs::CopyTree(FixtureDir() + "/home", Sb.Home());
      if (!st) throw std::runtime_error("copy fixture home: " + st.error().Message());
    }
  }
  // A path inside the attempt-like tree of this test.
  std::string Task(std::string_view rel) const {
    return Sb.Join("capsule/provider-home/" + std::string(rel));
  }
};

// Records the structured log lines of a test; Clear() forgets what was logged so far.
class LogRecorder {
 public:
  LogRecorder() : recorder_(std::make_shared<base::log::Recorder>()), logger_(recorder_) {}

  const base::log::Logger& Logger() const { return logger_; }
  void Clear() { skip_ = recorder_->Entries().size(); }

  size_t Count() const { return Entries().size(); }
  bool HasLevel(std::string_view level) const {
    for (const auto& e : Entries()) {
      if (base::log::LevelName(e.Level) == level) return true;
    }
    return false;
  }
  bool Has(std::string_view level, std::string_view message) const {
    return Find(level, message) != nullptr;
  }
  // The text of attribute key of the first entry with this level and message; "" when absent.
  std::string Attr(std::string_view level, std::string_view message, std::string_view key) const {
    const auto* e = Find(level, message);
    if (e == nullptr) return "";
    const auto* v = e->Find(key);
    return v == nullptr ? "" : v->Text();
  }
  std::string Dump() const {
    std::string out;
    for (const auto& e : Entries()) out += base::log::TextHandler::Format(e);
    return out;
  }

 private:
  std::vector<base::log::Entry> Entries() const {
    auto all = recorder_->Entries();
    all.erase(all.begin(), all.begin() + static_cast<long>(std::min(skip_, all.size())));
    return all;
  }
  const base::log::Entry* Find(std::string_view level, std::string_view message) const {
    cache_ = Entries();
    for (const auto& e : cache_) {
      if (base::log::LevelName(e.Level) == level && e.Message == message) return &e;
    }
    return nullptr;
  }

  std::shared_ptr<base::log::Recorder> recorder_;
  base::log::Logger logger_;
  size_t skip_ = 0;
  mutable std::vector<base::log::Entry> cache_;
};

}  // namespace qv::task::execenv
