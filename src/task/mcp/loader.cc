/*
 * Builds the effective set of MCP servers for one agent run and writes it to mcp.json. Load wraps
 * LoadImpl, which has MergeSources decode the input documents into one Merged value, then checks
 * required names and resolves environment and headers server by server. The merge must finish
 * before the required check, because a server's final source decides whether it is required and
 * whether its failure ends the load. The file is written last, so an error found while merging or
 * resolving leaves no new file behind.
 */
#include "task/mcp/loader.h"

#include <set>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/log.h"
#include "base/text.h"
#include "task/packagecontract/capabilities.h"
#include "task/mcp/internal.h"

namespace qv::task::mcp {

namespace json = qv::base::json;
namespace fs = qv::base::fs;
using internal::ServerSpec;

namespace {

// The decoder learns JSON member names from the FieldsOf overload beside each struct, so a new
// field needs an entry there as well.
struct UserDocument {
  std::map<std::string, ServerSpec> MCPServers;
};
constexpr auto FieldsOf(const UserDocument*) {
  return json::Fields{json::Member{"mcpServers", &UserDocument::MCPServers}};
}

struct PackageDocument {
  std::map<std::string, ServerSpec> Servers;
};
constexpr auto FieldsOf(const PackageDocument*) {
  return json::Fields{json::Member{"servers", &PackageDocument::Servers}};
}

// Decoded ahead of the rest of skills.json, only to tell its two accepted forms apart.
struct SkillsHead {
  std::string SchemaVersion;
};
constexpr auto FieldsOf(const SkillsHead*) {
  return json::Fields{json::Member{"schemaVersion", &SkillsHead::SchemaVersion}};
}

struct SkillsList {
  std::vector<ServerSpec> MCPServers;
};
constexpr auto FieldsOf(const SkillsList*) {
  return json::Fields{json::Member{"mcpServers", &SkillsList::MCPServers}};
}

// Wraps the cause and repeats its message after the prefix, giving for example "decode mcp json:
// <cause>".
Error Prefixed(std::string_view prefix, const Error& cause) {
  return Wrapf(cause, "{}: {}", prefix, cause.Message());
}

// The servers of every source, later sources replacing earlier ones whole.
struct Merged {
  std::map<std::string, ServerSpec> Servers;
  std::map<std::string, std::string> Sources;
  // URLs of the user's own servers, kept although a package entry may replace them: a user's
  // credential belongs to the URL the user configured.
  std::map<std::string, std::string> UserUrls;
};

// Applies user, package and skills documents in that order; assigning by name is what makes a
// later source win. Servers and Sources are always written together, so each server has a source.
// On an error m may be partly filled, and the caller drops it.
Status MergeSources(const LoadOptions& opts, Merged& m) {
  if (!opts.UserMCPJSON.empty()) {
    auto doc = json::DecodeAs<UserDocument>(opts.UserMCPJSON);
    if (!doc) return Fail(Prefixed("decode user mcp json", doc.error()));
    for (auto& [name, spec] : doc->MCPServers) {
      // "type" stands in for a missing transport in user entries only; package entries do not get
      // this step.
      if (spec.Transport.empty()) spec.Transport = spec.Type;
      // Must run before the move below, which leaves spec.URL unspecified.
      if (!spec.URL.empty()) m.UserUrls[name] = spec.URL;
      m.Servers[name] = std::move(spec);
      m.Sources[name] = std::string(internal::kSourceUser);
    }
  }
  if (!opts.PackageMCPJSON.empty()) {
    auto doc = json::DecodeAs<PackageDocument>(opts.PackageMCPJSON);
    if (!doc) return Fail(Prefixed("decode mcp json", doc.error()));
    for (auto& [name, spec] : doc->Servers) {
      m.Servers[name] = std::move(spec);
      m.Sources[name] = std::string(internal::kSourceTask);
    }
  }
  if (!opts.SkillsJSON.empty()) {
    auto head = json::DecodeAs<SkillsHead>(opts.SkillsJSON);
    if (!head) return Fail(Prefixed("decode skills mcp json", head.error()));
    std::vector<ServerSpec> listed;
    // A non-empty schemaVersion selects the capabilities parser, whose errors pass through without
    // a prefix; otherwise the plain list is read.
    if (!head->SchemaVersion.empty()) {
      QV_ASSIGN_OR_RETURN(auto caps, packagecontract::ParseCapabilities(opts.SkillsJSON));
      for (auto& c : caps.MCPServers) {
        listed.push_back(ServerSpec{.Name = std::move(c.Name),
                                    .Transport = std::move(c.Transport),
                                    .Command = std::move(c.Command),
                                    .Args = std::move(c.Args),
                                    .Env = std::move(c.Env),
                                    .URL = std::move(c.URL),
                                    .AuthType = std::move(c.AuthType),
                                    .Headers = std::move(c.Headers)});
      }
    } else {
      auto list = json::DecodeAs<SkillsList>(opts.SkillsJSON);
      if (!list) return Fail(Prefixed("decode skills mcp json", list.error()));
      listed = std::move(list->MCPServers);
    }
    for (auto& spec : listed) {
      if (spec.Name.empty()) return Fail(Error::New("mcp server name is required"));
      // Copied because spec, including its Name, is moved from on the next line.
      std::string name = spec.Name;
      m.Servers[name] = std::move(spec);
      m.Sources[name] = std::string(internal::kSourceSkills);
    }
  }
  return Ok();
}

// Formats the log value, such as "[api(task) docs(user)]", or "[]" for no servers. Each server
// name must be a key of sources, since at() throws otherwise.
std::string ServersAttr(const std::vector<LoadedServer>& servers,
                        const std::map<std::string, std::string>& sources) {
  std::string out = "[";
  for (size_t i = 0; i < servers.size(); ++i) {
    if (i > 0) out += " ";
    out += servers[i].Name + "(" + sources.at(servers[i].Name) + ")";
  }
  return out + "]";
}

Result<LoadResult> LoadImpl(const LoadOptions& opts) {
  if (opts.BootstrapDir.empty()) return Fail(Error::New("bootstrap dir is required"));
  // Comes before the required check, so required names are not enforced when no document is given.
  if (opts.UserMCPJSON.empty() && opts.PackageMCPJSON.empty() && opts.SkillsJSON.empty()) {
    return LoadResult{};
  }
  Merged m;
  QV_RETURN_IF_ERROR(MergeSources(opts, m));

  std::string path = fs::Join(opts.BootstrapDir, "mcp.json");

  std::set<std::string> required(opts.Policy.RequiredMCPServers.begin(),
                                 opts.Policy.RequiredMCPServers.end());
  // Skills are merged last, so no other source can replace them, and each of their servers becomes
  // required here. Names already listed by the policy collapse in the set.
  for (const auto& [name, source] : m.Sources) {
    if (source == internal::kSourceSkills) required.insert(name);
  }
  // The set is sorted, so with several faults the error names the first server in byte order.
  for (const auto& name : required) {
    auto it = m.Servers.find(name);
    if (it == m.Servers.end()) return Fail(Errorf("required MCP server {} is missing", name));
    if (it->second.Command.empty() && it->second.URL.empty()) {
      return Fail(Errorf("required MCP server {} command or url is required", name));
    }
  }

  const bool zelto = base::text::EqualFold(opts.Provider, "zelto");
  base::log::Logger logger = base::log::Default();
  const internal::LocalHost host = internal::CurrentLocalHost();
  // auth points into m, which must outlive the loop below.
  internal::AuthEnv auth{
      .Home = host.Home, .Now = host.Now, .UserUrls = &m.UserUrls, .Logger = logger};

  LoadResult result;
  result.ConfigPath = path;
  for (const auto& [name, spec] : m.Servers) {
    if (spec.Command.empty() && spec.URL.empty()) {
      return Fail(Errorf("MCP server {} command or url is required", name));
    }
    const std::string& source = m.Sources.at(name);
    std::map<std::string, std::string> env = spec.Env;
    // True for package and skills servers alike; it is passed on to both the environment
    // projection and the header lookup.
    bool package_declared = source != internal::kSourceUser;
    if (zelto) {
      env =
          internal::ProjectLocalCommandEnvAt(spec.Command, spec.Args, env, package_declared, host);
    }
    auto headers = internal::OAuthHeaders(name, spec, package_declared, auth);
    // For zelto, failed OAuth is not fatal: the entry goes on with the headers it declared.
    if (!headers && zelto && spec.AuthType == "oauth") headers = spec.Headers;
    // Replaces whatever OAuthHeaders returned, success or error. A missing dispatch token ends the
    // load even for an optional user server.
    if (spec.AuthType == "quorvantel-dispatch") {
      if (opts.DispatchMCPToken.empty()) {
        return Fail(Errorf("required MCP server {} dispatch token is missing", name));
      }
      // Works on a copy because spec is const here; a declared "Authorization" is overwritten and
      // other headers stay.
      std::map<std::string, std::string> h = spec.Headers;
      h["Authorization"] = "Bearer " + opts.DispatchMCPToken;
      headers = std::move(h);
    }
    if (!headers) {
      // Skills servers are already in required, so only a user server that nobody requires reaches
      // the skip below.
      if (required.contains(name) || source == internal::kSourceTask) {
        return Fail(headers.error());
      }
      logger.Warn("mcp: skipping optional user server without usable authentication",
                  {{"server", name}, {"error", headers.error().Message()}});
      continue;
    }
    result.Servers.push_back(LoadedServer{.Name = name,
                                          .Transport = spec.Transport,
                                          .Command = spec.Command,
                                          .Args = spec.Args,
                                          .Env = std::move(env),
                                          .URL = spec.URL,
                                          .AuthType = spec.AuthType,
                                          .Headers = std::move(*headers)});
    // Set only for servers that were kept, so skipped ones appear in neither Servers nor Sources.
    result.Sources[name] = source;
  }

  // Runs even when every server was skipped, leaving a file with no servers.
  QV_RETURN_IF_ERROR(internal::WriteConfig(path, result.Servers));
  logger.Info("mcp: effective servers loaded",
              {{"servers", ServersAttr(result.Servers, result.Sources)}, {"config", path}});
  return result;
}

}  // namespace

// Turns exceptions derived from std::exception into an ordinary error result; others would still
// propagate.
Result<LoadResult> Load(const LoadOptions& opts) {
  try {
    return LoadImpl(opts);
  } catch (const std::exception& e) {
    // Outside documents must never take the daemon down; nothing here is expected to throw.
    return Fail(Errorf("load mcp config: {}", e.what()));
  }
}

}  // namespace qv::task::mcp
