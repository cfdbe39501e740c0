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

// Collects what the client hands to onMessage and onPromptDone.
struct Collected {
  std::mutex mu;
  std::vector<Message> messages;
  std::vector<hermesPromptResult> outcomes;

  void Attach(hermesClient& c) {
    c.onMessage = [this](Message m) {
      std::lock_guard lk(mu);
      messages.push_back(std::move(m));
    };
    c.onPromptDone = [this](const hermesPromptResult& r) {
      std::lock_guard lk(mu);
      outcomes.push_back(r);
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
