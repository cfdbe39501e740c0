/*
 * Turns the text of repos.json into a list of prepared repositories. Prepare decodes the document,
 * then takes the entries in order: it validates each one, settles its path and mode, and for eager
 * mode either materializes the working tree or, with preserve set, resolves a commit in the one
 * already there. Lazy entries are only recorded and get no commit. The first error ends the run
 * and discards the result, but working trees materialized for earlier entries stay on disk. The
 * JSON functions at the end write and read the prepared entries.
 */
#include "task/repos/prepare.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/fs.h"
#include "base/text.h"
#include "task/repos/git.h"
#include "task/repos/git_tree.h"
#include "task/repos/single_target.h"

namespace qv::task::repos {
namespace bfs = base::fs;
namespace text = base::text;
using nlohmann::json;

namespace {

// One entry of "repos.json".
struct RepoSpec {
  // A key that is absent or null leaves its field empty, and the code below treats empty as not
  // given.
  std::string Name, URL, Ref, DeliveryBaseCommit, DeliveryBranch, Path, Branch, WorktreeBranch,
      Mode, AuthType, SshPrivateKey;
};

// Decodes one entry leniently: unknown keys are ignored, a key matches its field without regard to
// case (an exact match first), and a value of another type than string (null aside) fails.
Status DecodeSpec(const json& j, size_t index, RepoSpec& spec) {
  // A null entry decodes to empty fields, so it is refused later with "repo name is required".
  if (j.is_null()) return Ok();
  if (!j.is_object()) {
    return Fail(
        Errorf("repos[{}]: cannot decode {} into a repository entry", index, j.type_name()));
  }
  struct Field {
    std::string_view Key;
    // A pointer to member lets one loop fill whichever field the key names.
    std::string RepoSpec::*Member;
  };
  static constexpr Field kFields[] = {
      {"name", &RepoSpec::Name},
      {"url", &RepoSpec::URL},
      {"ref", &RepoSpec::Ref},
      {"deliveryBaseCommit", &RepoSpec::DeliveryBaseCommit},
      {"deliveryBranch", &RepoSpec::DeliveryBranch},
      {"path", &RepoSpec::Path},
      {"branch", &RepoSpec::Branch},
      {"worktreeBranch", &RepoSpec::WorktreeBranch},
      {"mode", &RepoSpec::Mode},
      {"authType", &RepoSpec::AuthType},
      {"sshPrivateKey", &RepoSpec::SshPrivateKey},
  };
  // Object keys are visited in sorted order, uppercase before lowercase. With
  // {"Name":"a","name":"b"} both match the same field, and it ends as "b" because the later key
  // overwrites.
  for (auto it = j.begin(); it != j.end(); ++it) {
    const Field* match = nullptr;
    for (const Field& f : kFields) {
      if (f.Key == it.key()) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const Field& f : kFields) {
        if (text::EqualFold(f.Key, it.key())) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr || it->is_null()) continue;
    if (!it->is_string()) {
      return Fail(Errorf("repos[{}].{}: cannot decode {} into a string", index, match->Key,
                         it->type_name()));
    }
    spec.*(match->Member) = it->get<std::string>();
  }
  return Ok();
}

Result<std::vector<RepoSpec>> DecodeReposDocument(std::string_view doc) {
  json j;
  // parse throws on malformed text; catching it here lets the caller add its "decode repos.json"
  // context.
  try {
    j = json::parse(doc);
  } catch (const json::exception& e) {
    return Fail(Error::New(e.what()));
  }
  std::vector<RepoSpec> specs;
  if (j.is_null()) return specs;
  if (!j.is_object()) {
    return Fail(Errorf("cannot decode {} into the repository list", j.type_name()));
  }
  const json* repos = nullptr;
  // An exact "repos" wins wherever it stands and ends the scan. Otherwise the first key that
  // differs only in case is kept.
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() == "repos") {
      repos = &*it;
      break;
    }
    if (repos == nullptr && text::EqualFold(it.key(), "repos")) repos = &*it;
  }
  if (repos == nullptr || repos->is_null()) return specs;
  if (!repos->is_array()) {
    return Fail(Errorf("repos: cannot decode {} into a list", repos->type_name()));
  }
  // Sized up front so that entry i decodes straight into specs[i], and the index in an error
  // message is the position in the document.
  specs.resize(repos->size());
  for (size_t i = 0; i < repos->size(); ++i) {
    QV_RETURN_IF_ERROR(DecodeSpec((*repos)[i], i, specs[i]));
  }
  return specs;
}

// Picks the first of DeliveryBaseCommit, Ref and "HEAD" that isn't blank, then lets git resolve it
// in target. With a DeliveryBaseCommit of "  " and a Ref of " main ", git is asked for
// "main^{commit}".
Result<std::string> PreservedBaseCommit(const RepoSpec& spec, const std::string& target) {
  std::string base(text::TrimSpace(spec.DeliveryBaseCommit));
  if (base.empty()) base = std::string(text::TrimSpace(spec.Ref));
  if (base.empty()) base = "HEAD";
  // rev-parse would take a leading dash as an option rather than a revision.
  if (base.starts_with("-")) {
    return Fail(Errorf("resolve preserved base {}: must not begin with \"-\"", text::Quote(base)));
  }
  // The suffix peels a tag to its commit and makes git fail for an object that leads to none, such
  // as a blob.
  auto out =
      GitWithLimit(kGitCommandTimeout, target, {"rev-parse", base + "^{commit}"}, DaemonEnv());
  if (!out) {
    return Fail(Wrapf(out.error(), "resolve preserved base {}: {}", text::Quote(base),
                      out.error().Message()));
  }
  return std::string(text::TrimSpace(*out));
}

Result<PrepareResult> PrepareOrThrow(std::string_view repos_json, const std::string& repos_dir,
                                     const std::string& default_mode,
                                     const Materializer* materializer,
                                     const std::string& object_cache_dir, bool preserve) {
  if (repos_dir.empty()) return Fail(Error::New("repos dir is required"));
  PrepareResult result{repos_dir, {}};
  // Empty text is a valid input meaning no repositories, unlike malformed JSON, which fails. The
  // directory check above applies even then.
  if (repos_json.empty()) return result;
  QV_ASSIGN_OR_RETURN(std::vector<RepoSpec> specs, DecodeReposDocument(repos_json),
                      "decode repos.json");

  // Declared outside the loop because materializer points into it for all entries. It stays empty
  // when the caller supplies one.
  std::optional<GitMaterializer> own;
  if (materializer == nullptr) {
    own = object_cache_dir.empty() ? NewGitMaterializer()
                                   : NewGitMaterializerWithCache(object_cache_dir);
    materializer = &*own;
  }

  // Validation and git work alternate per entry, so a bad third entry is noticed only after the
  // first two were handled.
  for (const RepoSpec& spec : specs) {
    if (spec.Name.empty()) return Fail(Error::New("repo name is required"));
    if (spec.URL.empty()) return Fail(Errorf("repo {} url is required", spec.Name));
    std::string path = spec.Path.empty() ? spec.Name : spec.Path;
    if (auto st = ValidateRelativePath(path); !st) {
      return Fail(Wrapf(st.error(), "repo {} path: {}", spec.Name, st.error().Message()));
    }
    // The entry's own mode comes first, then the caller's default, then "lazy". The check below
    // covers the result, so an unsupported default is reported against the first repository that
    // falls back to it.
    std::string mode = !spec.Mode.empty()      ? spec.Mode
                       : !default_mode.empty() ? default_mode
                                               : "lazy";
    if (mode != "lazy" && mode != "eager") {
      return Fail(Errorf("repo {} mode: unsupported mode {}", spec.Name, text::Quote(mode)));
    }

    PreparedRepo repo;
    repo.Name = spec.Name;
    repo.URL = spec.URL;
    repo.Ref = spec.Ref;
    repo.DeliveryBaseCommit = spec.DeliveryBaseCommit;
    repo.DeliveryBranch = spec.DeliveryBranch;
    repo.Path = path;
    repo.TargetDir = bfs::Join(repos_dir, path);
    repo.Mode = mode;
    repo.Branch = spec.Branch;
    repo.WorktreeBranch = spec.WorktreeBranch;
    repo.SshPrivateKey = spec.SshPrivateKey;

    if (mode == "eager") {
      // Git resets, cleans and switches branches in these directories: a symbolic link planted
      // among them could send that into someone else's working tree.
      if (auto st = RefuseLinkedTarget(repos_dir, repo.Path, !repo.WorktreeBranch.empty()); !st) {
        return Fail(Wrapf(st.error(), "{} repo {}: {}", preserve ? "preserve" : "materialize",
                          repo.Name, st.error().Message()));
      }
    }
    if (mode == "eager" && !preserve) {
      // Filled by position: the order here must follow the field order of MaterializeRequest, and
      // since the values are all strings a swap would still compile.
      MaterializeRequest req{repo.Name,           repo.URL,          repo.Ref,
                             repo.Path,           repo.TargetDir,    repo.Branch,
                             repo.WorktreeBranch, repo.SshPrivateKey};
      auto commit = ProcessTargetGroup().Do(repo.TargetDir, [&]() -> Result<std::string> {
        QV_ASSIGN_OR_RETURN(MaterializeResult res, materializer->Materialize(req));
        return res.Commit;
      });
      if (!commit) {
        return Fail(
            Wrapf(commit.error(), "materialize repo {}: {}", repo.Name, commit.error().Message()));
      }
      repo.Commit = *commit;
    } else if (mode == "eager") {
      // Preserving never clones. Without this check a missing tree would surface only as a
      // rev-parse failure.
      if (!IsGitWorkingTree(repo.TargetDir, DaemonEnv(), kGitCommandTimeout)) {
        return Fail(Errorf("preserve repo {}: existing git working tree is required", repo.Name));
      }
      auto commit = PreservedBaseCommit(spec, repo.TargetDir);
      if (!commit) {
        return Fail(
            Wrapf(commit.error(), "materialize repo {}: {}", repo.Name, commit.error().Message()));
      }
      repo.Commit = *commit;
    }
    result.Repos.push_back(std::move(repo));
  }
  return result;
}

}  // namespace

// Accepts only paths that stay below the directory they are joined to. Cleaning first exposes
// hidden climbs: "a/../../b" becomes "../b" and is refused, while "a/../b" becomes "b" and passes.
// A name such as "..a" passes too, because the prefix tested includes the slash. The path itself
// is not rewritten; callers keep the text they passed in.
Status ValidateRelativePath(std::string_view path) {
  std::string cleaned = bfs::Clean(path);
  // Emptiness and the leading slash are tested on the original text, the climbs on the cleaned
  // one.
  if (path.empty() || path.starts_with("/") || cleaned == "." || cleaned == ".." ||
      cleaned.starts_with("../")) {
    return Fail(Errorf("unsafe relative path {}", text::Quote(path)));
  }
  if (path.find('\\') != std::string_view::npos) {
    return Fail(Errorf("path must use slash separators: {}", text::Quote(path)));
  }
  return Ok();
}

// Turns whatever standard exception escapes the work, from the JSON library or a failed allocation
// for instance, into an ordinary error, so callers have a single failure path.
Result<PrepareResult> Prepare(std::string_view repos_json, const std::string& repos_dir,
                              const std::string& default_mode, const Materializer* materializer,
                              const std::string& object_cache_dir, bool preserve) {
  try {
    return PrepareOrThrow(repos_json, repos_dir, default_mode, materializer, object_cache_dir,
                          preserve);
  } catch (const std::exception& e) {
    return Fail(Errorf("prepare repos: {}", e.what()));
  }
}

// Name, URL, path, target directory and mode are written even when empty; the optional fields
// appear only when set. SshPrivateKey is deliberately absent from the output, so a round trip
// through JSON loses it.
void to_json(json& j, const PreparedRepo& r) {
  j = json::object();
  j["name"] = r.Name;
  j["url"] = r.URL;
  if (!r.Ref.empty()) j["ref"] = r.Ref;
  if (!r.DeliveryBaseCommit.empty()) j["deliveryBaseCommit"] = r.DeliveryBaseCommit;
  if (!r.DeliveryBranch.empty()) j["deliveryBranch"] = r.DeliveryBranch;
  j["path"] = r.Path;
  j["targetDir"] = r.TargetDir;
  j["mode"] = r.Mode;
  if (!r.Commit.empty()) j["commit"] = r.Commit;
  if (!r.Branch.empty()) j["branch"] = r.Branch;
  if (!r.WorktreeBranch.empty()) j["worktreeBranch"] = r.WorktreeBranch;
}

// Reads leniently: a missing key or a value that isn't a string leaves the field as it was, so
// pass a fresh PreparedRepo to avoid keeping old values. Keys must match exactly here, unlike in
// DecodeSpec.
void from_json(const json& j, PreparedRepo& r) {
  auto get = [&](const char* key, std::string& out) {
    if (auto it = j.find(key); it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  get("name", r.Name);
  get("url", r.URL);
  get("ref", r.Ref);
  get("deliveryBaseCommit", r.DeliveryBaseCommit);
  get("deliveryBranch", r.DeliveryBranch);
  get("path", r.Path);
  get("targetDir", r.TargetDir);
  get("mode", r.Mode);
  get("commit", r.Commit);
  get("branch", r.Branch);
  get("worktreeBranch", r.WorktreeBranch);
}

}  // namespace qv::task::repos
