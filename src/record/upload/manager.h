// The upload manager: runs one upload through a Client as a small state machine, repeats the
// failures the client marks retryable on a fixed schedule, and records every state it passes
// through in "upload-state.json" of its state directory, so that a later reader (start-up
// recovery) can tell whether an attempt's results reached the server.
//
// States: pending -> hashing -> uploading -> verifying -> uploaded, with retryable_failure
// between attempts and as a final state, and terminal_failure. A failure is retried when its
// chain holds a RetryableError and no TerminalError, after 3, 5, 30, 60 and 120 s, so a request is
// tried at most six times.
//
// The file holds the latest state only, replaced whole on every record (a crash leaves the
// previous or the new document, never a torn one); the full history stays in memory.
//
// A Manager serves one Upload at a time and has no lock; each upload of the system uses its own
// manager and its own state directory.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "record/upload/client.h"

namespace qv::record::upload {

inline constexpr std::string_view kStateFile = "upload-state.json";

// The states an upload passes through.
inline constexpr std::string_view kStatePending = "pending";
inline constexpr std::string_view kStateHashing = "hashing";
inline constexpr std::string_view kStateUploading = "uploading";
inline constexpr std::string_view kStateRetryableFailure = "retryable_failure";
inline constexpr std::string_view kStateVerifying = "verifying";
inline constexpr std::string_view kStateUploaded = "uploaded";
inline constexpr std::string_view kStateTerminalFailure = "terminal_failure";

// One recorded state.
struct Snapshot {
  std::string State;
  std::string IdempotencyKey;
  std::string RemoteRef;
  // The failure's message.
  std::string Error;
  TimePoint UpdatedAt;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// "state", "idempotencyKey", "remoteRef", "error" (each of the last three left out when empty),
// "updatedAt" (RFC 3339 in UTC with nanoseconds, trailing zeros dropped).
base::json::OrderedValue SnapshotToJSON(const Snapshot& s);
// The content of "upload-state.json" read back (for readers such as start-up recovery).
Result<Snapshot> DecodeSnapshot(std::string_view text);

// Waits d unless ctx ends first: success when the time passed, else the context's error.
using WaitFunc = std::function<Status(const Context& ctx, Duration d)>;

// The default delays between attempts: 3 s, 5 s, 30 s, 60 s, 120 s.
std::vector<Duration> DefaultRetryDelays();

// What Upload returns: the recorded final snapshot, and the upload's error unchanged on
// failure (so the caller can still ask it for a RetryableError). When recording a state fails
// the snapshot is empty and the error is the recording error.
struct UploadOutcome {
  upload::Snapshot Snapshot;
  std::optional<base::Error> Error;
  bool Ok() const { return !Error.has_value(); }
};

class Manager {
 public:
  // An empty manager: Upload fails with "manager is nil".
  Manager() = default;

  // Checks both arguments ("state dir is required", "upload client is required") and creates
  // the state directory with missing parents, 0755 ("create state dir: ..."). Nothing is read
  // from an earlier "upload-state.json". clock stamps the snapshots and runs the default wait;
  // it must outlive the manager.
  static Result<Manager> Open(std::string state_dir, std::shared_ptr<const Client> client,
                              Clock& clock = RealClock());

  // Carries out the upload (see the file comment).
  //  - "manager is nil", "idempotency key is required": nothing is recorded;
  //  - a client failure: the final snapshot ("retryable_failure" or "terminal_failure") and the
  //    client's error; a wait cut short by ctx is "wait to retry upload: <ctx error>", retryable;
  //  - "write upload state: ..." when a record fails.
  UploadOutcome Upload(const Context& ctx, const Request& req);

  const std::string& StateDir() const { return state_dir_; }
  // Every snapshot recorded by this manager, oldest first.
  const std::vector<Snapshot>& History() const { return history_; }

  // Replace the schedule (one retry per delay) and the wait, e.g. to shorten or record waits.
  void SetRetryDelays(std::vector<Duration> delays) { retry_delays_ = std::move(delays); }
  void SetWaitForRetry(WaitFunc wait) { wait_for_retry_ = std::move(wait); }

 private:
  // Stamps, appends and writes one state; returns the recorded snapshot.
  Result<Snapshot> Record(std::string_view state, const std::string& key, std::string remote_ref,
                          std::string error);
  // Calls the client until success, a failure that is not retried, or the schedule is spent.
  Result<Receipt> UploadWithRetries(const Context& ctx, const Request& req);
  UploadOutcome Failed(const Error& err, std::string remote_ref, const std::string& key);

  std::string state_dir_;
  std::shared_ptr<const Client> client_;
  Clock* clock_ = nullptr;
  std::vector<Snapshot> history_;
  std::vector<Duration> retry_delays_;
  WaitFunc wait_for_retry_;
};

}  // namespace qv::record::upload
