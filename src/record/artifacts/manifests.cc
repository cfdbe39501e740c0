/*
 * Turns two sections of an artifact directory into JSON manifests in a result directory, and
 * checks that a hand-off is complete. WriteResultManifests deletes the old manifests, lists each
 * section's files, gathers its summary and, for the hand-off, its metadata, then sends a filled
 * struct through ToJSON to an atomic write. ValidateHandoffOutput reads metadata and summary
 * through the same helpers but writes nothing. Files are opened only through ReadOutputFile and
 * listed only through WalkFiles, which is where the rule on links is kept.
 */
#include "record/artifacts/manifests.h"

#include <algorithm>

#include "base/fs.h"
#include "base/fs_retry.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "record/artifacts/output_files.h"

namespace qv::record::artifacts {
namespace fs = base::fs;
namespace json = base::json;
namespace text = base::text;

namespace {
constexpr std::string_view kLearningDeltaSection = "learning_delta";
constexpr std::string_view kHandoffSection = "handoff";
}  // namespace

// Found by the table writers through argument-dependent lookup, so outside the unnamed namespace.
constexpr auto FieldsOf(const DispatchIdentity*) {
  // These strings are the on-disk keys under "dispatch" in both manifests. Renaming a C++ member
  // leaves the format alone; changing a string here does not.
  return json::Fields{
      json::Member{"tenantId", &DispatchIdentity::TenantID},
      json::Member{"workitemId", &DispatchIdentity::WorkitemID},
      json::Member{"dispatchId", &DispatchIdentity::DispatchID},
      json::Member{"attempt", &DispatchIdentity::Attempt},
  };
}

namespace {

// Only "categories" can be absent: a section holding just notes.md has no such key, while a
// missing summary is still written as "".
constexpr json::Fields kLearningDeltaFields{
    json::Member{"dispatch", &LearningDeltaResult::Dispatch},
    json::Member{"files", &LearningDeltaResult::Files},
    json::Member{"summary", &LearningDeltaResult::Summary},
    json::Member{"categories", &LearningDeltaResult::Categories, json::kOmitEmpty},
};

// Nothing is omitted when empty, so a hand-off without metadata still carries "nextOwner" and
// "nextRole" as "".
constexpr json::Fields kHandoffProposalFields{
    json::Member{"dispatch", &HandoffProposalResult::Dispatch},
    json::Member{"files", &HandoffProposalResult::Files},
    json::Member{"summary", &HandoffProposalResult::Summary},
    json::Member{"nextOwner", &HandoffProposalResult::NextOwner},
    json::Member{"nextRole", &HandoffProposalResult::NextRole},
};

}  // namespace

json::OrderedValue ToJSON(const DispatchIdentity& d) {
  return json::FieldsFor<DispatchIdentity>().ToOrdered(d);
}
json::OrderedValue ToJSON(const LearningDeltaResult& r) {
  return kLearningDeltaFields.ToOrdered(r);
}
json::OrderedValue ToJSON(const HandoffProposalResult& r) {
  return kHandoffProposalFields.ToOrdered(r);
}

const std::map<std::string, std::string>& LearningDeltaCategories() {
  // Built on the first call and shared by reference afterwards. The paths must keep the form
  // CollectSectionFiles produces, because WriteResultManifests matches them by exact equality; a
  // file of the same name in a deeper directory gets no category.
  static const std::map<std::string, std::string> kCategories = {
      {"memory", "learning_delta/memory_delta.json"},
      {"repo", "learning_delta/repo_map_delta.json"},
      {"workerProfile", "learning_delta/worker_profile_delta.json"},
      {"skills", "learning_delta/skills_delta.json"},
      {"evolution", "learning_delta/evolution_delta.json"},
  };
  return kCategories;
}

std::string FirstParagraph(std::string_view input) {
  // For "\r\n\r\nx\r\ny\r\n\r\nz" the lines are "", "", "x", "y", "", "z": the first two are
  // skipped, "x" and "y" are kept, the next blank line stops the loop before "z", and the result
  // is "x y". A lone CR is not a line break here.
  std::string normalized = text::ReplaceAll(input, "\r\n", "\n");
  std::vector<std::string> lines = text::Split(normalized, "\n");
  std::vector<std::string> para;
  for (const std::string& line : lines) {
    std::string_view t = text::TrimSpace(line);
    if (t.empty()) {
      if (para.empty()) continue;
      break;
    }
    para.emplace_back(t);
  }
  return std::string(text::TrimSpace(text::Join(para, " ")));
}

namespace {

// Every entry of the section that is neither a directory nor a symbolic link, relative to the
// artifact directory, sorted byte-wise. A missing section (or one that is a link) has none.
Result<std::vector<std::string>> CollectSectionFiles(std::string_view artifact_dir,
                                                     std::string_view section) {
  std::vector<std::string> files;
  const std::string root(artifact_dir);
  // Lstat describes the section entry itself; a following stat would report a linked directory as
  // a real one and defeat the link test below.
  auto info = fs::Lstat(fs::Join(root, section));
  if (!info) {
    if (fs::IsNotExist(info.error())) return files;
    const Error& err = info.error();
    return Fail(Wrapf(err, "stat {}: {}", section, err));
  }
  if (info->IsSymlink()) return files;
  if (!info->IsDir()) {
    // Something other than a directory under the section's name counts as one file, listed as
    // plain "handoff" or "learning_delta".
    files.emplace_back(section);
    return files;
  }
  // Walking from root with the section as the starting directory makes each path begin with the
  // section name. The visitor cannot fail, so an error here comes from reading a directory.
  Status walked =
      WalkFiles(root, std::string(section), [&files](const std::string& rel, fs::FileType type) {
        if (type != fs::FileType::kSymlink) files.push_back(rel);
        return Ok();
      });
  if (!walked) {
    const Error& err = walked.error();
    return Fail(Wrapf(err, "walk {}: {}", section, err));
  }
  // The walk orders names within one directory, which is not byte order of whole paths: it yields
  // "a/x" before "a.txt", yet '.' sorts before '/', so "a.txt" must come first.
  std::sort(files.begin(), files.end());
  return files;
}

// The first paragraph of "summary.md", or of "README.md" when the former cannot be read.
std::string SectionSummary(std::string_view artifact_dir, std::string_view section) {
  // The first file that can be read wins even when it is empty, so an empty summary.md gives ""
  // and README.md is not consulted. A read error is passed over like a missing file.
  for (std::string_view name : {"summary.md", "README.md"}) {
    auto content = ReadOutputFile(artifact_dir, section, name);
    if (content && content->has_value()) return FirstParagraph(**content);
  }
  return "";
}

Result<std::string> DecodeHandoffNextOwner(const json::RawMessage& raw) {
  // Empty raw text means the key was absent. That is accepted as a blank owner, which lets the
  // caller fall back on the role.
  if (raw.empty()) return std::string();
  // Text that does not parse becomes null and so ends in the refusal below, as does a literal
  // null.
  const json::Value value = json::Parse(raw.Text).value_or(nullptr);
  if (value.is_string()) return value.get<std::string>();
  // Digits only: a numeric user id. Negative, fractional, null and the rest are refused.
  if (value.is_number_unsigned()) return std::to_string(value.get<uint64_t>());
  return Fail(Error::New("must be a JSON string or unsigned integer"));
}

struct HandoffMetadata {
  std::string Owner;
  std::string Role;
};

// The document as written; "nextOwner" is kept as written, absent told from null, until its text
// is known.
struct HandoffMetadataDoc {
  json::RawMessage NextOwner;
  std::string NextRole;
};

constexpr json::Fields kHandoffMetadataFields{
    json::Member{"nextOwner", &HandoffMetadataDoc::NextOwner},
    json::Member{"nextRole", &HandoffMetadataDoc::NextRole},
};

// A missing metadata file succeeds with both fields empty; ValidateHandoffOutput turns that into
// an error, while WriteResultManifests accepts it.
Result<HandoffMetadata> ReadHandoffMetadata(std::string_view artifact_dir) {
  auto content = ReadOutputFile(artifact_dir, kHandoffSection, kHandoffMetadataFile);
  if (!content) return Fail(content.error().Wrap("read handoff metadata"));
  HandoffMetadata md;
  if (!content->has_value()) return md;
  auto doc = json::ParseStrict(**content);
  if (!doc) return Fail(doc.error().Wrap("decode handoff metadata"));
  HandoffMetadataDoc fields;
  Status st = kHandoffMetadataFields.Decode(*doc, fields);
  if (!st) return Fail(st.error().Wrap("decode handoff metadata"));
  md.Role = std::move(fields.NextRole);
  auto owner = DecodeHandoffNextOwner(fields.NextOwner);
  if (!owner) return Fail(owner.error().Wrap("decode handoff metadata nextOwner"));
  md.Owner = std::move(*owner);
  // With "nextOwner" of "   " and "nextRole" of "  qa lead ", Owner becomes "qa lead" while Role
  // keeps its spaces. If both are blank, Owner stays blank.
  if (text::TrimSpace(md.Owner).empty()) md.Owner = std::string(text::TrimSpace(md.Role));
  return md;
}

Status RemoveStale(std::string_view result_dir, std::string_view name) {
  // A manifest that was not there is already in the wanted state, so only other failures are
  // reported.
  if (Status st = fs::Remove(fs::Join(result_dir, name)); !st && !fs::IsNotExist(st.error())) {
    return Fail(st.error().Wrap("remove stale result manifest"));
  }
  return Ok();
}

Status WriteManifest(std::string_view result_dir, std::string_view name,
                     const json::OrderedValue& doc) {
  // Rendered once outside the retried function, so each try writes the same bytes.
  const std::string data = json::Indent(doc);
  // Replaced whole, so a crash never leaves a torn manifest to be reported; a passing shortage
  // of space or descriptors is waited out.
  return fs::RetryTransient(Context::Background(), [&]() -> Status {
    // The result directory is created only when there is a manifest to write.
    QV_RETURN_IF_ERROR(fs::MakeDirs(result_dir, fs::kDirMode), "create result manifest dir");
    QV_RETURN_IF_ERROR(fs::WriteFileAtomic(fs::Join(result_dir, name), data, fs::kFileMode),
                       "write result manifest");
    return Ok();
  });
}

}  // namespace

Status WriteResultManifests(std::string_view artifact_dir, std::string_view result_dir,
                            std::string_view tenant_id, std::string_view workitem_id,
                            std::string_view dispatch_id, int64_t attempt,
                            std::optional<bool> keep_memory) {
  if (artifact_dir.empty()) return Fail(Error::New("output dir is required"));
  if (result_dir.empty()) return Fail(Error::New("result dir is required"));
  // Both go before anything is read, so a failure further down cannot leave an earlier run's
  // manifest looking like this run's.
  QV_RETURN_IF_ERROR(RemoveStale(result_dir, kLearningDeltaFile));
  QV_RETURN_IF_ERROR(RemoveStale(result_dir, kHandoffProposalFile));
  const DispatchIdentity identity{std::string(tenant_id), std::string(workitem_id),
                                  std::string(dispatch_id), attempt};

  QV_ASSIGN_OR_RETURN(auto delta_files, CollectSectionFiles(artifact_dir, kLearningDeltaSection));
  // Matching on the base name also drops nested copies. It happens before the emptiness test, so a
  // section holding only memory_delta.json writes no manifest, and before the category loop, so
  // "memory" is not listed either.
  if (keep_memory.has_value() && !*keep_memory) {
    std::erase_if(delta_files,
                  [](const std::string& f) { return fs::Base(f) == "memory_delta.json"; });
  }
  if (!delta_files.empty()) {
    LearningDeltaResult r;
    r.Dispatch = identity;
    r.Summary = SectionSummary(artifact_dir, kLearningDeltaSection);
    for (const auto& [category, file] : LearningDeltaCategories()) {
      if (std::find(delta_files.begin(), delta_files.end(), file) != delta_files.end()) {
        r.Categories[category] = file;
      }
    }
    // Must follow the category loop, which searches delta_files; the move empties it.
    r.Files = std::move(delta_files);
    QV_RETURN_IF_ERROR(WriteManifest(result_dir, kLearningDeltaFile, ToJSON(r)));
  }

  QV_ASSIGN_OR_RETURN(auto handoff_files, CollectSectionFiles(artifact_dir, kHandoffSection));
  if (!handoff_files.empty()) {
    QV_ASSIGN_OR_RETURN(HandoffMetadata md, ReadHandoffMetadata(artifact_dir));
    HandoffProposalResult r;
    r.Dispatch = identity;
    r.Files = std::move(handoff_files);
    r.Summary = SectionSummary(artifact_dir, kHandoffSection);
    // A blank owner or role is written as it is; only ValidateHandoffOutput insists on them.
    r.NextOwner = std::move(md.Owner);
    r.NextRole = std::move(md.Role);
    QV_RETURN_IF_ERROR(WriteManifest(result_dir, kHandoffProposalFile, ToJSON(r)));
  }
  return Ok();
}

Status ValidateHandoffOutput(std::string_view artifact_dir) {
  QV_ASSIGN_OR_RETURN(HandoffMetadata md, ReadHandoffMetadata(artifact_dir));
  // Because Owner falls back on Role, this fails only when both are blank. {"nextRole":"dev"}
  // passes with owner "dev", while {"nextOwner":"alice"} gets past here and fails on the role.
  if (text::TrimSpace(md.Owner).empty()) return Fail(Error::New("handoff: nextOwner is required"));
  if (text::TrimSpace(md.Role).empty()) return Fail(Error::New("handoff: nextRole is required"));
  if (text::TrimSpace(SectionSummary(artifact_dir, kHandoffSection)).empty()) {
    return Fail(Error::New("handoff: reason is required"));
  }
  return Ok();
}

}  // namespace qv::record::artifacts
