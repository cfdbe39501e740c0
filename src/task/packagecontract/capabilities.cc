#include "task/packagecontract/capabilities.h"

#include "base/http.h"
#include "base/json_fields.h"
#include "base/text.h"

namespace qv::task::packagecontract {

namespace {

using base::text::Quote;

// The offset just past the JSON value that starts at the first non-space byte of s, found by
// bracket matching (strings and escapes respected). It does not validate: the slice is parsed
// afterwards, and an unterminated value simply runs to the end. A scalar takes at least one byte
// so that a stray delimiter is handed to the parser, which names it.
size_t ValueEnd(std::string_view s) {
  size_t i = base::text::SkipJSONSpace(s, 0);
  if (i >= s.size()) return i;
  auto scan_string = [&s](size_t j) {  // j is just past the opening quote
    while (j < s.size()) {
      if (s[j] == '\\') {
        j += 2;
      } else if (s[j] == '"') {
        return j + 1;
      } else {
        ++j;
      }
    }
    return s.size();
  };
  const char first = s[i];
  if (first == '"') return scan_string(i + 1);
  if (first == '{' || first == '[') {
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = scan_string(i + 1);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return s.size();
  }
  ++i;
  while (i < s.size() && !base::text::IsJSONSpace(s[i]) && s[i] != '{' && s[i] != '[' &&
         s[i] != '"' && s[i] != ',' && s[i] != ']' && s[i] != '}' && s[i] != ':') {
    ++i;
  }
  return std::min(i, s.size());
}

bool IsAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// ^[A-Za-z0-9][A-Za-z0-9._-]*$
bool ValidName(std::string_view n) {
  if (n.empty() || !IsAlnum(n[0])) return false;
  for (char c : n.substr(1)) {
    if (!IsAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// ^[A-Za-z0-9][A-Za-z0-9._+/-]*$ and none of the shell's special characters.
bool ValidCommand(std::string_view cmd) {
  if (cmd.empty() || !IsAlnum(cmd[0])) return false;
  for (char c : cmd.substr(1)) {
    if (!IsAlnum(c) && c != '.' && c != '_' && c != '+' && c != '/' && c != '-') return false;
  }
  return cmd.find_first_of("|;&`$() \t\r\n") == std::string_view::npos;
}

// ^[a-fA-F0-9]{64}$
bool ValidDigest(std::string_view d) {
  if (d.size() != 64) return false;
  for (char c : d) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// A package-relative directory must stay inside the package: not empty, not rooted, no
// backslash, and its cleaned form neither "." nor ".." nor climbing out with "../".
bool SafeRelativePath(std::string_view p) {
  if (p.empty() || p.front() == '/' || p.find('\\') != std::string_view::npos) return false;
  int depth = 0;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (--depth < 0) return false;
      continue;
    }
    ++depth;
  }
  return depth > 0;
}

Status CheckPackaged(std::string_view kind, const std::string& id, const std::string& name,
                     const std::string& path, const std::string& version,
                     const std::string& sha256) {
  if (id.empty() || version.empty() || !ValidName(name)) {
    return Fail(Errorf("{} identity is invalid", kind));
  }
  if (!SafeRelativePath(path)) return Fail(Errorf("unsafe capability path {}", Quote(path)));
  if (!ValidDigest(sha256)) return Fail(Errorf("{} {} requires a SHA-256 digest", kind, name));
  return Ok();
}

bool HttpURL(const std::string& raw) {
  auto u = base::http::ParseURL(raw);
  return u && (u->Scheme == "http" || u->Scheme == "https") && !u->Host.empty();
}

Status CheckMCP(const MCPServerCapability& s) {
  if (!ValidName(s.Name)) return Fail(Errorf("MCP server name {} is invalid", Quote(s.Name)));
  if (s.Transport == "stdio") {
    if (!ValidCommand(s.Command)) {
      return Fail(Errorf("MCP server {} command must be an executable name", s.Name));
    }
    if (!s.URL.empty()) {
      return Fail(Errorf("MCP server {} stdio transport cannot define url", s.Name));
    }
    return Ok();
  }
  if (s.Transport == "http" || s.Transport == "sse") {
    if (!HttpURL(s.URL)) return Fail(Errorf("MCP server {} requires an http or https URL", s.Name));
    if (!s.Command.empty()) {
      return Fail(Errorf("MCP server {} remote transport cannot define command", s.Name));
    }
    return Ok();
  }
  return Fail(Errorf("MCP server {} transport {} is unsupported", s.Name, Quote(s.Transport)));
}

Result<CapabilitiesDocument> DecodeCapabilitiesDocument(std::string_view document) {
  const size_t end = ValueEnd(document);
  QV_ASSIGN_OR_RETURN(json::Value v, json::ParseStrict(document.substr(0, end)));
  QV_ASSIGN_OR_RETURN(CapabilitiesDocument doc, json::FromValue<CapabilitiesDocument>(v));
  const std::string_view rest = document.substr(base::text::SkipJSONSpace(document, end));
  if (!rest.empty()) {
    QV_RETURN_IF_ERROR(json::ParseStrict(rest.substr(0, ValueEnd(rest))));
    return Fail(Error::New("multiple JSON values"));
  }
  return doc;
}

}  // namespace

namespace {

using json::Member;

// Every record of the document refuses members it does not list, whoever decodes it.
using Pkg = PackagedCapability;

using Plugin = PluginCapability;

using MCP = MCPServerCapability;

}  // namespace

Result<CapabilitiesDocument> ParseCapabilities(std::string_view document) {
  auto decoded = DecodeCapabilitiesDocument(document);
  if (!decoded) return Fail(decoded.error().Wrap("decode capabilities"));
  const CapabilitiesDocument& doc = *decoded;
  if (doc.SchemaVersion != kCapabilitiesSchema) {
    return Fail(Errorf("unsupported capability schema {}", Quote(doc.SchemaVersion)));
  }
  for (const PackagedCapability& s : doc.Skills) {
    QV_RETURN_IF_ERROR(CheckPackaged("skill", s.ID, s.Name, s.Path, s.Version, s.SHA256));
  }
  for (const PluginCapability& p : doc.Plugins) {
    QV_RETURN_IF_ERROR(CheckPackaged("plugin", p.ID, p.Name, p.Path, p.Version, p.SHA256));
    if (p.Providers.empty()) return Fail(Errorf("plugin {} providers are required", p.Name));
  }
  for (const MCPServerCapability& m : doc.MCPServers) {
    QV_RETURN_IF_ERROR(CheckMCP(m));
  }
  return decoded;
}

}  // namespace qv::task::packagecontract
