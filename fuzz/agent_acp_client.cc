// The ACP client's line handler: the input is the agent's standard output, handled line by line
// (replies, requests from the agent, session notifications). Every answer the client writes back
// is one JSON line; every message stays within what was read.
#include "fuzz/fuzz_support.h"
#include "base/text.h"
#include "agent/acp/client.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SilenceDefaultLogger();
  size_t read = 0;
  agent::acp::ACPClient client;
  client.Cfg.Logger = fuzz::QuietLogger();
  client.StdinWriter = [](std::string_view line) -> base::Status {
    QV_FUZZ_CHECK(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1,
                  "answer is not one line");
    QV_FUZZ_CHECK(nlohmann::json::accept(line), "answer is not JSON");
    return base::Ok();
  };
  client.OnMessage = [&](agent::Message m) { fuzz::CheckMessage(m, read); };
  client.OnPromptDone = [](const agent::acp::ACPPromptResult&) {};
  client.OnActivity = [](const std::string&) {};
  client.AcceptNotification = [](const std::string&) { return true; };
  fuzz::ForEachLine(fuzz::AsText(data, size), [&](std::string_view line) {
    read += line.size() + 1;
    line = base::text::TrimSpace(line);
    if (!line.empty()) client.HandleLine(line);
  });
  (void)client.HasPendingTools();
  return 0;
}
