#include "task/repos/url.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace qv::task::repos {
namespace {

bool IsSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

std::string_view TrimASCIISpace(std::string_view s) {
  auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// A URL with a scheme, split into the parts that matter here.
struct SchemeURL {
  std::string Scheme;  // lower case
  bool HasAuthority = false;
  std::string Host;  // authority without user information
  std::string Rest;  // path, query and fragment, or the opaque part
};

// Parses "scheme:..." the way a URL parser does for the cases a clone URL takes. Returns nullopt
// for text without a scheme and for text no URL parser would accept (so that the caller falls back
// to the scp-like or local-path reading).
std::optional<SchemeURL> ParseSchemeURL(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsSchemeChar(s[i], i == 0)) ++i;
  if (i == 0 || i >= s.size() || s[i] != ':') return std::nullopt;
  for (char c : s) {
    // Control characters and spaces make a URL invalid.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') return std::nullopt;
  }
  SchemeURL u;
  u.Scheme.assign(s.substr(0, i));
  std::transform(u.Scheme.begin(), u.Scheme.end(), u.Scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view rest = s.substr(i + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    size_t at = authority.rfind('@');
    std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    u.HasAuthority = true;
    u.Host.assign(host);
    u.Rest.assign(end == std::string_view::npos ? std::string_view{} : rest.substr(end));
  } else {
    u.Rest.assign(rest);
  }
  return u;
}

std::string FormatSchemeURL(const SchemeURL& u) {
  std::string out = u.Scheme + ":";
  if (u.HasAuthority) out += "//" + u.Host;
  out += u.Rest;
  return out;
}

}  // namespace

std::string ObjectCacheIdentity(std::string_view url) {
  std::string_view s = TrimASCIISpace(url);
  if (auto u = ParseSchemeURL(s)) return FormatSchemeURL(*u);
  size_t at = s.find('@');
  if (at != std::string_view::npos) {
    std::string_view after = s.substr(at + 1);
    if (after.find(':') != std::string_view::npos) return std::string(after);
  }
  return std::string(s);
}

std::string StripURLUserInfo(std::string_view url) {
  auto u = ParseSchemeURL(url);
  if (!u || !u->HasAuthority) return std::string(url);
  return FormatSchemeURL(*u);
}

std::string RedactURLCredentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t sep = text.find("://", pos);
    if (sep == std::string_view::npos) break;
    size_t auth_begin = sep + 3;
    size_t auth_end = auth_begin;
    while (auth_end < text.size()) {
      char c = text[auth_end];
      if (c == '/' || c == '?' || c == '#' || c == '\'' || c == '"' || c == '`' ||
          std::isspace(static_cast<unsigned char>(c)))
        break;
      ++auth_end;
    }
    std::string_view authority = text.substr(auth_begin, auth_end - auth_begin);
    size_t at = authority.rfind('@');
    out.append(text.substr(pos, auth_begin - pos));
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    out.append(authority);
    pos = auth_end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace qv::task::repos
