// The codex app-server client's line handler: the input is the tool's standard output, handled
// line by line (replies, requests from the tool, notifications). As the driver does, the first
// reply naming a thread opens the run's thread (notifications of other threads are dropped from
// then on) and a reply naming a turn sets the turn. Every answer the client writes back is one
// JSON line, every message and the turn's error stay within what was read.
#include "base/clock.h"
#include "fuzz/fuzz_support.h"
#include "agent/codex/codex_client.h"

using namespace qv;

namespace {

void Run(std::string_view input) {
  static base::FakeClock clock;
  size_t read = 0;
  agent::codex::CodexClient client(
      agent::Config{"", {}, fuzz::QuietLogger()},
      [](std::string_view line) -> base::Status {
        QV_FUZZ_CHECK(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1,
                      "answer is not one line");
        QV_FUZZ_CHECK(nlohmann::json::accept(line), "answer is not JSON");
        return base::Ok();
      },
      &clock);
  client.OnMessage = [&](agent::Message m) { fuzz::CheckMessage(m, read); };
  client.OnSemanticActivity = [](const std::string&) {};
  client.OnTurnDone = [](bool) {};
  // The driver reads the thread and turn ids from the results of its requests.
  fuzz::ForEachRPCLine(
      input, read, [&](std::string_view line) { client.HandleLine(line); },
      [&](const std::string& result, const base::json::Value&) {
        if (std::string thread = agent::codex::ExtractThreadID(result);
            !thread.empty() && client.GetThreadID().empty()) {
          client.SetThreadID(thread);
        }
        if (std::string turn = agent::codex::ExtractCodexTurnID(result); !turn.empty())
          client.SetTurnID(turn);
      });
  QV_FUZZ_CHECK(client.GetTurnError().size() <= read + fuzz::kOwnTextSlack,
                "turn error longer than the output");
  (void)client.Usage();
  (void)client.InFlightToolState();
  client.MarkProcessExited();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SilenceDefaultLogger();
  Run(fuzz::AsText(data, size));
  return 0;
}
