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

std::string_view normalizedACPUpdateKind(std::string_view text) {
  // Read per streamed chunk, so the folded text stays on the stack: no kind is longer than this.
  char key[24];
  size_t n = 0;
  for (char c : base::text::TrimSpace(text)) {
    if (c == '_' || c == '-') continue;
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

std::string normalizeACPUpdateType(std::string_view text) {
  return std::string(normalizedACPUpdateKind(text));
}

std::pair<std::string, std::string> normalizeACPUpdate(std::string_view update) {
  auto v = ParseValue(update);
  if (v && v->is_object()) {
    for (std::string_view name : {"sessionUpdate", "type"}) {
      const json* m = lenient::Member(*v, name);
      if (m != nullptr && m->is_string() && !m->get_ref<const std::string&>().empty()) {
        return {normalizeACPUpdateType(m->get_ref<const std::string&>()), std::string(update)};
      }
    }
    if (v->size() == 1) {
      auto members = SplitObject(update);
      if (members && members->size() == 1) {
        return {normalizeACPUpdateType(members->front().name), std::string(members->front().raw)};
      }
    }
  }
  return {"", std::string(update)};
}

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

bool IsJSONNumberText(std::string_view s) {
  static const base::regex::Regex kNumber =
      base::regex::Regex::MustCompile(R"(-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?)");
  return kNumber.FullMatch(s);
}

// The count a number's text gives: as an integer, else as a float truncated toward zero.
std::optional<int64_t> FromNumberText(std::string_view s) {
  if (auto i = base::text::ParseInt(s)) return i;
  std::string copy(s);
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return SaturatingInt64(d);  // a value out of range (errno ERANGE) saturates as well
}

std::optional<int64_t> CountOf(const json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
  }
  if (v.is_number_float()) return SaturatingInt64(v.get<double>());
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (IsJSONNumberText(s)) {
      if (auto n = FromNumberText(s)) return n;
    }
    return base::text::ParseInt(base::text::TrimSpace(s));
  }
  return std::nullopt;
}

bool HasAny(const json& object, std::span<const std::string_view> names) {
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view n) { return lenient::Member(object, n) != nullptr; });
}

constexpr std::array<std::string_view, 2> kInputNames = {"inputTokens", "input_tokens"};
constexpr std::array<std::string_view, 2> kOutputNames = {"outputTokens", "output_tokens"};
constexpr std::array<std::string_view, 5> kCacheReadNames = {
    "cachedReadTokens", "cacheReadTokens", "cached_input_tokens", "cache_read_tokens",
    "cache_read_input_tokens"};
constexpr std::array<std::string_view, 4> kCacheWriteNames = {
    "cachedWriteTokens", "cacheWriteTokens", "cache_write_tokens", "cache_creation_input_tokens"};

}  // namespace

int64_t acpUsageInt64(const json& object, std::span<const std::string_view> names) {
  for (std::string_view name : names) {
    const json* m = lenient::Member(object, name);
    if (m == nullptr) continue;
    if (auto n = CountOf(*m)) return *n;
  }
  return 0;
}

std::pair<TokenUsage, acpUsagePresence> parseACPTokenUsageWithPresence(std::string_view raw) {
  if (internal::IsEmptyOrNull(raw)) return {};
  auto v = ParseValue(raw);
  if (!v || !v->is_object()) return {};
  TokenUsage u;
  acpUsagePresence p;
  u.InputTokens = acpUsageInt64(*v, kInputNames);
  u.OutputTokens = acpUsageInt64(*v, kOutputNames);
  u.CacheReadTokens = acpUsageInt64(*v, kCacheReadNames);
  u.CacheWriteTokens = acpUsageInt64(*v, kCacheWriteNames);
  p.InputTokens = HasAny(*v, kInputNames);
  p.OutputTokens = HasAny(*v, kOutputNames);
  p.CacheReadTokens = HasAny(*v, kCacheReadNames);
  p.CacheWriteTokens = HasAny(*v, kCacheWriteNames);
  return {u, p};
}

// ---- hermesClient: the notification side ----

void hermesClient::handleNotification(const std::vector<RawMember>& members, const json& doc) {
  // The decoded line keeps the last of duplicate members, as FindExact does.
  const json& method = doc.at("method");
  if (!method.is_string()) return;
  const auto& m = method.get_ref<const std::string&>();
  if (m != "session/update" && m != "session/notification") return;

  // A params member that only partly decodes is used for what did.
  std::string sessionID;
  std::string_view update;
  const json* decodedUpdate = nullptr;
  auto params = FindExact(members, "params");
  if (auto paramsIt = doc.find("params");
      params && paramsIt != doc.end() && paramsIt->is_object()) {
    const json& paramsDoc = *paramsIt;
    const auto fields = internal::SplitValidObject(*params);
    if (auto sid = FindFold(fields, "sessionId")) {
      sessionID = internal::DecodeValidString(*sid).value_or("");
    }
    if (const RawMember* u = internal::FindFoldMember(fields, "update")) {
      update = u->raw;
      // The decoded params hold the last of duplicates; FindFold may have picked an earlier one.
      const bool unique = std::count_if(fields.begin(), fields.end(),
                                        [&](const RawMember& f) { return f.name == u->name; }) == 1;
      if (unique) decodedUpdate = &paramsDoc.at(u->name);
    }
  }
  if (update.empty()) return;

  // Most updates name their kind in "sessionUpdate": they are read from the decoded line and the
  // decoded value is handed on; other shapes go through the general reading.
  std::optional<json> own;
  if (decodedUpdate == nullptr) {
    own = ParseValue(update);
    if (own) decodedUpdate = &*own;
  }
  std::string kind;
  std::string ownPayload;
  std::string_view payload = update;
  const json* whole = nullptr;
  if (const json* k = decodedUpdate != nullptr && decodedUpdate->is_object()
                          ? lenient::Member(*decodedUpdate, "sessionUpdate")
                          : nullptr;
      k != nullptr && k->is_string() && !k->get_ref<const std::string&>().empty()) {
    kind = normalizeACPUpdateType(k->get_ref<const std::string&>());
    whole = decodedUpdate;
  } else {
    std::tie(kind, ownPayload) = normalizeACPUpdate(update);
    payload = ownPayload;
  }
  if (acceptNotification && !acceptNotification(kind)) return;
  if (kind.empty()) return;
  if (onActivity) onActivity(kind);

  if (kind == kUpdateTurnEnd) {
    extractPromptResult(payload);
  } else if (kind == kUpdateToolCall) {
    handleToolCallStart(payload, sessionID);
  } else if (kind == kUpdateToolCallUpdate) {
    handleToolCallUpdate(payload, sessionID);
  } else if (kind == kUpdateUsage) {
    handleUsageUpdate(payload);
  } else if (kind == kUpdateAgentMessageChunk) {
    handleChunk(payload, whole, sessionID, kMessageText);
  } else if (kind == kUpdateAgentThoughtChunk) {
    handleChunk(payload, whole, sessionID, kMessageThinking);
  }
}

void hermesClient::extractPromptResult(std::string_view raw) {
  auto v = ParseValue(raw);
  if (!v || (!v->is_object() && !v->is_null())) return;
  hermesPromptResult out;
  if (!lenient::GetString(*v, "stopReason", out.stopReason)) return;
  if (v->is_object()) {
    if (auto members = SplitObject(raw)) {
      if (auto u = FindFold(*members, "usage"); u && !internal::IsEmptyOrNull(*u)) {
        std::tie(out.usage, out.usagePresence) = parseACPTokenUsageWithPresence(*u);
      }
    }
  }
  if (onPromptDone) onPromptDone(out);
}

void hermesClient::handleChunk(std::string_view payload, const json* decoded,
                               const std::string& sessionID, std::string_view type) {
  std::optional<json> own;
  if (decoded == nullptr) {
    own = ParseValue(payload);
    if (!own) return;
    decoded = &*own;
  }
  const json* v = decoded;
  if (!v->is_object() && !v->is_null()) return;
  std::string text, contentType;
  if (const json* content = lenient::Member(*v, "content");
      content != nullptr && !content->is_null()) {
    if (!content->is_object() || !lenient::GetString(*content, "type", contentType) ||
        !lenient::GetString(*content, "text", text)) {
      return;
    }
  }
  if (text.empty() || !onMessage) return;
  Message msg;
  msg.Type = std::string(type);
  msg.Content = std::move(text);
  msg.SessionID = sessionID;
  onMessage(std::move(msg));
}

void hermesClient::handleUsageUpdate(std::string_view payload) {
  auto v = ParseValue(payload);
  if (!v || (!v->is_object() && !v->is_null())) return;
  std::string_view raw;
  if (v->is_object()) {
    if (auto members = SplitObject(payload)) raw = FindFold(*members, "usage").value_or("");
  }
  auto [counts, presence] = parseACPTokenUsageWithPresence(raw);
  std::lock_guard lk(usageMu);
  usage.InputTokens = std::max(usage.InputTokens, counts.InputTokens);
  usage.OutputTokens = std::max(usage.OutputTokens, counts.OutputTokens);
  usage.CacheReadTokens = std::max(usage.CacheReadTokens, counts.CacheReadTokens);
  usage.CacheWriteTokens = std::max(usage.CacheWriteTokens, counts.CacheWriteTokens);
}

}  // namespace qv::agent::acp
