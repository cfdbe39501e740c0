// The managed uploader: decides which files of an attempt's tree are uploaded, under which
// remote paths and idempotency keys, and where the resumable upload state lies. The transfer,
// its retries and the upload-state file belong to the upload Manager and Client beneath it.
//
// Four uses: the result upload at the end of a dispatch (the runtime result, the observability
// files, the accepted artifacts); one upload per sealed step attempt, recorded in a step-upload
// receipt ("state/step-uploads/<segment>/attempt-<n>.json") that makes a repeated upload of the
// same attempt free and lets the result upload leave out artifacts a completed attempt already
// sent with the same content; the observability-only variant; and resuming the result upload
// from "runtime-result.json" for start-up recovery.
//
// Upload state: the result upload keeps it in the attempt's state directory, the
// observability-only upload in "state/observability-upload", the step uploads in
// "state/step-uploads/<segment>" (shared by the attempts of one step, beside their receipts).
//
// Files are never read through a symbolic link: a candidate that is a link or anything but a
// regular file fails its inspection ("not a regular file"), which drops it unless it is
// required.
//
// Thread-safety: a plain value without state of its own. Two uploads of the same kind for the
// same attempt (or for two attempts of one step) must not run at once: they share a state file.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "task/dispatch/modes.h"
#include "task/capsule/layout.h"
#include "workflow/engine/runtime_result.h"
#include "workflow/engine/uploader.h"
#include "record/upload/client.h"

namespace qv::workflow::engine {

// The remote reference of a step attempt that had nothing to upload.
inline constexpr std::string_view kLocalEmptyRemoteRef = "local://empty";
inline constexpr std::string_view kResultRemotePath = "result/runtime-result.json";

// A step-upload receipt; every key is always written ("files" null when nothing was sent).
struct StepUploadReceipt {
  std::string TenantID;     // "tenantId"
  std::string WorkitemID;   // "workitemId"
  std::string DispatchID;   // "dispatchId"
  int64_t Attempt = 0;      // "attempt"
  std::string StepID;       // "stepId": the step id itself, not its segment
  int64_t StepAttempt = 0;  // "stepAttempt"
  std::string GateVerdict;  // "gateVerdict"
  std::string RemoteRef;    // "remoteRef"
  std::optional<std::vector<record::upload::File>> Files;  // "files"
};

class ManagedUploader : public Uploader {
 public:
  // Root of all attempt trees.
  std::string WorkspacesRoot;
  // The transfer client, bound to the destination.
  std::shared_ptr<const record::upload::Client> Client;
  // Sends only the observability files; step attempts are ignored.
  bool ObservabilityOnly = false;
  // Replaces the upload managers' retry schedule (tests and test tools); unset keeps theirs.
  std::optional<std::vector<Duration>> RetryDelays;

  // Uploads the result's runtime result file, observability files and accepted artifacts (only
  // the observability files with ObservabilityOnly). Errors: "workspaces root is required",
  // "upload client is required", NewLayout's, "inspect required upload file <remote>: ...", and
  // the manager's unchanged.
  Status UploadResult(const Context& ctx, const RuntimeResult& result) override;
  // Uploads the typed files of a sealed step attempt and writes its receipt, unless a receipt of
  // the same attempt, verdict and files (remote paths and digests) is already there. Nothing
  // with ObservabilityOnly. Errors: NewLayout's, the collection's, the manager's, the receipt
  // write's, unchanged; no receipt is written after a failed upload.
  Status UploadStepAttempt(const Context& ctx, const StepAttemptUpload& upload) override;
  // Runs UploadResult again from the attempt's "runtime-result.json" (identity gaps filled from
  // ref). Errors: NewLayout's, "read runtime result: ...", "decode runtime result: ...", and
  // UploadResult's.
  Status ResumeUpload(const Context& ctx, const task::dispatch::LocalDispatchRef& ref);

 private:
  // Runs one upload through a Manager on state_dir; the remote reference of its final state.
  Result<std::string> RunManager(const Context& ctx, const std::string& state_dir,
                                 const std::string& key,
                                 std::vector<record::upload::File> files) const;
};

// Idempotency keys.
std::string ResultUploadKey(std::string_view tenant, std::string_view workitem,
                            std::string_view dispatch, int64_t attempt);
std::string ObservabilityUploadKey(std::string_view tenant, std::string_view workitem,
                                   std::string_view dispatch, int64_t attempt);
std::string StepUploadKey(const StepAttemptUpload& upload);

// False for remote paths under "evidence/", "observability/" or "learning_delta/" at any depth.
bool IsRequiredUploadPath(std::string_view remote_path);
// Whether the first element of a relative path is one of the typed directories ("handoff",
// "patches", "evidence", "deliverables", "observability", "learning_delta").
bool IsTypedArtifactPath(std::string_view rel);

// One entry: remote path, local path, "sha256:<hex>", size and the required flag. The local file
// is opened without following a link; anything but a regular file fails with "not a regular
// file". Other failures are the system's ("stat <path>: no such file or directory").
Result<record::upload::File> InspectUploadFile(std::string_view remote_path,
                                               std::string_view local_path);

// A remote and a local path.
struct UploadCandidate {
  std::string RemotePath;
  std::string LocalPath;
};
// Every entry below the directory that is not a directory, walked in lexical order, as
// "observability/<rel>"; unreadable parts and a missing or empty directory give none. A passing
// shortage of descriptors is waited out within ctx, here and in the functions below.
std::vector<UploadCandidate> ObservabilityCandidates(const Context& ctx,
                                                     std::string_view observability_dir);
// Remote path to digest of every file that a completed step attempt of the result's attempt
// has already sent, read from the receipts below "step-uploads" of the state directory.
std::map<std::string, std::string> UploadedCanonicalFiles(const Context& ctx,
                                                          std::string_view state_dir,
                                                          const RuntimeResult& result);
// The entries of the result upload, and of the observability-only upload.
Result<std::vector<record::upload::File>> UploadFiles(const Context& ctx,
                                                      const task::capsule::Layout& layout,
                                                      const RuntimeResult& result);
std::vector<record::upload::File> ObservabilityUploadFiles(const Context& ctx,
                                                           const task::capsule::Layout& layout);
// The typed files of a sealed step attempt under the verdict's remote prefix.
Result<std::vector<record::upload::File>> CollectStepAttemptFiles(const StepAttemptUpload& upload);

// "state/step-uploads/<segment>" and the receipt's path in it.
std::string StepUploadStateDir(const task::capsule::Layout& layout, std::string_view step_id);
std::string StepReceiptPath(const task::capsule::Layout& layout, std::string_view step_id,
                            int64_t step_attempt);
// The receipt's JSON form and its lenient decoding.
base::json::OrderedValue EncodeStepUploadReceipt(const StepUploadReceipt& r);
Result<StepUploadReceipt> DecodeStepUploadReceipt(std::string_view text);
// Encodes the receipt (indented, final newline) and replaces the file (0644), creating its
// directory (0755). Errors are returned unchanged.
Status WriteStepUploadReceipt(const std::string& path, const StepUploadReceipt& receipt);

}  // namespace qv::workflow::engine
