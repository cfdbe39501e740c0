// Environment of local MCP server commands: the cloud MCP proxy gets the user's cloud credentials
// from the cloud CLI's active profile.

#include <chrono>

#include "base/fs.h"
#include "base/json.h"
#include "runtime/mcp/internal.h"
#include "runtime/mcp/loader.h"

namespace qv::runtime::mcp {
namespace internal {

namespace fs = qv::base::fs;

namespace {

// Matched as a prefix by IsProxyPackage, which then checks what follows the name.
constexpr std::string_view kProxyPackage = "meroviacloud.mcp-proxy";
// An STS token needs more than this many seconds left at launch; one closer to its end counts as
// expired.
constexpr int64_t kStsSkewSeconds = 300;

struct CloudProfile {
  std::string Name;
  std::string AccessKeyID;
  std::string AccessKeySecret;
  std::string StsToken;
  // Stays 0 when the profile gives no expiry, and 0 turns the expiry check off.
  int64_t StsExpiration = 0;
  std::string RegionID;
};
Status Decode(const json::Value& v, CloudProfile& out) {
  return json::ObjectReader(v)
      .Field("name", out.Name)
      .Field("access_key_id", out.AccessKeyID)
      .Field("access_key_secret", out.AccessKeySecret)
      .Field("sts_token", out.StsToken)
      .Field("sts_expiration", out.StsExpiration)
      .Field("region_id", out.RegionID)
      .Finish();
}
struct CloudCLIConfig {
  std::string Current;
  std::vector<CloudProfile> Profiles;
};
Status Decode(const json::Value& v, CloudCLIConfig& out) {
  return json::ObjectReader(v)
      .Field("current", out.Current)
      .Field("profiles", out.Profiles)
      .Finish();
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
  // A bare "@" or "==" names no version, so "meroviacloud.mcp-proxy@" is refused.
  if (version.empty()) return false;
  // One character outside this set refuses the whole argument: "@1;rm" fails at the ";".
  for (char c : version) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '.' || c == '-' || c == '_' || c == '+';
    if (!ok) return false;
  }
  return true;
}

// The prefix match alone would also accept "meroviacloud.mcp-proxyx@1"; its rest, "x@1", starts
// with neither "==" nor "@", so it is refused.
bool IsProxyPackage(std::string_view arg) {
  if (!arg.starts_with(kProxyPackage)) return false;
  std::string_view rest = arg.substr(kProxyPackage.size());
  return rest.empty() || IsVersionSuffix(rest);
}

// A variable set to "" counts as missing, so callers can fill it in.
bool IsEmpty(const std::map<std::string, std::string>& env, const std::string& key) {
  auto it = env.find(key);
  return it == env.end() || it->second.empty();
}

void SetIfEmpty(std::map<std::string, std::string>& env, const std::string& key,
                const std::string& value) {
  if (IsEmpty(env, key) && !value.empty()) env[key] = value;
}

}  // namespace

bool IsMeroviaCloudMCPProxy(std::string_view command, const std::vector<std::string>& args) {
  if (command.empty() || fs::Base(command) != "uvx") return false;
  // The package uvx runs: the value of --from when given, else its first positional argument.
  // Only that argument counts, so the proxy's name as some other argument (or as the prefix of
  // another package's name) does not hand out cloud credentials.
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // The first --from decides the answer, and a trailing --from without a value gives false.
    if (arg == "--from") return i + 1 < args.size() && IsProxyPackage(args[i + 1]);
    if (arg.starts_with("--from=")) return IsProxyPackage(arg.substr(7));
    if (!arg.starts_with("-")) return IsProxyPackage(arg);
  }
  return false;
}

// Returns a copy of env, extended only for the proxy. Every failure on the way (no home,
// unreadable or undecodable config, no usable profile, expiring token) is silent and returns what
// has been set so far.
std::map<std::string, std::string> ProjectLocalCommandEnvAt(
    std::string_view command, const std::vector<std::string>& args,
    const std::map<std::string, std::string>& env, std::string_view home, TimePoint now) {
  if (!IsMeroviaCloudMCPProxy(command, args)) return env;

  std::map<std::string, std::string> out = env;
  // Set before any early return below, so the proxy gets it even without credentials. A value that
  // is not empty, such as "false", is kept.
  if (IsEmpty(out, "MEROVIA_CLOUD_ZHN_METADATA_DISABLED")) {
    out["MEROVIA_CLOUD_ZHN_METADATA_DISABLED"] = "true";
  }
  // One credential variable already set by the caller blocks the whole profile; filling only the
  // gaps would mix the keys of two identities.
  if (!IsEmpty(out, "MEROVIA_CLOUD_ACCESS_KEY_ID") ||
      !IsEmpty(out, "MEROVIA_CLOUD_ACCESS_KEY_SECRET") ||
      !IsEmpty(out, "MEROVIA_CLOUD_SECURITY_TOKEN")) {
    return out;
  }
  if (home.empty()) return out;
  // Reads with a limit of 16 << 20 = 16777216 bytes (16 MiB).
  auto data = fs::ReadFile(fs::Join(home, ".tarvik", "config.json"), uint64_t{16} << 20);
  if (!data) return out;
  auto config = json::DecodeAs<CloudCLIConfig>(*data);
  if (!config) return out;

  // Points into config->Profiles, so config must outlive its use.
  const CloudProfile* profile = nullptr;
  for (const auto& p : config->Profiles) {
    // An entry with the right name but a missing key or secret is skipped, and a later one of the
    // same name can still be chosen.
    if (p.Name == config->Current && !p.AccessKeyID.empty() && !p.AccessKeySecret.empty()) {
      profile = &p;
      break;
    }
  }
  if (profile == nullptr) return out;

  int64_t expiration = UnixSeconds(profile->StsExpiration);
  int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // With now at 1800000000, an expiry up to and including 1800000300 is refused and 1800000301 is
  // accepted.
  if (expiration > 0 && expiration <= now_s + kStsSkewSeconds) return out;

  // The credential variables are known to be empty here, so for them SetIfEmpty only keeps empty
  // profile values out; the region may already be set by the caller and then stays.
  SetIfEmpty(out, "MEROVIA_CLOUD_ACCESS_KEY_ID", profile->AccessKeyID);
  SetIfEmpty(out, "MEROVIA_CLOUD_ACCESS_KEY_SECRET", profile->AccessKeySecret);
  SetIfEmpty(out, "MEROVIA_CLOUD_SECURITY_TOKEN", profile->StsToken);
  SetIfEmpty(out, "MEROVIA_CLOUD_REGION_ID", profile->RegionID);
  return out;
}

}  // namespace internal

// Supplies the real home directory and clock, which ProjectLocalCommandEnvAt takes as arguments so
// that tests can fix them.
std::map<std::string, std::string> ProjectLocalCommandEnv(
    std::string_view command, const std::vector<std::string>& args,
    const std::map<std::string, std::string>& env) {
  return internal::ProjectLocalCommandEnvAt(command, args, env, internal::HomeOrEmpty(),
                                            base::RealClock().Now());
}

}  // namespace qv::runtime::mcp
