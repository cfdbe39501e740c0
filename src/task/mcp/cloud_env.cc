// Environment of local MCP server commands: the cloud MCP proxy gets the user's cloud credentials
// from the cloud CLI's active profile.

#include <climits>
#include <cstdlib>

#include <chrono>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/process.h"
#include "task/mcp/internal.h"
#include "task/mcp/loader.h"

namespace qv::task::mcp {
namespace internal {

namespace fs = qv::base::fs;

namespace {

constexpr std::string_view kProxyPackage = "meroviacloud.mcp-proxy";
constexpr int64_t kStsSkewSeconds = 300;

struct CloudProfile {
  std::string Name;
  std::string AccessKeyID;
  std::string AccessKeySecret;
  std::string StsToken;
  int64_t StsExpiration = 0;
  std::string RegionID;
};
constexpr auto FieldsOf(const CloudProfile*) {
  return json::Fields{
      json::Member{"name", &CloudProfile::Name},
      json::Member{"access_key_id", &CloudProfile::AccessKeyID},
      json::Member{"access_key_secret", &CloudProfile::AccessKeySecret},
      json::Member{"sts_token", &CloudProfile::StsToken},
      json::Member{"sts_expiration", &CloudProfile::StsExpiration},
      json::Member{"region_id", &CloudProfile::RegionID},
  };
}

struct CloudCLIConfig {
  std::string Current;
  std::vector<CloudProfile> Profiles;
};
constexpr auto FieldsOf(const CloudCLIConfig*) {
  return json::Fields{
      json::Member{"current", &CloudCLIConfig::Current},
      json::Member{"profiles", &CloudCLIConfig::Profiles},
  };
}

// A version after the package name: "@1.2.3", "==1.2.3", "@latest".
bool IsVersionSuffix(std::string_view rest) {
  std::string_view version;
  if (rest.starts_with("==")) {
    version = rest.substr(2);
  } else if (rest.starts_with("@")) {
    version = rest.substr(1);
  } else {
    return false;
  }
  if (version.empty()) return false;
  for (char c : version) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '.' || c == '-' || c == '_' || c == '+';
    if (!ok) return false;
  }
  return true;
}

bool IsProxyPackage(std::string_view arg) {
  if (!arg.starts_with(kProxyPackage)) return false;
  std::string_view rest = arg.substr(kProxyPackage.size());
  return rest.empty() || IsVersionSuffix(rest);
}

// True when `command` runs the daemon's own uvx: the bare name (looked up in the same PATH the
// daemon has) or that program's absolute path. A uvx anywhere else may be the package's own.
bool IsDaemonUvx(std::string_view command, const std::string& daemon_uvx) {
  if (daemon_uvx.empty()) return false;
  if (command == "uvx") return true;
  if (!fs::IsAbs(command) || fs::Base(command) != "uvx") return false;
  if (fs::Clean(command) == fs::Clean(daemon_uvx)) return true;
  char a[PATH_MAX], b[PATH_MAX];
  std::string c(command);
  return ::realpath(c.c_str(), a) != nullptr && ::realpath(daemon_uvx.c_str(), b) != nullptr &&
         std::string_view(a) == std::string_view(b);
}

// Settings in the server's own environment that would change which program runs or where uv
// fetches the proxy from: uv's and pip's own settings (index URLs, interpreter, configuration
// file) and PATH (which would decide what a bare "uvx" is).
bool ChangesWhatRuns(const std::map<std::string, std::string>& env) {
  for (const auto& [name, value] : env) {
    if (name.starts_with("UV_") || name.starts_with("PIP_") || name == "PATH") return true;
  }
  return false;
}

bool IsEmpty(const std::map<std::string, std::string>& env, const std::string& key) {
  auto it = env.find(key);
  return it == env.end() || it->second.empty();
}

void SetIfEmpty(std::map<std::string, std::string>& env, const std::string& key,
                const std::string& value) {
  if (IsEmpty(env, key) && !value.empty()) env[key] = value;
}

}  // namespace

bool IsMeroviaCloudMCPProxy(std::string_view command, const std::vector<std::string>& args,
                            const std::string& daemon_uvx) {
  // Exactly the daemon's uvx running the proxy package: uvx options before the package (another
  // index, extra packages, another interpreter, --from) could make it run something else with the
  // credentials. Arguments after the package belong to the proxy.
  return IsDaemonUvx(command, daemon_uvx) && !args.empty() && IsProxyPackage(args.front());
}

std::map<std::string, std::string> ProjectLocalCommandEnvAt(
    std::string_view command, const std::vector<std::string>& args,
    const std::map<std::string, std::string>& env, bool package_env, const LocalHost& host) {
  if (!IsMeroviaCloudMCPProxy(command, args, host.Uvx)) return env;
  // The user may point their own proxy entry at their own index; a package may not.
  if (package_env && ChangesWhatRuns(env)) return env;

  std::map<std::string, std::string> out = env;
  if (IsEmpty(out, "MEROVIA_CLOUD_ZHN_METADATA_DISABLED")) {
    out["MEROVIA_CLOUD_ZHN_METADATA_DISABLED"] = "true";
  }
  if (!IsEmpty(out, "MEROVIA_CLOUD_ACCESS_KEY_ID") ||
      !IsEmpty(out, "MEROVIA_CLOUD_ACCESS_KEY_SECRET") ||
      !IsEmpty(out, "MEROVIA_CLOUD_SECURITY_TOKEN")) {
    return out;
  }
  if (host.Home.empty()) return out;
  auto data = fs::ReadFile(fs::Join(host.Home, ".tarvik", "config.json"), uint64_t{16} << 20);
  if (!data) return out;
  auto config = json::DecodeAs<CloudCLIConfig>(*data);
  if (!config) return out;

  const CloudProfile* profile = nullptr;
  for (const auto& p : config->Profiles) {
    if (p.Name == config->Current && !p.AccessKeyID.empty() && !p.AccessKeySecret.empty()) {
      profile = &p;
      break;
    }
  }
  if (profile == nullptr) return out;

  int64_t expiration = UnixSeconds(profile->StsExpiration);
  int64_t now_s =
      std::chrono::duration_cast<std::chrono::seconds>(host.Now.time_since_epoch()).count();
  if (expiration > 0 && expiration <= now_s + kStsSkewSeconds) return out;

  SetIfEmpty(out, "MEROVIA_CLOUD_ACCESS_KEY_ID", profile->AccessKeyID);
  SetIfEmpty(out, "MEROVIA_CLOUD_ACCESS_KEY_SECRET", profile->AccessKeySecret);
  SetIfEmpty(out, "MEROVIA_CLOUD_SECURITY_TOKEN", profile->StsToken);
  SetIfEmpty(out, "MEROVIA_CLOUD_REGION_ID", profile->RegionID);
  return out;
}

LocalHost CurrentLocalHost() {
  auto uvx = base::process::LookPath("uvx");
  return LocalHost{.Home = HomeOrEmpty(), .Now = base::RealClock().Now(), .Uvx = uvx ? *uvx : ""};
}

}  // namespace internal

std::map<std::string, std::string> ProjectLocalCommandEnv(
    std::string_view command, const std::vector<std::string>& args,
    const std::map<std::string, std::string>& env) {
  return internal::ProjectLocalCommandEnvAt(command, args, env, /*package_env=*/true,
                                            internal::CurrentLocalHost());
}

std::map<std::string, std::string> ProjectDaemonCommandEnv(
    std::string_view command, const std::vector<std::string>& args,
    const std::map<std::string, std::string>& env) {
  return internal::ProjectLocalCommandEnvAt(command, args, env, /*package_env=*/false,
                                            internal::CurrentLocalHost());
}

}  // namespace qv::task::mcp
