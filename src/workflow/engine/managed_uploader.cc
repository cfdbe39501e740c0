/*
 * Chooses the files of an upload, hashes them, and hands them to an upload manager together with a
 * key and a state directory. UploadStepAttempt collects a step's typed files and, once they are
 * sent, writes a receipt beside that step's upload state. UploadResult gathers the runtime result,
 * observability files and accepted artifacts, and reads those receipts to leave out what a
 * completed step already sent. ResumeUpload reloads a saved result and goes the same way. The link
 * between the two uploads is on disk, so a receipt has to be written before the result upload for
 * it to count.
 */
#include "workflow/engine/managed_uploader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/core.h>

#include "base/context.h"
#include "base/fs.h"
#include "base/fs_retry.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "workflow/engine/completion_gate.h"
#include "workflow/engine/step_archive.h"
#include "record/upload/manager.h"

namespace qv::workflow::engine {
namespace fs = base::fs;
namespace json = base::json;
namespace text = base::text;

namespace {

constexpr std::string_view kObservabilityUploadDir = "observability-upload";
constexpr std::string_view kStepUploadsDir = "step-uploads";

Error NotRegular() { return Error::New("not a regular file"); }

// The remote prefix of a sealed attempt's files for its verdict.
std::string StepRemotePrefix(const StepAttemptUpload& u) {
  // The same prefix that UploadFiles gives accepted artifacts, so that the paths in a completed
  // attempt's receipt can match them. Other verdicts get a directory per step and attempt, ending
  // for instance in "attempt-2", and do not touch the accepted output.
  if (u.GateVerdict == kGateVerdictCompleted) return "artifacts/output";
  return fs::Join("artifacts/attempts", task::capsule::SafeStepSegment(u.StepID),
                  fmt::format("attempt-{}", u.StepAttempt));
}

bool SameFiles(const std::optional<std::vector<record::upload::File>>& stored,
               const std::vector<record::upload::File>& entries) {
  // An unset list counts as empty, so a receipt with null files matches an attempt that has
  // nothing to send. The comparison is by position: the same files in another order count as
  // different. Size, local path and the required flag are not compared.
  const size_t n = stored ? stored->size() : 0;
  if (n != entries.size()) return false;
  for (size_t i = 0; i < n; ++i) {
    if ((*stored)[i].Path != entries[i].Path || (*stored)[i].SHA256 != entries[i].SHA256) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string ResultUploadKey(std::string_view tenant, std::string_view workitem,
                            std::string_view dispatch, int64_t attempt) {
  // Tenant "1", workitem "2", dispatch "3" and attempt 1 give "1:2:3:1"; the two other keys extend
  // this one.
  return fmt::format("{}:{}:{}:{}", tenant, workitem, dispatch, attempt);
}

std::string ObservabilityUploadKey(std::string_view tenant, std::string_view workitem,
                                   std::string_view dispatch, int64_t attempt) {
  return ResultUploadKey(tenant, workitem, dispatch, attempt) + ":observability";
}

std::string StepUploadKey(const StepAttemptUpload& u) {
  return fmt::format("{}:step:{}:{}",
                     ResultUploadKey(u.TenantID, u.WorkitemID, u.DispatchID, u.Attempt),
                     task::capsule::SafeStepSegment(u.StepID), u.StepAttempt);
}

bool IsRequiredUploadPath(std::string_view remote_path) {
  // Giving the path a leading slash lets the search for a whole element match at the start as
  // well: "evidence/a" becomes "/evidence/a" and is optional, as is "artifacts/output/evidence/a",
  // while "my-evidence/a" stays required.
  if (remote_path.starts_with("/")) remote_path.remove_prefix(1);
  const std::string p = "/" + std::string(remote_path);
  return !text::Contains(p, "/evidence/") && !text::Contains(p, "/observability/") &&
         !text::Contains(p, "/learning_delta/");
}

bool IsTypedArtifactPath(std::string_view rel) {
  // Without a slash find returns npos and the whole path is the first element, so a plain file
  // named "patches" also counts as typed.
  std::string_view first = rel.substr(0, rel.find('/'));
  for (std::string_view typed :
       {"handoff", "patches", "evidence", "deliverables", "observability", "learning_delta"}) {
    if (first == typed) return true;
  }
  return false;
}

Result<record::upload::File> InspectUploadFile(std::string_view remote_path,
                                               std::string_view local_path) {
  const std::string local(local_path);
  QV_ASSIGN_OR_RETURN(fs::FileInfo info, fs::Lstat(local));
  if (!info.IsRegular()) return Fail(NotRegular());
  // Opened without following a link and without blocking on a FIFO swapped in since the look.
  base::UniqueFd f(::open(local.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f) {
    // With O_NOFOLLOW, ELOOP is how open reports a symbolic link as the last element, so this case
    // gets the same error as the check above.
    if (errno == ELOOP) return Fail(NotRegular());
    return Fail(fs::MakePathError("open", local, errno));
  }
  struct stat st {};
  // Checks the opened descriptor, since the path may have come to name another file after the
  // Lstat.
  if (::fstat(f.Get(), &st) != 0) return Fail(fs::MakePathError("stat", local, errno));
  if (!S_ISREG(st.st_mode)) return Fail(NotRegular());
  base::hash::Sha256 digest;
  std::string buf(size_t{1} << 16, '\0');
  int64_t size = 0;
  for (;;) {
    ssize_t n = ::read(f.Get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fs::MakePathError("read", local, errno));
    }
    if (n == 0) break;
    digest.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    // Counted from the bytes read, not taken from the stat, so that size and digest describe the
    // same content even if the file grows meanwhile.
    size += n;
  }
  record::upload::File file;
  file.Path = std::string(remote_path);
  file.LocalPath = local;
  file.SHA256 = "sha256:" + digest.HexDigest();
  file.SizeBytes = size;
  file.Required = IsRequiredUploadPath(remote_path);
  return file;
}

std::vector<UploadCandidate> ObservabilityCandidates(const Context& ctx,
                                                     std::string_view observability_dir) {
  if (observability_dir.empty()) return {};
  // Walked again whole while descriptors run short, so that no file is left out for it.
  auto found = fs::WalkWaitingOut<std::vector<UploadCandidate>>(ctx, [&](auto& out) {
    return WalkArtifactTree(
        observability_dir,
        [&](const std::string& path, const std::string& rel,
            fs::FileType type) -> Result<WalkAction> {
          if (type != fs::FileType::kDir) {
            out.push_back({fs::Join("observability", rel), path});
          }
          return WalkAction::kContinue;
        },
        /*skip_errors=*/true);
  });
  return found ? std::move(*found) : std::vector<UploadCandidate>{};
}

std::map<std::string, std::string> UploadedCanonicalFiles(const Context& ctx,
                                                          std::string_view state_dir,
                                                          const RuntimeResult& result) {
  // Walked again whole while descriptors run short, so that no receipt is left out for it.
  using Sent = std::map<std::string, std::string>;
  auto found = fs::WalkWaitingOut<Sent>(ctx, [&](Sent& sent) {
    return WalkArtifactTree(
        fs::Join(state_dir, kStepUploadsDir),
        [&](const std::string& path, const std::string&, fs::FileType type) -> Result<WalkAction> {
          // The step directories also hold the managers' upload state, so other files are expected
          // here and passed over.
          if (type != fs::FileType::kRegular || !text::HasSuffix(path, ".json")) {
            return WalkAction::kContinue;
          }
          auto data = fs::ReadFile(path);
          if (!data) return WalkAction::kContinue;
          auto receipt = DecodeStepUploadReceipt(*data);
          if (!receipt) return WalkAction::kContinue;
          // A receipt counts only for this very dispatch attempt and a completed verdict, because
          // other verdicts were sent to other remote paths. JSON that decodes without these fields
          // falls out here as well.
          if (receipt->TenantID != result.TenantID || receipt->WorkitemID != result.WorkitemID ||
              receipt->DispatchID != result.DispatchID || receipt->Attempt != result.Attempt ||
              receipt->GateVerdict != kGateVerdictCompleted || receipt->RemoteRef.empty()) {
            return WalkAction::kContinue;
          }
          if (receipt->Files) {
            // If two receipts name the same path, the one read last decides the digest.
            for (const record::upload::File& f : *receipt->Files) sent[f.Path] = f.SHA256;
          }
          return WalkAction::kContinue;
        },
        /*skip_errors=*/true);
  });
  // An empty map makes UploadFiles send everything, so a failed walk costs a repeated transfer but
  // does not drop a file.
  return found ? std::move(*found) : Sent{};
}

Result<std::vector<record::upload::File>> UploadFiles(const Context& ctx,
                                                      const task::capsule::Layout& layout,
                                                      const RuntimeResult& result) {
  std::vector<UploadCandidate> candidates;
  // This path is a required one, so a missing runtime result fails the whole upload.
  candidates.push_back(
      {std::string(kResultRemotePath), fs::Join(layout.ResultDir, kRuntimeResultFile)});
  for (UploadCandidate& c : ObservabilityCandidates(ctx, layout.ObservabilityDir)) {
    candidates.push_back(std::move(c));
  }
  for (const Artifact& a : result.Artifacts) {
    // The observability files above already cover these.
    if (a.Path.starts_with("observability/")) continue;
    candidates.push_back(
        {fs::Join("artifacts/output", a.Path), fs::Join(layout.ArtifactsAcceptedDir, a.Path)});
  }
  const auto sent = UploadedCanonicalFiles(ctx, layout.StateDir, result);
  std::vector<record::upload::File> files;
  for (const UploadCandidate& c : candidates) {
    // A passing shortage is retried here, since otherwise an optional file would be dropped below
    // for it.
    auto file = fs::RetryTransientResult<record::upload::File>(
        ctx, [&] { return InspectUploadFile(c.RemotePath, c.LocalPath); });
    if (!file) {
      // A failed "artifacts/output/evidence/a.log" is left out, whereas a failed
      // "artifacts/output/patches/a.diff" ends the upload before anything is sent.
      if (IsRequiredUploadPath(c.RemotePath)) {
        return Fail(
            file.error().Wrap(fmt::format("inspect required upload file {}", c.RemotePath)));
      }
      continue;
    }
    // Path and digest must both match: an accepted artifact whose content changed after its step
    // was sent is sent again.
    if (auto it = sent.find(file->Path); it != sent.end() && it->second == file->SHA256) continue;
    files.push_back(std::move(*file));
  }
  return files;
}

std::vector<record::upload::File> ObservabilityUploadFiles(const Context& ctx,
                                                           const task::capsule::Layout& layout) {
  std::vector<record::upload::File> files;
  for (const UploadCandidate& c : ObservabilityCandidates(ctx, layout.ObservabilityDir)) {
    // Every path here begins with "observability/" and is therefore optional, so a file that fails
    // inspection is dropped and the function has no error to return.
    if (auto file = InspectUploadFile(c.RemotePath, c.LocalPath)) files.push_back(std::move(*file));
  }
  return files;
}

Result<std::vector<record::upload::File>> CollectStepAttemptFiles(const StepAttemptUpload& u) {
  const std::string prefix = StepRemotePrefix(u);
  std::vector<record::upload::File> files;
  // This walk does not ask for errors to be skipped, and an inspection error is returned from the
  // callback, so a file that cannot be read fails the collection instead of missing from the
  // receipt.
  QV_RETURN_IF_ERROR(WalkArtifactTree(
      u.SourceDir,
      [&](const std::string& path, const std::string& rel,
          fs::FileType type) -> Result<WalkAction> {
        if (type == fs::FileType::kDir) {
          // The root is exempt (its rel is "."), so a source directory whose own name is on the
          // excluded list is still walked.
          return IsExcludedArtifactDir(fs::Base(path)) && rel != "." ? WalkAction::kSkipDir
                                                                     : WalkAction::kContinue;
        }
        // Keeps "deliverables/report.md" and leaves out "notes.txt". A link is not a regular file
        // and is passed over here without failing the step.
        if (type != fs::FileType::kRegular || rel == "." || !IsTypedArtifactPath(rel)) {
          return WalkAction::kContinue;
        }
        QV_ASSIGN_OR_RETURN(record::upload::File file,
                            InspectUploadFile(fs::Join(prefix, rel), path));
        files.push_back(std::move(file));
        return WalkAction::kContinue;
      }));
  return files;
}

std::string StepUploadStateDir(const task::capsule::Layout& layout, std::string_view step_id) {
  return fs::Join(layout.StateDir, kStepUploadsDir, task::capsule::SafeStepSegment(step_id));
}

std::string StepReceiptPath(const task::capsule::Layout& layout, std::string_view step_id,
                            int64_t step_attempt) {
  return fs::Join(StepUploadStateDir(layout, step_id),
                  fmt::format("attempt-{}.json", step_attempt));
}

// "files" is read item by item so that a bad file names itself in the error; null when the server
// sent none.
namespace {

using ReceiptFiles = std::optional<std::vector<record::upload::File>>;

Status DecodeReceiptFiles(const json::Value& v, ReceiptFiles& out) {
  std::optional<std::vector<json::Value>> files;
  QV_RETURN_IF_ERROR(json::internal::DecodeInto(v, files));
  // JSON null leaves the list unset, while an empty array gives an empty list; SameFiles treats
  // the two alike.
  if (!files) return Ok();
  out.emplace();
  for (const json::Value& item : *files) {
    record::upload::File f;
    QV_RETURN_IF_ERROR(json::FieldsFor<record::upload::File>().Decode(item, f),
                       "decode step upload receipt file");
    out->push_back(std::move(f));
  }
  return Ok();
}
void EncodeReceiptFiles(json::Writer& w, const ReceiptFiles& files) {
  json::internal::EncodeValue(w, files);
}

// One table serves writing and reading, so a key renamed here no longer matches the receipts
// already on disk, and their attempts could be sent again.
constexpr json::Fields kStepUploadReceiptFields{
    json::Member{"tenantId", &StepUploadReceipt::TenantID},
    json::Member{"workitemId", &StepUploadReceipt::WorkitemID},
    json::Member{"dispatchId", &StepUploadReceipt::DispatchID},
    json::Member{"attempt", &StepUploadReceipt::Attempt},
    json::Member{"stepId", &StepUploadReceipt::StepID},
    json::Member{"stepAttempt", &StepUploadReceipt::StepAttempt},
    json::Member{"gateVerdict", &StepUploadReceipt::GateVerdict},
    json::Member{"remoteRef", &StepUploadReceipt::RemoteRef},
    json::Coded{"files", &StepUploadReceipt::Files,
                json::Codec<ReceiptFiles>{DecodeReceiptFiles, EncodeReceiptFiles}},
};

}  // namespace

json::OrderedValue EncodeStepUploadReceipt(const StepUploadReceipt& r) {
  return kStepUploadReceiptFields.ToOrdered(r);
}

Result<StepUploadReceipt> DecodeStepUploadReceipt(std::string_view text_in) {
  QV_ASSIGN_OR_RETURN(json::Value doc, json::ParseStrict(text_in), "decode step upload receipt");
  StepUploadReceipt r;
  QV_RETURN_IF_ERROR(kStepUploadReceiptFields.Decode(doc, r), "decode step upload receipt");
  return r;
}

Status WriteStepUploadReceipt(const std::string& path, const StepUploadReceipt& receipt) {
  const std::string data = json::Indent(EncodeStepUploadReceipt(receipt));
  // The receipt keeps a delivered attempt from being sent again: a passing shortage of space or
  // descriptors is waited out rather than failing the step it belongs to.
  return fs::RetryTransient(Context::Background(), [&]() -> Status {
    // The directory is made inside the retry, because creating it can run into the same shortage.
    // The background context keeps a cancelled upload call from abandoning the receipt of a
    // transfer that has already succeeded.
    QV_RETURN_IF_ERROR(fs::MakeDirs(fs::Dir(path), fs::kDirMode));
    return fs::WriteFileAtomic(path, data, fs::kFileMode);
  });
}

Result<std::string> ManagedUploader::RunManager(const Context& ctx, const std::string& state_dir,
                                                const std::string& key,
                                                std::vector<record::upload::File> files) const {
  QV_ASSIGN_OR_RETURN(record::upload::Manager manager,
                      record::upload::Manager::Open(state_dir, Client));
  if (RetryDelays) manager.SetRetryDelays(*RetryDelays);
  record::upload::UploadOutcome outcome =
      manager.Upload(ctx, record::upload::Request{key, std::move(files)});
  if (!outcome.Ok()) return Fail(*outcome.Error);
  return outcome.Snapshot.RemoteRef;
}

Status ManagedUploader::UploadResult(const Context& ctx, const RuntimeResult& result) {
  if (WorkspacesRoot.empty()) return Fail(Error::New("workspaces root is required"));
  if (!Client) return Fail(Error::New("upload client is required"));
  QV_ASSIGN_OR_RETURN(task::capsule::Layout layout,
                      task::capsule::NewLayout(WorkspacesRoot, result.TenantID, result.WorkitemID,
                                               result.DispatchID, result.Attempt));
  std::string key;
  std::string state_dir;
  std::vector<record::upload::File> files;
  // Key and state directory change together, so the observability-only upload does not pick up the
  // state of the full one for the same attempt.
  if (ObservabilityOnly) {
    key = ObservabilityUploadKey(result.TenantID, result.WorkitemID, result.DispatchID,
                                 result.Attempt);
    state_dir = fs::Join(layout.StateDir, kObservabilityUploadDir);
    files = ObservabilityUploadFiles(ctx, layout);
  } else {
    key = ResultUploadKey(result.TenantID, result.WorkitemID, result.DispatchID, result.Attempt);
    state_dir = layout.StateDir;
    QV_ASSIGN_OR_RETURN(files, UploadFiles(ctx, layout, result));
  }
  QV_RETURN_IF_ERROR(RunManager(ctx, state_dir, key, std::move(files)));
  return Ok();
}

Status ManagedUploader::UploadStepAttempt(const Context& ctx, const StepAttemptUpload& u) {
  if (ObservabilityOnly) return Ok();
  QV_ASSIGN_OR_RETURN(
      task::capsule::Layout layout,
      task::capsule::NewLayout(WorkspacesRoot, u.TenantID, u.WorkitemID, u.DispatchID, u.Attempt));
  const std::string receipt_path = StepReceiptPath(layout, u.StepID, u.StepAttempt);
  // Stays unset when the receipt is missing, unreadable or does not decode; the attempt is then
  // uploaded as if for the first time.
  std::optional<StepUploadReceipt> stored;
  if (auto data = fs::ReadFileWaitingOut(ctx, receipt_path)) {
    if (auto decoded = DecodeStepUploadReceipt(*data)) stored = std::move(*decoded);
  }
  // A walk cut short by a passing descriptor shortage is walked again, not a failed step.
  QV_ASSIGN_OR_RETURN(std::vector<record::upload::File> entries,
                      fs::RetryTransientResult<std::vector<record::upload::File>>(
                          ctx, [&] { return CollectStepAttemptFiles(u); }));
  // The same attempt judged with the same verdict and holding the same files was delivered
  // already. Another verdict means other remote paths: upload again and replace the receipt.
  if (stored && stored->TenantID == u.TenantID && stored->WorkitemID == u.WorkitemID &&
      stored->DispatchID == u.DispatchID && stored->Attempt == u.Attempt &&
      stored->StepID == u.StepID && stored->StepAttempt == u.StepAttempt &&
      stored->GateVerdict == u.GateVerdict && !stored->RemoteRef.empty() &&
      SameFiles(stored->Files, entries)) {
    return Ok();
  }
  // Filled by position, so the order must follow the fields of StepUploadReceipt. The last two
  // values already describe an attempt with nothing to send and are replaced only after a
  // successful upload.
  StepUploadReceipt receipt{
      u.TenantID,  u.WorkitemID,  u.DispatchID,  u.Attempt,
      u.StepID,    u.StepAttempt, u.GateVerdict, std::string(kLocalEmptyRemoteRef),
      std::nullopt};
  if (!entries.empty()) {
    // The entries are passed as a copy, because the receipt takes them over below.
    QV_ASSIGN_OR_RETURN(receipt.RemoteRef, RunManager(ctx, StepUploadStateDir(layout, u.StepID),
                                                      StepUploadKey(u), entries));
    receipt.Files = std::move(entries);
  }
  // Comes last: a failed upload has returned already, and a stop between upload and receipt means
  // that the next call runs the upload again under the same key.
  return WriteStepUploadReceipt(receipt_path, receipt);
}

Status ManagedUploader::ResumeUpload(const Context& ctx,
                                     const task::dispatch::LocalDispatchRef& ref) {
  QV_ASSIGN_OR_RETURN(task::capsule::Layout layout,
                      task::capsule::NewLayout(WorkspacesRoot, ref.TenantID, ref.WorkitemID,
                                               ref.DispatchID, ref.Attempt));
  QV_ASSIGN_OR_RETURN(std::string data,
                      fs::ReadFileWaitingOut(ctx, fs::Join(layout.ResultDir, kRuntimeResultFile)),
                      "read runtime result");
  QV_ASSIGN_OR_RETURN(RuntimeResult result, DecodeRuntimeResult(data));
  // Only gaps are filled, so an identity in the file wins over ref. UploadResult builds its paths
  // and keys from the result, which is why the gaps matter; attempt 0 counts as missing.
  if (result.TenantID.empty()) result.TenantID = ref.TenantID;
  if (result.WorkitemID.empty()) result.WorkitemID = ref.WorkitemID;
  if (result.DispatchID.empty()) result.DispatchID = ref.DispatchID;
  if (result.Attempt == 0) result.Attempt = ref.Attempt;
  return UploadResult(ctx, result);
}

}  // namespace qv::workflow::engine
