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

std::string redactDispatchToken(std::string text, const std::string& token) {
  if (token.empty() || text.find(token) == std::string::npos) return text;
  return text::ReplaceAll(text, token, record::telemetry::kRedacted);
}

std::string interactionActivityMessage(const agent::providers::ProviderEvent& event) {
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
struct providerPayload {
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

using PP = providerPayload;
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
    json::Member{"sessionRole", &PP::SessionRole, json::OmitEmpty},
    json::Member{"status", &PP::Status},
    json::Member{"taskPatternKey", &PP::TaskPatternKey, json::OmitEmpty},
    json::Member{"tool", &PP::Tool},
    json::Member{"trialArm", &PP::TrialArm, json::OmitEmpty},
    json::Member{"trialId", &PP::TrialID, json::OmitEmpty},
    json::Member{"type", &PP::Type},
};

// The payload of an event of the given provider type, taking what it holds from n.
providerPayload payloadOf(std::string_view type, Normalized&& n) {
  providerPayload p;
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
std::optional<std::string_view> metadataText(const json::Value* metadata, const char* key) {
  if (metadata == nullptr || !metadata->is_object()) return std::nullopt;
  auto it = metadata->find(key);
  if (it == metadata->end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

}  // namespace

json::Value providerEventPayload(const agent::providers::ProviderEvent& event,
                                 const Normalized& n) {
  return kProviderPayloadFields.ToValue(payloadOf(event.Type, Normalized(n)));
}

void writeProviderEventPayload(json::Writer& w, agent::providers::ProviderEvent&& event,
                               const json::Value* metadata) {
  // Normalising leaves the event's type where it is.
  providerPayload p =
      payloadOf(event.Type, record::telemetry::NormalizeProviderEvent(std::move(event)));
  p.SessionRole = metadataText(metadata, "sessionRole");
  p.TaskPatternKey = metadataText(metadata, "taskPatternKey");
  p.TrialArm = metadataText(metadata, "trialArm");
  p.TrialID = metadataText(metadata, "trialId");
  kProviderPayloadFields.Encode(w, p);
}

eventTrace providerEventTrace(const agent::providers::ProviderEvent& event, std::string_view type,
                              const std::string& provider) {
  eventTrace t;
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

void dispatchRun::pinProviderSession(const std::string& sessionID) {
  if (sessionID.empty() || sessionID == lastPinned_) return;
  lastPinned_ = sessionID;
  if (coordinator_) coordinator_->SetSession(sessionID);
  json::Value payload = json::Value::object();
  payload["provider"] = provider_;
  payload["sessionId"] = sessionID;
  // Queued: this runs on the agent's event pump, which must never wait for the disk.
  (void)emitter_->emitQueued("agent.session_pinned", std::move(payload));
}

void dispatchRun::recordProviderEvents(std::vector<agent::providers::ProviderEvent>&& events) {
  // Runs on the agent's event pump: nothing may escape it, and it must keep up with the agent
  // (the backend's queue drops what waits too long), so the events are only classified here and
  // never wait for the disk: they go to the ledger's queue in one append, and their payloads are
  // written, redacted and flushed on the ledger's committer, which reports them once on disk.
  try {
    std::lock_guard lk(pinMu_);
    const bool interaction = text::EqualFold(mode_, pd::kModeSideInteraction) ||
                             text::EqualFold(mode_, pd::kModeCanonicalInteraction);
    std::vector<agentEvent> run;
    run.reserve(events.size());
    // What is recorded beside an event (its session's pin, an interaction's progress line)
    // follows the events before it, which are handed on first.
    auto flush = [&] {
      if (run.empty()) return;
      (void)emitter_->emitAgentEventsQueued(std::move(run), writeProviderEventPayload);
      run.clear();
    };
    for (agent::providers::ProviderEvent& event : events) {
      if (engine_.PauseController) engine_.PauseController->Observe(event.Type, event.CallID);
      if (!event.SessionID.empty() && event.SessionID != lastPinned_) {
        flush();
        pinProviderSession(event.SessionID);
      }
      std::string type = record::telemetry::ClassifyProviderEvent(event);
      const size_t bytes = event.Content.size() + event.Output.size() + event.Tool.size();
      std::string activity = interaction ? interactionActivityMessage(event) : std::string();
      eventTrace trace = providerEventTrace(event, type, provider_);
      run.push_back(agentEvent{std::move(type), std::move(trace), std::move(event), bytes});
      if (!activity.empty()) {
        flush();
        json::Value payload = json::Value::object();
        payload["message"] = std::move(activity);
        payload["interaction"] = true;
        (void)emitter_->emitQueued("agent.progress", std::move(payload));
      }
    }
    flush();
  } catch (const std::exception& ex) {
    base::log::Default().Error("record provider event failed", {{"error", ex.what()}});
  } catch (...) {
    base::log::Default().Error("record provider event failed", {{"error", "unknown exception"}});
  }
}

void dispatchRun::observeProviderSession(const std::string& sessionID) {
  std::lock_guard lk(pinMu_);
  pinProviderSession(sessionID);
}

void dispatchRun::triggerCheckpointOnStepEvent(const std::string& type,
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

void dispatchRun::reportCheckpointUploadFailure(const Error& err) {
  // Runs on the coordinator's task: nothing may escape it.
  try {
    json::Value payload = json::Value::object();
    payload["type"] = "checkpoint_upload_failed";
    payload["error"] = err.Message();
    (void)emitter_->emit("agent.message", payload);
  } catch (const std::exception& ex) {
    base::log::Default().Error("report checkpoint upload failure failed", {{"error", ex.what()}});
  } catch (...) {
    base::log::Default().Error("report checkpoint upload failure failed",
                               {{"error", "unknown exception"}});
  }
}

std::string dispatchRun::buildStepPrompt(const std::string& stepID, const std::string& feedback,
                                         int64_t stepAttempt) const {
  return renderStepPromptWithStableContext(repos_, engine_.RuntimeAPI.Endpoint, token_, stepID,
                                           prompts(), feedback, stepAttempt, false);
}

std::string dispatchRun::buildResumePrompt(const std::string& stepID, const std::string& feedback,
                                           int64_t stepAttempt) const {
  return renderResumePrompt(repos_, engine_.RuntimeAPI.Endpoint, token_, stepID, prompts(),
                            feedback, stepAttempt);
}

Status dispatchRun::sealAndUploadStepAttempt(const Context& ctx, const std::string& stepID,
                                             int64_t stepAttempt, const std::string& verdict) {
  QV_ASSIGN_OR_RETURN(std::string sealed,
                      sealStepAttempt(stepID, stepAttempt, verdict == "completed", layout_));
  StepAttemptUpload upload;
  upload.TenantID = a_.TenantID;
  upload.WorkitemID = a_.WorkitemID;
  upload.DispatchID = a_.DispatchID;
  upload.Attempt = a_.Attempt;
  upload.StepID = stepID;
  upload.StepAttempt = stepAttempt;
  upload.GateVerdict = verdict;
  upload.SourceDir = std::move(sealed);
  return engine_.Uploader->UploadStepAttempt(ctx, upload);
}

Status dispatchRun::flushCheckpoint(const Context& ctx) {
  if (!coordinator_) return Ok();
  CheckpointSaveResult saved = coordinator_->FlushRequired(ctx);
  if (saved.Err) return Fail(*saved.Err);
  return Ok();
}

void dispatchRun::telemetryBackfill() {
  if (observabilityUploaded_ || !engine_.ObservabilityUploader) return;
  bestEffortTelemetryBackfill(engine_.ObservabilityUploader.get(), layout_, a_);
}

}  // namespace qv::workflow::engine
