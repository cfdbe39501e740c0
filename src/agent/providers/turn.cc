#include "agent/providers/turn.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <variant>

#include "base/json_fields.h"
#include "base/text.h"
#include "agent/usage_sum.h"
#include "agent/taskfailure/classify.h"
#include "agent/providers/prompts.h"

namespace qv::agent::providers {
namespace {

using base::text::Contains;
using base::text::ToLower;
using base::text::TrimSpace;

std::string LowerTrimmed(std::string_view s) { return ToLower(TrimSpace(s)); }

}  // namespace

std::string DefaultExecutable(const std::string& id) {
  if (id == "kiro") return "kiro-cli";
  if (id == "zelto") return "zeltocli";
  if (id == "cursor") return "cursor-agent";
  if (id == "antigravity") return "agy";
  return id;
}

std::string NormalizePermissionMode(std::string_view mode) {
  std::string_view trimmed = TrimSpace(mode);
  if (trimmed.empty()) return "full_access_unattended";
  return std::string(trimmed);
}

std::map<std::string, std::string> MergeEnv(const std::map<std::string, std::string>& base,
                                            const std::map<std::string, std::string>& overlay) {
  std::map<std::string, std::string> out = base;
  for (const auto& [k, v] : overlay) out[k] = v;
  return out;
}

bool SupportsIsolatedSessionFork(std::string_view id) {
  auto t = LowerTrimmed(id);
  return t == "codex" || t == "zelto" || t == "claude" || t == "cursor";
}

bool RequiresIdentityForFreshSession(std::string_view id) {
  auto t = LowerTrimmed(id);
  return t == "claude" || t == "codex" || t == "zelto";
}

bool IsMissingForkSourceSession(std::string_view text) {
  auto t = LowerTrimmed(text);
  return Contains(t, "source session") && Contains(t, "does not exist");
}

bool IsSessionResumeFailure(std::string_view text) {
  if (IsMissingForkSourceSession(text)) return true;
  auto t = LowerTrimmed(text);
  for (std::string_view k : {"no conversation found", "session not found", "no session found",
                             "invalid session identifier", "unknown session", "unknown thread",
                             "no rollout found for thread id"}) {
    if (Contains(t, k)) return true;
  }
  return false;
}

bool IsExecutorScopedProviderFailure(std::string_view category) {
  namespace tf = taskfailure;
  for (std::string_view c : {tf::kMissingConfig, tf::kProviderAuthOrAccess, tf::kProviderQuotaLimit,
                             tf::kProviderCapacityOrRateLimit, tf::kProviderServerError,
                             tf::kProviderNetwork, tf::kModelNotFoundOrUnavailable,
                             tf::kRuntimeMissingExecutable, tf::kRuntimeVersionUnsupported}) {
    if (category == c) return true;
  }
  return false;
}

std::map<std::string, TokenUsage> MergeGuidanceUsage(
    const std::map<std::string, TokenUsage>& first,
    const std::map<std::string, TokenUsage>& second) {
  std::map<std::string, TokenUsage> out = first;
  for (const auto& [model, u] : second) agent::AddTokenUsage(out[model], u);
  return out;
}

AgentStatus ConvertStatus(std::string_view status) {
  if (status == "completed" || status == "succeeded" || status == "success") {
    return std::string(kAgentCompleted);
  }
  if (status == "cancelled" || status == "canceled" || status == "aborted") {
    return std::string(kAgentCancelled);
  }
  if (status == "timeout") return std::string(kAgentTimeout);
  return std::string(kAgentFailed);
}

AgentResult ConvertAgentResult(const agent::Result& r, std::string_view collected) {
  AgentResult out;
  out.Status = ConvertStatus(r.Status);
  out.Output = r.Output;
  out.Error = r.Error;
  out.SessionID = r.SessionID;
  out.Usage = r.Usage;
  out.FinalResponse = std::string(TrimSpace(collected));
  return out;
}

ProviderEvent ToProviderEvent(agent::Message m) {
  ProviderEvent e;
  e.Type = std::move(m.Type);
  std::replace(e.Type.begin(), e.Type.end(), '-', '_');
  e.Content = std::move(m.Content);
  e.Tool = std::move(m.Tool);
  e.CallID = std::move(m.CallID);
  e.Status = std::move(m.Status);
  e.SessionID = std::move(m.SessionID);
  e.Input = std::move(m.Input);
  e.Output = std::move(m.Output);
  return e;
}

namespace {

using base::json::kOmitEmpty;
using base::json::Member;
using PE = ProviderEvent;
constexpr base::json::Fields kProviderEventFields{
    Member{"type", &PE::Type},
    Member{"content", &PE::Content, kOmitEmpty},
    Member{"tool", &PE::Tool, kOmitEmpty},
    Member{"callId", &PE::CallID, kOmitEmpty},
    Member{"status", &PE::Status, kOmitEmpty},
    Member{"sessionId", &PE::SessionID, kOmitEmpty},
    Member{"turnId", &PE::TurnID, kOmitEmpty},
    Member{"model", &PE::Model, kOmitEmpty},
    Member{"input", &PE::Input, kOmitEmpty},
    Member{"output", &PE::Output, kOmitEmpty},
    Member{"durationMs", &PE::DurationMs, kOmitEmpty},
    Member{"errorCategory", &PE::ErrorCategory, kOmitEmpty},
};

}  // namespace

void to_json(nlohmann::json& j, const ProviderEvent& e) { j = kProviderEventFields.ToValue(e); }

// ---- pump park ----

PumpPark::~PumpPark() {
  std::vector<Parked> all;
  {
    std::lock_guard lk(mu_);
    all.swap(parked_);
  }
  // A pump's sink can hold the last reference to the park's owner, so the park may end on that
  // pump's own thread as it finishes: that one is let go rather than joined from itself. The
  // other jthread destructors join.
  for (Parked& p : all) {
    if (p.Pump.get_id() == std::this_thread::get_id()) p.Pump.detach();
  }
}

void PumpPark::Park(std::jthread pump, std::shared_ptr<std::atomic<bool>> finished) {
  std::vector<Parked> done;
  {
    std::lock_guard lk(mu_);
    for (auto it = parked_.begin(); it != parked_.end();) {
      if (it->Finished->load()) {
        done.push_back(std::move(*it));
        it = parked_.erase(it);
      } else {
        ++it;
      }
    }
    parked_.push_back(Parked{std::move(pump), std::move(finished)});
  }
  // The finished ones are joined here, outside the lock.
}

// ---- one turn ----

namespace {

// What the pump shares with its turn. Shared so that a pump outliving its turn stays valid.
struct PumpState {
  std::mutex Mu;
  std::string Collected;
  std::shared_ptr<std::atomic<bool>> Finished = std::make_shared<std::atomic<bool>>(false);
};

void RunPump(const std::shared_ptr<PumpState>& state, const base::Chan<agent::Message>& messages,
             const EventSink& sink) {
  // Everything waiting is taken at once: one wake-up per burst instead of one per message, and
  // the queue's whole capacity is free again while the batch is handed on.
  std::vector<agent::Message> batch;
  while (messages.RecvAll(Context::Background(), batch)) {
    {
      // One lock for the batch: the text is read only once the pump is done.
      std::lock_guard lk(state->Mu);
      for (const agent::Message& m : batch) {
        if (m.Type == agent::kMessageText) {
          state->Collected += m.Content;
        } else if (m.Type == agent::kMessageToolUse || m.Type == agent::kMessageToolResult) {
          state->Collected.clear();
        }
      }
    }
    if (sink) {
      std::vector<ProviderEvent> events;
      events.reserve(batch.size());
      for (agent::Message& m : batch) events.push_back(ToProviderEvent(std::move(m)));
      // A sink that throws must not take the daemon down; the events are lost.
      try {
        sink(std::move(events));
      } catch (...) {
      }
    }
    batch.clear();
    // A burst rarely pauses for long: stay on the processor a moment before sleeping, so that
    // the next messages find the pump running rather than waiting to be woken. The spin keeps
    // the processor: yielding it would hand it to whatever else is ready there (the ledger's
    // committer, say) for a whole time slice, while the agent's reader fills the queue.
    const auto spin_until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
    while (messages.Size() == 0 && !messages.Closed() &&
           std::chrono::steady_clock::now() < spin_until) {
      base::CpuRelax();
    }
  }
  state->Finished->store(true);
}

AgentResult FailedResult(std::string error) {
  AgentResult r;
  r.Status = std::string(kAgentFailed);
  r.Error = std::move(error);
  return r;
}

}  // namespace

TurnResult ExecutePackageSession(const Context& ctx, agent::Backend& backend,
                                 const std::string& prompt, const EventSink& sink,
                                 const std::optional<base::Chan<Guidance>>& guidance,
                                 const agent::ExecOptions& opts, PumpPark& park) {
  TurnResult out;
  auto session = backend.Execute(ctx, prompt, opts);
  if (!session) {
    out.Result = FailedResult(session.error().Message());
    return out;
  }
  auto state = std::make_shared<PumpState>();
  std::jthread pump(
      [state, messages = session->Messages, sink] { RunPump(state, messages, sink); });

  std::optional<base::Chan<Guidance>> watched = guidance;
  std::optional<agent::Result> result;
  bool no_result = false;
  while (!result && !no_result) {
    int ready =
        watched ? base::Select(ctx, session->Result, *watched) : base::Select(ctx, session->Result);
    if (ready < 0) {
      out.Result.Status = std::string(kAgentCancelled);
      out.Result.Error = ctx.Err() ? ctx.Err()->Message() : std::string("context canceled");
      auto finished = state->Finished;
      park.Park(std::move(pump), std::move(finished));
      return out;
    }
    if (ready == 0) {
      result = session->Result.TryRecv();
      // A backend that closes its result queue without a value breaks its contract; end the turn
      // as failed rather than wait forever.
      if (!result && session->Result.Closed()) no_result = true;
      continue;
    }
    if (auto g = watched->TryRecv()) {
      out.Pending.push_back(std::move(*g));
    } else if (watched->Closed()) {
      watched.reset();
    }
  }

  pump.join();
  if (watched) {
    while (auto g = watched->TryRecv()) out.Pending.push_back(std::move(*g));
  }
  std::string collected;
  {
    std::lock_guard lk(state->Mu);
    collected = state->Collected;
  }
  if (no_result) {
    auto pending = std::move(out.Pending);
    out.Result = FailedResult("agent session ended without a result");
    out.Pending = std::move(pending);
    return out;
  }
  out.Result = ConvertAgentResult(*result, collected);
  return out;
}

namespace {

std::string JoinOutput(const std::string& first, const std::string& second) {
  if (first.empty()) return second;
  if (second.empty()) return first;
  return first + "\n" + second;
}

}  // namespace

TurnResult EnsurePackageWorkflowEffect(const Context& ctx, agent::Backend& backend,
                                       const std::vector<Guidance>& batch, const EventSink& sink,
                                       const agent::ExecOptions& opts, TurnResult c,
                                       PumpPark& park) {
  AgentResult& r = c.Result;
  if (ParseWorkflowEffect(r.Output)) return c;
  if (r.SessionID.empty()) {
    r.Status = std::string(kAgentFailed);
    r.Error = "workflow effect missing and interaction session is unavailable for protocol repair";
    return c;
  }
  agent::ExecOptions repair_opts = opts;
  repair_opts.ResumeSessionID = r.SessionID;
  repair_opts.ForkSession = false;
  auto d = ExecutePackageSession(ctx, backend,
                                 RenderWorkflowEffectRepairPrompt(batch, GuidanceReplyForResult(r)),
                                 sink, std::nullopt, repair_opts, park);
  // The repair turn's tokens were spent whatever its outcome.
  r.Usage = MergeGuidanceUsage(r.Usage, d.Result.Usage);
  if (d.Result.Status != kAgentCompleted) {
    r.Status = std::string(kAgentFailed);
    r.Error = "workflow effect protocol repair failed: " + std::string(TrimSpace(d.Result.Error));
    return c;
  }
  if (!ParseWorkflowEffect(d.Result.Output)) {
    r.Status = std::string(kAgentFailed);
    r.Error = "workflow effect protocol repair returned an invalid result";
    return c;
  }
  r.Output = JoinOutput(r.Output, d.Result.Output);
  r.SessionID = d.Result.SessionID;
  return c;
}

}  // namespace qv::agent::providers
