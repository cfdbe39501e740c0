/*
 * Turns one request into an AgentResult by running one or more turns on an agent backend. Execute
 * and Resume both lead to ExecuteOrResume, which checks the fork request, takes the session gate,
 * picks the shared or a per-run backend, and runs the first turn. A failed resume may be repeated
 * once as a fresh session; guidance collected during a turn then feeds follow-up turns until none
 * is left or a turn does not complete. The variable r carries the accumulated result from turn to
 * turn, and pending carries the guidance still to be answered. The gate is held across all these
 * turns.
 */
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

AgentResult Failed(std::string error) {
  AgentResult r;
  r.Status = std::string(kAgentFailed);
  r.Error = std::move(error);
  return r;
}

// Tells from the error text alone whether the failure belongs to the provider setup rather than to
// the session. It decides both whether a fresh session is worth trying and whether guidance is
// acknowledged as failed.
bool ExecutorScoped(const std::string& error) {
  return IsExecutorScopedProviderFailure(Classify(error));
}

bool IsFailedStatus(const std::string& status) {
  return status == kAgentFailed || status == kAgentCancelled || status == kAgentTimeout;
}

// Adds the newline only between two non-empty parts: "a" and "b" give "a\nb", while "a" and ""
// give "a".
std::string JoinOutput(const std::string& first, const std::string& second) {
  if (second.empty()) return first;
  if (first.empty()) return second;
  return first + "\n" + second;
}

// The fresh-session fallback applies to a failed resume whose session is gone, unless the failure
// lies with the provider setup (a fresh session would fail the same way).
bool WantsFreshSession(const AgentResult& r, const agent::ExecOptions& opts) {
  if (r.Status != kAgentFailed || opts.ResumeSessionID.empty()) return false;
  // The tool may report the lost session in its error or in its output, so both are searched.
  std::string t(TrimSpace(r.Error + "\n" + r.Output));
  if (IsMissingForkSourceSession(t)) return true;
  // A failed resume that reported no session ID counts as lost even without a known message, but a
  // setup failure rules the retry out. The missing fork source above is accepted without that
  // check.
  return (IsSessionResumeFailure(t) || r.SessionID.empty()) && !ExecutorScoped(r.Error);
}

}  // namespace

base::Result<std::shared_ptr<agent::Backend>> NewPackageBackend(const std::string& id,
                                                                const AgentBackendConfig& cfg) {
  return agent::New(id, cfg.ExecutablePath, cfg.Env, cfg.Logger);
}

base::Result<std::shared_ptr<AgentBackend>> NewAgentBackend(const std::string& id,
                                                            AgentBackendConfig cfg) {
  if (id.empty()) return base::Fail(Error::New("agent type is required"));
  // The backend is built while cfg is still intact; cfg is moved into the implementation
  // afterwards.
  auto backend = NewPackageBackend(id, cfg);
  if (!backend) return base::Fail(backend.error());
  return std::shared_ptr<AgentBackend>(std::make_shared<AgentBackendImpl>(
      id, std::move(*backend), std::move(cfg), NewPackageBackend));
}

const std::shared_ptr<KeyedSessionGate>& ProcessSessionGate() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static const std::shared_ptr<KeyedSessionGate> kGate = NewKeyedSessionGate();
  return kGate;
}

AgentBackendImpl::AgentBackendImpl(std::string name, std::shared_ptr<agent::Backend> backend,
                                   AgentBackendConfig cfg, BackendFactory factory,
                                   std::shared_ptr<KeyedSessionGate> gate)
    : name_(std::move(name)),
      cfg_(std::move(cfg)),
      factory_(factory ? std::move(factory) : BackendFactory(NewPackageBackend)),
      gate_(gate ? std::move(gate) : ProcessSessionGate()),
      park_(std::make_unique<PumpPark>()),
      backend_(std::move(backend)) {}

RuntimeDetection AgentBackendImpl::Detect(const Context& ctx) {
  RuntimeDetection d;
  std::string command =
      cfg_.ExecutablePath.empty() ? DefaultExecutable(name_) : cfg_.ExecutablePath;
  auto resolved = base::process::LookPath(command);
  if (!resolved) {
    d.Command = command;
    d.Error = resolved.error().Message();
    return d;
  }
  // Available means only that the executable was found. If the version query then fails, Available
  // stays true, Version stays empty and Error says why.
  d.Available = true;
  d.Command = *resolved;
  if (auto version = agent::DetectCLIVersion(ctx, *resolved)) {
    d.Version = *version;
  } else {
    d.Error = version.error().Message();
  }
  return d;
}

AgentResult AgentBackendImpl::Execute(const Context& ctx, const ExecOptions& options) {
  return ExecuteOrResume(ctx, options);
}

AgentResult AgentBackendImpl::Resume(const Context& ctx, const std::string& session_id,
                                     const ExecOptions& options) {
  ExecOptions copy = options;
  copy.ResumeSessionID = session_id;
  return ExecuteOrResume(ctx, std::move(copy));
}

AgentResult AgentBackendImpl::ExecuteOrResume(const Context& ctx, ExecOptions options) {
  options.PermissionMode = NormalizePermissionMode(options.PermissionMode);

  // Checked before the gate is taken or a backend is built, so a refused fork has no effect on the
  // source session.
  if (options.ForkSession && !SupportsIsolatedSessionFork(name_)) {
    return Failed(fmt::format(
        "{} session fork is not supported by the runtime adapter; refusing to mutate the source "
        "session",
        name_));
  }

  KeyedSessionGate::ReleaseFunc release;
  // Only a plain resume needs the gate: a new run has no session ID to contend for, and a fork is
  // meant to leave its source unchanged.
  if (!options.ResumeSessionID.empty() && !options.ForkSession) {
    std::string key = name_;
    // The NUL keeps the two parts apart. Without it, "a" with "bc" and "ab" with "c" would share
    // the key "abc".
    key.push_back('\0');
    key += options.ResumeSessionID;
    auto acquired = gate_->Acquire(ctx, key);
    if (!acquired) {
      AgentResult r;
      r.Status = std::string(kAgentCancelled);
      r.Error = "provider session wait: " + acquired.error().Message();
      return r;
    }
    release = std::move(*acquired);
  }
  // Releases the gate on every return path below, after the follow-up turns as well. The function
  // is empty when no gate was taken.
  base::ScopeGuard releaser([&release] {
    if (release) release();
  });

  std::shared_ptr<agent::Backend> backend;
  // A run with its own environment normally needs its own backend. The exception is zelto with a
  // reuse key, which stays on the shared backend so that its process can be reused.
  bool shared = options.Env.empty() || (name_ == "zelto" && !options.ProcessReuseKey.empty());
  if (shared && backend_) {
    backend = backend_;
  } else {
    AgentBackendConfig per_run;
    per_run.ExecutablePath = cfg_.ExecutablePath;
    per_run.Env = MergeEnv(cfg_.Env, options.Env);
    per_run.Logger = cfg_.Logger;
    auto built = factory_(name_, per_run);
    if (!built) return Failed(built.error().Message());
    // A factory can succeed and still hand back a null pointer, which must not be dereferenced
    // below.
    if (!*built) return Failed(name_ + " backend could not be built");
    backend = std::move(*built);
  }

  agent::ExecOptions agent_opts;
  agent_opts.Cwd = options.Cwd;
  agent_opts.Model = options.Model;
  agent_opts.SystemPrompt = options.SystemPrompt;
  agent_opts.ThreadName = options.ThreadName;
  agent_opts.Timeout = options.Timeout;
  agent_opts.SemanticInactivityTimeout = options.SemanticInactivityTimeout;
  agent_opts.ResumeSessionID = options.ResumeSessionID;
  agent_opts.ForkSession = options.ForkSession;
  agent_opts.ExtraArgs = options.ExtraArgs;
  agent_opts.CustomArgs = options.CustomArgs;
  agent_opts.ThinkingLevel = options.ThinkingLevel;
  agent_opts.PermissionMode = options.PermissionMode;
  agent_opts.ProcessReuseKey = options.ProcessReuseKey;
  agent_opts.ProcessReuseFingerprint = options.ProcessReuseFingerprint;
  agent_opts.ProcessReuseIdleTTL = options.ProcessReuseIdleTTL;
  // A shared backend was not built with the run's environment, so it can get it only through these
  // options.
  agent_opts.Env = options.Env;

  if (!options.McpConfigPath.empty()) {
    auto doc = base::fs::ReadFile(options.McpConfigPath);
    if (!doc) return Failed("read mcp config: " + doc.error().Message());
    // Parsing only validates the file; the text is passed on exactly as read.
    if (!base::json::ParseStrict(*doc)) return Failed("mcp config is not valid JSON");
    agent_opts.McpConfig = std::move(*doc);
  }

  const EventSink& sink = options.EventSink;
  const auto& guidance = options.Guidance;
  PumpPark& park = *park_;

  auto [r, pending] =
      ExecutePackageSession(ctx, *backend, options.Prompt, sink, guidance, agent_opts, park);

  if (WantsFreshSession(r, agent_opts)) {
    if (RequiresIdentityForFreshSession(name_) && TrimSpace(options.SystemPrompt).empty()) {
      r.Error = fmt::format("{} fresh-session fallback refused: system prompt is missing", name_);
      return r;
    }
    // Clearing the options here also affects the follow-up turns, which copy agent_opts.
    agent_opts.ResumeSessionID.clear();
    agent_opts.ForkSession = false;
    auto fresh =
        ExecutePackageSession(ctx, *backend, options.Prompt, sink, guidance, agent_opts, park);
    // The failed attempt's usage and guidance are carried over, with its guidance ahead of what
    // the fresh attempt collected.
    fresh.Result.Usage = MergeGuidanceUsage(r.Usage, fresh.Result.Usage);
    for (auto& g : fresh.Pending) pending.push_back(std::move(g));
    r = std::move(fresh.Result);
  }

  while (r.Status == kAgentCompleted && !r.SessionID.empty() && !pending.empty()) {
    std::vector<Guidance> batch = std::move(pending);
    // A moved-from vector has an unspecified content, so it is emptied explicitly.
    pending.clear();
    agent::ExecOptions turn_opts = agent_opts;
    turn_opts.ResumeSessionID = r.SessionID;
    auto c = ExecutePackageSession(ctx, *backend, RenderGuidanceBatchPrompt(batch), sink, guidance,
                                   turn_opts, park);
    // Taken before the effect check, which consumes c and may return a different result. The
    // acknowledgement thus carries the answer of the guidance turn itself.
    std::string reply = GuidanceReplyForResult(c.Result);
    if (c.Result.Status == kAgentCompleted) {
      c = EnsurePackageWorkflowEffect(ctx, *backend, batch, sink, turn_opts, std::move(c), park);
    }

    if (!IsFailedStatus(c.Result.Status)) {
      // Only the last item gets the reply. In a batch of three, items 0 and 1 are applied with an
      // empty reply and item 2 carries the text.
      for (size_t i = 0; i < batch.size(); ++i) {
        if (!batch[i].Ack) continue;
        batch[i].Ack(std::string(kGuidanceApplied), "", i + 1 == batch.size() ? reply : "");
      }
    } else if (!ExecutorScoped(c.Result.Error)) {
      for (auto& g : batch) {
        if (g.Ack) g.Ack(std::string(kGuidanceFailed), c.Result.Error, "");
      }
    }

    // Usage, guidance IDs and output accumulate over the turns, whereas status, error and session
    // ID are those of the latest turn.
    c.Result.Usage = MergeGuidanceUsage(r.Usage, c.Result.Usage);
    std::vector<int64_t> ids = r.GuidanceIDs;
    for (const auto& g : batch) ids.push_back(g.ID);
    c.Result.GuidanceIDs = std::move(ids);
    c.Result.Output = JoinOutput(r.Output, c.Result.Output);
    r = std::move(c.Result);
    pending = std::move(c.Pending);
  }

  // Guidance is left here when the last turn did not complete or gave no session ID to resume.
  // After a cancellation or a setup failure it stays unacknowledged instead of being marked
  // failed.
  if (r.Status != kAgentCancelled && !ExecutorScoped(r.Error)) {
    for (auto& g : pending) {
      if (g.Ack) g.Ack(std::string(kGuidanceFailed), std::string(kSessionEndedBeforeGuidance), "");
    }
  }
  return r;
}

}  // namespace qv::agent::providers
