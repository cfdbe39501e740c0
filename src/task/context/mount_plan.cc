#include "task/context/mount_plan.h"

#include <algorithm>

#include "base/fs.h"
#include "base/hash.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "base/fs_within.h"

namespace qv::task::context {

namespace {

namespace fs = qv::base::fs;
using base::fs::ReadFileWithin;
using base::text::Quote;

MountRecord Record(std::string kind, std::string source, std::string target, std::string_view scope,
                   std::string_view content) {
  MountRecord r;
  r.Kind = std::move(kind);
  r.Source = std::move(source);
  r.Target = std::move(target);
  r.SHA256 = base::hash::Sha256Hex(content);
  r.ReadOnly = true;
  r.Scope = std::string(scope);
  return r;
}

// Walks `rel_dir` below the package in lexical order and calls `visit(rel_below_dir, entry)` for
// every entry that is not a directory.
template <class F>
Status Walk(std::string_view pkg, const std::string& rel_dir, const std::string& below, F& visit) {
  QV_ASSIGN_OR_RETURN(auto entries, fs::ReadDir(fs::Join({pkg, rel_dir})));
  for (const fs::DirEntry& e : entries) {
    const std::string rel = below.empty() ? e.Name : below + "/" + e.Name;
    if (e.Type == fs::FileType::kDir) {
      QV_RETURN_IF_ERROR(Walk(pkg, rel_dir + "/" + e.Name, rel, visit));
      continue;
    }
    QV_RETURN_IF_ERROR(visit(rel, e));
  }
  return Ok();
}

void AddSingleFiles(std::string_view pkg, const NormalizedContext& nc,
                    std::vector<MountRecord>& out) {
  struct Single {
    const char* Source;
    const char* Target;
    const char* Kind;
  };
  static constexpr Single kBefore[] = {
      {"workitem.md", "context/task-brief.md", "workitem"},
  };
  static constexpr Single kAfter[] = {
      {"clarification.md", "context/clarification.md", "clarification"},
      {"comments.md", "context/comments.md", "comments"},
      {"interaction-context.md", "context/interaction-context.md", "interaction_context"},
      {"identity.json", "context/identity.json", "identity"},
      {"apps.json", "context/apps.json", "apps"},
      {"repo-map.json", "context/repo-map.json", "repo_map"},
  };
  auto add = [&](const Single& s) {
    if (auto data = ReadFileWithin(pkg, s.Source)) {
      out.push_back(Record(s.Kind, s.Source, s.Target, kScopeContext, *data));
    }
  };
  for (const Single& s : kBefore) add(s);

  // A written profile, even an empty one, wins over the rendered identity.
  if (auto data = ReadFileWithin(pkg, "worker-profile.md")) {
    out.push_back(Record("worker_profile", "worker-profile.md", "context/worker-profile.md",
                         kScopeContext, *data));
  } else if (!nc.WorkerProfileMarkdown.empty()) {
    MountRecord r = Record("worker_profile", std::string(kRenderedIdentitySource),
                           "context/worker-profile.md", kScopeContext, nc.WorkerProfileMarkdown);
    r.RenderedContent = nc.WorkerProfileMarkdown;
    out.push_back(std::move(r));
  }

  for (const Single& s : kAfter) add(s);
}

// True when `rel_dir` below the package exists as a real directory; a missing one is false;
// anything else in its place is an error.
Result<bool> DirExists(std::string_view pkg, const std::string& rel_dir) {
  const std::string path = fs::Join({pkg, rel_dir});
  auto info = fs::Lstat(path);
  if (!info) {
    if (fs::IsNotExist(info.error())) return false;
    return Fail(info.error());
  }
  if (!info->IsDir()) return Fail(fs::MakePathError("open", path, ENOTDIR));
  return true;
}

Status PlanRequirements(std::string_view pkg, std::vector<MountRecord>& out) {
  QV_ASSIGN_OR_RETURN(bool exists, DirExists(pkg, "requirements"));
  if (!exists) return Ok();
  auto visit = [&](const std::string& rel, const fs::DirEntry& e) -> Status {
    if (e.Type == fs::FileType::kSymlink) return Ok();
    QV_ASSIGN_OR_RETURN(std::string data, ReadFileWithin(pkg, "requirements/" + rel));
    out.push_back(Record("requirement_document", "requirements/" + rel,
                         "context/requirements/" + rel, kScopeContext, data));
    return Ok();
  };
  return Walk(pkg, "requirements", "", visit);
}

// Lists `rel_dir` (not recursively) and plans every entry that is not a directory.
Status PlanFlat(std::string_view pkg, const std::string& rel_dir, const std::string& target_dir,
                const char* kind, std::string_view scope, std::vector<MountRecord>& out) {
  auto entries = fs::ReadDir(fs::Join({pkg, rel_dir}));
  if (!entries) {
    if (fs::IsNotExist(entries.error())) return Ok();
    return Fail(entries.error());
  }
  for (const fs::DirEntry& e : *entries) {
    if (e.Type == fs::FileType::kDir) continue;
    QV_ASSIGN_OR_RETURN(std::string data, ReadFileWithin(pkg, rel_dir + "/" + e.Name));
    out.push_back(Record(kind, rel_dir + "/" + e.Name, target_dir + "/" + e.Name, scope, data));
  }
  return Ok();
}

Status PlanTeammates(std::string_view pkg, std::vector<MountRecord>& out) {
  auto entries = fs::ReadDir(fs::Join({pkg, "teammates"}));
  if (!entries) {
    if (fs::IsNotExist(entries.error())) return Ok();
    return Fail(entries.error());
  }
  for (const fs::DirEntry& t : *entries) {
    if (t.Type != fs::FileType::kDir) continue;
    const std::string dir = "teammates/" + t.Name;
    if (auto data = ReadFileWithin(pkg, dir + "/conclusion.md")) {
      out.push_back(Record("teammate_conclusion", dir + "/conclusion.md",
                           "context/teammates/" + t.Name + "/conclusion.md", kScopeContext, *data));
    }
    QV_ASSIGN_OR_RETURN(bool has_artifacts, DirExists(pkg, dir + "/artifacts"));
    if (!has_artifacts) continue;
    auto visit = [&](const std::string& rel, const fs::DirEntry&) -> Status {
      const std::string source = dir + "/artifacts/" + rel;
      QV_ASSIGN_OR_RETURN(std::string data, ReadFileWithin(pkg, source));
      out.push_back(Record("teammate_artifact", source,
                           "artifacts/input/teammates/" + t.Name + "/" + rel, kScopeArtifactsInput,
                           data));
      return Ok();
    };
    QV_RETURN_IF_ERROR(Walk(pkg, dir + "/artifacts", "", visit));
  }
  return Ok();
}

Result<MountIndex> BuildPlan(std::string_view pkg, bool include_memory,
                             const NormalizedContext& nc) {
  std::vector<MountRecord> records;
  AddSingleFiles(pkg, nc, records);
  if (auto st = PlanRequirements(pkg, records); !st) {
    return Fail(Wrapf(st.error(), "plan requirement documents: {}", st.error()));
  }
  if (include_memory) {
    if (auto st = PlanFlat(pkg, "memory", "context/memory", "memory", kScopeContext, records);
        !st) {
      return Fail(Wrapf(st.error(), "plan memory: {}", st.error()));
    }
  }
  if (auto st = PlanTeammates(pkg, records); !st) {
    return Fail(Wrapf(st.error(), "plan teammates: {}", st.error()));
  }
  if (auto st = PlanFlat(pkg, "previous/deliverables", "artifacts/input/previous",
                         "previous_deliverable", kScopeArtifactsInput, records);
      !st) {
    return Fail(Wrapf(st.error(), "plan previous deliverables: {}", st.error()));
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const MountRecord& a, const MountRecord& b) { return a.Target < b.Target; });
  MountIndex index;
  index.Records = std::move(records);
  return index;
}

Status MaterializeRecord(const MountRecord& r, std::string_view pkg, std::string_view context_dir,
                         std::string_view input_dir) {
  std::string_view root;
  std::string_view prefix;
  if (r.Scope == kScopeContext) {
    root = context_dir;
    prefix = "context/";
  } else if (r.Scope == kScopeArtifactsInput) {
    root = input_dir;
    prefix = "artifacts/input/";
  } else {
    return Fail(Errorf("unknown scope {} for {}", Quote(r.Scope), Quote(r.Target)));
  }
  if (!base::text::HasPrefix(r.Target, prefix)) {
    return Fail(Errorf("target {} does not match scope {}", Quote(r.Target), Quote(r.Scope)));
  }
  const std::string rest = r.Target.substr(prefix.size());
  if (!fs::IsLocal(rest)) {
    return Fail(Errorf("target path {} escapes root {}", Quote(r.Target), Quote(root)));
  }

  if (r.Source == kRenderedIdentitySource) {
    if (auto st =
            base::fs::WriteFileWithin(root, rest, r.RenderedContent, base::fs::WriteMode::kReplace);
        !st) {
      return Fail(Wrapf(st.error(), "write rendered {}: {}", Quote(r.Target), st.error()));
    }
    return Ok();
  }

  if (!fs::IsLocal(r.Source)) {
    return Fail(Errorf("source path {} escapes package dir", Quote(r.Source)));
  }
  auto data = ReadFileWithin(pkg, r.Source);
  if (!data) return Fail(Wrapf(data.error(), "read source {}: {}", Quote(r.Source), data.error()));
  const std::string got = base::hash::Sha256Hex(*data);
  if (got != r.SHA256) {
    return Fail(Errorf("digest mismatch for {}: got {} want {}", Quote(r.Source), got, r.SHA256));
  }
  if (auto st = base::fs::WriteFileWithin(root, rest, *data, base::fs::WriteMode::kReplace); !st) {
    return Fail(Wrapf(st.error(), "write {}: {}", Quote(r.Target), st.error()));
  }
  return Ok();
}

}  // namespace

// renderedContent stays out: it is mounted, never listed.
constexpr auto FieldsOf(const MountRecord*) {
  return json::Fields{
      json::Member{"kind", &MountRecord::Kind},
      json::Member{"source", &MountRecord::Source},
      json::Member{"target", &MountRecord::Target},
      json::Member{"sha256", &MountRecord::SHA256},
      json::Member{"readOnly", &MountRecord::ReadOnly},
      json::Member{"scope", &MountRecord::Scope},
  };
}

constexpr json::Fields kMountIndexFields{
    json::Member{"version", &MountIndex::Version},
    json::Member{"records", &MountIndex::Records, json::kEmptyAsNull},
};

std::string MarshalIndex(const MountIndex& index) {
  const json::OrderedValue doc = kMountIndexFields.ToOrdered(index);
  std::string text = json::Indent(doc);
  // "index.json" is the one indented document written without a final newline.
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

Result<MountIndex> BuildMountPlanWithOptions(std::string_view package_dir, bool include_memory,
                                             const NormalizedContext& nc) {
  if (package_dir.empty()) return Fail(Error::New("package dir is required"));
  return BuildPlan(package_dir, include_memory, nc);
}

Status MaterializeMountPlan(const MountIndex& index, std::string_view package_dir,
                            std::string_view context_dir, std::string_view artifacts_input_dir) {
  for (const MountRecord& r : index.Records) {
    QV_RETURN_IF_ERROR(MaterializeRecord(r, package_dir, context_dir, artifacts_input_dir));
  }
  if (auto st = base::fs::WriteFileWithin(context_dir, "index.json", MarshalIndex(index),
                                          base::fs::WriteMode::kReplace);
      !st) {
    return Fail(Wrapf(st.error(), "write index.json: {}", st.error()));
  }
  return Ok();
}

}  // namespace qv::task::context
