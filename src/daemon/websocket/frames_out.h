// The frames the daemon sends to the server over its WebSocket connection.
//
// Each builder returns a JSON object (members kept in byte order, as they go on the wire) that
// the caller sends as one frame; outcome frames are also stored in the result outbox first.
// Frames are written with the sorted, escaped compact writer ('<', '>', '&', U+2028 and U+2029
// escaped, invalid UTF-8 as U+FFFD) and followed by a newline; every byte budget here counts the
// bytes of that encoding without the newline.
//
// Texts of unbounded size are cut on a UTF-8 character boundary, and frames that could still be
// too large are fitted to their budget by halving their longest texts step by step. Builders
// never fail: a frame that cannot be brought under its budget is returned over budget.
//
// Thread-safety: every function is pure and reentrant.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qv::daemon::websocket {

using Frame = base::json::Value;

// The "handoff" object of a result frame. `to` and `toType` are always written, `nextRole`
// and `reason` only when not empty.
struct HandoffPayload {
  std::string To;
  std::string ToType;
  std::string NextRole;
  std::string Reason;
  friend bool operator==(const HandoffPayload&, const HandoffPayload&) = default;
};

inline constexpr size_t kProgressFrameBudget = 16384;
inline constexpr size_t kResultFrameBudget = 65536;
inline constexpr size_t kConversationChunkLimit = 32768;
inline constexpr size_t kConversationChunkBytes = 32512;

Frame AckFrame(int64_t dispatch_id);
Frame BusyFrame(int64_t dispatch_id, std::string_view reason);
Frame HeartbeatFrameWithFeatures(int64_t max_concurrent, const std::vector<int64_t>& dispatch_ids,
                                 const std::vector<int64_t>& turn_ids,
                                 const std::vector<std::string>& features);
Frame ProgressFrame(int64_t dispatch_id, std::string_view summary);
Frame ProgressFrameWithRuntimeEvent(int64_t dispatch_id, std::string_view summary,
                                    const base::json::Value& event);
Frame ResultFrame(int64_t dispatch_id, bool success, std::string_view summary,
                  std::string_view error);
Frame ResultFrameWithFailure(int64_t dispatch_id, bool success, std::string_view summary,
                             std::string_view error, std::string_view failure_category,
                             std::string_view failure_scope, bool retryable);
Frame ResultFrameWithHandoffAndCheckpoint(int64_t dispatch_id, int64_t workitem_id, bool success,
                                          std::string_view summary, std::string_view error,
                                          const std::optional<HandoffPayload>& handoff,
                                          int64_t checkpoint_seq,
                                          std::string_view checkpoint_sha256);
Frame PausedFrame(int64_t dispatch_id, int64_t checkpoint_seq, std::string_view checkpoint_sha256);
Frame PauseFailedFrame(int64_t dispatch_id, std::string_view error);
Frame GuidanceAckFrame(int64_t guidance_id, std::string_view status, std::string_view error,
                       std::string_view reply);
// `plan` is added as "workflowPlan" when it is an object with at least one member.
Frame GuidanceAckFrameWithWorkflowPlan(int64_t guidance_id, int64_t dispatch_id,
                                       std::string_view status, std::string_view error,
                                       std::string_view reply, const base::json::Value& plan);
Frame ConversationTurnAckFrame(int64_t conversation_id, int64_t turn_id, std::string_view status,
                               std::string_view error, std::string_view reply,
                               std::string_view session_id);
Frame ConversationTurnAckFrameWithAttempt(int64_t conversation_id, int64_t turn_id,
                                          std::string_view status, std::string_view error,
                                          std::string_view reply, std::string_view session_id,
                                          int64_t dispatch_attempt);
Frame MCPConnectionTestResultFrame(std::string_view test_id, bool success, std::string_view message,
                                   int64_t duration_ms);

// One or more "CONVERSATION_TURN_EVENT" frames carrying `payload` (the JSON text of one agent
// event) whole, or in chunks of at most 32512 bytes cut on character boundaries when it is
// longer than 32768 bytes. The receiver concatenates the fragments in chunk order.
std::vector<Frame> ConversationTurnEventFrames(int64_t conversation_id, int64_t turn_id,
                                               int64_t dispatch_attempt, int64_t event_seq,
                                               std::string_view event_type,
                                               std::string_view payload);

// Removes an incomplete checkpoint receipt from a stored successful result frame; true when it
// changed the frame.
bool NormalizeResultFrame(Frame& frame);

// The hand-off part of a result frame, read from the dispatch's proposal file, the target's kind
// looked up in the package's roster.
struct HandoffFromFile {
  std::optional<HandoffPayload> Payload;
  bool Exists = false;           // the proposal file exists
  std::optional<Error> Problem;  // a read (other than missing) or decode failure of the proposal
};
HandoffFromFile HandoffPayloadFromFile(const std::string& proposal_path,
                                       const std::string& roster_path);

// The frame text as it goes on the wire (without the newline).
std::string EncodeFrame(const Frame& frame);

// Internal pieces, exposed for tests.
std::string TruncateRunes(std::string_view text, size_t n);
// The length of the value's frame text; once it passes `limit` some value above `limit`.
size_t EncodedLen(const base::json::Value& value,
                  size_t limit = std::numeric_limits<size_t>::max());
base::json::Value CompactRuntimeEvent(const base::json::Value& event);
void FitProgressFrame(Frame& frame);
void FitResultFrame(Frame& frame);
std::string ResolveToType(const std::string& roster_path, std::string_view owner);

}  // namespace qv::daemon::websocket
