/*
 * Walks an output directory, keeps the regular files under known sections, hashes them and
 * optionally writes the list as a manifest. Collect passes a Walk to its callback, which picks the
 * kind with KindOf and hands the file to HashArtifact, which appends to Walk::Found. Sorting and
 * writing start only after the whole walk has succeeded, so a failed file leaves an earlier
 * manifest as it was.
 */
#include "record/artifacts/collect.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fs.h"
#include "base/fs_retry.h"
#include "base/hash.h"
#include "base/json_fields.h"
#include "base/log.h"
#include "base/mediatype.h"
#include "record/artifacts/output_files.h"

namespace qv::record::artifacts {
namespace fs = base::fs;
namespace json = base::json;

// Matches the whole name, case included. The kind is not always the directory name: "patches"
// gives "patch" and "deliverables" gives "deliverable".
std::optional<std::string_view> KindOf(std::string_view top_level) {
  if (top_level == "handoff") return kKindHandoff;
  if (top_level == "patches") return kKindPatch;
  if (top_level == "evidence") return kKindEvidence;
  if (top_level == "deliverables") return kKindDeliverable;
  if (top_level == "observability") return kKindObservability;
  if (top_level == "learning_delta") return kKindLearningDelta;
  return std::nullopt;
}

// Row order is the key order in the manifest, so moving a row changes its bytes.
constexpr json::Fields kArtifactFields{
    json::Member{"path", &Artifact::Path},
    json::Member{"kind", &Artifact::Kind},
    json::Member{"sizeBytes", &Artifact::SizeBytes},
    json::Member{"sha256", &Artifact::SHA256},
    json::Member{"mimeType", &Artifact::MIMEType},
    json::Member{"producerStep", &Artifact::ProducerStep, json::kOmitEmpty},
};

json::OrderedValue ArtifactToJSON(const Artifact& a) { return kArtifactFields.ToOrdered(a); }

json::OrderedValue ManifestToJSON(const std::vector<Artifact>& artifacts) {
  json::OrderedValue list = nullptr;
  if (!artifacts.empty()) {
    list = json::OrderedValue::array();
    for (const Artifact& a : artifacts) list.push_back(ArtifactToJSON(a));
  }
  json::OrderedValue doc = json::OrderedValue::object();
  doc["artifacts"] = std::move(list);
  return doc;
}

namespace {

// State of one Collect call. Producers points at the caller's map and must not outlive that call.
struct Walk {
  std::string Root;
  int64_t SizeLimit;
  const std::map<std::string, std::string>* Producers;
  std::vector<Artifact> Found;
};

Status HashArtifact(Walk& w, const std::string& rel, std::string_view kind) {
  const std::string path = fs::Join(w.Root, rel);
  QV_ASSIGN_OR_RETURN(fs::FileInfo info, fs::Lstat(path), fmt::format("stat {}", rel));
  const auto size = static_cast<int64_t>(info.Size);
  // Checked before opening, so an oversized file is never read. A file of exactly the limit
  // passes, and a limit of 0 or less turns the check off.
  if (w.SizeLimit > 0 && size > w.SizeLimit) {
    return Fail(Errorf("artifact {} exceeds size limit: {} > {}", rel, size, w.SizeLimit));
  }
  QV_ASSIGN_OR_RETURN(RegularFile file, RegularFile::Open(path), "open artifact");
  base::hash::Sha256 sha;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(file.Fd(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before it delivered data; trying again loses nothing from
      // the hash.
      if (errno == EINTR) continue;
      return Fail(fs::MakePathError("read", path, errno).Wrap("hash artifact"));
    }
    sha.Update(std::string_view(buf, static_cast<size_t>(n)));
  }
  Artifact a;
  a.Path = rel;
  a.Kind = std::string(kind);
  a.SizeBytes = size;
  a.SHA256 = "sha256:" + sha.HexDigest();
  a.MIMEType = base::mediatype::TypeOfFile(rel);
  if (auto it = w.Producers->find(rel); it != w.Producers->end()) a.ProducerStep = it->second;
  w.Found.push_back(std::move(a));
  return Ok();
}

}  // namespace

Result<std::vector<Artifact>> Collect(std::string_view output_dir, std::string_view manifest_path,
                                      int64_t size_limit,
                                      const std::map<std::string, std::string>& producers) {
  if (output_dir.empty()) return Fail(Error::New("output dir is required"));
  Walk w{std::string(output_dir), size_limit, &producers, {}};
  Status walked = WalkFiles(w.Root, "", [&w](const std::string& rel, fs::FileType type) -> Status {
    // A path without a slash is its own top-level name, since find gives npos and substr then
    // keeps it whole. The kind returned refers to a constant, not to this temporary string.
    auto kind = KindOf(rel.substr(0, rel.find('/')));
    if (!kind) return Ok();
    // Tested after the kind, so links outside the sections are passed over without a warning.
    if (type != fs::FileType::kRegular) {
      base::log::Default().Warn("skipping artifact that is not a regular file", {{"path", rel}});
      return Ok();
    }
    return HashArtifact(w, rel, *kind);
  });
  QV_RETURN_IF_ERROR(walked, "collect artifacts");
  // Walk order is not path order: the walk visits directory "a" before file "a.txt", but "a.txt"
  // sorts before "a/x" because '.' is below '/'.
  std::sort(w.Found.begin(), w.Found.end(),
            [](const Artifact& a, const Artifact& b) { return a.Path < b.Path; });

  if (!manifest_path.empty()) {
    // Built once, outside the retry, so repeated attempts write the same bytes.
    const std::string data = json::Indent(ManifestToJSON(w.Found));
    // Replaced whole: a reader (the observability bundle, the local API) never sees half a list.
    // A passing shortage of space or descriptors is waited out.
    QV_RETURN_IF_ERROR(fs::RetryTransient(Context::Background(), [&]() -> Status {
      QV_RETURN_IF_ERROR(fs::MakeDirs(fs::Dir(manifest_path), fs::kDirMode), "create manifest dir");
      QV_RETURN_IF_ERROR(fs::WriteFileAtomic(manifest_path, data, fs::kFileMode),
                         "write artifact manifest");
      return Ok();
    }));
  }
  // Found is a member of a local, which a plain return would copy.
  return std::move(w.Found);
}

}  // namespace qv::record::artifacts
