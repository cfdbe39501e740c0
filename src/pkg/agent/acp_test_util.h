// Running an ACP backend against the scripted fake agent (tests/fixtures/acp/scripted_agent.py).
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/text.h"
#include "pkg/agent/acp_driver.h"
#include "pkg/agent/run_test_util.h"
#include "pkg/agent/test_logger.h"

namespace qv::pkg::agent {

// One scenario of the fake agent and what it recorded.
class FakeACP {
 public:
  // `methods` is the scenario's "methods" object.
  explicit FakeACP(nlohmann::json methods = nlohmann::json::object()) {
    nlohmann::json scenario = {{"record", record()}, {"methods", std::move(methods)}};
    testkit::WriteFile(dir_.Join("scenario.json"), scenario.dump());
  }

  std::string record() const { return dir_.Join("record.jsonl"); }

  Config config(std::map<std::string, std::string> env = {}) const {
    Config c;
    c.ExecutablePath = std::string(QV_SOURCE_DIR) + "/tests/fixtures/acp/scripted_agent.py";
    c.Env = std::move(env);
    c.Env["FAKE_ACP_SCENARIO"] = dir_.Join("scenario.json");
    c.Logger = logs.logger();
    return c;
  }

  // The start record: {"argv", "cwd", "pid", "env"}.
  nlohmann::json Start() const { return Records().at(0); }
  // Every line the tool read, decoded.
  std::vector<nlohmann::json> Lines() const {
    auto all = Records();
    std::vector<nlohmann::json> out;
    for (size_t i = 1; i < all.size(); ++i) out.push_back(nlohmann::json::parse(all[i].get<std::string>()));
    return out;
  }
  // The requests the tool received, by method (the first of each).
  nlohmann::json Request(std::string_view method) const {
    for (const auto& l : Lines()) {
      if (l.contains("method") && l["method"] == method) return l;
    }
    return nullptr;
  }

  CapturingLogger logs;

 private:
  std::vector<nlohmann::json> Records() const {
    std::vector<nlohmann::json> out;
    for (const auto& line : base::text::Split(testkit::ReadFile(record()), "\n")) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }
  testkit::TempDir dir_;
};

// Runs one prompt through backend B against the fake and drains the session.
template <class B>
Outcome RunACP(const FakeACP& fake, const ExecOptions& opts, const std::string& prompt = "do it",
               acpTuning tuning = {}, std::map<std::string, std::string> env = {}) {
  B backend(fake.config(std::move(env)), tuning);
  auto session = backend.Execute(Context::Background(), prompt, opts);
  if (!session) {
    ADD_FAILURE() << session.error().Message();
    return {};
  }
  return Drain(*session);
}

}  // namespace qv::pkg::agent
