/*
 * Turns the JSON text of frames received by the daemon into typed records, and reshapes a dispatch
 * record into the assignment used by the dispatch protocol. The decoders that take text pass one
 * shared helper a lambda pairing JSON keys with members; the helper parses, runs the lambda, and
 * returns either a whole record or an error. DecodeFrameType reads just the type, so a caller can
 * pick the matching decoder and hand it the same text again. Nothing is kept between calls.
 */
#include "daemon/wsclient/frames_in.h"

namespace qv::daemon::wsclient {

namespace json = base::json;

// Found by the JSON reader through argument-dependent lookup.
Status Decode(const json::Value& v, ResumeCheckpointCandidateFrame& out) {
  // Runs for each element of a dispatch frame's resumeCheckpointCandidates. It must stay in the
  // named namespace: argument-dependent lookup does not look through the implicit using-directive
  // of an unnamed one. An error here fails the whole dispatch, as with a checkpointSeq of "1" in
  // quotes.
  return json::ObjectReader(v)
      .Field("downloadUrl", out.DownloadURL)
      .Field("sha256", out.SHA256)
      .Field("checkpointSeq", out.CheckpointSeq)
      .Finish();
}

namespace {

// Parses the frame and decodes it with fill; on failure the record stays empty.
template <class T, class F>
Result<T> decodeFrame(std::string_view data, F fill) {
  // Text that is not JSON at all, such as nope, leaves the function here. The value is declared
  // before the reader built on it, so it is also destroyed after it.
  QV_ASSIGN_OR_RETURN(json::Value v, json::Parse(data));
  // The braces value-initialise the record, so plain numeric members do not start out
  // indeterminate when the frame omits their keys.
  T out{};
  json::ObjectReader r(v);
  fill(r, out);
  // The lambdas return nothing and ignore the outcome of their Field calls, so a value of the
  // wrong kind surfaces only here. Returning before out is handed over keeps a half-filled record
  // from reaching the caller.
  QV_RETURN_IF_ERROR(r.Finish());
  return out;
}

}  // namespace

Result<std::string> DecodeFrameType(std::string_view data) {
  // The record type is a bare string here, and every other key in the frame is ignored. A type
  // that is not text, such as 5, is an error.
  return decodeFrame<std::string>(data, [](json::ObjectReader& r, std::string& t) { r.Field("type", t); });
}

// The type text is stored but not compared with anything, so choosing this decoder is up to the
// caller. Integers are read strictly: a dispatchId of 9223372036854775807 is accepted, while one
// more, a quoted "7", 1e3 and 4.0 are all refused.
Result<DispatchFrame> DecodeDispatch(std::string_view data) {
  return decodeFrame<DispatchFrame>(data, [](json::ObjectReader& r, DispatchFrame& f) {
    // The quoted keys are the wire format and are independent of the member names, so renaming a
    // member is harmless while changing a key stops the value from being found.
    r.Field("type", f.Type)
        .Field("dispatchId", f.DispatchID)
        .Field("executorId", f.ExecutorID)
        .Field("tenantId", f.TenantID)
        .Field("workitemId", f.WorkitemID)
        .Field("sdlcStepId", f.SDLCStepID)
        .Field("attempt", f.Attempt)
        .Field("downloadUrl", f.DownloadURL)
        .Field("md5", f.MD5)
        .Field("size", f.Size)
        .Field("packageId", f.PackageID)
        .Field("checksum", f.Checksum)
        .Field("checksumAlgorithm", f.ChecksumAlgorithm)
        .Field("checksumScope", f.ChecksumScope)
        .Field("packageRefreshPath", f.PackageRefreshPath)
        .Field("artifactUploadPath", f.ArtifactUploadPath)
        .Field("checkpointUploadPath", f.CheckpointUploadPath)
        .Field("resumeMode", f.ResumeMode)
        .Field("resumeSessionBehavior", f.ResumeSessionBehavior)
        .Field("resumeFromDispatchId", f.ResumeFromDispatchID)
        .Field("resumeProvider", f.ResumeProvider)
        .Field("resumeSessionId", f.ResumeSessionID)
        .Field("resumeCheckpointUrl", f.ResumeCheckpointURL)
        .Field("resumeCheckpointSha256", f.ResumeCheckpointSHA256)
        .Field("resumeCheckpointSeq", f.ResumeCheckpointSeq)
        .Field("resumeCheckpointCandidates", f.ResumeCheckpointCandidates)
        .Field("dispatchMcpToken", f.DispatchMCPToken);
  });
}

// The strict integer rule applies here too: a turnId written as 1e2 is refused although it equals
// 100.
Result<ConversationTurnFrame> DecodeConversationTurn(std::string_view data) {
  return decodeFrame<ConversationTurnFrame>(data, [](json::ObjectReader& r, ConversationTurnFrame& f) {
    r.Field("type", f.Type)
        .Field("conversationId", f.ConversationID)
        .Field("turnId", f.TurnID)
        .Field("dispatchAttempt", f.DispatchAttempt)
        .Field("executorId", f.ExecutorID)
        .Field("agentId", f.AgentID)
        .Field("agentVersionId", f.AgentVersionID)
        .Field("content", f.Content)
        .Field("cliSessionRef", f.CLISessionRef)
        .Field("systemPrompt", f.SystemPrompt)
        .Field("capabilityDownloadUrl", f.CapabilityDownloadURL)
        .Field("capabilityRefreshPath", f.CapabilityRefreshPath)
        .Field("capabilitySha256", f.CapabilitySHA256)
        .Field("capabilityHash", f.CapabilityHash)
        .Field("mcpToken", f.MCPToken);
  });
}

// Args takes a JSON array of strings; a lone string in its place fails the decode instead of
// becoming a one-element list.
Result<MCPConnectionTestFrame> DecodeMCPConnectionTest(std::string_view data) {
  return decodeFrame<MCPConnectionTestFrame>(data, [](json::ObjectReader& r, MCPConnectionTestFrame& f) {
    r.Field("type", f.Type)
        .Field("testId", f.TestID)
        .Field("executorId", f.ExecutorID)
        .Field("transport", f.Transport)
        .Field("command", f.Command)
        .Field("args", f.Args)
        .Field("url", f.URL);
  });
}

Result<GuidanceFrame> DecodeGuidance(std::string_view data) {
  return decodeFrame<GuidanceFrame>(data, [](json::ObjectReader& r, GuidanceFrame& f) {
    r.Field("type", f.Type)
        .Field("guidanceId", f.GuidanceID)
        .Field("dispatchId", f.DispatchID)
        .Field("workitemId", f.WorkitemID)
        .Field("targetAgentId", f.TargetAgentID)
        .Field("content", f.Content)
        .Field("mode", f.Mode);
  });
}

Result<PauseFrame> DecodePause(std::string_view data) {
  return decodeFrame<PauseFrame>(data, [](json::ObjectReader& r, PauseFrame& f) {
    r.Field("type", f.Type).Field("dispatchId", f.DispatchID).Field("executorId", f.ExecutorID);
  });
}

Result<ResultAckFrame> DecodeResultAck(std::string_view data) {
  return decodeFrame<ResultAckFrame>(data, [](json::ObjectReader& r, ResultAckFrame& f) {
    // An optional keeps "key absent" apart from "accepted is false", which a plain bool would
    // merge.
    std::optional<bool> accepted;
    r.Field("type", f.Type).Field("dispatchId", f.DispatchID).Field("accepted", accepted);
    // For {"dispatchId":3} both members end up false, yet IsAccepted() reports true, because an
    // acknowledgement without the key counts as accepted. Code that reads Accepted alone would
    // take such a frame for a refusal, so both members have to be set together.
    f.AcceptedPresent = accepted.has_value();
    f.Accepted = accepted.value_or(false);
  });
}

Result<HandoffResultFrame> DecodeHandoffResult(std::string_view data) {
  return decodeFrame<HandoffResultFrame>(data, [](json::ObjectReader& r, HandoffResultFrame& f) {
    r.Field("type", f.Type)
        .Field("dispatchId", f.DispatchID)
        .Field("workitemId", f.WorkitemID)
        .Field("status", f.Status)
        .Field("downstreamDispatchId", f.DownstreamDispatchID)
        .Field("targetType", f.TargetType)
        .Field("targetRef", f.TargetRef)
        .Field("reasonCode", f.ReasonCode)
        .Field("message", f.Message);
  });
}

Result<WorkitemWorkspaceCleanupFrame> DecodeWorkitemWorkspaceCleanup(std::string_view data) {
  return decodeFrame<WorkitemWorkspaceCleanupFrame>(
      data, [](json::ObjectReader& r, WorkitemWorkspaceCleanupFrame& f) {
        r.Field("type", f.Type)
            .Field("executorId", f.ExecutorID)
            .Field("tenantId", f.TenantID)
            .Field("workitemId", f.WorkitemID)
            .Field("workitemVersion", f.WorkitemVersion)
            .Field("publishedAt", f.PublishedAt);
      });
}

// Numeric ids become decimal text, and the provider and runtime id come from the caller, not from
// the frame. The frame's artifact and checkpoint upload paths are not carried over, so the
// assignment's upload URLs stay empty.
protocol::dispatch::DispatchAssignment AssignmentFromDispatch(const DispatchFrame& f,
                                                              std::string_view provider,
                                                              std::string_view runtime_id) {
  protocol::dispatch::DispatchAssignment a;
  a.DispatchID = std::to_string(f.DispatchID);
  a.Attempt = f.Attempt;
  a.TenantID = std::to_string(f.TenantID);
  a.WorkitemID = std::to_string(f.WorkitemID);
  // Zero stands for "no step" and leaves the text empty, while 12 gives "12". The other ids have
  // no such rule: an executor id of 0 becomes "0".
  if (f.SDLCStepID > 0) a.SDLCStepID = std::to_string(f.SDLCStepID);
  a.ExecutorID = std::to_string(f.ExecutorID);
  a.RuntimeID = runtime_id;
  auto& pkg = a.TaskPackageRef;
  pkg.PackageID = f.PackageID;
  pkg.DownloadURL = f.DownloadURL;
  pkg.RefreshURL = f.PackageRefreshPath;
  pkg.MD5 = f.MD5;
  constexpr std::string_view kPrefix = "sha256:";
  // The bare digest is wanted here, so "sha256:abc" gives "abc". The match is case-sensitive:
  // "SHA256:abc" is kept whole, as is a checksum with no prefix. Checksum below keeps the text as
  // received in either case.
  pkg.SHA256 = f.Checksum.starts_with(kPrefix) ? f.Checksum.substr(kPrefix.size()) : f.Checksum;
  pkg.Checksum = f.Checksum;
  pkg.ChecksumAlgorithm = f.ChecksumAlgorithm;
  pkg.ChecksumScope = f.ChecksumScope;
  a.AgentSelection.Provider = provider;
  auto& rec = a.Recovery;
  rec.Mode = f.ResumeMode;
  rec.SessionBehavior = f.ResumeSessionBehavior;
  // A source of 40 gives "40"; zero leaves the field empty, so that no dispatch named "0" appears
  // as the source.
  if (f.ResumeFromDispatchID > 0) rec.SourceDispatchID = std::to_string(f.ResumeFromDispatchID);
  rec.Provider = f.ResumeProvider;
  rec.SessionID = f.ResumeSessionID;
  rec.CheckpointDownloadURL = f.ResumeCheckpointURL;
  // Unlike the package checksum, this digest keeps any prefix: "sha256:def" stays as it is.
  rec.CheckpointSHA256 = f.ResumeCheckpointSHA256;
  rec.CheckpointSeq = f.ResumeCheckpointSeq;
  for (const auto& c : f.ResumeCheckpointCandidates) {
    // The values are matched by position, so their order must follow the members of the target
    // type. The first two are both strings, and swapping them could still compile. Candidates keep
    // the order of the frame.
    rec.CheckpointCandidates.push_back({c.DownloadURL, c.SHA256, c.CheckpointSeq});
  }
  a.DispatchMCPToken = f.DispatchMCPToken;
  return a;
}

}  // namespace qv::daemon::wsclient
