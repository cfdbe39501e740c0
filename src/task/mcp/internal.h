// Pieces of the MCP configuration loader, exposed for its own tests. Not for other packages.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/log.h"
#include "task/mcp/loader.h"

namespace qv::task::mcp::internal {

namespace json = qv::base::json;

inline constexpr std::string_view kSourceUser = "user";
inline constexpr std::string_view kSourceTask = "task";
inline constexpr std::string_view kSourceSkills = "skills";

// A server entry as the input documents write it ("name" only in the list forms).
struct ServerSpec {
  std::string Name;
  std::string Type;
  std::string Transport;
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string URL;
  std::string AuthType;
  std::map<std::string, std::string> Headers;
};
constexpr auto FieldsOf(const ServerSpec*) {
  return base::json::Fields{
      base::json::Member{"name", &ServerSpec::Name},
      base::json::Member{"type", &ServerSpec::Type},
      base::json::Member{"transport", &ServerSpec::Transport},
      base::json::Member{"command", &ServerSpec::Command},
      base::json::Member{"args", &ServerSpec::Args},
      base::json::Member{"env", &ServerSpec::Env},
      base::json::Member{"url", &ServerSpec::URL},
      base::json::Member{"authType", &ServerSpec::AuthType},
      base::json::Member{"headers", &ServerSpec::Headers},
  };
}

// A stored OAuth token (<home>/.quorvantel/credentials/<server>.json).
struct TokenRecord {
  std::string TokenType;
  std::string AccessToken;
  int64_t ExpiresIn = 0;
  int64_t ObtainedAt = 0;
};
constexpr auto FieldsOf(const TokenRecord*) {
  return base::json::Fields{
      base::json::Member{"token_type", &TokenRecord::TokenType},
      base::json::Member{"access_token", &TokenRecord::AccessToken},
      base::json::Member{"expires_in", &TokenRecord::ExpiresIn},
      base::json::Member{"obtained_at", &TokenRecord::ObtainedAt},
  };
}

// Reduces a Unix time written in seconds, milliseconds or microseconds to seconds.
int64_t UnixSeconds(int64_t t);

// Reads and checks the stored token of one server. `home` empty: no home directory. Fails when the
// record is missing, unreadable, undecodable, or expires within 300 s of `now`.
Result<TokenRecord> ReadTokenRecord(std::string_view server, std::string_view home, TimePoint now);

// The user's agent configuration entry for one server (<home>/.claude.json).
struct ClaudeEntry {
  std::map<std::string, std::string> Headers;
  std::string URL;
};
// The entry named exactly `server`, when it holds a non-empty "Authorization" header.
std::optional<ClaudeEntry> ReadClaudeMCPEntry(std::string_view home, std::string_view server);

// True when both URLs parse and have the same scheme, host (ignoring case) and effective port.
bool SameOrigin(std::string_view a, std::string_view b);

// Everything the authentication of one server looks at besides the entry itself.
struct AuthEnv {
  std::string Home;  // empty: no home directory
  TimePoint Now;
  // URLs of the user's own configured servers, by name (before the package replaced them).
  const std::map<std::string, std::string>* UserUrls = nullptr;
  base::log::Logger Logger;
};

// The headers of one server (its own headers plus the resolved "Authorization"), or the failure
// that made authentication impossible. `package_declared` turns on the check that a user's
// credential is only attached to a server at the URL it was issued for.
Result<std::map<std::string, std::string>> OAuthHeaders(std::string_view name,
                                                        const ServerSpec& spec,
                                                        bool package_declared, const AuthEnv& env);

// What the cloud proxy check and projection look at on this host.
struct LocalHost {
  std::string Home;  // "" for no home directory
  TimePoint Now;
  std::string Uvx;  // the daemon's uvx (found in its PATH), "" when it has none
};
// The values of the running daemon.
LocalHost CurrentLocalHost();

// True for the daemon's uvx (`daemon_uvx`: by the bare name "uvx" or by that program's absolute
// path) whose first argument is the cloud MCP proxy package, with or without a version.
bool IsMeroviaCloudMCPProxy(std::string_view command, const std::vector<std::string>& args,
                            const std::string& daemon_uvx);

// ProjectLocalCommandEnv on the given host. `package_env`: the environment comes from a package;
// one holding uv or pip settings or PATH gets no credentials.
std::map<std::string, std::string> ProjectLocalCommandEnvAt(
    std::string_view command, const std::vector<std::string>& args,
    const std::map<std::string, std::string>& env, bool package_env, const LocalHost& host);

// The exact bytes of <bootstrap>/mcp.json for servers sorted by name.
std::string RenderConfig(const std::vector<LoadedServer>& servers);

// Writes the file with its directory; the mode follows whether any server holds secrets.
Status WriteConfig(const std::string& path, const std::vector<LoadedServer>& servers);

// The home directory, or "" when it cannot be found.
std::string HomeOrEmpty();

}  // namespace qv::task::mcp::internal
