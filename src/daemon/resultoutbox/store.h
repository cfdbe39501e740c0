// The result outbox: the last outcome frame of every dispatch, kept until the server
// acknowledges it.
//
// In the WebSocket mode the outcome of a dispatch ("TASK_RESULT", "TASK_PAUSED",
// "TASK_PAUSE_FAILED") must reach the server even when the connection is down as the dispatch
// ends or the daemon restarts first. The result sender stores every outcome frame here before
// sending it, replays the stored frames whenever a connection is attached (and every 30 s), and
// deletes a record when the server acknowledges its dispatch.
//
// On disk each record is "<dispatch id>.json" under <workspace root>/.outbox/task-results (a
// 0700 directory), holding {"dispatchId":N,"attempt":A,"frame":{...}} in compact form, mode 0600,
// written whole by atomic replacement. With an empty workspace root the store keeps its records in
// memory.
//
// The attempt tells an outcome that is still waiting for its acknowledgement apart from a new
// attempt of the same dispatch: only the former may be answered from the outbox, the latter has
// to run. Records written before the attempt was kept have no "attempt" and match any attempt.
//
// Every Put gives the record a new version, higher than any before in this process (a record read
// back from disk that nothing in this process stored has version 0). The version is not stored:
// it lets the sender delete a record on an acknowledgement only when the acknowledged frame is
// the record's current one, never an outcome stored after that frame was written.
//
// Two promises beyond the plain file store:
//  - One bad record never blocks the others: List moves a file it cannot read or decode aside
//    (renamed to its name plus ".corrupt") with a WARN line, and lists the rest.
//  - A failed write never loses an outcome: Put still reports the error, but the record is held
//    in memory, included by Has and List, and written again by every later Put and List.
//
// Thread-safety: every operation is serialised by one lock; a Store may be shared by any number
// of threads. The lock works within one process only.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace qv::daemon::resultoutbox {

// One stored outcome.
struct Record {
  int64_t DispatchID = 0;
  // The attempt the outcome belongs to; absent in records written before it was kept.
  std::optional<int64_t> Attempt;
  base::json::Value Frame;  // the outcome frame, a JSON object, exactly as built and sent
  // This process's version of the record (see the file comment); never stored on disk.
  uint64_t Version = 0;

  // Whether this record is the outcome of `attempt`: a record without an attempt matches any.
  bool MatchesAttempt(int64_t attempt) const { return !Attempt || *Attempt == attempt; }
};

class Store {
 public:
  // A store over <workspace_root>/.outbox/task-results (created by the first Put), or in memory
  // when workspace_root is empty.
  explicit Store(std::string workspace_root);

  // Stores frame as the outcome of the dispatch's attempt (nullopt: unknown, as in an old record
  // being rewritten), replacing any earlier record of the dispatch. Fails with "dispatch id
  // must be positive" for an id of 0 or less (nothing is kept), else with the file-system error
  // of the step that failed. After such a failure the record is still held in memory (Has and
  // List include it, later Put and List write it again), so the caller should go on and send
  // the frame: the outcome is not lost. `version`, when given, receives the record's new version
  // (also after a failed write; untouched when the id is refused).
  // The wait for a passing shortage of space or descriptors ends when ctx or the daemon's stop
  // (base::fs::StopContext) ends, or after the durable retry window; no lock is held across it,
  // and the record is held in memory (Has, Get and List see it) while it waits. A newer Put or
  // a Delete of the dispatch meanwhile ends the wait with success: the newer state stands.
  Status Put(const base::Context& ctx, int64_t dispatch_id, std::optional<int64_t> attempt,
             const base::json::Value& frame, uint64_t* version = nullptr);
  // Put with a context that never ends (the daemon's stop still ends its wait).
  Status Put(int64_t dispatch_id, std::optional<int64_t> attempt, const base::json::Value& frame,
             uint64_t* version = nullptr);
  // Every record ascending by dispatch id (numerically). Unreadable record files are moved
  // aside and skipped. Fails only when the record directory cannot be read.
  Result<std::vector<Record>> List();
  // Whether a record exists for the dispatch (held in memory after a failed write counts).
  Result<bool> Has(int64_t dispatch_id);
  // Whether the dispatch's current record is stored where the store keeps its records (on disk,
  // where it outlives the process; in memory mode, in memory): false while a record whose write
  // failed or still waits is held in memory only.
  Result<bool> HasStored(int64_t dispatch_id);
  // The dispatch's record (held in memory after a failed write counts), nullopt when there is
  // none. An unreadable record file is reported as an error and left where it is.
  Result<std::optional<Record>> Get(int64_t dispatch_id);
  // Removes the record; a missing record is no error.
  Status Delete(int64_t dispatch_id);
  // Removes the record only while its version is `version`, in one step with respect to Put.
  // True when no record newer than `version` is stored (it was removed, or was gone already);
  // false when a newer one is stored, which stays. Errors as Delete.
  Result<bool> DeleteVersion(int64_t dispatch_id, uint64_t version);

  // The record directory; empty in memory mode.
  const std::string& Dir() const { return dir_; }

 private:
  std::string Path(int64_t dispatch_id) const;
  Status WriteLocked(const Record& rec);
  // Writes every record held after a failed write; those written are forgotten from memory.
  void FlushPendingLocked();
  Status DeleteLocked(int64_t dispatch_id);
  Result<bool> HasLocked(int64_t dispatch_id);
  uint64_t VersionLocked(int64_t dispatch_id) const;

  std::string dir_;
  std::mutex mu_;
  std::map<int64_t, Record> memory_;      // memory mode: every record
  std::map<int64_t, Record> pending_;     // disk mode: records whose write failed
  std::map<int64_t, uint64_t> versions_;  // records stored by this process: their version
  uint64_t last_version_ = 0;
};

// The stored form of a record: {"dispatchId":N,"attempt":A,"frame":F} ("attempt" left out when
// unknown) with the frame in the sorted, escaped compact form frames are sent in.
std::string EncodeRecord(const Record& rec);

}  // namespace qv::daemon::resultoutbox
