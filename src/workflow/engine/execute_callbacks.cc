// The callbacks a dispatch hands to the agent backend, the emitter, the checkpoint coordinator
// and the workflow: provider-event recording with session pinning, checkpoint triggers, the
// prompt builders, step-attempt sealing, the checkpoint flush and the telemetry backfill.
#include <array>
#include <exception>
#include <string_view>
#include <utility>

#include "base/json_fields.h"
#include "base/log.h"
#include "base/text.h"
#include "task/dispatch/modes.h"
#include "workflow/engine/dispatch_documents.h"
#include "workflow/engine/execute_dispatch.h"
#include "workflow/engine/step_archive.h"

namespace qv::workflow::engine {

namespace text = base::text;
namespace pd = task::dispatch;

namespace {

// Step events after which the workspace is worth a checkpoint.
constexpr std::array<std::string_view, 8> kCheckpointStepEvents = {
    "step.started",       "step.completion_requested",
    "step.gate_finished", "step.fix_required",
    "step.completed",     "step.failed",
    "step.blocked",       "step.cancelled"};

}  // namespace

std::string RedactDispatchToken(std::string text, const std::string& token) {
  if (token.empty() || text.find(token) == std::string::npos) return text;
  return text::ReplaceAll(text, token, record::telemetry::kRedacted);
}

std::string InteractionActivityMessage(const agent::providers::ProviderEvent& event) {
  if (event.Type == "thinking") return "正在分析评论和当前上下文";
  if (event.Type == "tool_use") {
    return event.Tool.empty() ? "正在执行工具" : "正在使用 " + event.Tool;
  }
  if (event.Type == "tool_result") {
    return event.Tool.empty() ? "工具执行完成，继续分析" : "已完成 " + event.Tool + "，继续分析";
  }
  return "";
}

using Normalized = record::telemetry::NormalizedProviderEvent;

namespace {

// The payload of a provider event: members of its normalised form, its type twice, the flag that
// marks it as the agent's own and, where given, the dispatch's metadata. Declared in ascending
// byte order of the keys, the order the ledger stores members in, so that the table writes the
// stored text itself.
struct ProviderPayload {
  std::string CallID;
  std::string Content;
  int64_t ContentBytes = 0;
  std::string ContentSummary;
  int64_t DurationMs = 0;
  std::string ErrorCategory;
  std::optional<json::Value> Input;
  std::string InputSummary;
  std::string Model;
  std::string Output;
  int64_t OutputBytes = 0;
  std::string OutputSummary;
  bool ProviderEvent = true;
  std::string_view ProviderType;
  std::optional<std::string_view> SessionRole;
  std::string Status;
  std::optional<std::string_view> TaskPatternKey;
  std::string Tool;
  std::optional<std::string_view> TrialArm;
  std::optional<std::string_view> TrialID;
  std::string_view Type;
};

using PP = ProviderPayload;
constexpr json::Fields kProviderPayloadFields{
    json::Member{"callId", &PP::CallID},
    json::Member{"content", &PP::Content},
    json::Member{"contentBytes", &PP::ContentBytes},
    json::Member{"contentSummary", &PP::ContentSummary},
    json::Member{"durationMs", &PP::DurationMs},
    json::Member{"errorCategory", &PP::ErrorCategory},
    json::Member{"input", &PP::Input},
    json::Member{"inputSummary", &PP::InputSummary},
    json::Member{"model", &PP::Model},
    json::Member{"output", &PP::Output},
    json::Member{"outputBytes", &PP::OutputBytes},
    json::Member{"outputSummary", &PP::OutputSummary},
    json::Member{"providerEvent", &PP::ProviderEvent},
    json::Member{"providerType", &PP::ProviderType},
    json::Member{"sessionRole", &PP::SessionRole, json::kOmitEmpty},
    json::Member{"status", &PP::Status},
    json::Member{"taskPatternKey", &PP::TaskPatternKey, json::kOmitEmpty},
    json::Member{"tool", &PP::Tool},
    json::Member{"trialArm", &PP::TrialArm, json::kOmitEmpty},
    json::Member{"trialId", &PP::TrialID, json::kOmitEmpty},
    json::Member{"type", &PP::Type},
};

// The payload of an event of the given provider type, taking what it holds from n.
ProviderPayload PayloadOf(std::string_view type, Normalized&& n) {
  ProviderPayload p;
  p.CallID = std::move(n.CallID);
  p.Content = std::move(n.Content);
  p.ContentBytes = n.ContentBytes;
  p.ContentSummary = std::move(n.ContentSummary);
  p.DurationMs = n.DurationMs;
  p.ErrorCategory = std::move(n.ErrorCategory);
  p.Input = std::move(n.Input);
  p.InputSummary = std::move(n.InputSummary);
  p.Model = std::move(n.Model);
  p.Output = std::move(n.Output);
  p.OutputBytes = n.OutputBytes;
  p.OutputSummary = std::move(n.OutputSummary);
  p.ProviderType = type;
  p.Status = std::move(n.Status);
  p.Tool = std::move(n.Tool);
  p.Type = type;
  return p;
}

// The metadata member `key` as text, or nothing.
std::optional<std::string_view> MetadataText(const json::Value* metadata, const char* key) {
  if (metadata == nullptr || !metadata->is_object()) return std::nullopt;
  auto it = metadata->find(key);
  if (it == metadata->end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

}  // namespace

json::Value ProviderEventPayload(const agent::providers::ProviderEvent& event,
                                 const Normalized& n) {
  return kProviderPayloadFields.ToValue(PayloadOf(event.Type, Normalized(n)));
}

void WriteProviderEventPayload(json::Writer& w, agent::providers::ProviderEvent&& event,
                               const json::Value* metadata) {
  // Normalising leaves the event's type where it is.
  ProviderPayload p =
      PayloadOf(event.Type, record::telemetry::NormalizeProviderEvent(std::move(event)));
  p.SessionRole = MetadataText(metadata, "sessionRole");
  p.TaskPatternKey = MetadataText(metadata, "taskPatternKey");
  p.TrialArm = MetadataText(metadata, "trialArm");
  p.TrialID = MetadataText(metadata, "trialId");
  kProviderPayloadFields.Encode(w, p);
}

EventTrace ProviderEventTrace(const agent::providers::ProviderEvent& event, std::string_view type,
                              const std::string& provider) {
  EventTrace t;
  t.Provider = provider;
  t.SessionID = event.SessionID;
  t.TurnID = event.TurnID;
  if (!event.CallID.empty()) {
    t.SpanID = event.CallID;
  } else if (type == "agent.message") {
    // A model message without a call of its own is the turn's model call.
    t.SpanID = event.TurnID + ":llm";
  } else {
    t.SpanID = event.TurnID;
  }
  t.ParentSpanID = event.TurnID;
  return t;
}

void DispatchRun::PinProviderSession(const std::string& session_id) {
  if (session_id.empty() || session_id == last_pinned_) return;
  last_pinned_ = session_id;
  if (coordinator_) coordinator_->SetSession(session_id);
  json::Value payload = json::Value::object();
  payload["provider"] = provider_;
  payload["sessionId"] = session_id;
  // Queued: this runs on the agent's event pump, which must never wait for the disk.
  (void)emitter_->EmitQueued("agent.session_pinned", std::move(payload));
}

void DispatchRun::RecordProviderEvents(std::vector<agent::providers::ProviderEvent>&& events) {
  // Runs on the agent's event pump: nothing may escape it, and it must keep up with the agent
  // (the backend's queue drops what waits too long), so the events are only classified here and
  // never wait for the disk: they go to the ledger's queue in one append, and their payloads are
  // written, redacted and flushed on the ledger's committer, which reports them once on disk.
  try {
    std::lock_guard lk(pin_mu_);
    const bool interaction = text::EqualFold(mode_, pd::kModeSideInteraction) ||
                             text::EqualFold(mode_, pd::kModeCanonicalInteraction);
    std::vector<AgentEvent> run;
    run.reserve(events.size());
    // What is recorded beside an event (its session's pin, an interaction's progress line)
    // follows the events before it, which are handed on first.
    auto flush = [&] {
      if (run.empty()) return;
      (void)emitter_->EmitAgentEventsQueued(std::move(run), WriteProviderEventPayload);
      run.clear();
    };
    for (agent::providers::ProviderEvent& event : events) {
      if (engine_.PauseController) engine_.PauseController->Observe(event.Type, event.CallID);
      if (!event.SessionID.empty() && event.SessionID != last_pinned_) {
        flush();
        PinProviderSession(event.SessionID);
      }
      std::string type = record::telemetry::ClassifyProviderEvent(event);
      const size_t bytes = event.Content.size() + event.Output.size() + event.Tool.size();
      std::string activity = interaction ? InteractionActivityMessage(event) : std::string();
      EventTrace trace = ProviderEventTrace(event, type, provider_);
      run.push_back(AgentEvent{std::move(type), std::move(trace), std::move(event), bytes});
      if (!activity.empty()) {
        flush();
        json::Value payload = json::Value::object();
        payload["message"] = std::move(activity);
        payload["interaction"] = true;
        (void)emitter_->EmitQueued("agent.progress", std::move(payload));
      }
    }
    flush();
  } catch (const std::exception& ex) {
    base::log::Default().Error("record provider event failed", {{"error", ex.what()}});
  } catch (...) {
    base::log::Default().Error("record provider event failed", {{"error", "unknown exception"}});
  }
}

void DispatchRun::ObserveProviderSession(const std::string& session_id) {
  std::lock_guard lk(pin_mu_);
  PinProviderSession(session_id);
}

void DispatchRun::TriggerCheckpointOnStepEvent(const std::string& type,
                                               const json::Value& payload) {
  if (!coordinator_) return;
  if (payload.is_object()) {
    auto it = payload.find("stepId");
    if (it != payload.end() && it->is_string() && !it->get<std::string>().empty()) {
      coordinator_->SetActiveStep(it->get<std::string>());
    }
  }
  for (std::string_view t : kCheckpointStepEvents) {
    if (t == type) {
      coordinator_->Trigger();  // does nothing without an upload URL
      return;
    }
  }
}

void DispatchRun::ReportCheckpointUploadFailure(const Error& err) {
  // Runs on the coordinator's task: nothing may escape it.
  try {
    json::Value payload = json::Value::object();
    payload["type"] = "checkpoint_upload_failed";
    payload["error"] = err.Message();
    (void)emitter_->Emit("agent.message", payload);
  } catch (const std::exception& ex) {
    base::log::Default().Error("report checkpoint upload failure failed", {{"error", ex.what()}});
  } catch (...) {
    base::log::Default().Error("report checkpoint upload failure failed",
                               {{"error", "unknown exception"}});
  }
}

std::string DispatchRun::BuildStepPrompt(const std::string& step_id, const std::string& feedback,
                                         int64_t step_attempt) const {
  return RenderStepPromptWithStableContext(repos_, engine_.RuntimeAPI.Endpoint, token_, step_id,
                                           Prompts(), feedback, step_attempt, false);
}

std::string DispatchRun::BuildResumePrompt(const std::string& step_id, const std::string& feedback,
                                           int64_t step_attempt) const {
  return RenderResumePrompt(repos_, engine_.RuntimeAPI.Endpoint, token_, step_id, Prompts(),
                            feedback, step_attempt);
}

Status DispatchRun::SealAndUploadStepAttempt(const Context& ctx, const std::string& step_id,
                                             int64_t step_attempt, const std::string& verdict) {
  QV_ASSIGN_OR_RETURN(std::string sealed,
                      SealStepAttempt(step_id, step_attempt, verdict == "completed", layout_));
  StepAttemptUpload upload;
  upload.TenantID = a_.TenantID;
  upload.WorkitemID = a_.WorkitemID;
  upload.DispatchID = a_.DispatchID;
  upload.Attempt = a_.Attempt;
  upload.StepID = step_id;
  upload.StepAttempt = step_attempt;
  upload.GateVerdict = verdict;
  upload.SourceDir = std::move(sealed);
  return engine_.Uploader->UploadStepAttempt(ctx, upload);
}

Status DispatchRun::FlushCheckpoint(const Context& ctx) {
  if (!coordinator_) return Ok();
  CheckpointSaveResult saved = coordinator_->FlushRequired(ctx);
  if (saved.Err) return Fail(*saved.Err);
  return Ok();
}

void DispatchRun::TelemetryBackfill() {
  if (observability_uploaded_ || !engine_.ObservabilityUploader) return;
  BestEffortTelemetryBackfill(engine_.ObservabilityUploader.get(), layout_, a_);
}

}  // namespace qv::workflow::engine
