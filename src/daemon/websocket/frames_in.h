// The frames the server sends over the executor's WebSocket connection, their strict decoders,
// and the turn of a dispatch frame into the system's DispatchAssignment.
//
// Every key is optional on the wire: an absent key or a JSON null leaves the field zero, empty or
// false; keys a record does not name are ignored. A key of the wrong JSON type fails the whole
// decode, and so does an integer field given a string, a fraction ("1.5", also "4.0"), an
// exponent ("1e3") or a value out of range. A failed decode returns the error; nothing of a
// half-decoded record is used.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "task/dispatch/assignment.h"

namespace qv::daemon::websocket {

struct ResumeCheckpointCandidateFrame {
  std::string DownloadURL;    // "downloadUrl"
  std::string SHA256;         // "sha256"
  int64_t CheckpointSeq = 0;  // "checkpointSeq"
};

// "TASK_DISPATCH".
struct DispatchFrame {
  std::string Type;
  int64_t DispatchID = 0;
  int64_t ExecutorID = 0;
  int64_t TenantID = 0;
  int64_t WorkitemID = 0;
  int64_t SDLCStepID = 0;
  int64_t Attempt = 0;
  std::string DownloadURL;
  std::string MD5;
  int64_t Size = 0;
  std::string PackageID;
  std::string Checksum;
  std::string ChecksumAlgorithm;
  std::string ChecksumScope;
  std::string PackageRefreshPath;
  std::string ArtifactUploadPath;
  std::string CheckpointUploadPath;
  std::string ResumeMode;
  std::string ResumeSessionBehavior;
  int64_t ResumeFromDispatchID = 0;
  std::string ResumeProvider;
  std::string ResumeSessionID;
  std::string ResumeCheckpointURL;
  std::string ResumeCheckpointSHA256;
  int64_t ResumeCheckpointSeq = 0;
  std::vector<ResumeCheckpointCandidateFrame> ResumeCheckpointCandidates;
  std::string DispatchMCPToken;
};

// "TASK_RESULT_ACK".
struct ResultAckFrame {
  std::string Type;
  int64_t DispatchID = 0;
  std::optional<bool> Accepted;  // none when "accepted" is absent or null
  // True when "accepted" is absent or true.
  bool IsAccepted() const { return Accepted.value_or(true); }
};

// "TASK_HANDOFF_RESULT".
struct HandoffResultFrame {
  std::string Type;
  int64_t DispatchID = 0;
  int64_t WorkitemID = 0;
  std::string Status;
  int64_t DownstreamDispatchID = 0;
  std::string TargetType;
  int64_t TargetRef = 0;
  std::string ReasonCode;
  std::string Message;
};

// "TASK_PAUSE".
struct PauseFrame {
  std::string Type;
  int64_t DispatchID = 0;
  int64_t ExecutorID = 0;
};

// "TASK_GUIDANCE".
struct GuidanceFrame {
  std::string Type;
  int64_t GuidanceID = 0;
  int64_t DispatchID = 0;
  int64_t WorkitemID = 0;
  int64_t TargetAgentID = 0;
  std::string Content;
  std::string Mode;
};

// "CONVERSATION_TURN".
struct ConversationTurnFrame {
  std::string Type;
  int64_t ConversationID = 0;
  int64_t TurnID = 0;
  int64_t DispatchAttempt = 0;
  int64_t ExecutorID = 0;
  int64_t AgentID = 0;
  int64_t AgentVersionID = 0;
  std::string Content;
  std::string CLISessionRef;
  std::string SystemPrompt;
  std::string CapabilityDownloadURL;
  std::string CapabilityRefreshPath;
  std::string CapabilitySHA256;
  std::string CapabilityHash;
  std::string MCPToken;
};

// "MCP_CONNECTION_TEST".
struct MCPConnectionTestFrame {
  std::string Type;
  std::string TestID;
  int64_t ExecutorID = 0;
  std::string Transport;
  std::string Command;
  std::vector<std::string> Args;
  std::string URL;
};

// "WORKITEM_WORKSPACE_CLEANUP".
struct WorkitemWorkspaceCleanupFrame {
  std::string Type;
  int64_t ExecutorID = 0;
  int64_t TenantID = 0;
  int64_t WorkitemID = 0;
  int64_t WorkitemVersion = 0;
  int64_t PublishedAt = 0;
};

// The frame's "type", or the decode error (not JSON, not an object, a type that is no string).
Result<std::string> DecodeFrameType(std::string_view data);

// One frame as the session reads it, parsed once: its "type" and its JSON value, from which a
// handler decodes its record without parsing the text again.
struct InboundFrame {
  std::string Type;
  base::json::Value Value;
  size_t Size = 0;  // the length of the frame's text in bytes
};

// Parses data into an InboundFrame; fails as DecodeFrameType does. A frame without "type" has an
// empty Type.
Result<InboundFrame> ParseFrame(std::string_view data);

Result<DispatchFrame> DecodeDispatch(std::string_view data);
Result<ConversationTurnFrame> DecodeConversationTurn(std::string_view data);
Result<MCPConnectionTestFrame> DecodeMCPConnectionTest(std::string_view data);
Result<GuidanceFrame> DecodeGuidance(std::string_view data);
Result<PauseFrame> DecodePause(std::string_view data);
Result<ResultAckFrame> DecodeResultAck(std::string_view data);
Result<HandoffResultFrame> DecodeHandoffResult(std::string_view data);
Result<WorkitemWorkspaceCleanupFrame> DecodeWorkitemWorkspaceCleanup(std::string_view data);

// The same decoders over a frame already parsed.
Result<DispatchFrame> DecodeDispatch(const InboundFrame& f);
Result<ConversationTurnFrame> DecodeConversationTurn(const InboundFrame& f);
Result<MCPConnectionTestFrame> DecodeMCPConnectionTest(const InboundFrame& f);
Result<GuidanceFrame> DecodeGuidance(const InboundFrame& f);
Result<PauseFrame> DecodePause(const InboundFrame& f);
Result<ResultAckFrame> DecodeResultAck(const InboundFrame& f);
Result<HandoffResultFrame> DecodeHandoffResult(const InboundFrame& f);
Result<WorkitemWorkspaceCleanupFrame> DecodeWorkitemWorkspaceCleanup(const InboundFrame& f);
// DecodeDispatch that moves the frame's strings into the record instead of copying them, and
// frees f's value (null once it returns): the frame and its record are not held whole together.
Result<DispatchFrame> DecodeDispatch(InboundFrame&& f);

// The assignment a dispatch frame stands for. Identifiers become decimal strings; the server-
// relative refresh path is copied as is (the caller makes it absolute); the upload paths and the
// size are not read here. Cannot fail.
task::dispatch::DispatchAssignment AssignmentFromDispatch(const DispatchFrame& f,
                                                          std::string_view provider,
                                                          std::string_view runtime_id);
// The same, moving f's strings and candidates into the assignment; f keeps its numbers.
task::dispatch::DispatchAssignment AssignmentFromDispatch(DispatchFrame&& f,
                                                          std::string_view provider,
                                                          std::string_view runtime_id);

}  // namespace qv::daemon::websocket
