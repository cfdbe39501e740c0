// The checkpoint coordinator keeps the server's copy of a running dispatch's workspace current,
// so that another attempt can resume from it.
//
// One coordinator serves one dispatch. A background task saves a checkpoint every interval and
// about 200 ms after each trigger (a change of step state or of the agent's session); each save
// builds a checkpoint, skips the upload when its state fingerprint equals that of the last stored
// one, and otherwise uploads it with retries. The dispatch asks for required saves with
// FlushRequired and ends the coordinator with Close, which makes one last save. Without an upload
// URL the coordinator is inert: no task runs and nothing is saved.
//
// Thread-safety: every method may be called from any thread. Saves never overlap (one lock is
// held for a whole save, retry waits included); the session id and active step are read once at
// the start of a save, so a change during a save counts for the next one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "task/capsule/layout.h"
#include "record/checkpoint/build.h"
#include "record/checkpoint/transfer.h"
#include "task/repos/prepare.h"

namespace qv::workflow::engine {

struct CheckpointCoordinatorOptions {
  std::string UploadURL;  // empty: the coordinator is inert
  task::capsule::Layout Layout;
  std::vector<task::repos::PreparedRepo> Repos;
  std::string DispatchID;
  std::string RuntimeID;
  std::string Provider;
  // Period of the background save; 0 or less means 60 s.
  Duration Interval{0};
  // Told of every failed background save (after its retries), on the background task.
  std::function<void(const Error&)> OnError;
  // Waits between upload attempts; nullopt means 3 s, 5 s, 30 s, 60 s, 120 s; an empty list
  // means a single attempt.
  std::optional<std::vector<Duration>> RetryDelays;
  // Drives the interval, the wait after a trigger, the retry waits and the sequence numbers;
  // nullptr means the real clock. The 30 s limits of an upload attempt and of the last save
  // always run on the real clock.
  base::Clock* Clock = nullptr;
};

// The outcome of a save: the sequence number and archive digest of the last stored checkpoint
// (0 and empty before the first), and the save's error, if any.
struct CheckpointSaveResult {
  int64_t CheckpointSeq = 0;
  std::string SHA256;
  std::optional<Error> Err;
};

class CheckpointCoordinator {
 public:
  // Ends the background task without a last save when Close was not called.
  ~CheckpointCoordinator();
  CheckpointCoordinator(const CheckpointCoordinator&) = delete;
  CheckpointCoordinator& operator=(const CheckpointCoordinator&) = delete;

  // Stores the agent's session id (an empty id is ignored) and triggers a save.
  void SetSession(std::string_view session_id);
  // Stores the active workflow step (an empty id is ignored); causes no save of its own.
  void SetActiveStep(std::string_view step_id);
  // Asks for a save about 200 ms from now; never blocks. Triggers arriving while one is pending
  // merge into it.
  void Trigger();
  // Saves at once under ctx with the options' retry delays, after any save in progress.
  CheckpointSaveResult FlushRequired(const Context& ctx);
  // Cancels the background task, waits for it to end (a save in progress fails with the
  // cancellation at its next upload step, which OnError receives), then makes one last save under
  // a fresh 30 s limit independent of the dispatch's context, with a single attempt; its outcome
  // is ignored. Later calls do nothing.
  void Close();

  // True while a trigger waits to be taken by the background task.
  bool TriggerPending() const { return trigger_.Size() > 0; }

 private:
  friend std::unique_ptr<CheckpointCoordinator> NewCheckpointCoordinator(
      const Context& ctx, CheckpointCoordinatorOptions opts);
  CheckpointCoordinator(const Context& ctx, CheckpointCoordinatorOptions opts);

  void Run(Duration interval);
  void Save();
  CheckpointSaveResult SaveWithContext(const Context& ctx,
                                       const std::optional<std::vector<Duration>>& retry_delays);
  Result<record::checkpoint::Receipt> UploadCheckpointWithRetry(
      const Context& ctx, const std::optional<std::vector<Duration>>& retry_delays,
      const record::checkpoint::BuildResult& built);
  bool Inert() const { return opts_.UploadURL.empty(); }

  const CheckpointCoordinatorOptions opts_;
  base::Clock& clock_;
  Context ctx_;
  CancelFunc cancel_;
  base::Chan<bool> trigger_{1};

  mutable std::shared_mutex state_mu_;
  std::string session_id_;
  std::string active_step_id_;

  std::mutex save_mu_;
  int64_t checkpoint_seq_ = 0;
  std::string last_state_sha_;
  record::checkpoint::Receipt last_receipt_;

  std::mutex close_mu_;
  bool closed_ = false;
  std::jthread task_;
};

// Creates the coordinator, with its background task running when opts.UploadURL is not empty. The
// coordinator's own cancellation derives from ctx.
std::unique_ptr<CheckpointCoordinator> NewCheckpointCoordinator(const Context& ctx,
                                                                CheckpointCoordinatorOptions opts);

}  // namespace qv::workflow::engine
