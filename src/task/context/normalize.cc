/*
 * Loads an extracted package directory into one NormalizedContext. Control runs from Normalize
 * through NormalizePackage, which takes the manifest first, then the policy, the single documents
 * and last the three directories, each of which fills its own map in the record. The first error
 * returned ends the load, so a caller gets a complete record or none. Documents read through
 * Optional cannot cause such an error, because it turns a failed read into an empty string.
 */
#include "task/context/normalize.h"

#include <cerrno>

#include "base/fs.h"
#include "base/text.h"
#include "base/fs_within.h"

namespace qv::task::context {

namespace {

namespace fs = qv::base::fs;
using base::fs::ReadFileWithin;

// The content of an optional file, or "" when it is absent or unreadable.
std::string Optional(std::string_view pkg, std::string_view name) {
  auto data = ReadFileWithin(pkg, name);
  return data ? std::move(*data) : std::string();
}

// Looks only at direct entries and keys them by bare file name; a missing directory succeeds and
// leaves `out` untouched.
Status ReadMemory(std::string_view pkg, std::map<std::string, std::string>& out) {
  auto entries = fs::ReadDir(fs::Join({pkg, "memory"}));
  if (!entries) {
    if (fs::IsNotExist(entries.error())) return Ok();
    return Fail(Wrapf(entries.error(), "read memory dir: {}", entries.error()));
  }
  for (const fs::DirEntry& e : *entries) {
    // A symbolic link counts as a file and is read through (within the package).
    if (e.Type == fs::FileType::kDir || !base::text::HasSuffix(e.Name, ".md")) continue;
    // A matching entry whose read fails still gets a key, with "" as its value, whereas
    // ReadTeammates drops empty text.
    out[e.Name] = Optional(pkg, fs::Join({"memory", e.Name}));
  }
  return Ok();
}

Status ReadTeammates(std::string_view pkg, std::map<std::string, std::string>& out) {
  auto entries = fs::ReadDir(fs::Join({pkg, "teammates"}));
  if (!entries) {
    if (fs::IsNotExist(entries.error())) return Ok();
    return Fail(Wrapf(entries.error(), "read teammates dir: {}", entries.error()));
  }
  for (const fs::DirEntry& e : *entries) {
    // A link to a directory is listed as a link, not as kDir, so an alias of a teammate does not
    // add the same conclusion twice.
    if (e.Type != fs::FileType::kDir) continue;
    std::string conclusion = Optional(pkg, fs::Join({"teammates", e.Name, "conclusion.md"}));
    // Empty stands for an absent, unreadable or zero-length conclusion; in each case the teammate
    // gets no key.
    if (!conclusion.empty()) out[e.Name] = std::move(conclusion);
  }
  return Ok();
}

// Walks `rel_dir` (relative to the package) in lexical order, reading every entry that is neither
// a directory nor a symbolic link; keys are relative to `base_rel`.
Status WalkRequirements(std::string_view pkg, const std::string& base_rel,
                        const std::string& rel_dir, std::map<std::string, std::string>& out) {
  // Only the listing needs the full path; `rel` stays relative to the package because
  // ReadFileWithin takes it that way.
  QV_ASSIGN_OR_RETURN(auto entries, fs::ReadDir(fs::Join({pkg, rel_dir})));
  for (const fs::DirEntry& e : entries) {
    const std::string rel = fs::Join({rel_dir, e.Name});
    if (e.Type == fs::FileType::kDir) {
      QV_RETURN_IF_ERROR(WalkRequirements(pkg, base_rel, rel, out));
      continue;
    }
    if (e.Type == fs::FileType::kSymlink) continue;
    // Optional is not used here, so one unreadable document fails the whole load.
    QV_ASSIGN_OR_RETURN(std::string data, ReadFileWithin(pkg, rel));
    // Cuts `base_rel` and its separator: "requirements" has 12 characters, so substr(13) turns
    // "requirements/sub/deep.md" into "sub/deep.md". This relies on `base_rel` having no trailing
    // slash.
    out[rel.substr(base_rel.size() + 1)] = std::move(data);
  }
  return Ok();
}

Status ReadRequirements(std::string_view pkg, std::map<std::string, std::string>& out) {
  // Lstat describes the entry itself and not a link's target, which is what lets the directory
  // test below refuse a link.
  auto info = fs::Lstat(fs::Join({pkg, "requirements"}));
  if (!info) {
    if (fs::IsNotExist(info.error())) return Ok();
    return Fail(Wrapf(info.error(), "read requirements dir: {}", info.error()));
  }
  // Only a real directory holds requirement documents; a link in its place is not followed.
  if (!info->IsDir()) {
    // No system call has failed at this point, so the error is built by hand in the form of a
    // failed open.
    Error err = fs::MakePathError("open", fs::Join({pkg, "requirements"}), ENOTDIR);
    return Fail(Wrapf(err, "read requirements dir: {}", err));
  }
  // The walk returns bare errors and the prefix is added here, once, however deep the recursion
  // was.
  if (auto st = WalkRequirements(pkg, "requirements", "requirements", out); !st) {
    return Fail(Wrapf(st.error(), "read requirements dir: {}", st.error()));
  }
  return Ok();
}

Result<NormalizedContext> NormalizePackage(std::string_view pkg) {
  NormalizedContext nc;

  auto manifest_text = ReadFileWithin(pkg, "manifest.json");
  if (!manifest_text) {
    return Fail(Wrapf(manifest_text.error(), "read manifest.json: {}", manifest_text.error()));
  }
  auto manifest = packagecontract::DecodeManifest(*manifest_text);
  if (!manifest) return Fail(Wrapf(manifest.error(), "decode manifest.json: {}", manifest.error()));
  // Runs before the move below, which empties `manifest`, and its error goes up without a prefix.
  QV_RETURN_IF_ERROR(manifest->ValidateIdentity());
  nc.Manifest = std::move(*manifest);

  auto policy_text = ReadFileWithin(pkg, "policy.json");
  // An existing but empty file still enters this branch and must decode; only an absent one leaves
  // the default Policy.
  if (policy_text) {
    auto policy = packagecontract::DecodePolicy(*policy_text);
    if (!policy) return Fail(Wrapf(policy.error(), "decode policy.json: {}", policy.error()));
    nc.Policy = std::move(*policy);
  } else if (!fs::IsNotExist(policy_text.error())) {
    return Fail(Wrapf(policy_text.error(), "read policy.json: {}", policy_text.error()));
  }

  nc.WorkitemMarkdown = Optional(pkg, "workitem.md");

  std::string profile = Optional(pkg, "worker-profile.md");
  // Tests for zero length only, so a profile of blanks still wins over the identity.
  if (!profile.empty()) {
    nc.WorkerProfileMarkdown = std::move(profile);
    nc.WorkerProfileSource = "worker-profile.md";
  } else {
    Identity identity;
    if (auto text = ReadFileWithin(pkg, "identity.json")) {
      if (auto v = json::Parse(*text)) {
        // Best effort: whatever decoded before a type error is kept.
        (void)json::FieldsFor<Identity>().Decode(*v, identity);
      }
    }
    // If identity.json is absent or does not parse, `identity` keeps its defaults and renders as
    // "".
    nc.WorkerProfileMarkdown = RenderIdentity(identity);
    nc.WorkerProfileSource = "identity.json";
  }

  nc.ClarificationMarkdown = Optional(pkg, "clarification.md");
  nc.CommentsMarkdown = Optional(pkg, "comments.md");
  nc.InteractionContextMarkdown = Optional(pkg, "interaction-context.md");
  nc.AppsJSON = Optional(pkg, "apps.json");
  nc.ReposJSON = Optional(pkg, "repos.json");
  nc.RepoMapJSON = Optional(pkg, "repo-map.json");
  nc.SkillsJSON = Optional(pkg, "skills.json");
  nc.MCPJSON = Optional(pkg, "mcp.json");
  nc.SDLCJSON = Optional(pkg, "sdlc.json");
  nc.WorkitemStatusJSON = Optional(pkg, "workitem-status.json");

  QV_RETURN_IF_ERROR(ReadMemory(pkg, nc.Memory));
  QV_RETURN_IF_ERROR(ReadTeammates(pkg, nc.TeammateConclusions));
  QV_RETURN_IF_ERROR(ReadRequirements(pkg, nc.RequirementDocuments));
  return nc;
}

}  // namespace

Result<NormalizedContext> Normalize(std::string_view package_dir) {
  if (package_dir.empty()) return Fail(Error::New("package dir is required"));
  return NormalizePackage(package_dir);
}

}  // namespace qv::task::context
