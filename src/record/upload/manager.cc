/*
 * Drives one upload from its first recorded state to a final one. Upload records the opening
 * states, leaves the client call to UploadWithRetries and then has the receipt verified; an error
 * from either step goes through Failed, which picks the final state. Each transition passes
 * through Record, which extends the history before it replaces the state file, and a failed write
 * ends the upload. Open supplies the client, clock and wait that Upload depends on.
 */
#include "record/upload/manager.h"

#include <chrono>

#include "base/fs.h"
#include "base/fs_retry.h"
#include "base/json_fields.h"

namespace qv::record::upload {
namespace fs = base::fs;
namespace json = base::json;
using namespace std::chrono_literals;

// One table serves writing and reading, so renaming a member here also changes which existing
// state files can be read back.
constexpr json::Fields kSnapshotFields{
    json::Member{"state", &Snapshot::State},
    json::Member{"idempotencyKey", &Snapshot::IdempotencyKey, json::kOmitEmpty},
    json::Member{"remoteRef", &Snapshot::RemoteRef, json::kOmitEmpty},
    json::Member{"error", &Snapshot::Error, json::kOmitEmpty},
    json::Coded{"updatedAt", &Snapshot::UpdatedAt, json::kTimeText},
};

json::OrderedValue SnapshotToJSON(const Snapshot& s) { return kSnapshotFields.ToOrdered(s); }

Result<Snapshot> DecodeSnapshot(std::string_view data) {
  QV_ASSIGN_OR_RETURN(json::Value v, json::ParseStrict(data), "decode upload state");
  Snapshot s;
  QV_RETURN_IF_ERROR(kSnapshotFields.Decode(v, s), "decode upload state");
  return s;
}

std::vector<Duration> DefaultRetryDelays() { return {3s, 5s, 30s, 60s, 120s}; }

namespace {

// The timer wait: the delay on clock, cut short by the end of ctx.
WaitFunc TimerWait(Clock& clock) {
  // Holds the clock by reference and nothing of the manager, so the manager can be moved while the
  // clock must outlive every copy of this function.
  return [&clock](const Context& ctx, Duration d) -> Status {
    if (d > Duration::zero()) {
      auto [wait_ctx, cancel] = Context::WithTimeout(ctx, d, clock);
      wait_ctx.Wait();
      cancel();  // stops the timer when ctx ended first
    }
    // Asks the parent, not wait_ctx, which has ended in either case. A zero delay comes here too,
    // so a canceled ctx stops a retry that has no wait.
    if (auto err = ctx.Err()) return Fail(*err);
    return Ok();
  };
}

}  // namespace

Result<Manager> Manager::Open(std::string state_dir, std::shared_ptr<const Client> client,
                              Clock& clock) {
  // Both arguments are checked before the directory is made, so a rejected call leaves nothing on
  // disk.
  if (state_dir.empty()) return Fail(Error::New("state dir is required"));
  if (!client) return Fail(Error::New("upload client is required"));
  QV_RETURN_IF_ERROR(fs::MakeDirs(state_dir, fs::kDirMode), "create state dir");
  Manager m;
  m.state_dir_ = std::move(state_dir);
  m.client_ = std::move(client);
  m.clock_ = &clock;
  m.retry_delays_ = DefaultRetryDelays();
  m.wait_for_retry_ = TimerWait(clock);
  return m;
}

Result<Snapshot> Manager::Record(std::string_view state, const std::string& key,
                                 std::string remote_ref, std::string error) {
  Snapshot s;
  s.State = std::string(state);
  s.IdempotencyKey = key;
  s.RemoteRef = std::move(remote_ref);
  s.Error = std::move(error);
  s.UpdatedAt = clock_->Now();
  // Appended before the write: if that fails, the history is one state ahead of the file.
  history_.push_back(s);
  // Replaced whole, so a reader never finds a torn document after a crash.
  const std::string data = json::Indent(SnapshotToJSON(s));
  // Runs under Background rather than the upload's context, so an upload canceled during a wait
  // can still record how it ended.
  QV_RETURN_IF_ERROR(fs::RetryTransient(Context::Background(),
                                        [&] {
                                          return fs::WriteFileAtomic(
                                              fs::Join(state_dir_, kStateFile), data,
                                              fs::kFileMode);
                                        }),
                     "write upload state");
  return s;
}

Result<Receipt> Manager::UploadWithRetries(const Context& ctx, const Request& req) {
  const std::string& key = req.IdempotencyKey;
  // retries counts the retries already made and indexes the next delay. With five delays the calls
  // run at 0 to 5; at 5 the size check returns the failure, so the index stays in range.
  for (size_t retries = 0;; ++retries) {
    auto receipt = client_->Upload(ctx, req);
    if (receipt) return receipt;
    const Error& err = receipt.error();
    // A terminal failure is final even when its chain also says retryable.
    if (!IsRetryable(err) || IsTerminal(err) || retries >= retry_delays_.size()) return receipt;
    // Recorded before the wait, so the file shows the failure, not "uploading", while the delay
    // runs.
    QV_RETURN_IF_ERROR(Record(kStateRetryableFailure, key, "", err.Message()));
    if (Status waited = wait_for_retry_(ctx, retry_delays_[retries]); !waited) {
      const Error& cause = waited.error();
      // Marked retryable so that Failed ends in "retryable_failure"; the wrapped cause can still
      // be recognized as a cancellation.
      return Fail(Retryable(Wrapf(cause, "wait to retry upload: {}", cause)));
    }
    QV_RETURN_IF_ERROR(Record(kStateUploading, key, "", ""));
  }
}

UploadOutcome Manager::Failed(const Error& err, std::string remote_ref, const std::string& key) {
  std::string_view state =
      IsRetryable(err) && !IsTerminal(err) ? kStateRetryableFailure : kStateTerminalFailure;
  auto recorded = Record(state, key, std::move(remote_ref), err.Message());
  // A failed record takes precedence: the caller gets the recording error in place of err.
  if (!recorded) return {Snapshot{}, recorded.error()};
  return {*recorded, err};
}

UploadOutcome Manager::Upload(const Context& ctx, const Request& req) {
  // Must come before any Record, which would dereference the null clock of an empty manager.
  if (!client_) return {Snapshot{}, Error::New("manager is nil")};
  const std::string& key = req.IdempotencyKey;
  if (key.empty()) return {Snapshot{}, Error::New("idempotency key is required")};

  // The caller computed the digests beforehand: hashing passes at once.
  for (std::string_view state : {kStatePending, kStateHashing, kStateUploading}) {
    if (auto r = Record(state, key, "", ""); !r) return {Snapshot{}, r.error()};
  }
  auto receipt = UploadWithRetries(ctx, req);
  if (!receipt) return Failed(receipt.error(), "", key);

  // The remote reference is stored before Verify runs, so a crash during verification does not
  // lose it.
  if (auto r = Record(kStateVerifying, key, receipt->RemoteRef, ""); !r)
    return {Snapshot{}, r.error()};
  // Called once: even a retryable verification failure goes straight to a final state.
  if (Status verified = client_->Verify(ctx, *receipt); !verified) {
    return Failed(verified.error(), receipt->RemoteRef, key);
  }
  auto done = Record(kStateUploaded, key, receipt->RemoteRef, "");
  if (!done) return {Snapshot{}, done.error()};
  return {*done, std::nullopt};
}

}  // namespace qv::record::upload
