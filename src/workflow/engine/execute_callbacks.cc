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

// The payload of a provider event: these members of its normalised form, and its type twice.
using Normalized = record::telemetry::NormalizedProviderEvent;
constexpr json::Fields kProviderEventPayloadFields{
    json::Member{"tool", &Normalized::Tool},
    json::Member{"callId", &Normalized::CallID},
    json::Member{"status", &Normalized::Status},
    json::Member{"model", &Normalized::Model},
    json::Member{"errorCategory", &Normalized::ErrorCategory},
    json::Member{"inputSummary", &Normalized::InputSummary},
    json::Member{"outputSummary", &Normalized::OutputSummary},
    json::Member{"contentSummary", &Normalized::ContentSummary},
    json::Member{"contentBytes", &Normalized::ContentBytes},
    json::Member{"input", &Normalized::Input},
    json::Member{"output", &Normalized::Output},
    json::Member{"content", &Normalized::Content},
    json::Member{"outputBytes", &Normalized::OutputBytes},
    json::Member{"durationMs", &Normalized::DurationMs},
};

json::Value providerEventPayload(const agent::providers::ProviderEvent& event,
                                 const Normalized& n) {
  json::Value p = kProviderEventPayloadFields.ToValue(n);
  p["providerEvent"] = true;
  p["type"] = event.Type;
  p["providerType"] = event.Type;
  return p;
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

void dispatchRun::recordProviderEvent(agent::providers::ProviderEvent&& event) {
  // Runs on the agent's event pump: nothing may escape it, and it must keep up with the agent
  // (the backend's queue drops what waits too long), so the event is only classified here and
  // never waits for the disk. Its payload is built, redacted, encoded and flushed on the
  // ledger's committer, which reports it once it is on disk.
  try {
    if (engine_.PauseController) engine_.PauseController->Observe(event.Type, event.CallID);
    std::lock_guard lk(pinMu_);
    pinProviderSession(event.SessionID);
    const std::string type = record::telemetry::ClassifyProviderEvent(event);
    const size_t bytes = event.Content.size() + event.Output.size() + event.Tool.size();
    std::string activity;
    if (text::EqualFold(mode_, pd::kModeSideInteraction) ||
        text::EqualFold(mode_, pd::kModeCanonicalInteraction)) {
      activity = interactionActivityMessage(event);
    }
    const eventTrace trace = providerEventTrace(event, type, provider_);
    (void)emitter_->emitTraceQueued(
        type,
        [event = std::move(event)]() {
          return providerEventPayload(event, record::telemetry::NormalizeProviderEvent(event));
        },
        trace, bytes);
    if (!activity.empty()) {
      json::Value payload = json::Value::object();
      payload["message"] = std::move(activity);
      payload["interaction"] = true;
      (void)emitter_->emitQueued("agent.progress", std::move(payload));
    }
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
