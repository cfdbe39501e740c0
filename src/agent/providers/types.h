// The providers layer's records: what the workflow engine and the daemon hand to an agent run
// and what they get back.
//
// ExecOptions and Guidance are kept apart from the backend contract's records of the same names
// (agent): a providers-layer run is one or more backend turns, with guidance and its
// acknowledgements. Token counts are the same record in both layers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/chan.h"
#include "base/clock.h"
#include "base/log.h"
#include "agent/backend.h"
#include "agent/providers/workflow_effect.h"

namespace qv::agent::providers {

// Status of an AgentResult: "completed", "failed", "cancelled" or "timeout".
using AgentStatus = std::string;
inline constexpr std::string_view kAgentCompleted = "completed";
inline constexpr std::string_view kAgentFailed = "failed";
inline constexpr std::string_view kAgentCancelled = "cancelled";
inline constexpr std::string_view kAgentTimeout = "timeout";

// How the engine moves between sessions: "FORK", "RESUME" or "CONTINUE". Not read by this layer.
using SessionTransition = std::string;

// Acknowledgement statuses of guidance.
inline constexpr std::string_view kGuidanceApplied = "APPLIED";
inline constexpr std::string_view kGuidanceFailed = "FAILED";

// Token counts of one model: the backends' own record, handed through unchanged.
using TokenUsage = agent::TokenUsage;

// One item of user guidance for a running agent. Made by the engine's guidance broker; this layer
// calls only Ack ("APPLIED" or "FAILED"). Either callback may be absent. Callbacks are called on
// the task that runs Execute/Resume.
struct Guidance {
  int64_t ID = 0;
  std::string Content;
  std::function<void(const std::string& status, const std::string& error, const std::string& reply)>
      Ack;
  std::function<void(const std::string& status, const std::string& error, const std::string& reply,
                     const WorkflowEffect& effect)>
      AckWorkflow;
};

// One streamed message as the engine records it.
struct ProviderEvent {
  std::string Type;  // the message type with "-" replaced by "_"
  std::string Content;
  std::string Tool;
  std::string CallID;
  std::string Status;
  std::string SessionID;
  std::string TurnID;
  std::string Model;
  nlohmann::json Input;  // object, or null when absent
  std::string Output;
  int64_t DurationMs = 0;
  std::string ErrorCategory;
};

// JSON form: "type" always; every other key only when its field is not empty (zero).
void to_json(nlohmann::json& j, const ProviderEvent& e);

// Called with the streamed messages in order, on the turn's pump task: all those the pump took
// from the backend's queue at once (one or more), so that a burst costs the sink one call per
// read rather than one per message. After a cancelled run it may still be called after
// Execute/Resume has returned, until the tool's stream closes: whatever it touches must stay alive
// until then (hold it by shared ownership). The events are the sink's own: they are handed over
// rather than copied, as the pump has no further use for them.
using EventSink = std::function<void(std::vector<ProviderEvent>&& events)>;

// One run as the caller asks for it.
struct ExecOptions {
  std::string Cwd;
  std::string Model;
  std::string Prompt;
  std::string SystemPrompt;
  std::string ThreadName;
  base::Duration Timeout{0};  // limit of each turn
  base::Duration SemanticInactivityTimeout{0};
  std::string ResumeSessionID;  // session to resume, or to fork from
  bool ForkSession = false;
  providers::SessionTransition SessionTransition;  // read by the engine only
  std::vector<std::string> ExtraArgs;
  std::vector<std::string> CustomArgs;
  std::map<std::string, std::string> Env;  // the run's own environment
  std::string McpConfigPath;               // empty: none
  std::string ThinkingLevel;
  std::string PermissionMode;
  providers::EventSink EventSink;                           // absent: no events
  std::optional<base::Chan<providers::Guidance>> Guidance;  // absent: none
  std::string ProcessReuseKey;
  std::string ProcessReuseFingerprint;
  base::Duration ProcessReuseIdleTTL{0};
};

struct AgentResult {
  AgentStatus Status;
  std::string Output;         // guidance and repair turns append theirs after a line break
  std::string FinalResponse;  // what the last turn streamed after its last tool call, trimmed
  std::string Error;          // empty on success
  std::string SessionID;      // the tool's session after the last turn
  std::map<std::string, TokenUsage> Usage;  // summed over all turns
  std::vector<int64_t> GuidanceIDs;         // guidance handled by guidance turns, in order
};

struct RuntimeDetection {
  bool Available = false;
  std::string Command;
  std::string Version;
  std::vector<std::string> Models;       // never filled by Detect
  std::map<std::string, bool> Features;  // never filled by Detect
  std::string Error;
};

struct AgentBackendConfig {
  std::string ExecutablePath;              // empty: the tool's default command
  std::map<std::string, std::string> Env;  // extra environment of the tool
  base::log::Logger Logger;                // default-constructed: the process default
};

}  // namespace qv::agent::providers
