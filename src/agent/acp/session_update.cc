/*
 * Turns the session notifications of an ACP agent into callbacks and token counts.
 * HandleNotification finds the session id and the update, works out the update's kind, asks
 * AcceptNotification, reports activity and then passes the payload to the handler for that kind.
 * It works with two forms of the same line, the raw member text and the decoded document, so that
 * the common shape of update is not parsed twice. Spellings of kinds and token fields vary, so
 * both are normalized here; usage counts are merged under usage_mu_.
 */
#include "agent/acp/session_update.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <tuple>

#include "base/regex.h"
#include "base/text.h"
#include "agent/lenient_json.h"
#include "agent/usage_sum.h"

namespace qv::agent::acp {

using internal::FindExact;
using internal::FindFold;
using internal::ParseValue;
using internal::RawMember;
using internal::SplitObject;
using nlohmann::json;

// Case, underscores, hyphens and outer white space do not matter: "Tool_Call-Update" folds to
// "toolcallupdate". An unknown kind gives an empty view. The result is one of the constants and
// never a view of the local buffer.
std::string_view NormalizedACPUpdateKind(std::string_view text) {
  // Read per streamed chunk, so the folded text stays on the stack: no kind is longer than this.
  char key[24];
  size_t n = 0;
  for (char c : base::text::TrimSpace(text)) {
    if (c == '_' || c == '-') continue;
    // Separators are not counted. The longest known kinds fold to 17 characters, so a text that
    // overflows the buffer cannot be one of them.
    if (n == sizeof key) return {};
    key[n++] = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const std::string_view k(key, n);
  if (k == "endturn" || k == "turnend") return kUpdateTurnEnd;
  if (k == "toolcall") return kUpdateToolCall;
  if (k == "toolcallupdate") return kUpdateToolCallUpdate;
  if (k == "usageupdate") return kUpdateUsage;
  if (k == "agentmessagechunk") return kUpdateAgentMessageChunk;
  if (k == "agentthoughtchunk") return kUpdateAgentThoughtChunk;
  return {};
}

std::string NormalizeACPUpdateType(std::string_view text) {
  return std::string(NormalizedACPUpdateKind(text));
}

// Returns the kind and the payload to read. The kind may stand in "sessionUpdate", in "type", or
// as the only member's name: {"ToolCall":{"id":1}} gives the tool call kind with {"id":1} as
// payload, while the first two shapes keep the whole update. An empty "sessionUpdate" falls
// through to "type", but a non-empty one that is unknown does not; it returns an empty kind.
std::pair<std::string, std::string> NormalizeACPUpdate(std::string_view update) {
  auto v = ParseValue(update);
  if (v && v->is_object()) {
    for (std::string_view name : {"sessionUpdate", "type"}) {
      const json* m = lenient::Member(*v, name);
      if (m != nullptr && m->is_string() && !m->get_ref<const std::string&>().empty()) {
        return {NormalizeACPUpdateType(m->get_ref<const std::string&>()), std::string(update)};
      }
    }
    if (v->size() == 1) {
      // Parsing merges duplicate names, so one decoded member may stand for several in the text;
      // the split is counted too.
      auto members = SplitObject(update);
      if (members && members->size() == 1) {
        return {NormalizeACPUpdateType(members->front().Name), std::string(members->front().Raw)};
      }
    }
  }
  return {"", std::string(update)};
}

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Narrower than strtod, which would also take hexadecimal, "inf", "nan" and leading white space.
bool IsJSONNumberText(std::string_view s) {
  static const base::regex::Regex kNumber =
      base::regex::Regex::MustCompile(R"(-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?)");
  return kNumber.FullMatch(s);
}

// The count a number's text gives: as an integer, else as a float truncated toward zero.
std::optional<int64_t> FromNumberText(std::string_view s) {
  // Integers are tried first because a double cannot hold every value above 2^53 exactly.
  if (auto i = base::text::ParseInt(s)) return i;
  // strtod needs a terminated string, which a view does not promise.
  std::string copy(s);
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return SaturatingInt64(d);  // a value out of range (errno ERANGE) saturates as well
}

std::optional<int64_t> CountOf(const json& v) {
  // is_number_integer is also true for unsigned values, so those are excluded here and clamped
  // below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
  }
  if (v.is_number_float()) return SaturatingInt64(v.get<double>());
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    // A string may hold a count as well: "1e3" gives 1000 and "12.9" gives 12. Text that is not a
    // bare JSON number, such as " 42 ", gets a second try as a trimmed integer.
    if (IsJSONNumberText(s)) {
      if (auto n = FromNumberText(s)) return n;
    }
    return base::text::ParseInt(base::text::TrimSpace(s));
  }
  return std::nullopt;
}

// Looks only at whether a name is there, so {"inputTokens":"abc"} is present although its count
// reads as 0.
bool HasAny(const json& object, std::span<const std::string_view> names) {
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view n) { return lenient::Member(object, n) != nullptr; });
}

constexpr std::array<std::string_view, 2> kInputNames = {"inputTokens", "input_tokens"};
constexpr std::array<std::string_view, 2> kOutputNames = {"outputTokens", "output_tokens"};
// The order is the priority: AcpUsageInt64 takes the first name that has a readable count.
constexpr std::array<std::string_view, 5> kCacheReadNames = {
    "cachedReadTokens", "cacheReadTokens", "cached_input_tokens", "cache_read_tokens",
    "cache_read_input_tokens"};
constexpr std::array<std::string_view, 4> kCacheWriteNames = {
    "cachedWriteTokens", "cacheWriteTokens", "cache_write_tokens", "cache_creation_input_tokens"};

}  // namespace

// An unreadable value does not end the search: {"inputTokens":"n/a","input_tokens":7} gives 7. The
// spellings are alternatives and are never added up.
int64_t AcpUsageInt64(const json& object, std::span<const std::string_view> names) {
  for (std::string_view name : names) {
    const json* m = lenient::Member(object, name);
    if (m == nullptr) continue;
    if (auto n = CountOf(*m)) return *n;
  }
  return 0;
}

std::pair<TokenUsage, AcpUsagePresence> ParseACPTokenUsageWithPresence(std::string_view raw) {
  // Empty text, null, malformed JSON and values that are not objects all give zero counts with
  // nothing marked present.
  if (internal::IsEmptyOrNull(raw)) return {};
  auto v = ParseValue(raw);
  if (!v || !v->is_object()) return {};
  TokenUsage u;
  AcpUsagePresence p;
  u.InputTokens = AcpUsageInt64(*v, kInputNames);
  u.OutputTokens = AcpUsageInt64(*v, kOutputNames);
  u.CacheReadTokens = AcpUsageInt64(*v, kCacheReadNames);
  u.CacheWriteTokens = AcpUsageInt64(*v, kCacheWriteNames);
  // Presence lets a caller tell a reported zero from a field that was not sent.
  p.InputTokens = HasAny(*v, kInputNames);
  p.OutputTokens = HasAny(*v, kOutputNames);
  p.CacheReadTokens = HasAny(*v, kCacheReadNames);
  p.CacheWriteTokens = HasAny(*v, kCacheWriteNames);
  return {u, p};
}

// ---- ACPClient: the notification side ----

void ACPClient::HandleNotification(const std::vector<RawMember>& members, const json& doc) {
  // The decoded line keeps the last of duplicate members, as FindExact does.
  const json& method = doc.at("method");
  // The lookup above throws when there is no "method", so only lines that have one may be passed
  // in.
  if (!method.is_string()) return;
  const auto& m = method.get_ref<const std::string&>();
  if (m != "session/update" && m != "session/notification") return;

  // A params member that only partly decodes is used for what did.
  std::string session_id;
  std::string_view update;
  const json* decoded_update = nullptr;
  auto params = FindExact(members, "params");
  if (auto params_it = doc.find("params");
      params && params_it != doc.end() && params_it->is_object()) {
    const json& params_doc = *params_it;
    // Both forms hold the last "params" of the line, so the decoded value being an object proves
    // the raw text is one, as SplitValidObject requires.
    const auto fields = internal::SplitValidObject(*params);
    if (auto sid = FindFold(fields, "sessionId")) {
      // An id that is not a string becomes empty; the update is still handled.
      session_id = internal::DecodeValidString(*sid).value_or("");
    }
    if (const RawMember* u = internal::FindFoldMember(fields, "update")) {
      update = u->Raw;
      // The decoded params hold the last of duplicates; FindFold may have picked an earlier one.
      const bool unique = std::count_if(fields.begin(), fields.end(),
                                        [&](const RawMember& f) { return f.Name == u->Name; }) == 1;
      // With {"Update":A,"Update":B} the folded search picks A, while the decoded object holds B.
      // The decoded value is used only when the name occurs once; otherwise the chosen text is
      // parsed again below.
      if (unique) decoded_update = &params_doc.at(u->Name);
    }
  }
  if (update.empty()) return;

  // Most updates name their kind in "sessionUpdate": they are read from the decoded line and the
  // decoded value is handed on; other shapes go through the general reading.
  std::optional<json> own;
  if (decoded_update == nullptr) {
    // `own` is declared outside this block because decoded_update may point into it until the
    // handlers return.
    own = ParseValue(update);
    if (own) decoded_update = &*own;
  }
  std::string kind;
  std::string own_payload;
  std::string_view payload = update;
  const json* whole = nullptr;
  if (const json* k = decoded_update != nullptr && decoded_update->is_object()
                          ? lenient::Member(*decoded_update, "sessionUpdate")
                          : nullptr;
      k != nullptr && k->is_string() && !k->get_ref<const std::string&>().empty()) {
    kind = NormalizeACPUpdateType(k->get_ref<const std::string&>());
    // Set only when the payload is the whole update. In the other branch the payload may be the
    // inner value of a wrapper, so HandleChunk has to parse it itself.
    whole = decoded_update;
  } else {
    std::tie(kind, own_payload) = NormalizeACPUpdate(update);
    // payload is a view of own_payload, which therefore has to live to the end of this function.
    payload = own_payload;
  }
  // The filter runs before the check for an unknown kind, so it can be called with an empty one. A
  // refused update does not count as activity.
  if (AcceptNotification && !AcceptNotification(kind)) return;
  if (kind.empty()) return;
  if (OnActivity) OnActivity(kind);

  if (kind == kUpdateTurnEnd) {
    ExtractPromptResult(payload);
  } else if (kind == kUpdateToolCall) {
    HandleToolCallStart(payload, session_id);
  } else if (kind == kUpdateToolCallUpdate) {
    HandleToolCallUpdate(payload, session_id);
  } else if (kind == kUpdateUsage) {
    HandleUsageUpdate(payload);
  } else if (kind == kUpdateAgentMessageChunk) {
    HandleChunk(payload, whole, session_id, kMessageText);
  } else if (kind == kUpdateAgentThoughtChunk) {
    HandleChunk(payload, whole, session_id, kMessageThinking);
  }
}

void ACPClient::ExtractPromptResult(std::string_view raw) {
  auto v = ParseValue(raw);
  if (!v || (!v->is_object() && !v->is_null())) return;
  ACPPromptResult out;
  // When GetString refuses stopReason the whole result is dropped and OnPromptDone is not called.
  if (!lenient::GetString(*v, "stopReason", out.StopReason)) return;
  if (v->is_object()) {
    if (auto members = SplitObject(raw)) {
      // Missing or unreadable usage does not hold back the result; it goes out with zero counts
      // and no presence.
      if (auto u = FindFold(*members, "usage"); u && !internal::IsEmptyOrNull(*u)) {
        std::tie(out.Usage, out.UsagePresence) = ParseACPTokenUsageWithPresence(*u);
      }
    }
  }
  if (OnPromptDone) OnPromptDone(out);
}

// `decoded` must be the parsed form of `payload`, or nullptr to have the payload parsed here.
void ACPClient::HandleChunk(std::string_view payload, const json* decoded,
                            const std::string& session_id, std::string_view type) {
  std::optional<json> own;
  if (decoded == nullptr) {
    own = ParseValue(payload);
    if (!own) return;
    decoded = &*own;
  }
  const json* v = decoded;
  if (!v->is_object() && !v->is_null()) return;
  std::string text, content_type;
  // Missing or null content leaves the text empty, so no message is sent. The content's type does
  // not choose anything; it only has to be readable for the chunk to pass.
  if (const json* content = lenient::Member(*v, "content");
      content != nullptr && !content->is_null()) {
    if (!content->is_object() || !lenient::GetString(*content, "type", content_type) ||
        !lenient::GetString(*content, "text", text)) {
      return;
    }
  }
  if (text.empty() || !OnMessage) return;
  Message msg;
  msg.Type = std::string(type);
  msg.Content = std::move(text);
  msg.SessionID = session_id;
  OnMessage(std::move(msg));
}

// Counts are taken as running totals, not as increments: input reports of 100, 80 and 150 leave
// 150, not 330. Each field keeps its own highest value, so a late or partial report, whose missing
// fields read as 0, cannot lower a total.
void ACPClient::HandleUsageUpdate(std::string_view payload) {
  auto v = ParseValue(payload);
  if (!v || (!v->is_object() && !v->is_null())) return;
  std::string_view raw;
  if (v->is_object()) {
    if (auto members = SplitObject(payload)) raw = FindFold(*members, "usage").value_or("");
  }
  auto [counts, presence] = ParseACPTokenUsageWithPresence(raw);
  // Taken after parsing, so the lock covers just the four updates and other holders of usage_mu_
  // see them as one change.
  std::lock_guard lk(usage_mu_);
  usage_.InputTokens = std::max(usage_.InputTokens, counts.InputTokens);
  usage_.OutputTokens = std::max(usage_.OutputTokens, counts.OutputTokens);
  usage_.CacheReadTokens = std::max(usage_.CacheReadTokens, counts.CacheReadTokens);
  usage_.CacheWriteTokens = std::max(usage_.CacheWriteTokens, counts.CacheWriteTokens);
}

}  // namespace qv::agent::acp
