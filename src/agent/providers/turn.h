// One turn of a providers-layer run, and the small rules the run is made of. Internal to the
// providers layer; exposed for its tests.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "agent/backend.h"
#include "agent/providers/agent_backend.h"
#include "agent/providers/types.h"

namespace qv::agent::providers {

// The tool's default command: kiro → kiro-cli, zelto → zeltocli, cursor → cursor-agent,
// antigravity → agy, any other id itself (exact comparison).
std::string DefaultExecutable(const std::string& id);
// The mode trimmed; empty becomes "full_access_unattended".
std::string NormalizePermissionMode(std::string_view mode);
// base then overlay, overlay winning on equal keys.
std::map<std::string, std::string> MergeEnv(const std::map<std::string, std::string>& base,
                                            const std::map<std::string, std::string>& overlay);
bool SupportsIsolatedSessionFork(std::string_view id);
bool RequiresIdentityForFreshSession(std::string_view id);
bool IsMissingForkSourceSession(std::string_view text);
bool IsSessionResumeFailure(std::string_view text);
// Failures of the executor's provider setup (credentials, quota, capacity, provider server or
// network, model, missing or too old executable): retrying elsewhere in the session cannot help.
bool IsExecutorScopedProviderFailure(std::string_view category);
// Per model, the counts of both tables added.
std::map<std::string, TokenUsage> MergeGuidanceUsage(
    const std::map<std::string, TokenUsage>& first,
    const std::map<std::string, TokenUsage>& second);
AgentStatus ConvertStatus(std::string_view status);
AgentResult ConvertAgentResult(const agent::Result& r, std::string_view collected);
// The event of a message; its fields are moved, not copied (the tool input can be large).
ProviderEvent ToProviderEvent(agent::Message m);

// A result with its guidance still waiting to be handled.
struct TurnResult {
  AgentResult Result;
  std::vector<Guidance> Pending;
};

// Runs one prompt on the backend, pumping its messages into the sink and collecting guidance
// that arrives meanwhile. On cancellation returns at once with status "cancelled"; the pump is
// then parked and may call the sink until the backend closes its stream.
TurnResult ExecutePackageSession(const Context& ctx, agent::Backend& backend,
                                 const std::string& prompt, const EventSink& sink,
                                 const std::optional<base::Chan<Guidance>>& guidance,
                                 const agent::ExecOptions& opts, PumpPark& park);

// Makes sure a completed guidance turn's output holds a valid workflow-effect marker, running
// one repair turn in its session when it does not.
TurnResult EnsurePackageWorkflowEffect(const Context& ctx, agent::Backend& backend,
                                       const std::vector<Guidance>& batch, const EventSink& sink,
                                       const agent::ExecOptions& opts, TurnResult c,
                                       PumpPark& park);

}  // namespace qv::agent::providers
