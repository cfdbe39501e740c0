/*
 * Builds the JSON frames the executor sends to the server and keeps the progress and result frames
 * near their byte budgets. Builders first cap individual strings, then the Fit functions measure
 * the encoded frame and halve chosen strings until it fits or none can shrink further. Builders
 * that add members to a finished result frame fit it again, because each addition uses up room.
 * The last part reads a handoff proposal file and a roster into the payload that a result frame
 * can carry. Nothing here keeps state between calls.
 */
#include "daemon/websocket/frames_out.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/fs.h"
#include "base/json_fields.h"
#include "base/json_stream.h"
#include "base/text.h"
#include "base/unicode.h"

namespace qv::daemon::websocket {

namespace json = base::json;
namespace text = base::text;

namespace {

// The members of a handoff proposal file the frame is built from.
struct HandoffProposal {
  std::string NextOwner, NextRole, ToType, Summary;
};
// Ties each JSON key to its member; HandoffPayloadFromFile decodes the proposal through this
// table.
constexpr json::Fields kHandoffProposalFields{
    json::Member{"nextOwner", &HandoffProposal::NextOwner},
    json::Member{"nextRole", &HandoffProposal::NextRole},
    json::Member{"toType", &HandoffProposal::ToType},
    json::Member{"summary", &HandoffProposal::Summary},
};

// These caps apply to a string's raw size, before JSON escaping, so a capped frame can still
// encode to more than its budget. kErrorRunes counts characters and not bytes: 512 runes can take
// up to 2048 bytes in UTF-8.
constexpr size_t kSummaryBytes = 8192;
constexpr size_t kResultSummaryBytes = 32768;
constexpr size_t kErrorRunes = 512;
constexpr size_t kReplyBytes = 8192;
constexpr size_t kEventStringBytes = 2048;

// One halving step of a string member: when it is a string longer than floor bytes it becomes
// its first max(len/2, floor) bytes (cut on a character boundary) and the step reports a change.
bool ShrinkMapString(json::Value& table, const char* key, size_t floor) {
  // Callers pass on whatever they found under "runtimeEvent" or "handoff", so a value that is not
  // an object has to be tolerated.
  if (!table.is_object()) return false;
  auto it = table.find(key);
  if (it == table.end() || !it->is_string()) return false;
  const std::string& s = it->get_ref<const std::string&>();
  // This test is what lets the Fit loops end: a change is reported only for a string above its
  // floor. With a floor of 128, 300 ASCII bytes become 150, then 128, and the next call returns
  // false.
  if (s.size() <= floor) return false;
  *it = std::string(text::TruncateToValidUTF8(s, std::max(s.size() / 2, floor)));
  return true;
}

}  // namespace

// Counts first and cuts second, so text of at most n runes comes back byte for byte. Both loops
// move forward by the size DecodeRune reports.
std::string TruncateRunes(std::string_view s, size_t n) {
  size_t count = 0;
  for (size_t p = 0; p < s.size(); ++count) p += text::DecodeRune(s.substr(p)).Size;
  if (count <= n) return std::string(s);
  std::string out;
  size_t p = 0;
  for (size_t i = 0; i < n; ++i) {
    auto [rune, size] = text::DecodeRune(s.substr(p));
    // A negative rune marks bytes that do not decode. They count as one rune and are written as
    // U+FFFD, which takes three bytes, so the result can hold more bytes than the piece it was cut
    // from.
    if (rune < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(p, size));
    }
    p += size;
  }
  return out;
}

std::string EncodeFrame(const Frame& frame) { return json::CompactSorted(frame); }

// Measures the encoding against limit. Counting may stop once the limit is passed, so a result
// above it says only that the value is too large, not how large it is. A value whose measuring
// throws counts as 0, which the Fit loops read as fitting.
size_t EncodedLen(const json::Value& value, size_t limit) {
  try {
    return json::CompactSize(value, limit);
  } catch (...) {
    return 0;
  }
}

Frame AckFrame(int64_t dispatch_id) {
  return Frame{{"type", "TASK_ACK"}, {"dispatchId", dispatch_id}};
}

Frame BusyFrame(int64_t dispatch_id, std::string_view reason) {
  return Frame{{"type", "TASK_BUSY"}, {"dispatchId", dispatch_id}, {"reason", reason}};
}

Frame HeartbeatFrameWithFeatures(int64_t max_concurrent, const std::vector<int64_t>& dispatch_ids,
                                 const std::vector<int64_t>& turn_ids,
                                 const std::vector<std::string>& features) {
  Frame f{{"type", "HEARTBEAT"}, {"maxConcurrentDispatches", max_concurrent}};
  // The arrays are created before the loops so that an idle executor sends [] for both lists;
  // without this an empty list would leave its key out.
  f["runningDispatchIds"] = json::Value::array();
  for (int64_t id : dispatch_ids) f["runningDispatchIds"].push_back(id);
  f["runningConversationTurnIds"] = json::Value::array();
  for (int64_t id : turn_ids) f["runningConversationTurnIds"].push_back(id);
  // Unlike the two id lists, an empty feature list leaves the key out.
  if (!features.empty()) f["protocolFeatures"] = features;
  return f;
}

Frame ProgressFrame(int64_t dispatch_id, std::string_view summary) {
  return Frame{{"type", "TASK_PROGRESS"},
               {"dispatchId", dispatch_id},
               {"resultSummary", std::string(text::TruncateToValidUTF8(summary, kSummaryBytes))}};
}

// Reduces an event to a flat object: only the keys listed are copied, and only when they hold a
// string, number, boolean or null. Nested objects and arrays are dropped. An event that is not an
// object yields just the "truncated" mark.
json::Value CompactRuntimeEvent(const json::Value& event) {
  static constexpr std::array<const char*, 21> kKeys = {
      "eventId",   "seq",      "eventType",    "eventTime",
      "runtimeId", "provider", "sessionId",    "parentSessionId",
      "turnId",    "spanId",   "parentSpanId", "type",
      "stepId",    "stepKey",  "stepCode",     "stepOrder",
      "stepName",  "name",     "state",        "message",
      "error"};
  json::Value out = json::Value::object();
  if (event.is_object()) {
    for (const char* key : kKeys) {
      auto it = event.find(key);
      if (it == event.end()) continue;
      // With a cap of 2048 bytes on each of 21 keys, up to 43008 bytes of string text can remain,
      // which is why the caller still runs FitProgressFrame.
      if (it->is_string()) {
        out[key] = std::string(
            text::TruncateToValidUTF8(it->get_ref<const std::string&>(), kEventStringBytes));
      } else if (it->is_boolean() || it->is_number() || it->is_null()) {
        out[key] = *it;
      }
    }
  }
  // Set even when no string was cut, since keys outside the list may have been dropped.
  out["truncated"] = true;
  return out;
}

// Gives up text in a fixed order: the summary down to 128 bytes, then the event's strings down to
// 64 each, "message" first and "stepCode" last. One string is halved per pass and the frame is
// measured again, so no more is cut than the halving needs. An ASCII summary of 8192 bytes reaches
// its floor in six steps.
void FitProgressFrame(Frame& frame) {
  static constexpr std::array<const char*, 6> kEventKeys = {"message", "error",   "stepName",
                                                            "name",    "stepKey", "stepCode"};
  while (EncodedLen(frame, kProgressFrameBudget) > kProgressFrameBudget) {
    if (ShrinkMapString(frame, "resultSummary", 128)) continue;
    bool changed = false;
    auto ev = frame.find("runtimeEvent");
    if (ev != frame.end()) {
      for (const char* key : kEventKeys) {
        if (ShrinkMapString(*ev, key, 64)) {
          changed = true;
          // Leaving after one change returns to the measurement; going on would shorten the later
          // keys although the first cut may have been enough.
          break;
        }
      }
    }
    // Every listed string is at its floor or absent, so another pass would repeat the same work
    // forever. The frame stays at the size it has reached.
    if (!changed) return;
  }
}

Frame ProgressFrameWithRuntimeEvent(int64_t dispatch_id, std::string_view summary,
                                    const json::Value& event) {
  Frame f = ProgressFrame(dispatch_id, summary);
  // The frame's size with the event is known without copying the event into it first: the event
  // adds its own encoding and `,"runtimeEvent":` to the frame's. A large event is counted only
  // until it is known not to fit.
  constexpr size_t kMemberBytes = sizeof(",\"runtimeEvent\":") - 1;
  // kMemberBytes is 16: the comma, twelve letters, two quotes and the colon; the minus one drops
  // the literal's closing zero byte.
  const size_t head = EncodedLen(f) + kMemberBytes;
  // The test of head comes first because the subtraction is unsigned and would wrap to a huge
  // allowance if head were above the budget. An event that fills the remaining room exactly still
  // goes in whole.
  if (head > kProgressFrameBudget ||
      EncodedLen(event, kProgressFrameBudget - head) > kProgressFrameBudget - head) {
    f["runtimeEvent"] = CompactRuntimeEvent(event);
    FitProgressFrame(f);
  } else {
    f["runtimeEvent"] = event;
  }
  return f;
}

// Shrinks in order of what can best be spared by this code's ranking: the summary, then the
// handoff's reason, target and role, and the error text last. Each successful step goes back to
// measure again, so a later string is touched only when the earlier ones are at their floors. The
// handoff's "toType" is left alone.
void FitResultFrame(Frame& frame) {
  while (EncodedLen(frame, kResultFrameBudget) > kResultFrameBudget) {
    if (ShrinkMapString(frame, "resultSummary", 256)) continue;
    auto h = frame.find("handoff");
    if (h != frame.end()) {
      if (ShrinkMapString(*h, "reason", 128)) continue;
      if (ShrinkMapString(*h, "to", 128)) continue;
      if (ShrinkMapString(*h, "nextRole", 64)) continue;
    }
    if (ShrinkMapString(frame, "error", 128)) continue;
    return;
  }
}

// The summary is capped in bytes and the error in runes; the fit afterwards accounts for escaping
// and the other members.
Frame ResultFrame(int64_t dispatch_id, bool success, std::string_view summary,
                  std::string_view error) {
  Frame f{{"type", "TASK_RESULT"},
          {"dispatchId", dispatch_id},
          {"success", success},
          {"resultSummary", std::string(text::TruncateToValidUTF8(summary, kResultSummaryBytes))},
          {"error", TruncateRunes(error, kErrorRunes)}};
  FitResultFrame(f);
  return f;
}

Frame ResultFrameWithFailure(int64_t dispatch_id, bool success, std::string_view summary,
                             std::string_view error, std::string_view failure_category,
                             std::string_view failure_scope, bool retryable) {
  Frame f = ResultFrame(dispatch_id, success, summary, error);
  // "retryable" travels only together with a category, so without one the argument has no effect.
  // The scope below is independent of both.
  if (!failure_category.empty()) {
    f["failureCategory"] = failure_category;
    f["retryable"] = retryable;
  }
  if (!failure_scope.empty()) f["failureScope"] = failure_scope;
  // ResultFrame has already fitted the frame, but the members added since count too. They are not
  // shortened themselves; the room comes from the summary and the error.
  FitResultFrame(f);
  return f;
}

Frame ResultFrameWithHandoffAndCheckpoint(int64_t dispatch_id, int64_t workitem_id, bool success,
                                          std::string_view summary, std::string_view error,
                                          const std::optional<HandoffPayload>& handoff,
                                          int64_t checkpoint_seq,
                                          std::string_view checkpoint_sha256) {
  Frame f = ResultFrame(dispatch_id, success, summary, error);
  f["workitemId"] = workitem_id;
  // The receipt goes in as a whole or not at all: success, a positive sequence and a hash are all
  // required. NormalizeResultFrame checks for the same completeness, so it leaves frames built
  // here unchanged.
  if (success && checkpoint_seq > 0 && !checkpoint_sha256.empty()) {
    f["checkpointReceiptVersion"] = 1;
    f["checkpointSeq"] = checkpoint_seq;
    f["checkpointSha256"] = checkpoint_sha256;
  }
  if (handoff) {
    // The handoff's caps add up to 4096 + 64 + 1024 + 8192 = 13376 bytes before escaping, enough
    // to matter to the budget, hence the second fit below. Role and reason are left out when
    // empty, while "to" and "toType" are sent in any case.
    json::Value h{{"to", std::string(text::TruncateToValidUTF8(handoff->To, 4096))},
                  {"toType", std::string(text::TruncateToValidUTF8(handoff->ToType, 64))}};
    if (!handoff->NextRole.empty())
      h["nextRole"] = std::string(text::TruncateToValidUTF8(handoff->NextRole, 1024));
    if (!handoff->Reason.empty())
      h["reason"] = std::string(text::TruncateToValidUTF8(handoff->Reason, 8192));
    f["handoff"] = std::move(h);
  }
  FitResultFrame(f);
  return f;
}

Frame PausedFrame(int64_t dispatch_id, int64_t checkpoint_seq, std::string_view checkpoint_sha256) {
  return Frame{{"type", "TASK_PAUSED"},
               {"dispatchId", dispatch_id},
               {"checkpointSeq", checkpoint_seq},
               {"checkpointSha256", checkpoint_sha256}};
}

Frame PauseFailedFrame(int64_t dispatch_id, std::string_view error) {
  return Frame{{"type", "TASK_PAUSE_FAILED"},
               {"dispatchId", dispatch_id},
               {"error", TruncateRunes(error, kErrorRunes)}};
}

// Only the reply is capped, at 8192 bytes; status and error go in as given.
Frame GuidanceAckFrame(int64_t guidance_id, std::string_view status, std::string_view error,
                       std::string_view reply) {
  return Frame{{"type", "TASK_GUIDANCE_ACK"},
               {"guidanceId", guidance_id},
               {"status", status},
               {"error", error},
               {"replyMarkdown", std::string(text::TruncateToValidUTF8(reply, kReplyBytes))}};
}

Frame GuidanceAckFrameWithWorkflowPlan(int64_t guidance_id, int64_t dispatch_id,
                                       std::string_view status, std::string_view error,
                                       std::string_view reply, const json::Value& plan) {
  Frame f = GuidanceAckFrame(guidance_id, status, error, reply);
  f["dispatchId"] = dispatch_id;
  // A null, an array or an empty object leaves the key out, so "workflowPlan" appears only when
  // there is a plan with content.
  if (plan.is_object() && !plan.empty()) f["workflowPlan"] = plan;
  return f;
}

// The reply is not cut here, unlike the one in GuidanceAckFrame.
Frame ConversationTurnAckFrame(int64_t conversation_id, int64_t turn_id, std::string_view status,
                               std::string_view error, std::string_view reply,
                               std::string_view session_id) {
  return Frame{{"type", "CONVERSATION_TURN_ACK"},
               {"conversationId", conversation_id},
               {"turnId", turn_id},
               {"status", status},
               {"error", error},
               {"replyMarkdown", reply},
               {"sessionId", session_id}};
}

Frame ConversationTurnAckFrameWithAttempt(int64_t conversation_id, int64_t turn_id,
                                          std::string_view status, std::string_view error,
                                          std::string_view reply, std::string_view session_id,
                                          int64_t dispatch_attempt) {
  Frame f = ConversationTurnAckFrame(conversation_id, turn_id, status, error, reply, session_id);
  // Zero, the value an inbound turn frame has when it names no attempt, is not echoed back.
  if (dispatch_attempt > 0) f["dispatchAttempt"] = dispatch_attempt;
  return f;
}

Frame MCPConnectionTestResultFrame(std::string_view test_id, bool success, std::string_view message,
                                   int64_t duration_ms) {
  return Frame{{"type", "MCP_CONNECTION_TEST_RESULT"},
               {"testId", test_id},
               {"success", success},
               {"message", message},
               {"durationMs", duration_ms}};
}

// Splits a long payload over several frames with the same event number. Joining the fragments in
// chunkIndex order gives back the payload's bytes. A payload within the limit, an empty one
// included, makes exactly one frame.
std::vector<Frame> ConversationTurnEventFrames(int64_t conversation_id, int64_t turn_id,
                                               int64_t dispatch_attempt, int64_t event_seq,
                                               std::string_view event_type,
                                               std::string_view payload) {
  std::vector<std::string> chunks;
  if (payload.size() <= kConversationChunkLimit) {
    chunks.emplace_back(payload);
  } else {
    size_t start = 0;
    while (start < payload.size()) {
      std::string_view rest = payload.substr(start);
      // The cut falls on a character boundary, so a chunk can be a little shorter than the chunk
      // size and the next start has to follow the chunk's real length.
      std::string_view chunk = text::TruncateUTF8(rest, kConversationChunkBytes);
      // A chunk never comes out empty: at worst one invalid byte goes alone.
      if (chunk.empty()) chunk = rest.substr(0, 1);
      chunks.emplace_back(chunk);
      start += chunk.size();
    }
  }
  // Every frame states the total number of chunks, so the cutting has to be finished before the
  // first frame is built.
  std::vector<Frame> frames;
  frames.reserve(chunks.size());
  for (size_t i = 0; i < chunks.size(); ++i) {
    // Indexes run from 0 to chunkCount - 1. Moving a chunk out empties that string only and leaves
    // chunks.size(), and so the count in later frames, unchanged.
    frames.push_back(Frame{{"type", "CONVERSATION_TURN_EVENT"},
                           {"conversationId", conversation_id},
                           {"turnId", turn_id},
                           {"dispatchAttempt", dispatch_attempt},
                           {"eventSeq", event_seq},
                           {"eventType", event_type},
                           {"chunkIndex", int64_t(i)},
                           {"chunkCount", int64_t(chunks.size())},
                           {"payloadFragment", std::move(chunks[i])}});
  }
  return frames;
}

// Removes an incomplete checkpoint receipt from a successful result frame and returns true only if
// it changed the frame. Other frame types, failed results and values that are not objects are left
// alone.
bool NormalizeResultFrame(Frame& frame) {
  if (!frame.is_object()) return false;
  auto type = frame.find("type");
  auto success = frame.find("success");
  if (type == frame.end() || *type != "TASK_RESULT" || success == frame.end() ||
      !success->is_boolean() || !success->get<bool>()) {
    return false;
  }
  auto seq = frame.find("checkpointSeq");
  auto sha = frame.find("checkpointSha256");
  bool positive_seq = false;
  if (seq != frame.end() && seq->is_number()) {
    // Unsigned values are read as uint64: one above the int64 maximum would come out negative as
    // int64 and be taken for not positive.
    if (seq->is_number_integer()) {
      positive_seq = seq->is_number_unsigned() ? seq->get<uint64_t>() > 0 : seq->get<int64_t>() > 0;
    } else {
      // A sequence stored as a floating-point number still counts when it is whole, so 7.0 passes
      // and 7.5 does not.
      double d = seq->get<double>();
      // A whole number within the int64 range; converting anything else would be undefined.
      positive_seq = d > 0 && d < 9.2e18 && d == std::trunc(d);
    }
  }
  bool has_sha =
      sha != frame.end() && sha->is_string() && !sha->get_ref<const std::string&>().empty();
  if (positive_seq && has_sha) return false;
  // Without the version there is no receipt to withdraw, so a lone sequence or hash stays in the
  // frame.
  if (!frame.contains("checkpointReceiptVersion")) return false;
  // All three keys go together. seq and sha may point at erased members from here on, which is why
  // both flags were worked out above.
  frame.erase("checkpointReceiptVersion");
  frame.erase("checkpointSeq");
  frame.erase("checkpointSha256");
  return true;
}

// Looks the owner up among the roster's human teammates and answers "HUMAN" on an exact match of
// name or user id. Everything else gives "AGENT", including a roster that cannot be read, does not
// parse, exceeds the 64 MiB read limit or has no such list.
std::string ResolveToType(const std::string& roster_path, std::string_view owner) {
  auto data = base::fs::ReadFile(roster_path, uint64_t{64} << 20);
  if (!data) return "AGENT";
  auto roster = json::Parse(*data);
  if (!roster || !roster->is_object()) return "AGENT";
  auto humans = roster->find("humanTeammates");
  if (humans == roster->end() || !humans->is_array()) return "AGENT";
  // A numeric user id compares as its decimal text: the server's ids are 64-bit integers, which
  // print exactly as they were written.
  for (size_t i = 0; i < humans->size(); ++i) {
    const auto& h = (*humans)[i];
    // An entry of the wrong shape is passed over, so it does not hide a match further down the
    // list.
    if (!h.is_object()) continue;
    auto name = h.find("name");
    if (name != h.end() && name->is_string() && name->get_ref<const std::string&>() == owner) {
      return "HUMAN";
    }
    auto uid = h.find("userId");
    if (uid == h.end()) continue;
    if (uid->is_string() && uid->get_ref<const std::string&>() == owner) return "HUMAN";
    // The id 42 matches the owner "42" but not "042", because the texts are compared and not the
    // numbers.
    if (uid->is_number() && uid->dump() == owner) return "HUMAN";
  }
  return "AGENT";
}

// The result tells several outcomes apart. A missing file leaves Exists false with no Problem;
// another read error sets Problem alone. A file that does not parse or decode has both Exists and
// Problem. A readable proposal that names nobody has Exists and neither Problem nor Payload.
HandoffFromFile HandoffPayloadFromFile(const std::string& proposal_path,
                                       const std::string& roster_path) {
  HandoffFromFile out;
  auto data = base::fs::ReadFile(proposal_path, uint64_t{64} << 20);
  if (!data) {
    if (!base::fs::IsNotExist(data.error())) out.Problem = data.error();
    return out;
  }
  out.Exists = true;
  HandoffProposal p;
  auto parsed = json::Parse(*data);
  if (!parsed) {
    out.Problem = parsed.error();
    return out;
  }
  Status st = kHandoffProposalFields.Decode(*parsed, p);
  if (!st) {
    out.Problem = st.error();
    return out;
  }
  std::string owner(text::TrimUnicodeSpace(p.NextOwner));
  std::string role(text::TrimUnicodeSpace(p.NextRole));
  // A proposal with only a role is addressed to that role: with nextRole "tester" and no owner,
  // both To and NextRole become "tester". Trimming comes first so that an owner of blanks counts
  // as empty.
  if (owner.empty()) owner = role;
  if (owner.empty()) return out;
  HandoffPayload h;
  h.To = owner;
  // A type given in the proposal wins and the roster file is not read. Unlike owner and role it is
  // not trimmed.
  h.ToType = !p.ToType.empty() ? p.ToType : ResolveToType(roster_path, owner);
  h.NextRole = role;
  // The strings are kept at full length here; ResultFrameWithHandoffAndCheckpoint applies the
  // caps.
  h.Reason = p.Summary;
  out.Payload = std::move(h);
  return out;
}

}  // namespace qv::daemon::websocket
