// The common stream lines read with simdjson (see DecodeSDKMessageOnDemand in stream_json.h).
#include <array>
#include <utility>
#include <string_view>

#include "base/json_ondemand.h"
#include "agent/stream/stream_json.h"

namespace qv::agent::stream {

namespace {

namespace od = base::json::ondemand;
namespace sj = base::json::ondemand::sj;

// The members of a line; those from "usage" on belong to result, log and control lines, which
// are left to the tree decoder.
enum LineMember {
  // The values are positions in kLineMembers, so the two lists must keep the same order.
  kType,
  kSubtype,
  kSessionID,
  kModel,
  kResult,
  kRequestID,
  kIsError,
  kDurationMs,
  kNumTurns,
  kMessage
};
// The last four names have no enumerator. They are listed so that meeting one reaches the default
// case in DecodeSDKMessageOnDemand and hands the line over, instead of being skipped as unknown.
constexpr std::array<std::string_view, 14> kLineMembers = {
    "type",        "subtype",   "session_id", "model", "result", "request_id", "is_error",
    "duration_ms", "num_turns", "message",    "usage", "log",    "modelUsage", "request"};

enum MessageMember { kRole, kMessageModel, kContent, kUsage };
constexpr std::array<std::string_view, 4> kMessageMembers = {"role", "model", "content", "usage"};

enum BlockMember { kBlockType, kText, kID, kName, kToolUseID, kInput, kBlockContent };
constexpr std::array<std::string_view, 7> kBlockMembers = {"type",        "text",  "id",     "name",
                                                           "tool_use_id", "input", "content"};

// Same order as the counts array in ReadUsage, which is indexed by position here.
constexpr std::array<std::string_view, 4> kUsageMembers = {
    "input_tokens", "output_tokens", "cache_read_input_tokens", "cache_creation_input_tokens"};

// A simdjson error counts as not null, so the caller goes on to its typed read, which has to
// succeed for the value to be accepted.
bool IsNull(sj::value& v) {
  sj::json_type type;
  if (v.type().get(type) != simdjson::SUCCESS || type != sj::json_type::null) return false;
  bool null = false;
  return v.is_null().get(null) == simdjson::SUCCESS && null;
}

// A count: an integer within int64, or null (left as it is).
bool GetCount(sj::value v, int64_t& out) {
  return IsNull(v) || v.get_int64().get(out) == simdjson::SUCCESS;
}

bool ReadUsage(sj::value v, std::optional<ClaudeUsage>& out, int depth) {
  if (IsNull(v)) return true;
  sj::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS) return false;
  // Created after the null check: a null usage stays absent, while an empty object gives a usage
  // with untouched counts.
  ClaudeUsage& u = out.emplace();
  int64_t* counts[] = {&u.InputTokens, &u.OutputTokens, &u.CacheReadInputTokens,
                       &u.CacheCreationInputTokens};
  return od::ReadMembers(obj, kUsageMembers, /*fold=*/true, depth + 1,
                         [&](int at, sj::value m) { return GetCount(m, *counts[at]); });
}

bool ReadBlock(sj::value v, ClaudeContentBlock& b, int depth) {
  sj::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS) return false;
  return od::ReadMembers(obj, kBlockMembers, /*fold=*/true, depth + 1, [&](int at, sj::value m) {
    switch (at) {
      case kBlockType: return od::GetText(m, b.Type);
      case kText: return od::GetText(m, b.Text);
      case kID: return od::GetText(m, b.ID);
      case kName: return od::GetText(m, b.Name);
      case kToolUseID: return od::GetText(m, b.ToolUseID);
      case kInput: return od::ToValue(m, b.Input, depth + 1);
      // This is kBlockContent. The optional is filled even for a JSON null, which keeps "content":
      // null distinct from a missing content.
      default: return od::ToValue(m, b.Content.emplace(), depth + 1);
    }
  });
}

bool ReadMessage(sj::value v, ClaudeMessageContent& c, int depth) {
  sj::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS) return false;
  return od::ReadMembers(obj, kMessageMembers, /*fold=*/true, depth + 1, [&](int at, sj::value m) {
    switch (at) {
      case kRole: return od::GetText(m, c.Role);
      case kMessageModel: return od::GetText(m, c.Model);
      case kUsage: return ReadUsage(m, c.Usage, depth + 1);
      default: break;
    }
    if (IsNull(m)) return true;
    sj::array blocks;
    if (m.get_array().get(blocks) != simdjson::SUCCESS) return false;
    for (auto element : blocks) {
      sj::value e;
      // Depth counts nested containers: the line is 1, the message 2, this list 3 and each block
      // 4, which ReadBlock reaches by adding one to the 3 passed here.
      if (std::move(element).get(e) != simdjson::SUCCESS ||
          !ReadBlock(e, c.Content.emplace_back(), depth + 2)) {
        return false;
      }
    }
    return true;
  });
}

}  // namespace

// On false, out may already hold some members, so the caller must discard it and start the tree
// decoder with a fresh message.
bool DecodeSDKMessageOnDemand(std::string_view line, ClaudeSDKMessage& out) {
  od::Line doc;
  if (!doc.Start(line)) return false;
  auto root = doc.RootObject();
  if (!root) return false;
  bool read = od::ReadMembers(*root, kLineMembers, /*fold=*/true, 1, [&](int at, sj::value m) {
    switch (at) {
      case kType: return od::GetText(m, out.Type);
      case kSubtype: return od::GetText(m, out.Subtype);
      case kSessionID: return od::GetText(m, out.SessionID);
      case kModel: return od::GetText(m, out.Model);
      case kResult: return od::GetText(m, out.ResultText);
      case kRequestID: return od::GetText(m, out.RequestID);
      case kIsError: return IsNull(m) || m.get_bool().get(out.IsError) == simdjson::SUCCESS;
      case kDurationMs: return IsNull(m) || od::GetDouble(m, out.DurationMs);
      case kNumTurns: return GetCount(m, out.NumTurns);
      // A null message fails in ReadMessage, since null is not an object, and the line goes to the
      // tree decoder.
      case kMessage: return ReadMessage(m, out.DecodedMessage.emplace(), 1);
      default: return false;  // a member of the lines read through the tree
    }
  });
  // Reading the root object does not prove that the line ends there; the check turns down input
  // such as {"type":"assistant"} x.
  return read && doc.AtEnd();
}

}  // namespace qv::agent::stream
