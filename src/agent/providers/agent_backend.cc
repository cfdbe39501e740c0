#include "agent/providers/agent_backend.h"

#include <utility>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/scope_guard.h"
#include "base/text.h"
#include "agent/plumbing.h"
#include "agent/taskfailure/classify.h"
#include "agent/providers/prompts.h"
#include "agent/providers/turn.h"

namespace qv::agent::providers {
namespace {

using base::text::TrimSpace;
using taskfailure::Classify;

constexpr std::string_view kSessionEndedBeforeGuidance =
    "agent session ended before guidance could be applied";

AgentResult failed(std::string error) {
  AgentResult r;
  r.Status = std::string(kAgentFailed);
  r.Error = std::move(error);
  return r;
}

bool executorScoped(const std::string& error) {
  return isExecutorScopedProviderFailure(Classify(error));
}

bool isFailedStatus(const std::string& status) {
  return status == kAgentFailed || status == kAgentCancelled || status == kAgentTimeout;
}

std::string joinOutput(const std::string& first, const std::string& second) {
  if (second.empty()) return first;
  if (first.empty()) return second;
  return first + "\n" + second;
}

// The fresh-session fallback applies to a failed resume whose session is gone, unless the failure
// lies with the provider setup (a fresh session would fail the same way).
bool wantsFreshSession(const AgentResult& r, const agent::ExecOptions& opts) {
  if (r.Status != kAgentFailed || opts.ResumeSessionID.empty()) return false;
  std::string t(TrimSpace(r.Error + "\n" + r.Output));
  if (isMissingForkSourceSession(t)) return true;
  return (isSessionResumeFailure(t) || r.SessionID.empty()) && !executorScoped(r.Error);
}

}  // namespace

base::Result<std::shared_ptr<agent::Backend>> newPackageBackend(const std::string& id,
                                                                const AgentBackendConfig& cfg) {
  return agent::New(id, cfg.ExecutablePath, cfg.Env, cfg.Logger);
}

base::Result<std::shared_ptr<AgentBackend>> NewAgentBackend(const std::string& id,
                                                            AgentBackendConfig cfg) {
  if (id.empty()) return base::Fail(Error::New("agent type is required"));
  auto backend = newPackageBackend(id, cfg);
  if (!backend) return base::Fail(backend.error());
  return std::shared_ptr<AgentBackend>(std::make_shared<agentBackendImpl>(
      id, std::move(*backend), std::move(cfg), newPackageBackend));
}

const std::shared_ptr<keyedSessionGate>& processSessionGate() {
  static const std::shared_ptr<keyedSessionGate> gate = newKeyedSessionGate();
  return gate;
}

agentBackendImpl::agentBackendImpl(std::string name, std::shared_ptr<agent::Backend> backend,
                                   AgentBackendConfig cfg, BackendFactory factory,
                                   std::shared_ptr<keyedSessionGate> gate)
    : name_(std::move(name)),
      cfg_(std::move(cfg)),
      factory_(factory ? std::move(factory) : BackendFactory(newPackageBackend)),
      gate_(gate ? std::move(gate) : processSessionGate()),
      park_(std::make_unique<pumpPark>()),
      backend_(std::move(backend)) {}

RuntimeDetection agentBackendImpl::Detect(const Context& ctx) {
  RuntimeDetection d;
  std::string command =
      cfg_.ExecutablePath.empty() ? defaultExecutable(name_) : cfg_.ExecutablePath;
  auto resolved = base::process::LookPath(command);
  if (!resolved) {
    d.Command = command;
    d.Error = resolved.error().Message();
    return d;
  }
  d.Available = true;
  d.Command = *resolved;
  if (auto version = agent::detectCLIVersion(ctx, *resolved)) {
    d.Version = *version;
  } else {
    d.Error = version.error().Message();
  }
  return d;
}

AgentResult agentBackendImpl::Execute(const Context& ctx, const ExecOptions& options) {
  return executeOrResume(ctx, options);
}

AgentResult agentBackendImpl::Resume(const Context& ctx, const std::string& sessionID,
                                     const ExecOptions& options) {
  ExecOptions copy = options;
  copy.ResumeSessionID = sessionID;
  return executeOrResume(ctx, std::move(copy));
}

AgentResult agentBackendImpl::executeOrResume(const Context& ctx, ExecOptions options) {
  options.PermissionMode = NormalizePermissionMode(options.PermissionMode);

  if (options.ForkSession && !supportsIsolatedSessionFork(name_)) {
    return failed(fmt::format(
        "{} session fork is not supported by the runtime adapter; refusing to mutate the source "
        "session",
        name_));
  }

  keyedSessionGate::ReleaseFunc release;
  if (!options.ResumeSessionID.empty() && !options.ForkSession) {
    std::string key = name_;
    key.push_back('\0');
    key += options.ResumeSessionID;
    auto acquired = gate_->acquire(ctx, key);
    if (!acquired) {
      AgentResult r;
      r.Status = std::string(kAgentCancelled);
      r.Error = "provider session wait: " + acquired.error().Message();
      return r;
    }
    release = std::move(*acquired);
  }
  base::ScopeGuard releaser([&release] {
    if (release) release();
  });

  std::shared_ptr<agent::Backend> backend;
  bool shared = options.Env.empty() || (name_ == "zelto" && !options.ProcessReuseKey.empty());
  if (shared && backend_) {
    backend = backend_;
  } else {
    AgentBackendConfig perRun;
    perRun.ExecutablePath = cfg_.ExecutablePath;
    perRun.Env = MergeEnv(cfg_.Env, options.Env);
    perRun.Logger = cfg_.Logger;
    auto built = factory_(name_, perRun);
    if (!built) return failed(built.error().Message());
    if (!*built) return failed(name_ + " backend could not be built");
    backend = std::move(*built);
  }

  agent::ExecOptions agentOpts;
  agentOpts.Cwd = options.Cwd;
  agentOpts.Model = options.Model;
  agentOpts.SystemPrompt = options.SystemPrompt;
  agentOpts.ThreadName = options.ThreadName;
  agentOpts.Timeout = options.Timeout;
  agentOpts.SemanticInactivityTimeout = options.SemanticInactivityTimeout;
  agentOpts.ResumeSessionID = options.ResumeSessionID;
  agentOpts.ForkSession = options.ForkSession;
  agentOpts.ExtraArgs = options.ExtraArgs;
  agentOpts.CustomArgs = options.CustomArgs;
  agentOpts.ThinkingLevel = options.ThinkingLevel;
  agentOpts.PermissionMode = options.PermissionMode;
  agentOpts.ProcessReuseKey = options.ProcessReuseKey;
  agentOpts.ProcessReuseFingerprint = options.ProcessReuseFingerprint;
  agentOpts.ProcessReuseIdleTTL = options.ProcessReuseIdleTTL;
  agentOpts.Env = options.Env;

  if (!options.McpConfigPath.empty()) {
    auto doc = base::fs::ReadFile(options.McpConfigPath);
    if (!doc) return failed("read mcp config: " + doc.error().Message());
    if (!base::json::ParseStrict(*doc)) return failed("mcp config is not valid JSON");
    agentOpts.McpConfig = std::move(*doc);
  }

  const EventSink& sink = options.EventSink;
  const auto& guidance = options.Guidance;
  pumpPark& park = *park_;

  auto [r, pending] =
      executePackageSession(ctx, *backend, options.Prompt, sink, guidance, agentOpts, park);

  if (wantsFreshSession(r, agentOpts)) {
    if (requiresIdentityForFreshSession(name_) && TrimSpace(options.SystemPrompt).empty()) {
      r.Error = fmt::format("{} fresh-session fallback refused: system prompt is missing", name_);
      return r;
    }
    agentOpts.ResumeSessionID.clear();
    agentOpts.ForkSession = false;
    auto fresh =
        executePackageSession(ctx, *backend, options.Prompt, sink, guidance, agentOpts, park);
    fresh.result.Usage = mergeGuidanceUsage(r.Usage, fresh.result.Usage);
    for (auto& g : fresh.pending) pending.push_back(std::move(g));
    r = std::move(fresh.result);
  }

  while (r.Status == kAgentCompleted && !r.SessionID.empty() && !pending.empty()) {
    std::vector<Guidance> batch = std::move(pending);
    pending.clear();
    agent::ExecOptions turnOpts = agentOpts;
    turnOpts.ResumeSessionID = r.SessionID;
    auto c = executePackageSession(ctx, *backend, RenderGuidanceBatchPrompt(batch), sink, guidance,
                                   turnOpts, park);
    std::string reply = GuidanceReplyForResult(c.result);
    if (c.result.Status == kAgentCompleted) {
      c = ensurePackageWorkflowEffect(ctx, *backend, batch, sink, turnOpts, std::move(c), park);
    }

    if (!isFailedStatus(c.result.Status)) {
      for (size_t i = 0; i < batch.size(); ++i) {
        if (!batch[i].Ack) continue;
        batch[i].Ack(std::string(kGuidanceApplied), "", i + 1 == batch.size() ? reply : "");
      }
    } else if (!executorScoped(c.result.Error)) {
      for (auto& g : batch) {
        if (g.Ack) g.Ack(std::string(kGuidanceFailed), c.result.Error, "");
      }
    }

    c.result.Usage = mergeGuidanceUsage(r.Usage, c.result.Usage);
    std::vector<int64_t> ids = r.GuidanceIDs;
    for (const auto& g : batch) ids.push_back(g.ID);
    c.result.GuidanceIDs = std::move(ids);
    c.result.Output = joinOutput(r.Output, c.result.Output);
    r = std::move(c.result);
    pending = std::move(c.pending);
  }

  if (r.Status != kAgentCancelled && !executorScoped(r.Error)) {
    for (auto& g : pending) {
      if (g.Ack) g.Ack(std::string(kGuidanceFailed), std::string(kSessionEndedBeforeGuidance), "");
    }
  }
  return r;
}

}  // namespace qv::agent::providers
