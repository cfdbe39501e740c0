// The shared state behind Ledger handles, between the files that make up the ledger: the queue
// and its committer (ledger_queue.cc), and the sequence numbers, the events file, the snapshot,
// open and repair (ledger.cc).
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fs_retry.h"
#include "record/ledger/ledger.h"

namespace qv::record::ledger {

struct Ledger::State {
  // Where an AppendNext waits for its group.
  struct Waiter {
    bool done = false;
    Result<RuntimeEvent> ev = Fail(Error::New("not written"));
  };
  // One event waiting to be written. Its sequence number is given when its group is written, so
  // that the file's order is the order of the queue and an event refused then takes no number.
  struct Pending {
    // AppendNext: the caller's own, unowned, as the caller waits for the event.
    std::shared_ptr<const EventIdentity> id;
    std::string type;
    std::string actor;
    TimePoint time;
    std::optional<std::string> payload_text;  // AppendNext: encoded by the caller
    // AppendQueued: the batch's writer and settler, and the event's place in the batch.
    std::shared_ptr<QueuedEvents> events;
    size_t index = 0;
    size_t bytes = 0;          // AppendQueued: the caller's estimate
    Waiter* waiter = nullptr;  // AppendNext
  };

  std::string state_dir;
  std::string events_path;
  const Clock* clock = nullptr;
  std::function<Status(int fd)> sync;
  base::fs::RetryOptions retry;
  mutable std::mutex snapshot_mu;  // one snapshot write at a time

  // The events file, open from the first group written until the state goes; used only by the
  // one flush running at a time (see FlushLocked), so it needs no lock of its own.
  int events_fd = -1;
  off_t events_end = 0;             // where the lines written and flushed end
  bool events_dir_pending = false;  // the file was created and its directory is not yet flushed

  ~State() {
    if (events_fd >= 0) ::close(events_fd);
  }
  // Everything below is guarded by mu.
  mutable std::mutex mu;
  std::condition_variable cv;
  int64_t last_seq = 0;         // the highest sequence written and flushed
  std::deque<Pending> pending;  // in queue order
  size_t pending_bytes = 0;
  bool flushing = false;
  bool stop = false;
  bool has_committer = false;
  std::thread::id committer_id;
  std::thread committer;

  // Queues one event (its type set), its time taken now. Called with mu held.
  void QueueLocked(Pending p, std::shared_ptr<const EventIdentity> id, std::string_view actor);
  // Takes the next group, gives each event its sequence number and line (an event refused here
  // fails alone and takes no number), writes the lines with one write call and flushes them, then
  // settles every event: on failure the lines are cut off again and the group fails. Called with
  // mu held and no flush running; returns with mu held, having freed the group's memory without
  // it (writers queueing meanwhile never wait for that). Only one flush runs at a time, which
  // makes it the only writer of last_seq's successors.
  void FlushLocked(std::unique_lock<std::mutex>& lk);
  // Takes the next group (up to kMaxGroupEvents events) from the front of the queue. Called with
  // mu held.
  std::vector<Pending> TakeGroupLocked();
  // The event with sequence last + 1; appends its line, ending with a line feed, to `data`
  // (nothing when the event is refused).
  Result<RuntimeEvent> Encode(Pending& p, int64_t last, std::string& data);
  // Writes and flushes data at the end of the events file, waiting out a passing shortage of
  // space or descriptors (fs::RetryTransient).
  Status WriteBatch(std::string_view data);
  // One try: opens the file when it is not open yet, appends and flushes; on failure nothing of
  // data is left in the file.
  Status WriteBatchOnce(std::string_view data);
  Status WriteSnapshotOnce(std::string_view data);
  void RunCommitter();
  void StartCommitterLocked(const std::shared_ptr<State>& self);
};

// Stops the committer when the last handle goes, after it wrote what was queued.
struct Ledger::Owner {
  std::shared_ptr<State> state;
  ~Owner();
};

namespace internal {

// The error of a call on a default-constructed Ledger.
Error NilLedger();

}  // namespace internal

}  // namespace qv::record::ledger
