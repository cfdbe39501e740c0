// Helpers for the ACP client tests: a stdin sink and notification lines.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/json.h"
#include "agent/acp/client.h"

namespace qv::agent::acp {

// Collects what the client writes to the agent's standard input. Lines() waits for them, so a test
// can tell that a request has been written before it feeds the reply.
class StdinSink {
 public:
  StdinSink() : lines_(1024) {}
  StdinWriter Writer() {
    return [ch = lines_](std::string_view line) {
      ch.TrySend(std::string(line));
      return base::Ok();
    };
  }
  // The next line written (blocks until there is one).
  std::string Next() { return lines_.Recv().value_or(""); }
  // The next line written, decoded.
  nlohmann::json NextJSON() { return nlohmann::json::parse(Next()); }
  size_t Pending() const { return lines_.Size(); }

 private:
  base::Chan<std::string> lines_;
};

// Collects what the client hands to OnMessage and OnPromptDone.
struct Collected {
  std::mutex Mu;
  std::vector<Message> Messages;
  std::vector<ACPPromptResult> Outcomes;

  void Attach(ACPClient& c) {
    c.OnMessage = [this](Message m) {
      std::lock_guard lk(Mu);
      Messages.push_back(std::move(m));
    };
    c.OnPromptDone = [this](const ACPPromptResult& r) {
      std::lock_guard lk(Mu);
      Outcomes.push_back(r);
    };
  }
};

// A "session/update" notification line for `update` (raw JSON text) in session `session`.
inline std::string UpdateLine(std::string_view update, std::string_view session = "s1",
                              std::string_view method = "session/update") {
  return std::string(R"({"jsonrpc":"2.0","method":")") + std::string(method) +
         R"(","params":{"sessionId":")" + std::string(session) + R"(","update":)" +
         std::string(update) + "}}";
}

}  // namespace qv::agent::acp
