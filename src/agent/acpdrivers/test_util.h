// Running an ACP backend against the scripted fake agent (tests/fixtures/acp/scripted_agent.py).
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "agent/acpdrivers/acp_driver.h"
#include "tests/support/agent_run.h"
#include "tests/support/capturing_logger.h"

namespace qv::agent::acpdrivers {

// One scenario of the fake agent and what it recorded.
class FakeACP {
 public:
  // `methods` is the scenario's "methods" object.
  explicit FakeACP(nlohmann::json methods = nlohmann::json::object()) {
    nlohmann::json scenario = {{"record", Record()}, {"methods", std::move(methods)}};
    testkit::WriteFile(dir_.Join("scenario.json"), scenario.dump());
  }

  std::string Record() const { return dir_.Join("record.jsonl"); }

  agent::Config Config(std::map<std::string, std::string> env = {}) const {
    agent::Config c;
    c.ExecutablePath = std::string(QV_SOURCE_DIR) + "/tests/fixtures/acp/scripted_agent.py";
    c.Env = std::move(env);
    c.Env["FAKE_ACP_SCENARIO"] = dir_.Join("scenario.json");
    c.Logger = Logs.Logger();
    return c;
  }

  // The start record: {"argv", "cwd", "pid", "env"}.
  nlohmann::json Start() const { return Records().at(0); }
  // The start record of every process that ran the scenario, in start order.
  std::vector<nlohmann::json> Starts() const {
    std::vector<nlohmann::json> out;
    for (auto& r : Records()) {
      if (r.is_object()) out.push_back(std::move(r));
    }
    return out;
  }
  // Every line the tools read, decoded.
  std::vector<nlohmann::json> Lines() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : Records()) {
      if (r.is_string()) out.push_back(nlohmann::json::parse(r.get<std::string>()));
    }
    return out;
  }
  // Waits (bounded) until the helper child of a {"child": seconds} step has recorded its pid.
  void WaitForChild() const {
    for (int i = 0; i < 1000 && !base::fs::Exists(Record() + ".child"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // How many requests of a method the tools received.
  size_t Count(std::string_view method) const {
    size_t n = 0;
    for (const auto& l : Lines()) n += l.contains("method") && l["method"] == method ? 1 : 0;
    return n;
  }
  // The requests the tool received, by method (the first of each).
  nlohmann::json Request(std::string_view method) const {
    for (const auto& l : Lines()) {
      if (l.contains("method") && l["method"] == method) return l;
    }
    return nullptr;
  }

  CapturingLogger Logs;

 private:
  std::vector<nlohmann::json> Records() const {
    std::vector<nlohmann::json> out;
    for (const auto& line : base::text::Split(testkit::ReadFile(Record()), "\n")) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }
  testkit::TempDir dir_;
};

// The steps of a prompt whose tool call starts and stays open: the tool-use message goes out
// with the update's input, and the call is in flight from then on.
inline nlohmann::json ToolCallLeftOpen() {
  auto update = [](nlohmann::json u) { return nlohmann::json{{"update", std::move(u)}}; };
  return nlohmann::json::array({update({{"sessionUpdate", "tool_call"},
                                        {"toolCallId", "c1"},
                                        {"title", "Run"},
                                        {"rawInput", nlohmann::json::object()}}),
                                update({{"sessionUpdate", "tool_call_update"},
                                        {"toolCallId", "c1"},
                                        {"status", "in_progress"},
                                        {"rawInput", {{"command", "sleep"}}}})});
}

// Runs one prompt through backend B against the fake and drains the session.
template <class B>
Outcome RunACP(const FakeACP& fake, const ExecOptions& opts, const std::string& prompt = "do it",
               RunTuning tuning = {}, std::map<std::string, std::string> env = {}) {
  B backend(fake.Config(std::move(env)), tuning);
  auto session = backend.Execute(Context::Background(), prompt, opts);
  if (!session) {
    ADD_FAILURE() << session.error().Message();
    return {};
  }
  return Drain(*session);
}

}  // namespace qv::agent::acpdrivers
