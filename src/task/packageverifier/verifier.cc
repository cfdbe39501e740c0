#include "task/packageverifier/verifier.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/archive.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/text.h"
#include "task/packageverifier/extract.h"
#include "task/packageverifier/zip_names.h"

namespace qv::task::packageverifier {

namespace archive = base::archive;
namespace fs = base::fs;
namespace json = base::json;
namespace text = base::text;
using dispatch::DispatchAssignment;
using packagecontract::Manifest;

namespace {

constexpr std::string_view kManifestName = "manifest.json";
constexpr std::string_view kDigestPrefix = "sha256:";
// A manifest is a small document; the cap keeps a hostile archive from exhausting memory with it.
constexpr uint64_t kMaxManifestBytes = 64ull << 20;

Status VerifyZipSHA256(std::string_view zip_path, std::string_view expected) {
  QV_ASSIGN_OR_RETURN(std::string got, base::hash::Sha256FileHex(zip_path), "read zip");
  std::string_view want = expected;
  if (want.starts_with(kDigestPrefix)) want.remove_prefix(kDigestPrefix.size());
  if (!text::EqualFold(got, want))
    return Fail(Errorf("package sha256 mismatch: got {} want {}", got, expected));
  return Ok();
}

Result<Manifest> ReadManifest(std::string_view zip_path) {
  std::string doc;
  Status st =
      archive::ExtractZipEntry(zip_path, kManifestName, [&](std::string_view chunk) -> Status {
        if (doc.size() + chunk.size() > kMaxManifestBytes) {
          return Fail(Errorf("manifest is larger than {} bytes", kMaxManifestBytes));
        }
        doc.append(chunk);
        return Ok();
      });
  if (!st) return Fail(st.error().Wrap("open manifest"));
  // One JSON value is read; like the other package documents, undeclared members are ignored.
  Result<json::Value> value = json::Parse(doc);
  if (!value) return Fail(value.error().Wrap("decode manifest"));
  Result<Manifest> manifest = json::FromValue<Manifest>(*value);
  if (!manifest) return Fail(manifest.error().Wrap("decode manifest"));
  return manifest;
}

Status ValidateAssignmentIdentity(const DispatchAssignment& a, const Manifest& m) {
  auto mismatch = [](std::string_view field, const std::string& got, const std::string& want) {
    return Fail(Errorf("manifest {} {} does not match assignment {}", field, text::Quote(got),
                       text::Quote(want)));
  };
  if (!a.TenantID.empty() && a.TenantID != m.TenantID)
    return mismatch("tenantId", m.TenantID, a.TenantID);
  if (!a.WorkitemID.empty() && a.WorkitemID != m.WorkitemID)
    return mismatch("workitemId", m.WorkitemID, a.WorkitemID);
  if (!a.DispatchID.empty() && a.DispatchID != m.DispatchID)
    return mismatch("dispatchId", m.DispatchID, a.DispatchID);
  if (a.Attempt > 0 && a.Attempt != m.Attempt) {
    return Fail(Errorf("manifest attempt {} does not match assignment {}", m.Attempt, a.Attempt));
  }
  const std::string& package_id = a.TaskPackageRef.PackageID;
  if (!package_id.empty() && package_id != m.PackageID)
    return mismatch("packageId", m.PackageID, package_id);
  return Ok();
}

// The name an entry occupies on disk: "a/./b/" and "a/b" are one name.
std::string DiskName(std::string_view name) { return fs::Clean(name); }

// Every entry must have a safe name of its own, both as the central directory spells it (the
// zip reader turns some backslashes into slashes before reporting a name) and as read. Files,
// directories and symbolic links are accepted; a link is written as a regular file holding its
// text, so nothing is ever created as a link. Two entries with one name are refused because the
// digest check would see one copy and the disk hold the other.
Status ValidateEntries(const std::vector<archive::Entry>& entries,
                       const std::vector<std::string>& raw_names) {
  if (raw_names.size() != entries.size()) {
    return Fail(Errorf("zip central directory lists {} entries, the archive reads as {}",
                       raw_names.size(), entries.size()));
  }
  for (const std::string& raw : raw_names) QV_RETURN_IF_ERROR(ValidateZipPath(raw));
  std::set<std::string, std::less<>> seen;
  for (const archive::Entry& e : entries) {
    QV_RETURN_IF_ERROR(ValidateZipPath(e.Name));
    if (e.Type == archive::EntryType::kOther)
      return Fail(Errorf("unsupported zip entry type: {}", e.Name));
    if (!seen.insert(DiskName(e.Name)).second)
      return Fail(Errorf("duplicate zip entry: {}", e.Name));
  }
  return Ok();
}

Status CheckListedFilesPresent(const std::vector<archive::Entry>& entries,
                               const std::map<std::string, std::string>& digests) {
  std::set<std::string_view> names;
  for (const archive::Entry& e : entries) names.insert(e.Name);
  for (const auto& [name, digest] : digests) {
    if (!names.contains(name)) return Fail(Errorf("digest-listed file missing: {}", name));
  }
  return Ok();
}

}  // namespace

Status ValidateZipPath(std::string_view name) {
  if (name.empty()) return Fail(Error::New("zip entry path is empty"));
  const std::string cleaned = fs::Clean(name);
  if (name.starts_with("/") || cleaned == ".." || cleaned.starts_with("../")) {
    return Fail(Errorf("unsafe zip entry path: {}", name));
  }
  if (name.find('\\') != std::string_view::npos) {
    return Fail(Errorf("zip entry path must use slash separators: {}", name));
  }
  return Ok();
}

Result<Manifest> VerifyAndExtract(std::string_view zip_path, std::string_view expected_sha256,
                                  std::string_view destination,
                                  const DispatchAssignment* assignment, bool read_only,
                                  int64_t max_extracted_bytes) {
  if (zip_path.empty()) return Fail(Error::New("zip path is required"));
  if (destination.empty()) return Fail(Error::New("destination dir is required"));
  if (!expected_sha256.empty()) QV_RETURN_IF_ERROR(VerifyZipSHA256(zip_path, expected_sha256));

  QV_ASSIGN_OR_RETURN(std::vector<archive::Entry> entries, archive::ListZip(zip_path), "open zip");
  QV_ASSIGN_OR_RETURN(std::vector<std::string> raw_names, RawZipEntryNames(zip_path), "open zip");
  bool has_manifest = false;
  for (const archive::Entry& e : entries) has_manifest = has_manifest || e.Name == kManifestName;
  if (!has_manifest) return Fail(Error::New("manifest.json is required"));
  QV_ASSIGN_OR_RETURN(Manifest manifest, ReadManifest(zip_path));
  QV_RETURN_IF_ERROR(manifest.ValidateIdentity());
  if (assignment != nullptr) QV_RETURN_IF_ERROR(ValidateAssignmentIdentity(*assignment, manifest));

  QV_RETURN_IF_ERROR(ValidateEntries(entries, raw_names));
  QV_RETURN_IF_ERROR(CheckListedFilesPresent(entries, manifest.FileDigests));

  QV_RETURN_IF_ERROR(ExtractVerified(zip_path, entries, manifest.FileDigests, destination,
                                     read_only, max_extracted_bytes));
  return manifest;
}

}  // namespace qv::task::packageverifier
