/*
 * Cuts JSON text into members without re-encoding it, so that a value can be passed on byte for
 * byte. SplitObject checks the text with a real parse, discards that result and lets
 * SplitValidObject scan the original; the scanners step over strings and nested values and rely on
 * the text being valid. The finders then choose among the resulting members, and the raw views
 * stay usable only as long as the scanned text does.
 */
#include "agent/acp/raw_json.h"

#include <cctype>

#include "base/json.h"
#include "base/text.h"

namespace qv::agent::acp::internal {

namespace {

// pos is at the opening quote; returns the position after the closing quote.
size_t SkipString(std::string_view s, size_t pos) {
  ++pos;
  while (pos < s.size()) {
    char c = s[pos];
    if (c == '\\') {
      pos += 2;
      continue;
    }
    ++pos;
    if (c == '"') break;
  }
  return pos;
}

// pos is at the first byte of a value of valid JSON; returns the position after it. Iterative so
// that nesting depth costs no stack.
size_t SkipValue(std::string_view s, size_t pos) {
  if (pos >= s.size()) return pos;
  char c = s[pos];
  if (c == '"') return SkipString(s, pos);
  if (c == '{' || c == '[') {
    // Braces and brackets share one counter, because valid JSON already pairs them correctly.
    // Strings are skipped whole, so the brace inside {"a":"}"} is not counted. The first byte
    // raises depth to 1, so the decrement cannot wrap.
    size_t depth = 0;
    while (pos < s.size()) {
      c = s[pos];
      if (c == '"') {
        pos = SkipString(s, pos);
        continue;
      }
      ++pos;
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) break;
      }
    }
    return pos;
  }
  // A number or literal has no closing mark, so it ends at the first delimiter or white space.
  while (pos < s.size()) {
    c = s[pos];
    if (c == ',' || c == '}' || c == ']' || base::text::IsJSONSpace(c)) break;
    ++pos;
  }
  return pos;
}

}  // namespace

std::optional<nlohmann::json> ParseValue(std::string_view text) {
  auto v = base::json::ParseStrict(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::optional<std::vector<RawMember>> SplitObject(std::string_view text) {
  auto parsed = ParseValue(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return SplitValidObject(text);
}

// For {"a": 1, "b":[2]} this gives a with "1" and b with "[2]". Duplicate names stay separate
// entries; choosing one is left to the finders.
std::vector<RawMember> SplitValidObject(std::string_view text) {
  // The text is known to be a valid object, so the scan needs no error handling.
  std::vector<RawMember> out;
  size_t pos = base::text::SkipJSONSpace(text, 0) + 1;  // past '{'
  for (;;) {
    pos = base::text::SkipJSONSpace(text, pos);
    if (pos >= text.size() || text[pos] == '}') break;
    size_t name_end = SkipString(text, pos);
    // The slice still has its quotes and escapes; decoding it lets names be compared as plain
    // text.
    std::string name = DecodeValidString(text.substr(pos, name_end - pos)).value_or("");
    pos = base::text::SkipJSONSpace(text, name_end) + 1;  // past ':'
    pos = base::text::SkipJSONSpace(text, pos);
    size_t value_end = SkipValue(text, pos);
    out.push_back({std::move(name), text.substr(pos, value_end - pos)});
    pos = base::text::SkipJSONSpace(text, value_end);
    if (pos < text.size() && text[pos] == ',') ++pos;
  }
  return out;
}

// Expects the quotes to be the first and last bytes, as in the slices SplitValidObject makes;
// surrounding white space would break that.
std::optional<std::string> DecodeValidString(std::string_view raw) {
  if (raw.size() < 2 || raw.front() != '"') return std::nullopt;
  std::string_view body = raw.substr(1, raw.size() - 2);
  // Valid JSON: without an escape the text between the quotes is the string itself.
  if (body.find('\\') == std::string_view::npos) return std::string(body);
  auto v = ParseValue(raw);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::string_view> FindExact(const std::vector<RawMember>& members,
                                          std::string_view name) {
  // Backwards, so that the last duplicate wins.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->Name == name) return it->Raw;
  }
  return std::nullopt;
}

// An exact name anywhere beats a folded one. Looking for "id" among "ID", "Id", "id" picks the
// third; without it, the first. The pointer is into `members` and is lost when that vector
// changes.
const RawMember* FindFoldMember(const std::vector<RawMember>& members, std::string_view name) {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->Name == name) return &*it;
  }
  for (const auto& m : members) {
    if (base::text::EqualFold(m.Name, name)) return &m;
  }
  return nullptr;
}

std::optional<std::string_view> FindFold(const std::vector<RawMember>& members,
                                         std::string_view name) {
  const RawMember* m = FindFoldMember(members, name);
  if (m == nullptr) return std::nullopt;
  return m->Raw;
}

std::string CompactRaw(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    char c = text[pos];
    // Strings are copied whole, so { "a" : "x y" } becomes {"a":"x y"} with its inner space
    // intact.
    if (c == '"') {
      size_t end = SkipString(text, pos);
      out.append(text.substr(pos, end - pos));
      pos = end;
      continue;
    }
    if (!base::text::IsJSONSpace(c)) out.push_back(c);
    ++pos;
  }
  return out;
}

bool IsEmptyOrNull(std::string_view raw) {
  raw = base::text::TrimSpace(raw);
  return raw.empty() || raw == "null";
}

}  // namespace qv::agent::acp::internal
