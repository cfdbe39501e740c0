// URL parsing, redaction and escaping (the URL half of base/http.h).
#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/text.h"

namespace qv::base::http {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

constexpr char kHex[] = "0123456789ABCDEF";

// Takes an unsigned char because a negative char would index outside kHex. Byte 0xE9 gives "%E9":
// the high half is 14, the low half 9.
void AppendPercent(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

Error ParseError(std::string_view raw, std::string_view why) {
  return Errorf("parse {}: {}", text::Quote(RedactURL(raw)), why);
}

// Characters a host name may hold: letters, digits, the unreserved and sub-delimiter marks,
// "%" (zone identifiers) and any non-ASCII byte (international names).
bool ValidHostChar(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  if (IsUnreserved(c)) return true;
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case '%': return true;
    default: return false;
  }
}

// Splits "user@host:port" into the URL's fields.
Status ParseAuthority(std::string_view raw, std::string_view authority, URL& u) {
  // The last "@" ends the user information, so "a@b@host" gives "a@b" and "host". It is cut off
  // first because it may hold colons that would otherwise be taken for the port's.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.UserInfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  // For "[::1]:8080", close is 4, the host becomes "::1" and the port "8080". The brackets are not
  // stored; HostPort puts them back around a host that holds a colon.
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return Fail(ParseError(raw, "missing ']' in host"));
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        return Fail(ParseError(raw, fmt::format("invalid port {} after host", text::Quote(after))));
      }
      port = after.substr(1);
      has_port = true;
    }
    host = host.substr(1, close - 1);
    for (char c : host) {
      if (!(ValidHostChar(c) || c == ':')) {
        return Fail(ParseError(
            raw, fmt::format("invalid character {} in host name", text::Quote(std::string(1, c)))));
      }
    }
  } else {
    // Searching from the right splits "a:b:80" into "a:b" and "80"; the loop below then refuses
    // the colon left in the host, since one is allowed only between brackets.
    if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
      has_port = true;
    }
    for (char c : host) {
      if (!ValidHostChar(c)) {
        return Fail(ParseError(
            raw, fmt::format("invalid character {} in host name", text::Quote(std::string(1, c)))));
      }
    }
  }
  // "host:" with nothing after the colon is accepted and stored like a URL without a port. Other
  // ports must be all digits and at most 65535.
  if (has_port && !port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    bool digits_only = std::all_of(port.begin(), port.end(), IsDigit);
    if (!digits_only || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
      return Fail(ParseError(
          raw, fmt::format("invalid port {} after host", text::Quote(":" + std::string(port)))));
    }
  }
  u.Host = std::string(host);
  u.Port = std::string(port);
  return Ok();
}

}  // namespace

Result<URL> ParseURL(std::string_view raw) {
  for (char c : raw) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return Fail(ParseError(raw, "invalid control character in URL"));
  }
  URL u;
  std::string_view rest = raw;
  // Goes first so that a "?", "/" or ":" inside the fragment is not taken for a delimiter.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.Fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter followed by letters, digits, "+", "-" or ".", ended by ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (i > 0 && (IsDigit(c) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return Fail(ParseError(raw, "missing protocol scheme"));
      u.Scheme = text::ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  bool authority_form =
      text::HasPrefix(rest, "//") && (!u.Scheme.empty() || !text::HasPrefix(rest, "///"));
  if (authority_form) {
    std::string_view authority = rest.substr(2);
    std::string_view path;
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      path = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    QV_RETURN_IF_ERROR(ParseAuthority(raw, authority, u));
    rest = path;
  } else if (u.Scheme.empty()) {
    // A relative reference whose first segment holds a colon would read as a scheme.
    auto colon = rest.find(':');
    // find gives npos when there is no slash, so "1a:b" is refused, while "a/b:c" passes because
    // its colon follows the slash.
    if (colon != std::string_view::npos && colon < rest.find('/')) {
      return Fail(ParseError(raw, "first path segment in URL cannot contain colon"));
    }
  }
  u.Path = std::string(rest);
  return u;
}

std::string URL::HostPort() const {
  std::string out = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  if (!Port.empty()) out += ":" + Port;
  return out;
}

// Relies on the lower-case scheme and the checked digits that ParseURL stores. Gives 0 when there
// is no port and the scheme is none of these four.
int URL::EffectivePort() const {
  if (!Port.empty()) {
    int value = 0;
    std::from_chars(Port.data(), Port.data() + Port.size(), value);
    return value;
  }
  if (Scheme == "http" || Scheme == "ws") return 80;
  if (Scheme == "https" || Scheme == "wss") return 443;
  return 0;
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  bool has_authority = !Host.empty() || !UserInfo.empty();
  if (has_authority || (!Scheme.empty() && text::HasPrefix(Path, "/"))) {
    out += "//";
    if (!UserInfo.empty()) out += UserInfo + "@";
    out += HostPort();
  }
  if (!Path.empty() && Path.front() != '/' && has_authority) out += "/";
  out += Path;
  if (!RawQuery.empty()) out += "?" + RawQuery;
  if (!Fragment.empty()) out += "#" + Fragment;
  return out;
}

std::string RedactURL(std::string_view url) {
  std::string_view s = url.substr(0, std::min(url.find('?'), url.find('#')));
  size_t auth_start = std::string_view::npos;
  if (auto p = s.find("://"); p != std::string_view::npos) {
    auth_start = p + 3;
  } else if (text::HasPrefix(s, "//")) {
    auth_start = 2;
  }
  if (auth_start == std::string_view::npos) return std::string(s);
  size_t auth_end = std::min(s.find('/', auth_start), s.size());
  std::string_view authority = s.substr(auth_start, auth_end - auth_start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(s);
  return std::string(s.substr(0, auth_start)) + std::string(authority.substr(at + 1)) +
         std::string(s.substr(auth_end));
}

Result<std::string> URLOnOrigin(std::string_view base, std::string_view path) {
  auto leaves = [&] {
    return Fail(Errorf("path {} does not stay on {}", text::Quote(path), RedactURL(base)));
  };
  // A path that does not begin with one "/" could be read as user information ("@host"), a
  // scheme ("http://host") or an authority ("//host"); a backslash is a "/" to some parsers.
  if (!text::HasPrefix(path, "/") || text::HasPrefix(path, "//")) return leaves();
  for (char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '@' || c == '\\' || b < 0x20 || b == 0x7f) return leaves();
  }
  QV_ASSIGN_OR_RETURN(URL origin, ParseURL(base));
  if (origin.Scheme.empty() || origin.Host.empty()) return leaves();
  std::string_view prefix = base;
  while (text::HasSuffix(prefix, "/")) prefix.remove_suffix(1);
  std::string joined = std::string(prefix) + std::string(path);
  // Whatever the checks above missed, the joined URL must still name base's origin.
  auto u = ParseURL(joined);
  // Comparing effective ports treats a missing port and the scheme's default port as equal.
  if (!u || u->Scheme != origin.Scheme || u->UserInfo != origin.UserInfo ||
      u->Host != origin.Host || u->EffectivePort() != origin.EffectivePort()) {
    return leaves();
  }
  return joined;
}

// A space becomes "+", so a literal "+" has to become "%2B" to stay distinct: "a b+c" gives
// "a+b%2Bc".
std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (IsUnreserved(c)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendPercent(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

// "/" becomes "%2F" and a space "%20", so this suits a single path segment; a whole path would
// lose its separators.
std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    bool keep =
        IsUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) {
      out += c;
    } else {
      AppendPercent(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

// Sorts its own copy by unescaped key. The stable sort keeps repeated keys in the order given, so
// b=2, a=1, b=1 yields "a=1&b=2&b=1".
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> pairs) {
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

}  // namespace qv::base::http
