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
  agent::acp::hermesClient client;
  client.cfg.Logger = fuzz::QuietLogger();
  client.stdinWriter = [](std::string_view line) -> base::Status {
    QV_FUZZ_CHECK(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1,
                  "answer is not one line");
    QV_FUZZ_CHECK(nlohmann::json::accept(line), "answer is not JSON");
    return base::Ok();
  };
  client.onMessage = [&](agent::Message m) { fuzz::CheckMessage(m, read); };
  client.onPromptDone = [](const agent::acp::hermesPromptResult&) {};
  client.onActivity = [](const std::string&) {};
  client.acceptNotification = [](const std::string&) { return true; };
  fuzz::ForEachLine(fuzz::AsText(data, size), [&](std::string_view line) {
    read += line.size() + 1;
    line = base::text::TrimSpace(line);
    if (!line.empty()) client.handleLine(line);
  });
  (void)client.hasPendingTools();
  return 0;
}
