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
    bool Done = false;
    Result<RuntimeEvent> Ev = Fail(Error::New("not written"));
  };
  // One event waiting to be written. Its sequence number is given when its group is written, so
  // that the file's order is the order of the queue and an event refused then takes no number.
  struct PendingEvent {
    // AppendNext: the caller's own, unowned, as the caller waits for the event.
    std::shared_ptr<const EventIdentity> Id;
    std::string Type;
    std::string Actor;
    TimePoint Time;
    std::optional<std::string> PayloadText;  // AppendNext: encoded by the caller
    // AppendQueued: the batch's writer and settler, and the event's place in the batch.
    std::shared_ptr<QueuedEvents> Events;
    size_t Index = 0;
    size_t Bytes = 0;                 // AppendQueued: the caller's estimate
    State::Waiter* Waiter = nullptr;  // AppendNext
  };

  std::string StateDir;
  std::string EventsPath;
  const base::Clock* Clock = nullptr;
  std::function<Status(int fd)> Sync;
  base::fs::RetryOptions Retry;
  mutable std::mutex SnapshotMu;  // one snapshot write at a time

  // The events file, open from the first group written until the state goes; used only by the
  // one flush running at a time (see FlushLocked), so it needs no lock of its own.
  int EventsFd = -1;
  off_t EventsEnd = 0;            // where the lines written and flushed end
  bool EventsDirPending = false;  // the file was created and its directory is not yet flushed

  ~State() {
    if (EventsFd >= 0) ::close(EventsFd);
  }
  // Everything below is guarded by mu.
  mutable std::mutex Mu;
  std::condition_variable Cv;
  int64_t LastSeq = 0;               // the highest sequence written and flushed
  std::deque<PendingEvent> Pending;  // in queue order
  size_t PendingBytes = 0;
  bool Flushing = false;
  bool Stop = false;
  bool HasCommitter = false;
  std::thread::id CommitterId;
  std::thread Committer;

  // Queues one event (its type set), its time taken now. Called with mu held.
  void QueueLocked(PendingEvent p, std::shared_ptr<const EventIdentity> id, std::string_view actor);
  // Takes the next group, gives each event its sequence number and line (an event refused here
  // fails alone and takes no number), writes the lines with one write call and flushes them, then
  // settles every event: on failure the lines are cut off again and the group fails. Called with
  // mu held and no flush running; returns with mu held, having freed the group's memory without
  // it (writers queueing meanwhile never wait for that). Only one flush runs at a time, which
  // makes it the only writer of last_seq's successors.
  void FlushLocked(std::unique_lock<std::mutex>& lk);
  // Takes the next group (up to kMaxGroupEvents events) from the front of the queue. Called with
  // mu held.
  std::deque<PendingEvent> TakeGroupLocked();
  // The event with sequence last + 1; appends its line, ending with a line feed, to `data`
  // (nothing when the event is refused).
  Result<RuntimeEvent> Encode(PendingEvent& p, int64_t last, std::string& data);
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
  std::shared_ptr<Ledger::State> State;
  ~Owner();
};

namespace internal {

// The error of a call on a default-constructed Ledger.
Error NilLedger();

}  // namespace internal

}  // namespace qv::record::ledger
