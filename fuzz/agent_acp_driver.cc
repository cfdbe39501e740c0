// What the ACP drivers do with an agent's output beyond the client: the input is the agent's
// standard output, a NUL byte, then its standard error. Each output line goes to a client whose
// messages pass through the members' tool renaming and whose prompt outcomes are folded into the
// usage by every rule; the result of a reply line is read as the reply to each driver request
// (capabilities, resumed session, current model, offered models). The standard error goes to the
// provider-error sniffer once whole and once in small chunks: both must say the same, and the run's
// final verdict may only turn a completed run into a failed one carrying the sniffer's own words.
#include <algorithm>

#include "fuzz/fuzz_support.h"
#include "agent/acp/client.h"
#include "agent/acp/mcp_servers.h"
#include "agent/acp/provider_error.h"
#include "agent/acpdrivers/acp_driver.h"
#include "agent/models/acp_models.h"
#include "agent/acpdrivers/kimi.h"
#include "agent/acpdrivers/kiro.h"

using namespace qv;
namespace acp = agent::acp;

namespace {

constexpr agent::acpdrivers::AcpUsageMerge kRules[] = {
    agent::acpdrivers::AcpUsageMerge::kReplacePresent,
    agent::acpdrivers::AcpUsageMerge::kAddInputOutput,
    agent::acpdrivers::AcpUsageMerge::kAddInputOutputCacheRead,
    agent::acpdrivers::AcpUsageMerge::kAddAll};

void HandleStdout(std::string_view out, std::vector<agent::TokenUsage>& usages) {
  size_t read = 0;
  acp::ACPClient client;
  client.Cfg.Logger = fuzz::QuietLogger();
  client.StdinWriter = [](std::string_view) -> base::Status { return base::Ok(); };
  client.OnMessage = [&](agent::Message m) {
    fuzz::CheckMessage(m, read);
    if (m.Type != agent::kMessageToolUse) return;
    for (auto rename :
         {&agent::acpdrivers::KimiToolNameFromTitle, &agent::acpdrivers::KiroToolNameFromTitle}) {
      const std::string name = rename(m.Tool);
      QV_FUZZ_CHECK(name.size() <= std::max<size_t>(m.Tool.size(), 64), "tool name grew: " + name);
    }
    if (auto c = m.Input.find("command"); c != m.Input.end() && c->is_string()) {
      (void)agent::acpdrivers::IsKiroIssueCommentAddCommand(c->get<std::string>());
    }
  };
  client.OnPromptDone = [&](const acp::ACPPromptResult& pr) {
    for (size_t i = 0; i < std::size(kRules); ++i)
      agent::acpdrivers::MergeUsage(kRules[i], pr, usages[i]);
  };
  client.OnActivity = [](const std::string&) {};
  const base::log::Logger logger = fuzz::QuietLogger();
  fuzz::ForEachRPCLine(
      out, read, [&](std::string_view line) { client.HandleLine(line); },
      [&](const std::string& result, const base::json::Value& msg) {
        auto [http, sse] = acp::ExtractACPMcpCapabilities(result);
        std::vector<nlohmann::json> servers = {
            {{"name", "h"}, {"type", "http"}, {"url", "http://127.0.0.1:1"}},
            {{"name", "s"}, {"type", "sse"}, {"url", "http://127.0.0.1:2"}},
            {{"name", "l"}, {"command", "x"}}};
        auto kept = acp::FilterACPMcpServersByCapability(servers, http, sse, "hermes", &logger);
        QV_FUZZ_CHECK(kept.size() == 1u + http + sse,
                      "servers kept do not follow the capabilities");
        auto [session, changed] = acp::ResolveResumedSessionID("s1", result);
        QV_FUZZ_CHECK(changed == (session != "s1") && !session.empty(),
                      "resumed session " + session);
        QV_FUZZ_CHECK(acp::ExtractACPCurrentModelID(result).size() <= result.size(),
                      "model id longer than the reply");
        for (const auto& model : agent::models::ParseACPSessionNewModels(msg["result"])) {
          QV_FUZZ_CHECK(model.ID.size() <= result.size(), "model id longer than the reply");
        }
      });
}

std::string Sniff(std::string_view err, size_t chunk, bool terminal) {
  acp::AcpProviderErrorSniffer sniffer("kimi");
  for (size_t i = 0; i < err.size(); i += chunk) (void)sniffer.Write(err.substr(i, chunk));
  return terminal ? sniffer.TerminalMessage() : sniffer.Message();
}

void HandleStderr(std::string_view err, std::string_view out) {
  acp::AcpProviderErrorSniffer sniffer("kimi");
  (void)sniffer.Write(err);
  const std::string message = sniffer.Message();
  const std::string terminal = sniffer.TerminalMessage();
  QV_FUZZ_CHECK(message.empty() || message.starts_with("kimi provider error: "),
                "message " + message);
  QV_FUZZ_CHECK(message.size() <= err.size() + 32, "message longer than the standard error");
  QV_FUZZ_CHECK(terminal.empty() || terminal == message, "terminal message differs");
  for (size_t chunk : {1, 3, 17}) {
    QV_FUZZ_CHECK(Sniff(err, chunk, false) == message && Sniff(err, chunk, true) == terminal,
                  "the sniffer's verdict depends on how the standard error was chunked");
  }

  for (const char* status : {"completed", "failed", "cancelled"}) {
    auto [got, error] = acp::PromoteACPResultOnProviderError(status, "e", out, sniffer);
    if (got == status) {
      QV_FUZZ_CHECK(error == "e", "error changed without the status");
      continue;
    }
    QV_FUZZ_CHECK(std::string_view(status) == "completed" && got == "failed",
                  "status went to " + got);
    QV_FUZZ_CHECK(error.starts_with("kimi provider error: "),
                  "failed without the provider's words: " + error);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SilenceDefaultLogger();
  const std::string_view input = fuzz::AsText(data, size);
  const size_t nul = input.find('\0');
  const std::string_view out = input.substr(0, nul);
  const std::string_view err =
      nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  std::vector<agent::TokenUsage> usages(std::size(kRules));
  HandleStdout(out, usages);
  HandleStderr(err, out);
  return 0;
}
