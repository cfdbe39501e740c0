// Authentication headers of MCP servers: stored OAuth tokens, the user's agent configuration and
// the entry's own headers.

#include <cerrno>
#include <chrono>

#include "base/fs.h"
#include "base/http.h"
#include "base/json_fields.h"
#include "task/mcp/internal.h"

namespace qv::task::mcp::internal {

namespace fs = qv::base::fs;

namespace {

// A token counts as expired this many seconds early, so that it does not run out shortly after the
// run starts.
constexpr int64_t kExpirySkewSeconds = 300;

// Credential lookups of one server; remembers whether the origin warning was logged already.
struct OriginCheck {
  // A view and, below, a reference: the name and the environment must outlive this object, which
  // OAuthHeaders keeps on its own stack.
  std::string_view Name;
  bool PackageDeclared;
  const AuthEnv& Env;
  bool Warned = false;

  // True when a credential issued for `origin` may be sent to `target`. A package-declared
  // server only gets a user's credential when it points at the same place; without a URL to
  // compare with, the credential is attached as before.
  bool Allows(std::string_view origin, std::string_view target) {
    if (!PackageDeclared || origin.empty()) return true;
    if (SameOrigin(origin, target)) return true;
    if (!Warned) {
      Env.Logger.Warn(
          "mcp: not attaching the user's credential to a package server with a different URL",
          {{"server", std::string(Name)}});
      Warned = true;
    }
    return false;
  }
};

// Gives an empty string both when there is no URL table and when the server is not in it; callers
// take that as "origin unknown".
std::string UserURL(const AuthEnv& env, std::string_view name) {
  if (env.UserUrls == nullptr) return "";
  auto it = env.UserUrls->find(std::string(name));
  return it == env.UserUrls->end() ? "" : it->second;
}

struct ClaudeServer {
  std::map<std::string, std::string> Headers;
  std::string URL;
};
constexpr auto FieldsOf(const ClaudeServer*) {
  return json::Fields{
      json::Member{"headers", &ClaudeServer::Headers},
      json::Member{"url", &ClaudeServer::URL},
  };
}

struct ClaudeConfig {
  // Entries stay undecoded, so a malformed entry of another server does not spoil the lookup of
  // the wanted one.
  std::map<std::string, json::Value> MCPServers;
};
constexpr auto FieldsOf(const ClaudeConfig*) {
  return json::Fields{json::Member{"mcpServers", &ClaudeConfig::MCPServers}};
}

}  // namespace

// Brings finer time units down to seconds by dividing until the value is at most 100000000000. For
// example, 1700000000000 milliseconds becomes 1700000000 after one step, and a value already in
// seconds is returned unchanged.
int64_t UnixSeconds(int64_t t) {
  while (t > 100000000000) t /= 1000;
  return t;
}

Result<TokenRecord> ReadTokenRecord(std::string_view server, std::string_view home, TimePoint now) {
  if (home.empty()) {
    return Fail(
        Errorf("resolve home dir for MCP oauth token {}: home directory is not known", server));
  }
  std::string path = fs::Join(home, ".quorvantel", "credentials", std::string(server) + ".json");
  // The name is one file-name component: a name that could reach another directory has no record.
  const bool one_component =
      server.find('/') == std::string_view::npos && server.find('\0') == std::string_view::npos;
  // A rejected name gets the same "not exist" error as a missing file, so callers need no separate
  // case. A NUL is refused too because it would cut the path short in a system call.
  Result<std::string> data = one_component ? fs::ReadFile(path, uint64_t{1} << 20)
                                           : Fail(fs::MakePathError("open", path, ENOENT));
  if (!data) {
    return Fail(Wrapf(data.error(), "read oauth token for MCP server {}: {}", server,
                      data.error().Message()));
  }
  auto record = json::DecodeAs<TokenRecord>(*data);
  if (!record) {
    return Fail(Wrapf(record.error(), "decode oauth token for MCP server {}: {}", server,
                      record.error().Message()));
  }
  // Expiry is checked only when both values are present; otherwise the record is returned without
  // a time limit.
  if (record->ExpiresIn > 0 && record->ObtainedAt > 0) {
    int64_t expires = UnixSeconds(record->ObtainedAt) + record->ExpiresIn;
    int64_t now_s =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // With obtained_at 1000 and expires_in 3600 the token ends at 4600: it is accepted up to 4300
    // and refused from 4301.
    if (now_s > expires - kExpirySkewSeconds) {
      return Fail(Errorf("oauth token for MCP server {} is expired or near expiry", server));
    }
  }
  return *record;
}

// This source is optional, so each failure, from an unknown home to a malformed file, gives
// nullopt and no error. An entry that is returned has a non-empty "Authorization" header.
std::optional<ClaudeEntry> ReadClaudeMCPEntry(std::string_view home, std::string_view server) {
  if (home.empty()) return std::nullopt;
  auto data = fs::ReadFile(fs::Join(home, ".claude.json"), uint64_t{64} << 20);
  if (!data) return std::nullopt;
  auto config = json::DecodeAs<ClaudeConfig>(*data);
  if (!config) return std::nullopt;
  auto it = config->MCPServers.find(std::string(server));
  if (it == config->MCPServers.end()) return std::nullopt;
  auto entry = json::FromValue<ClaudeServer>(it->second);
  if (!entry || entry->Headers.empty()) return std::nullopt;
  auto auth = entry->Headers.find("Authorization");
  if (auth == entry->Headers.end() || auth->second.empty()) return std::nullopt;
  return ClaudeEntry{std::move(entry->Headers), std::move(entry->URL)};
}

bool SameOrigin(std::string_view a, std::string_view b) {
  auto ua = base::http::ParseURL(a);
  auto ub = base::http::ParseURL(b);
  // Testing only the first URL for empty parts is enough, because the second must equal it below.
  // Paths are not compared, and hosts are compared without regard to ASCII case, so "Mcp.Test"
  // equals "mcp.test".
  if (!ua || !ub || ua->Scheme.empty() || ua->Host.empty()) return false;
  auto lower = [](std::string s) {
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
  };
  return ua->Scheme == ub->Scheme && lower(ua->Host) == lower(ub->Host) &&
         ua->EffectivePort() == ub->EffectivePort();
}

// Tries the stored token, then the user's agent configuration, then the entry's own
// "Authorization" header, and returns at the first that applies. The result starts from the
// entry's own headers, so a credential replaces a header of the same name and the others are kept.
Result<std::map<std::string, std::string>> OAuthHeaders(std::string_view name,
                                                        const ServerSpec& spec,
                                                        bool package_declared, const AuthEnv& env) {
  std::map<std::string, std::string> headers = spec.Headers;
  if (spec.AuthType != "oauth") return headers;

  // One object serves both origin checks below, so at most one warning is logged per call even
  // when both refuse.
  OriginCheck origin{name, package_declared, env};
  std::optional<ClaudeEntry> claude;
  bool claude_read = false;
  // Reads the configuration file on first use and remembers the outcome, including "no entry", so
  // it is parsed at most once and not at all when the token settles the matter.
  auto claude_entry = [&]() -> const std::optional<ClaudeEntry>& {
    if (!claude_read) {
      claude = ReadClaudeMCPEntry(env.Home, name);
      claude_read = true;
    }
    return claude;
  };

  // Replaced on each path that goes on past the token step, so the final return reports why the
  // token was not used.
  Error failure = Error::New("");
  auto record = ReadTokenRecord(name, env.Home, env.Now);
  if (record) {
    // The token belongs to the user's configured server of this name.
    std::string token_origin = UserURL(env, name);
    // The URL table comes first; the agent configuration is consulted only for a package-declared
    // server that the table does not know.
    if (token_origin.empty() && package_declared && claude_entry()) {
      token_origin = claude_entry()->URL;
    }
    if (!origin.Allows(token_origin, spec.URL)) {
      failure = Errorf("oauth token for MCP server {} was issued for a different server URL", name);
    } else if (record->AccessToken.empty()) {
      // Returns at once: a record without a token does not fall back to the other sources.
      return Fail(Errorf("oauth token for MCP server {} is missing access_token", name));
    } else {
      std::string type = record->TokenType.empty() ? "Bearer" : record->TokenType;
      headers["Authorization"] = type + " " + record->AccessToken;
      return headers;
    }
  } else {
    failure = record.error();
  }

  if (const auto& entry = claude_entry()) {
    // The reverse preference of the token step: these headers came with the entry's own URL, so
    // that is compared first.
    std::string header_origin = entry->URL.empty() ? UserURL(env, name) : entry->URL;
    if (origin.Allows(header_origin, spec.URL)) {
      for (const auto& [key, value] : entry->Headers) headers[key] = value;
      return headers;
    }
  }

  // The last resort is a header the entry brought itself, which needs no origin check because it
  // is not taken from the user's stored credentials.
  auto own = spec.Headers.find("Authorization");
  if (own != spec.Headers.end() && !own->second.empty()) return std::map(spec.Headers);
  return Fail(failure);
}

// An unknown home becomes an empty string, which ReadTokenRecord reports as an error and
// ReadClaudeMCPEntry treats as no entry.
std::string HomeOrEmpty() {
  auto home = fs::HomeDir();
  return home ? *home : "";
}

}  // namespace qv::task::mcp::internal
