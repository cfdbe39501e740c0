/*
 * Turns inbound JSON text into typed records and a dispatch record into the task's assignment.
 * ParseFrame parses a message once and reads its type; the caller can then pick the decoder for
 * that type and hand it the same InboundFrame, whose kept JSON value saves a second parse. Each
 * decoder also has a form that takes the raw text and parses it itself. Both forms use one field
 * table per record, so they accept the same fields. A dispatch can also be decoded and converted
 * by moving, which uses up the source.
 */
#include "daemon/websocket/frames_in.h"

#include "base/json_fields.h"

namespace qv::daemon::websocket {

namespace json = base::json;

namespace {

using json::Member;

// Only the frame's type is read here; the frame's own decoder reads the rest.
constexpr json::Fields kInboundFields{Member{"type", &InboundFrame::Type}};

using D = DispatchFrame;
// All three DecodeDispatch overloads read through this table, so a field added here reaches each
// of them. To reach the task it also needs a line in AssignmentFromDispatch: the artifact and
// checkpoint upload paths, for example, are decoded here but not copied there.
constexpr json::Fields kDispatchFields{
    Member{"type", &D::Type},
    Member{"dispatchId", &D::DispatchID},
    Member{"executorId", &D::ExecutorID},
    Member{"tenantId", &D::TenantID},
    Member{"workitemId", &D::WorkitemID},
    Member{"sdlcStepId", &D::SDLCStepID},
    Member{"attempt", &D::Attempt},
    Member{"downloadUrl", &D::DownloadURL},
    Member{"md5", &D::MD5},
    Member{"size", &D::Size},
    Member{"packageId", &D::PackageID},
    Member{"checksum", &D::Checksum},
    Member{"checksumAlgorithm", &D::ChecksumAlgorithm},
    Member{"checksumScope", &D::ChecksumScope},
    Member{"packageRefreshPath", &D::PackageRefreshPath},
    Member{"artifactUploadPath", &D::ArtifactUploadPath},
    Member{"checkpointUploadPath", &D::CheckpointUploadPath},
    Member{"resumeMode", &D::ResumeMode},
    Member{"resumeSessionBehavior", &D::ResumeSessionBehavior},
    Member{"resumeFromDispatchId", &D::ResumeFromDispatchID},
    Member{"resumeProvider", &D::ResumeProvider},
    Member{"resumeSessionId", &D::ResumeSessionID},
    Member{"resumeCheckpointUrl", &D::ResumeCheckpointURL},
    Member{"resumeCheckpointSha256", &D::ResumeCheckpointSHA256},
    Member{"resumeCheckpointSeq", &D::ResumeCheckpointSeq},
    Member{"resumeCheckpointCandidates", &D::ResumeCheckpointCandidates},
    Member{"dispatchMcpToken", &D::DispatchMCPToken},
};

using C = ConversationTurnFrame;
// The first string of each entry is the key on the wire, so it must match the sender's spelling,
// while the member can be renamed freely.
constexpr json::Fields kConversationTurnFields{
    Member{"type", &C::Type},
    Member{"conversationId", &C::ConversationID},
    Member{"turnId", &C::TurnID},
    Member{"dispatchAttempt", &C::DispatchAttempt},
    Member{"executorId", &C::ExecutorID},
    Member{"agentId", &C::AgentID},
    Member{"agentVersionId", &C::AgentVersionID},
    Member{"content", &C::Content},
    Member{"cliSessionRef", &C::CLISessionRef},
    Member{"systemPrompt", &C::SystemPrompt},
    Member{"capabilityDownloadUrl", &C::CapabilityDownloadURL},
    Member{"capabilityRefreshPath", &C::CapabilityRefreshPath},
    Member{"capabilitySha256", &C::CapabilitySHA256},
    Member{"capabilityHash", &C::CapabilityHash},
    Member{"mcpToken", &C::MCPToken},
};

using M = MCPConnectionTestFrame;
constexpr json::Fields kMCPConnectionTestFields{
    Member{"type", &M::Type},
    Member{"testId", &M::TestID},
    Member{"executorId", &M::ExecutorID},
    Member{"transport", &M::Transport},
    Member{"command", &M::Command},
    Member{"args", &M::Args},
    Member{"url", &M::URL},
};

using G = GuidanceFrame;
constexpr json::Fields kGuidanceFields{
    Member{"type", &G::Type},
    Member{"guidanceId", &G::GuidanceID},
    Member{"dispatchId", &G::DispatchID},
    Member{"workitemId", &G::WorkitemID},
    Member{"targetAgentId", &G::TargetAgentID},
    Member{"content", &G::Content},
    Member{"mode", &G::Mode},
};

constexpr json::Fields kPauseFields{
    Member{"type", &PauseFrame::Type},
    Member{"dispatchId", &PauseFrame::DispatchID},
    Member{"executorId", &PauseFrame::ExecutorID},
};

constexpr json::Fields kResultAckFields{
    Member{"type", &ResultAckFrame::Type},
    Member{"dispatchId", &ResultAckFrame::DispatchID},
    Member{"accepted", &ResultAckFrame::Accepted},
};

using H = HandoffResultFrame;
constexpr json::Fields kHandoffResultFields{
    Member{"type", &H::Type},
    Member{"dispatchId", &H::DispatchID},
    Member{"workitemId", &H::WorkitemID},
    Member{"status", &H::Status},
    Member{"downstreamDispatchId", &H::DownstreamDispatchID},
    Member{"targetType", &H::TargetType},
    Member{"targetRef", &H::TargetRef},
    Member{"reasonCode", &H::ReasonCode},
    Member{"message", &H::Message},
};

using W = WorkitemWorkspaceCleanupFrame;
constexpr json::Fields kCleanupFields{
    Member{"type", &W::Type},
    Member{"executorId", &W::ExecutorID},
    Member{"tenantId", &W::TenantID},
    Member{"workitemId", &W::WorkitemID},
    Member{"workitemVersion", &W::WorkitemVersion},
    Member{"publishedAt", &W::PublishedAt},
};

// Decodes a parsed frame with its table; on failure the record stays empty.
template <class T, class Table>
Result<T> DecodeValue(const json::Value& v, const Table& fields) {
  // The record is value-initialised, so a plain number that no field sets is zero and not
  // indeterminate.
  T out{};
  QV_RETURN_IF_ERROR(fields.Decode(v, out));
  return out;
}

// Parses the frame and decodes it with its table.
template <class T, class Table>
Result<T> DecodeFrame(std::string_view data, const Table& fields) {
  // Text that is not JSON fails here, before any field is looked at. The parsed value lives only
  // for this call, so a caller that also needs the type does better with ParseFrame and the
  // InboundFrame overloads.
  QV_ASSIGN_OR_RETURN(json::Value v, json::Parse(data));
  return DecodeValue<T>(v, fields);
}

}  // namespace

// Found by the JSON reader through argument-dependent lookup, so it lives outside the unnamed
// namespace, beside the record.
constexpr auto FieldsOf(const ResumeCheckpointCandidateFrame*) {
  // The pointer parameter only selects the overload for this record and is never read, so no
  // object is needed.
  return json::Fields{
      Member{"downloadUrl", &ResumeCheckpointCandidateFrame::DownloadURL},
      Member{"sha256", &ResumeCheckpointCandidateFrame::SHA256},
      Member{"checkpointSeq", &ResumeCheckpointCandidateFrame::CheckpointSeq},
  };
}

Result<std::string> DecodeFrameType(std::string_view data) {
  // This parses the whole message for the type alone and then drops the value; decoding the same
  // text afterwards parses it again.
  QV_ASSIGN_OR_RETURN(InboundFrame f, ParseFrame(data));
  return std::move(f.Type);
}

Result<InboundFrame> ParseFrame(std::string_view data) {
  InboundFrame f;
  // The size is that of the raw text in bytes, which the parsed value no longer tells.
  f.Size = data.size();
  QV_ASSIGN_OR_RETURN(f.Value, json::Parse(data));
  // The table writes Type only, so decoding from f.Value into f itself does not touch the value
  // being read. An error here fails the whole parse, and no half-filled frame gets out.
  QV_RETURN_IF_ERROR(kInboundFields.Decode(f.Value, f));
  return f;
}

Result<DispatchFrame> DecodeDispatch(std::string_view data) {
  return DecodeFrame<DispatchFrame>(data, kDispatchFields);
}

Result<ConversationTurnFrame> DecodeConversationTurn(std::string_view data) {
  return DecodeFrame<ConversationTurnFrame>(data, kConversationTurnFields);
}

Result<MCPConnectionTestFrame> DecodeMCPConnectionTest(std::string_view data) {
  return DecodeFrame<MCPConnectionTestFrame>(data, kMCPConnectionTestFields);
}

Result<GuidanceFrame> DecodeGuidance(std::string_view data) {
  return DecodeFrame<GuidanceFrame>(data, kGuidanceFields);
}

Result<PauseFrame> DecodePause(std::string_view data) {
  return DecodeFrame<PauseFrame>(data, kPauseFields);
}

Result<ResultAckFrame> DecodeResultAck(std::string_view data) {
  return DecodeFrame<ResultAckFrame>(data, kResultAckFields);
}

Result<HandoffResultFrame> DecodeHandoffResult(std::string_view data) {
  return DecodeFrame<HandoffResultFrame>(data, kHandoffResultFields);
}

Result<WorkitemWorkspaceCleanupFrame> DecodeWorkitemWorkspaceCleanup(std::string_view data) {
  return DecodeFrame<WorkitemWorkspaceCleanupFrame>(data, kCleanupFields);
}

// Leaves the frame as it was, so it can be decoded again; the overload below uses it up.
Result<DispatchFrame> DecodeDispatch(const InboundFrame& f) {
  return DecodeValue<DispatchFrame>(f.Value, kDispatchFields);
}
Result<DispatchFrame> DecodeDispatch(InboundFrame&& f) {
  DispatchFrame out{};
  // The status is kept instead of returned at once, so that the JSON value is released on failure
  // too. Afterwards the frame still has its type and size, but a second decode finds no fields in
  // it.
  const Status taken = kDispatchFields.Take(f.Value, out);
  f.Value = nullptr;
  QV_RETURN_IF_ERROR(taken);
  return out;
}
// Like the other overloads for a const frame, this reads the kept value and changes nothing in it.
Result<ConversationTurnFrame> DecodeConversationTurn(const InboundFrame& f) {
  return DecodeValue<ConversationTurnFrame>(f.Value, kConversationTurnFields);
}
Result<MCPConnectionTestFrame> DecodeMCPConnectionTest(const InboundFrame& f) {
  return DecodeValue<MCPConnectionTestFrame>(f.Value, kMCPConnectionTestFields);
}
Result<GuidanceFrame> DecodeGuidance(const InboundFrame& f) {
  return DecodeValue<GuidanceFrame>(f.Value, kGuidanceFields);
}
Result<PauseFrame> DecodePause(const InboundFrame& f) {
  return DecodeValue<PauseFrame>(f.Value, kPauseFields);
}
Result<ResultAckFrame> DecodeResultAck(const InboundFrame& f) {
  return DecodeValue<ResultAckFrame>(f.Value, kResultAckFields);
}
Result<HandoffResultFrame> DecodeHandoffResult(const InboundFrame& f) {
  return DecodeValue<HandoffResultFrame>(f.Value, kHandoffResultFields);
}
Result<WorkitemWorkspaceCleanupFrame> DecodeWorkitemWorkspaceCleanup(const InboundFrame& f) {
  return DecodeValue<WorkitemWorkspaceCleanupFrame>(f.Value, kCleanupFields);
}

task::dispatch::DispatchAssignment AssignmentFromDispatch(const DispatchFrame& f,
                                                          std::string_view provider,
                                                          std::string_view runtime_id) {
  // The explicit copy is a temporary, so it selects the moving overload below and the caller's
  // frame stays whole. Passing f itself would call this same function again without end.
  return AssignmentFromDispatch(DispatchFrame(f), provider, runtime_id);
}

task::dispatch::DispatchAssignment AssignmentFromDispatch(DispatchFrame&& f,
                                                          std::string_view provider,
                                                          std::string_view runtime_id) {
  task::dispatch::DispatchAssignment a;
  // The ids are numbers on the wire and text in the assignment, so 42 becomes "42".
  a.DispatchID = std::to_string(f.DispatchID);
  a.Attempt = f.Attempt;
  a.TenantID = std::to_string(f.TenantID);
  a.WorkitemID = std::to_string(f.WorkitemID);
  // Zero or less counts as no step and leaves the field as it was, since a plain conversion would
  // give "0", which looks like a real id.
  if (f.SDLCStepID > 0) a.SDLCStepID = std::to_string(f.SDLCStepID);
  a.ExecutorID = std::to_string(f.ExecutorID);
  a.RuntimeID = runtime_id;
  auto& pkg = a.TaskPackageRef;
  pkg.PackageID = std::move(f.PackageID);
  pkg.DownloadURL = std::move(f.DownloadURL);
  pkg.RefreshURL = std::move(f.PackageRefreshPath);
  pkg.MD5 = std::move(f.MD5);
  constexpr std::string_view kPrefix = "sha256:";
  // This must come before Checksum is moved away on the next line. "sha256:ab12" gives "ab12", and
  // a checksum without the prefix is taken whole; Checksum itself keeps the form that was sent.
  pkg.SHA256 = f.Checksum.starts_with(kPrefix) ? f.Checksum.substr(kPrefix.size()) : f.Checksum;
  pkg.Checksum = std::move(f.Checksum);
  pkg.ChecksumAlgorithm = std::move(f.ChecksumAlgorithm);
  pkg.ChecksumScope = std::move(f.ChecksumScope);
  // Provider and runtime come from the caller, not from the frame; the provider in the recovery
  // part below is the one the frame names for resuming.
  a.AgentSelection.Provider = provider;
  auto& rec = a.Recovery;
  rec.Mode = std::move(f.ResumeMode);
  rec.SessionBehavior = std::move(f.ResumeSessionBehavior);
  // As with the step, zero or less means there is no dispatch to resume from.
  if (f.ResumeFromDispatchID > 0) rec.SourceDispatchID = std::to_string(f.ResumeFromDispatchID);
  rec.Provider = std::move(f.ResumeProvider);
  rec.SessionID = std::move(f.ResumeSessionID);
  rec.CheckpointDownloadURL = std::move(f.ResumeCheckpointURL);
  rec.CheckpointSHA256 = std::move(f.ResumeCheckpointSHA256);
  rec.CheckpointSeq = f.ResumeCheckpointSeq;
  rec.CheckpointCandidates.reserve(f.ResumeCheckpointCandidates.size());
  // The order of the candidates is kept. Their strings are moved out, which is why the loop takes
  // them by non-const reference.
  for (auto& c : f.ResumeCheckpointCandidates) {
    rec.CheckpointCandidates.push_back(
        {std::move(c.DownloadURL), std::move(c.SHA256), c.CheckpointSeq});
  }
  // The records left behind have had their strings moved out, so they are dropped and the frame
  // does not go on listing candidates without content.
  f.ResumeCheckpointCandidates = {};
  a.DispatchMCPToken = std::move(f.DispatchMCPToken);
  return a;
}

}  // namespace qv::daemon::websocket
