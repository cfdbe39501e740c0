// The zelto backend: `zeltocli --yolo --acp` driven over the Agent Client Protocol.
//
// A run without a process reuse key is one-shot: a fresh zeltocli serves it alone and its whole
// process group is killed when the run ends. zelto is configured on its command line (plugin
// directories, the appended system prompt, the reasoning effort); a resumed session is first
// staged into the current working directory's project (zelto_session.h) and then resumed or
// forked, falling back to a fresh session when the tool no longer knows it and the run has a
// system prompt. Every control request is bounded by the control limit
// (QUORVANTEL_ZELTO_CONTROL_TIMEOUT, 60 s by default); the prompt itself only by the run's
// deadline and a semantic inactivity window that tool calls in flight keep extending.
//
// A run with a process reuse key is warm: a pooled zeltocli that stays alive between runs serves
// it (zelto_warm.h).
//
// Thread-safety: a backend serves any number of concurrent runs; destroying it cancels the runs
// it still has going and waits for them (their results are still delivered), then closes its warm
// pool, so that no warm process outlives the backend.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "agent/acp/client.h"
#include "agent/acpdrivers/acp_driver.h"
#include "agent/backend.h"
#include "agent/run_group.h"
#include "agent/run_tuning.h"

namespace qv::agent::acpdrivers {

// The run's message queue with its closed flag (see TraecliMessageStream).
using ZeltoMessageStream = TraecliMessageStream;

// The model a run asks for: Model trimmed, with the two preview aliases ("yvra3.8-max-preview",
// "ymodel_preview", compared exactly) mapped to "ymodel_38max".
std::string ZeltoEffectiveModel(std::string_view model);

// The limit of one control request: QUORVANTEL_ZELTO_CONTROL_TIMEOUT of env when it parses as a
// positive duration with units ("90s", "1m30s", "250ms"), else 60 s.
base::Duration ZeltoControlTimeout(const std::map<std::string, std::string>& env);

// Sends one request and waits for its reply for at most `limit`. When the limit ran out while
// ctx is still alive: "<method> timed out after <limit>"; otherwise the request's own result or
// error. Keeps no state; any thread.
base::Result<std::string> ZeltoControlRequest(const Context& ctx, base::Duration limit,
                                              acp::ACPClient& client, const std::string& method,
                                              const nlohmann::json& params);

// The tool's arguments: "--yolo", "--acp", the plugin directories of env's
// QUORVANTEL_PLUGIN_ROOT and of the local plugins under its ZELTO_CONFIG_DIR,
// "--append-system-prompt" with the system prompt (when not empty), "--reasoning-effort" with the
// thinking level (when not empty), then the custom arguments the zelto table of blocked flags lets
// through. No model.
std::vector<std::string> ZeltoCommandArgs(const std::map<std::string, std::string>& env,
                                          const ExecOptions& opts, const base::log::Logger& logger);

// Starts the prompt task of a run: "session/prompt" with the prompt as one text block, under
// ctx and with no limit of its own. Its outcome (no error on success) goes to `outcome`, which
// must have room for it. The client must outlive the task; the caller joins it.
std::jthread StartZeltoPrompt(acp::ACPClient& client, const Context& ctx,
                              const std::string& session_id, const std::string& prompt,
                              base::Chan<std::optional<base::Error>> outcome);

// What a zelto prompt watch works with (see WatchZeltoPrompt); everything outlives the watch.
struct ZeltoPromptWatch {
  acp::ACPClient& Client;
  // The run's context: its end ends the watch.
  const Context& Run;
  // The parent of the prompt request's context.
  const Context& Requests;
  const std::string& SessionID;
  const std::string& Prompt;
  // Told of every accepted message and activity notice; each renews the window.
  base::Chan<std::string> Activity;
  base::Clock& Clock;
  base::Duration Window;
  // Closed when the tool can no longer answer; the watch then ends with GoneError(). The default
  // never closes.
  base::Chan<bool> Gone{1};
  std::function<base::Error()> GoneError;
  // Ends the tool, when the run ended or the window ran out.
  std::function<void()> Kill;
  // Where renewals by a tool call in flight and the timeout (with pid) are reported; null: not
  // reported.
  const base::log::Logger* Logger = nullptr;
  pid_t Pid = 0;
};

// Runs the prompt on a task of its own (StartZeltoPrompt) and watches it for semantic
// inactivity: every activity renews the window, and so does a tool call still in flight when it
// runs out; otherwise the tool is killed and the step ends with the inactivity outcome
// (ZeltoInactivityOutcome). The end of the run kills the tool too; the step's error is then the
// context's. Returns once the prompt task has ended.
AcpPromptEnd WatchZeltoPrompt(const ZeltoPromptWatch& w);

// The semantic inactivity window of a run: the configured one, or 600 s when it is exactly zero.
base::Duration ZeltoInactivityWindow(base::Duration configured);

// The status and error of a run whose prompt the inactivity watch ended: "timeout" with "zelto
// semantic inactivity timeout after <window>".
std::pair<std::string, std::string> ZeltoInactivityOutcome(base::Duration window);

// Warm entries at which a new key evicts the least recently released idle one (see
// RunTuning::WarmMax).
inline constexpr size_t kZeltoWarmMax = 10;

class ZeltoWarmPool;

class ZeltoBackend : public Backend {
 public:
  explicit ZeltoBackend(Config cfg, RunTuning tuning = {});
  ~ZeltoBackend() override;
  // A blank ProcessReuseKey runs one-shot, any other warm. Errors (nothing left running):
  // `zelto executable not found at "<path>": <cause>`, "zelto: invalid mcp_config: <cause>",
  // "zelto stdout pipe: no pipe", "start zelto: <cause>", and for warm runs
  // "fingerprint zelto warm process: <cause>" and "zelto warm pool is closed".
  base::Result<Session> Execute(const Context& ctx, const std::string& prompt,
                                const ExecOptions& opts) override;
  const Config& ToolConfig() const { return cfg_; }
  // The warm pool (for closing it early and for tests).
  ZeltoWarmPool& WarmPool() { return *warm_; }

 private:
  base::Result<Session> ExecuteOneShot(const Context& ctx, const std::string& prompt,
                                       const ExecOptions& opts);
  base::Result<Session> ExecuteWarm(const Context& ctx, const std::string& prompt,
                                    const ExecOptions& opts);

  Config cfg_;
  RunTuning tuning_;
  // Declaration order matters: the runs (warm ones included) end before the pool is closed.
  std::unique_ptr<ZeltoWarmPool> warm_;
  RunGroup runs_;
};

}  // namespace qv::agent::acpdrivers
