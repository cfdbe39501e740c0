// Redaction of secrets and local paths.
//
// The two text patterns are matched by hand rather than with a regular-expression engine: they
// must treat every byte that is not valid UTF-8 as an ordinary character of a value, so that a
// secret containing such a byte is still redacted to its end.
#include <array>
#include <string>

#include "base/text.h"
#include "record/telemetry/telemetry.h"

namespace qv::record::telemetry {

namespace json = base::json;

namespace {

constexpr std::array<std::string_view, 8> kSensitiveWords = {
    "authorization", "password",    "passwd",     "secret",
    "apikey",        "accesstoken", "credential", "cookie"};

// The key words of a secret assignment in the order they are tried; "_" stands for an optional
// "_" or "-" joining two words.
constexpr std::array<std::string_view, 8> kSecretWords = {
    "authorization", "password",     "passwd",     "secret",
    "api_key",       "access_token", "credential", "cookie"};

constexpr std::array<std::string_view, 4> kLocalPrefixes = {"/Users/", "/home/", "/var/folders/",
                                                            "/tmp/"};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsSecretValueChar(char c) { return c != '\r' && c != '\n' && c != ',' && c != ';'; }
bool IsPathChar(char c) { return !IsSpace(c) && c != ',' && c != ';'; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Matches one lower-case letter of a key word at text[i] without regard to case (including the
// two non-ASCII letters that fold to "k" and "s"); returns the bytes consumed or 0.
size_t MatchLetter(std::string_view text, size_t i, char want) {
  if (i >= text.size()) return 0;
  if (Lower(text[i]) == want) return 1;
  if (want == 'k' && text.substr(i, 3) == "\xE2\x84\xAA") return 3;  // KELVIN SIGN
  if (want == 's' && text.substr(i, 2) == "\xC5\xBF") return 2;      // LATIN SMALL LETTER LONG S
  return 0;
}

// Matches a key word at text[i]; returns the end or npos.
size_t MatchWord(std::string_view text, size_t i, std::string_view word) {
  for (char want : word) {
    if (want == '_') {
      if (i < text.size() && (text[i] == '_' || text[i] == '-')) ++i;
      continue;
    }
    size_t n = MatchLetter(text, i, want);
    if (n == 0) return std::string_view::npos;
    i += n;
  }
  return i;
}

struct SecretMatch {
  size_t SeparatorEnd;
  size_t ValueEnd;
};

// Matches the separator and value after a key word ending at p: blanks, ":" or "=", blanks, and
// one or more value characters, as a backtracking matcher with greedy repetition would.
std::optional<SecretMatch> MatchAssignment(std::string_view text, size_t p) {
  size_t j = p;
  while (j < text.size() && IsSpace(text[j])) ++j;
  if (j >= text.size() || (text[j] != ':' && text[j] != '=')) return std::nullopt;
  ++j;
  size_t k = j;
  while (k < text.size() && IsSpace(text[k])) ++k;
  // The blanks after the sign give back characters until the value can start.
  for (size_t v = k + 1; v-- > j;) {
    if (v < text.size() && IsSecretValueChar(text[v])) {
      size_t end = v;
      while (end < text.size() && IsSecretValueChar(text[end])) ++end;
      return SecretMatch{v, end};
    }
  }
  return std::nullopt;
}

// The secret assignment whose key word starts at text[i], if any.
std::optional<SecretMatch> MatchSecretAt(std::string_view text, size_t i) {
  for (std::string_view word : kSecretWords) {
    size_t word_end = MatchWord(text, i, word);
    if (word_end == std::string_view::npos) continue;
    if (auto m = MatchAssignment(text, word_end)) return m;
  }
  return std::nullopt;
}

std::string RedactSecrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (auto m = MatchSecretAt(text, i)) {
      out.append(text.substr(i, m->SeparatorEnd - i));
      out.append(kRedacted);
      i = m->ValueEnd;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

// Where the secret assignment that runs to the end of text starts, or npos when the text does not
// end in one.
size_t TrailingSecretStart(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (auto m = MatchSecretAt(text, i)) {
      if (m->ValueEnd == text.size()) return i;
      i = m->ValueEnd;
    } else {
      ++i;
    }
  }
  return std::string_view::npos;
}

std::string RedactLocalPaths(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t end = std::string_view::npos;
    if (text[i] == '/') {
      for (std::string_view prefix : kLocalPrefixes) {
        if (text.substr(i, prefix.size()) != prefix) continue;
        size_t j = i + prefix.size();
        if (j < text.size() && IsPathChar(text[j])) {
          while (j < text.size() && IsPathChar(text[j])) ++j;
          end = j;
        }
        break;
      }
    }
    if (end != std::string_view::npos) {
      out.append(kLocalPath);
      i = end;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Values nested deeper than the JSON parser accepts cannot come from a parsed document; should one
// be built in code, its deeper part is hidden rather than walked, so that the walk's recursion
// stays bounded.
constexpr int kMaxNesting = 1000;

json::Value SanitizeValue(const json::Value& v, const std::set<std::string, std::less<>>* typed,
                          int depth) {
  if ((v.is_object() || v.is_array()) && depth >= kMaxNesting) return kRedacted;
  if (v.is_object()) {
    json::Value out = json::Value::object();
    for (const auto& [key, element] : v.items()) {
      if (IsSensitiveKey(key)) {
        out[key] = kRedacted;
      } else if (typed != nullptr && typed->contains(key)) {
        out[key] = element;
      } else if (IsPathKey(key) && element.is_string() &&
                 IsAbsolutePath(element.get_ref<const std::string&>())) {
        // The base name is kept for context but is still text: a secret in it is redacted too.
        out[key] = SummarizeText(std::string(kLocalPath) + "/" +
                                 BaseName(element.get_ref<const std::string&>()));
      } else {
        out[key] = SanitizeValue(element, nullptr, depth + 1);
      }
    }
    return out;
  }
  if (v.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& element : v) out.push_back(SanitizeValue(element, nullptr, depth + 1));
    return out;
  }
  if (v.is_string()) return SummarizeText(v.get_ref<const std::string&>());
  return v;
}

}  // namespace

bool IsSensitiveKey(std::string_view key) {
  std::string folded;
  folded.reserve(key.size());
  for (char c : key) {
    if (c != '_' && c != '-') folded.push_back(Lower(c));
  }
  for (std::string_view word : kSensitiveWords) {
    if (folded.find(word) != std::string::npos) return true;
  }
  return false;
}

bool IsPathKey(std::string_view key) {
  std::string folded;
  folded.reserve(key.size());
  for (char c : key) folded.push_back(Lower(c));
  return folded.find("path") != std::string::npos || folded.ends_with("dir");
}

bool IsAbsolutePath(std::string_view text) {
  if (text.starts_with('/')) return true;
  return text.size() >= 3 && text[1] == ':' && (text[2] == '\\' || text[2] == '/');
}

std::string RedactText(std::string_view text) { return RedactLocalPaths(RedactSecrets(text)); }

std::string SummarizeText(std::string_view text) {
  std::string out = RedactText(text);
  if (out.size() <= kSummaryLimit) return out;
  out.resize(base::text::TruncateToValidUTF8(out, kSummaryLimit).size());
  // A cut through a redacted assignment leaves its key and sign before part of the marker, or
  // before none of it, which reads as a new secret when the summary is sanitised again: the whole
  // assignment goes, so that summarising a summary changes nothing.
  for (size_t start; (start = TrailingSecretStart(out)) != std::string_view::npos;) {
    out.resize(start);
  }
  return out;
}

std::string SummarizeJSON(const json::Value& value) {
  const std::string compact = json::CompactSorted(value);
  return std::string(base::text::TruncateToValidUTF8(compact, kSummaryLimit));
}

namespace {

json::Value RedactValueAtDepth(const json::Value& v, int depth) {
  if ((v.is_object() || v.is_array()) && depth >= kMaxNesting) return kRedacted;
  if (v.is_object()) {
    json::Value out = json::Value::object();
    for (const auto& [key, element] : v.items()) {
      out[key] =
          IsSensitiveKey(key) ? json::Value(kRedacted) : RedactValueAtDepth(element, depth + 1);
    }
    return out;
  }
  if (v.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& element : v) out.push_back(RedactValueAtDepth(element, depth + 1));
    return out;
  }
  if (v.is_string()) return RedactText(v.get_ref<const std::string&>());
  return v;
}

}  // namespace

json::Value RedactValue(const json::Value& v) { return RedactValueAtDepth(v, 0); }

json::Value SanitizePayload(const json::Value& payload,
                            const std::set<std::string, std::less<>>& typed) {
  return SanitizeValue(payload, &typed, 0);
}

}  // namespace qv::record::telemetry
