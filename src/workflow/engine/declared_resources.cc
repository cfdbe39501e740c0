/*
 * Turns the declarations of a task package into things on disk and into events.
 * LoadPackageDeclaredResources runs the stages one after another, and each stage must succeed
 * before its events go out and the next begins. For repositories it calls ProjectPreparedRepos,
 * which checks the names, makes the links through LinkRepo and writes repos.json; the projected
 * entries are then merged by name into the full list. Nothing is rolled back on an error, so a
 * repeated run has to cope with what is already there, which is why LinkRepo accepts a matching
 * link.
 */
#include "workflow/engine/declared_resources.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <utility>

#include <fmt/core.h>

#include "base/fs.h"
#include "base/fs_retry.h"
#include "base/json.h"
#include "base/fs_within.h"
#include "task/mcp/loader.h"
#include "task/plugins/loader.h"
#include "task/repos/materializer.h"
#include "task/skills/loader.h"

namespace qv::workflow::engine {
namespace fs = base::fs;
namespace json = base::json;

namespace {

// An event payload of string values.
json::Value StringPayload(std::initializer_list<std::pair<const char*, std::string>> pairs) {
  json::Value v = json::Value::object();
  for (const auto& [k, s] : pairs) v[k] = s;
  return v;
}

// Whether both paths resolve to the same file.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  // stat follows links, so a link compares equal to the directory it leads to. If either path is
  // missing, or a link dangles, the answer is false.
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  // Inode numbers are unique only within one device, so both fields are needed.
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Creates the link, or accepts one already there with the same target.
Status LinkRepo(const task::repos::PreparedRepo& repo, const std::string& target) {
  const std::string& link = repo.WorkspacePath;
  int rc;
  do {
    // Creating first and looking only after a failure leaves no gap between a check and the
    // creation. symlink does not need the target to exist.
    rc = ::symlink(target.c_str(), link.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return Ok();
  // Saved at once, because later calls may overwrite errno.
  const int err = errno;
  if (err != EEXIST) {
    return Fail(Errorf("project repo {} into workspace: symlink {} {}: {}", repo.Name, target, link,
                       fs::ErrnoText(err)));
  }
  // Lstat describes the entry itself; following it would make a link to a directory look like a
  // directory.
  auto info = fs::Lstat(link);
  if (!info || !info->IsSymlink()) {
    return Fail(Errorf("project repo {} into workspace: path already exists and is not a symlink",
                       repo.Name));
  }
  // Compares where the two paths lead and not the link's text. A link spelled differently but
  // reaching the same directory passes, while a link whose target is gone is refused even if its
  // text matches.
  if (!SameFile(link, target)) {
    return Fail(Errorf("project repo {} into workspace: existing symlink has a different target",
                       repo.Name));
  }
  return Ok();
}

}  // namespace

Result<std::vector<task::repos::PreparedRepo>> ProjectPreparedRepos(
    const std::vector<task::repos::PreparedRepo>& prepared, const task::capsule::Layout& layout) {
  // Made absolute once, so that Rel below compares like with like and repos.json holds paths that
  // do not depend on the working directory.
  QV_ASSIGN_OR_RETURN(std::string repos_dir, fs::Abs(fs::Join(layout.WorkspaceDir, "repos")),
                      "resolve workspace repos dir");
  std::vector<task::repos::PreparedRepo> projected;
  std::set<std::string> used;
  for (const task::repos::PreparedRepo& repo : prepared) {
    // The comparison is exact, so "Eager" is skipped, and the names of skipped repositories are
    // not checked.
    if (repo.Mode != "eager") continue;
    QV_ASSIGN_OR_RETURN(std::string path, fs::Abs(fs::Join(repos_dir, repo.Name)),
                        fmt::format("resolve workspace repo {} path", repo.Name));
    auto rel = fs::Rel(repos_dir, path);
    // An empty name resolves to the repos directory itself and gives ".", and the name ".." gives
    // "..". Testing for "../" with its slash leaves a plain name such as "..x" allowed.
    if (!rel || *rel == "." || *rel == ".." || rel->starts_with("../")) {
      return Fail(Errorf("workspace repo {} path escapes workspace repos dir", repo.Name));
    }
    // The first comparison catches names that path cleaning changes: "a/" becomes "a". The second
    // catches nested names: the base of "tools/api" is "api".
    if (*rel != repo.Name || fs::Base(*rel) != *rel) {
      return Fail(Errorf("workspace repo {} name must be one path segment", repo.Name));
    }
    // After the checks above a path stands for exactly one name, so a repeat means that two eager
    // repositories share a name.
    if (!used.insert(path).second) {
      return Fail(Errorf("duplicate workspace repo path for {}", repo.Name));
    }
    task::repos::PreparedRepo copy = repo;
    copy.WorkspacePath = path;
    // The agent works on the worktree's branch when there is one, so that is the branch passed on
    // to repos.json and to the caller.
    if (!copy.WorktreeBranch.empty()) copy.Branch = copy.WorktreeBranch;
    projected.push_back(std::move(copy));
  }
  // Starts only after all names have passed, so a bad or repeated name late in the list leaves no
  // links behind.
  for (const task::repos::PreparedRepo& repo : projected) {
    QV_ASSIGN_OR_RETURN(std::string target, fs::Abs(repo.TargetDir),
                        fmt::format("resolve prepared repo {} path", repo.Name));
    // The workspace belongs to the agent: a "repos" planted there as a link must not lead the
    // daemon to make links elsewhere.
    QV_RETURN_IF_ERROR(base::fs::MakeDirsWithin(layout.WorkspaceDir, "repos"),
                       "create workspace repos dir");
    // On failure the links of earlier repositories stay; the next run meets them as existing links
    // and accepts them.
    QV_RETURN_IF_ERROR(LinkRepo(repo, target));
  }
  // A repos.json left by an earlier call is not touched here.
  if (projected.empty()) return projected;
  // An ordered value keeps the keys in the order they are set, which makes the text of the file
  // predictable.
  json::OrderedValue doc = json::OrderedValue::array();
  for (const task::repos::PreparedRepo& repo : projected) {
    json::OrderedValue e = json::OrderedValue::object();
    e["name"] = repo.Name;
    e["path"] = repo.WorkspacePath;
    e["resolvedCommit"] = repo.Commit;
    e["branch"] = repo.Branch;
    e["mode"] = repo.Mode;
    doc.push_back(std::move(e));
  }
  // Written after the last link was made, so each path listed in the file has its link by then.
  QV_RETURN_IF_ERROR(fs::WriteFileAtomic(fs::Join(layout.ContextDir, "repos.json"),
                                         json::Indent(doc), fs::kFileMode),
                     "write prepared repos context");
  return projected;
}

Result<DeclaredResources> LoadPackageDeclaredResources(
    std::string_view native_skill_root, std::string_view native_plugin_root,
    std::string_view user_mcp_config_path, EventEmitter& emitter, bool local_recovery,
    const task::context::NormalizedContext& normalized, const task::capsule::Layout& layout,
    const task::dispatch::DispatchAssignment& assignment) {
  const std::string& provider = assignment.AgentSelection.Provider;
  // Unlike the stages that follow, this call is not wrapped in a retry here.
  QV_ASSIGN_OR_RETURN(task::repos::PrepareResult prepared,
                      task::repos::Prepare(normalized.ReposJSON, layout.ReposDir,
                                           assignment.RuntimePolicy.RepoPreparationMode, nullptr,
                                           task::repos::DefaultObjectCacheDir(), local_recovery),
                      "prepare repos");
  // Each step below writes what a restarted attempt writes again, before its events: one that
  // meets a passing shortage of space or descriptors is run again whole.
  QV_ASSIGN_OR_RETURN(
      std::vector<task::repos::PreparedRepo> projected,
      fs::RetryTransientResult<std::vector<task::repos::PreparedRepo>>(
          Context::Background(), [&] { return ProjectPreparedRepos(prepared.Repos, layout); }));
  // Holds pointers into projected, which must not be changed or moved while the map is in use.
  // Names are unique in it, since the projection refuses duplicates.
  std::map<std::string, const task::repos::PreparedRepo*> by_name;
  for (const task::repos::PreparedRepo& p : projected) by_name[p.Name] = &p;
  DeclaredResources out;
  for (const task::repos::PreparedRepo& repo : prepared.Repos) {
    task::repos::PreparedRepo merged = repo;
    // Eager repositories take over the three projected fields; a repository that finds no entry
    // keeps what Prepare returned.
    if (auto it = by_name.find(repo.Name); it != by_name.end()) {
      merged.WorkspacePath = it->second->WorkspacePath;
      merged.Commit = it->second->Commit;
      merged.Branch = it->second->Branch;
    }
    out.Repos.push_back(std::move(merged));
  }
  // Sent after the projection, so a link that cannot be made means that no repository is reported.
  for (const task::repos::PreparedRepo& repo : prepared.Repos) {
    QV_RETURN_IF_ERROR(emitter.Emit("repo.prepared", StringPayload({{"name", repo.Name},
                                                                    {"url", repo.URL},
                                                                    {"ref", repo.Ref},
                                                                    {"targetDir", repo.TargetDir},
                                                                    {"mode", repo.Mode}})));
  }

  QV_ASSIGN_OR_RETURN(auto loaded_skills,
                      fs::RetryTransientResult<std::vector<task::skills::LoadedSkill>>(
                          Context::Background(),
                          [&] {
                            return task::skills::Load(layout.PackageDir, layout.BootstrapDir,
                                                      normalized.SkillsJSON, provider,
                                                      native_skill_root);
                          }),
                      "load skills");
  for (const task::skills::LoadedSkill& s : loaded_skills) {
    QV_RETURN_IF_ERROR(emitter.Emit("skill.loaded", StringPayload({{"skillId", s.ID},
                                                                   {"name", s.Name},
                                                                   {"skillVersion", s.Version},
                                                                   {"contentHash", s.SHA256},
                                                                   {"sourcePath", s.SourcePath},
                                                                   {"targetPath", s.TargetPath},
                                                                   {"provider", provider}})));
  }

  // Plugins are looked up through the same SkillsJSON as the skills.
  QV_ASSIGN_OR_RETURN(auto loaded_plugins,
                      fs::RetryTransientResult<std::vector<task::plugins::LoadedPlugin>>(
                          Context::Background(),
                          [&] {
                            return task::plugins::Load(layout.PackageDir, layout.BootstrapDir,
                                                       native_plugin_root, provider,
                                                       normalized.SkillsJSON);
                          }),
                      "load plugins");
  for (const task::plugins::LoadedPlugin& p : loaded_plugins) {
    QV_RETURN_IF_ERROR(
        emitter.Emit("plugin.loaded", StringPayload({{"name", p.Name},
                                                     {"sourcePath", p.SourcePath},
                                                     {"targetPath", p.NativeTargetPath},
                                                     {"provider", provider}})));
  }

  task::mcp::LoadOptions opts;
  // An empty path means there is no user configuration to read. A path that is given but cannot be
  // read ends the whole load, at a point where repositories, skills and plugins have already been
  // reported.
  if (!user_mcp_config_path.empty()) {
    QV_ASSIGN_OR_RETURN(opts.UserMCPJSON, fs::ReadFile(user_mcp_config_path),
                        "read user mcp config");
  }
  opts.BootstrapDir = layout.BootstrapDir;
  opts.Provider = provider;
  opts.PackageMCPJSON = normalized.MCPJSON;
  opts.SkillsJSON = normalized.SkillsJSON;
  opts.Policy = normalized.Policy;
  opts.DispatchMCPToken = assignment.DispatchMCPToken;
  // The options are complete before the lambda captures them by reference, so each retry works
  // from the same input.
  QV_ASSIGN_OR_RETURN(task::mcp::LoadResult loaded_mcp,
                      fs::RetryTransientResult<task::mcp::LoadResult>(
                          Context::Background(), [&] { return task::mcp::Load(opts); }),
                      "load mcp");
  for (const task::mcp::LoadedServer& s : loaded_mcp.Servers) {
    // A server without a recorded source is still reported, with an empty "source"; the end
    // iterator must not be dereferenced.
    auto source = loaded_mcp.Sources.find(s.Name);
    QV_RETURN_IF_ERROR(emitter.Emit(
        "mcp.loaded",
        StringPayload({{"name", s.Name},
                       {"source", source == loaded_mcp.Sources.end() ? "" : source->second},
                       {"transport", s.Transport},
                       {"command", s.Command},
                       {"configPath", loaded_mcp.ConfigPath}})));
  }
  if (!loaded_mcp.Servers.empty()) out.MCPConfigPath = loaded_mcp.ConfigPath;
  return out;
}

std::vector<Artifact> FilterMemoryDeltaArtifacts(std::vector<Artifact> artifacts, bool keep) {
  // The list was taken by value, so it can be filtered in place and moved out without touching the
  // caller's copy.
  if (keep) return artifacts;
  // Compares the full path, so a file of the same name in a subdirectory stays. The order of the
  // remaining artifacts is kept.
  std::erase_if(artifacts, [](const Artifact& a) { return a.Path == kMemoryDeltaArtifactPath; });
  return artifacts;
}

}  // namespace qv::workflow::engine
