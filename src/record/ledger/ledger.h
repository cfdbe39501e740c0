// The event ledger: the durable, append-only record of one dispatch attempt.
//
// A state directory holds "events.jsonl", one RuntimeEvent per line in compact JSON, and
// "current.json", a small snapshot naming the last sequence number and the run state.
//
// Appends are committed in groups. Each append takes its time and its place in the queue at
// once; whoever commits takes everything queued, gives each event its sequence number and line,
// writes all the lines with one write call to the events file (opened at the first group and
// kept open while the ledger is) and flushes them to disk. AppendNext waits for its group, so that
// an event it has returned survives a crash of the process; AppendQueued returns at once, its
// payload is produced when its group is written, and it hears about its event only once the group
// is on disk, so a fast writer pays one flush per group rather than one per event. Sequence numbers
// follow the order of the queue, and a group reaches the file only after every group before it.
//
// A crash in the middle of a write leaves whole lines and at most one torn line at the very end:
// Rebuild ignores a final line that has no line feed and does not decode, and Open cuts it off
// before the next append, so an interrupted attempt stays readable and appendable.
//
// A write that fails for want of disk space, quota, descriptors or memory is waited out with
// back-off (fs::RetryTransient, LedgerOptions::Retry) before it fails its events; so are Open's
// reads and WriteSnapshot.
//
// Sequence numbers are unique only among appends through one Ledger: keep one open Ledger per
// state directory at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/fs_retry.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "record/events/event.h"

namespace qv::record::ledger {

using events::EventType;
using events::RuntimeEvent;

inline constexpr std::string_view kEventsFile = "events.jsonl";
inline constexpr std::string_view kSnapshotFile = "current.json";
// The longest line Rebuild reads, line feed included.
inline constexpr size_t kMaxLineBytes = size_t{10} << 20;
// The deepest payload AppendNext writes, counted in nested arrays and objects (the payload's own
// top level included). Rebuild's parser refuses lines nested deeper than 1000 levels, and the
// event object around the payload is one of them.
inline constexpr int kMaxPayloadDepth = 999;

// The content of "current.json".
struct Snapshot {
  int64_t LastSeq = 0;
  std::string RunState;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
constexpr auto FieldsOf(const Snapshot*) {
  return base::json::Fields{
      base::json::Member{"lastSeq", &Snapshot::LastSeq},
      base::json::Member{"runState", &Snapshot::RunState},
  };
}

// What Rebuild reads back: the events in file order and the snapshot.
struct Rebuilt {
  std::vector<RuntimeEvent> Events;
  ledger::Snapshot Snapshot;
};

// The identity fields the caller of AppendNext supplies; copied one to one into the event.
struct EventIdentity {
  std::string TenantID;
  std::string WorkitemID;
  std::string DispatchID;
  int64_t Attempt = 0;
  std::string RuntimeID;
  std::string Provider;
  std::string SessionID;
  std::string ParentSessionID;
  std::string TurnID;
  std::string SpanID;
  std::string ParentSpanID;
};

// One event of a batch handed to Ledger::AppendQueued: its identity (consecutive events of one
// writer usually share one), its type, and the caller's estimate of its payload's bytes.
struct QueuedEvent {
  std::shared_ptr<const EventIdentity> Identity;
  EventType Type;
  size_t SizeHint = 0;
};

// What writes and settles the events of one batch handed to Ledger::AppendQueued, by their place
// in it. The ledger calls it on its committer task, outside its lock, in queue order, and holds it
// until the last event of the batch has been settled. Neither call may throw.
class QueuedEvents {
 public:
  virtual ~QueuedEvents() = default;
  // Appends the payload of event i to `text` as one compact JSON value whose objects have their
  // members in ascending byte order (base::json::CompactSorted's form), when the event's group is
  // written; appending nothing writes no payload key. The text is written as given: the writer
  // answers for it being valid and no deeper than kMaxPayloadDepth (see CheckPayload). An error
  // fails event i alone.
  virtual Status WritePayload(size_t i, std::string& text) = 0;
  // Called exactly once for each event, as Ledger::AppendDone is.
  virtual void Done(size_t i, const Result<RuntimeEvent>& ev) = 0;
};

// Checks that a payload can be written and read back: no value JSON cannot represent (the writer
// would silently turn it into null) and no deeper nesting than Rebuild's parser accepts, `depth`
// being the nesting of v itself (1 for a whole payload). The walk stops at the limit, so a hostile
// value cannot exhaust the stack here either. Errors: "payload nesting exceeds 999 levels",
// "encode payload: json: unsupported value: NaN" (or +Inf, -Inf).
Status CheckPayload(const base::json::Value& v, int depth = 1);

struct LedgerOptions {
  // Stamps each event's time; RealClock() when null. Must outlive the ledger.
  const qv::base::Clock* Clock = nullptr;
  // Flushes an open file to disk; fsync(2) when empty. Tests replace it to simulate a failing
  // disk.
  std::function<Status(int fd)> Sync;
  // How a write (or Open) failing for want of resources is retried; the defaults wait up to
  // fs::DurableRetryWindow().
  base::fs::RetryOptions Retry;
};

// The open ledger of one state directory. A cheap handle: copies share one lock and one counter.
// A default-constructed Ledger is empty and every operation on it fails with "ledger is nil".
// Thread-safe: appends are ordered by the ledger's lock, snapshot writes by one of their own.
// Holds the events file open (one descriptor) from its first write until the last copy goes.
// The first AppendQueued (or StartCommitter) starts a committer task that lives until the last
// copy of the handle goes; that copy's destructor waits for everything queued to be written
// (unless it runs on the committer itself, inside an AppendDone). The committer writes the queue
// in groups of at most a thousand or so events, each with one write call and one flush.
class Ledger {
 public:
  // Called once for each queued event: with the event as written once its group is flushed, or
  // with the error that refused it or ended its group ("write event: ...", "sync event: ...",
  // "open events: ..."). Runs on the committer task, in queue order, outside the ledger's lock;
  // it may append again but must not throw. The callbacks of an event are destroyed once it has
  // returned.
  using AppendDone = std::function<void(const Result<RuntimeEvent>&)>;
  // Produces the payload of a queued event when its group is written, on the committer task
  // (a null pointer: no payload key); an error fails that event alone. Must not throw.
  using PayloadFn = std::function<Result<std::shared_ptr<const base::json::Value>>()>;

  Ledger() = default;

  // The state directory ("" for an empty ledger).
  const std::string& StateDir() const;

  // Stamps (sequence = last + 1, event id "<dispatch>:<seq>", time now in UTC), validates,
  // appends and flushes one event, and returns it as written. `payload` is encoded with object
  // members in byte order; nullopt writes no payload key. An event Rebuild could not read back
  // is refused before anything is written: a payload nested deeper than kMaxPayloadDepth, or a
  // line longer than kMaxLineBytes - 1 bytes before its line feed. On any error nothing is left
  // in the file, the counter is unchanged and no event is returned. Errors: "ledger is nil",
  // "payload nesting exceeds 999 levels", "encode payload: ...", the event's ValidateIdentity
  // error unchanged, "event line exceeds 10485759 bytes",
  // "event seq overflows after last seq M", "event seq N is not greater than last seq M",
  // "open events: ...", "write event: ...",
  // "sync event: ...".
  Result<RuntimeEvent> AppendNext(const EventIdentity& identity, std::string_view type,
                                  std::string_view actor,
                                  const std::optional<base::json::Value>& payload) const;

  // As AppendNext, but returns as soon as the event is queued: `done` is then called exactly
  // once, with the event as written once its group is on disk, or with the error that refused it
  // (AppendNext's errors, the payload function's error unchanged). Only "ledger is nil" is
  // returned here. Waits only while very many events, or bytes by the callers' `SizeHint`s, are
  // queued already. An event refused when its group is written takes no sequence number. A null
  // `payload` writes no payload key; a null `done` tells nobody.
  Status AppendQueued(EventIdentity identity, std::string_view type, std::string_view actor,
                      PayloadFn payload, AppendDone done, size_t size_hint = 0) const;

  // AppendQueued for a batch of events, all taken into the queue under one lock and in their
  // order (the wait for room, too, is for the batch as a whole): `events` writes event i's
  // payload and hears its outcome. An empty batch does nothing. Only "ledger is nil" is returned
  // here.
  Status AppendQueued(std::vector<QueuedEvent> batch, std::string_view actor,
                      std::shared_ptr<QueuedEvents> events) const;

  // Starts the committer task now instead of at the first AppendQueued, so that the caller that
  // queues first (an agent's event pump, with a bounded queue of its own behind it) does not
  // pay for starting a thread. Does nothing on an empty ledger or when the committer runs
  // already.
  void StartCommitter() const;

  // Replaces "current.json" (mode 0600, through a temporary file flushed to disk and renamed)
  // with the given values; does not touch the ledger's counter. On failure the previous file is
  // left as it was and no temporary file remains. Errors: "ledger is nil", "create temp snapshot:
  // ...", "write temp snapshot: ...", "sync temp snapshot: ...", "close temp snapshot: ...",
  // "replace snapshot: ...".
  Status WriteSnapshot(int64_t last_seq, std::string_view run_state) const;

  // The highest sequence number written and flushed (for tests and diagnostics).
  int64_t LastSeq() const;

  struct State;
  struct Owner;

 private:
  friend Result<Ledger> Open(std::string_view state_dir, LedgerOptions opts);
  Ledger(std::shared_ptr<State> s, std::shared_ptr<Owner> owner)
      : state_(std::move(s)), owner_(std::move(owner)) {}
  std::shared_ptr<State> state_;
  std::shared_ptr<Owner> owner_;  // copies share it; the last one stops the committer
};

// Creates the state directory (and parents, 0755), reads it with Rebuild and continues at the
// larger of the snapshot's LastSeq and the highest event sequence. A torn final line is cut off
// and a whole final line lacking its line feed gets one, so the next append starts on a line of
// its own; temporary snapshot files ("current-*.json.tmp") a crash left behind are removed.
// Errors: "state dir is required", "create state dir: ...", Rebuild's errors unchanged,
// "repair events tail: ...", "remove temp snapshot: ...".
Result<Ledger> Open(std::string_view state_dir, LedgerOptions opts = {});

// Reads both files of a state directory without a lock (safe while a ledger appends). A missing
// "events.jsonl" means no events; a missing "current.json" a zero snapshot. A final line without
// a line feed that does not decode is an interrupted append and is ignored. Errors: "open events:
// ...", "scan events: ..." (a line of more than 10485759 bytes before its line feed, or a read
// failure), "decode event: ..." (any other line that does not decode, blank lines included; no
// partial list is returned), "read snapshot: ...", "decode snapshot: ...".
Result<Rebuilt> Rebuild(std::string_view state_dir);

// Receives the events of RebuildEach one at a time, with the event's payload as parsed: the
// payload object, or an empty object when the event has no payload or one that is not an object.
// The event's Payload text is left empty (the parsed payload stands for it). Both are reused for
// the next event once the call returns, so the visitor may move from them but keeps no
// reference.
using EventVisitor = std::function<void(RuntimeEvent& event, base::json::Value& payload)>;

// Rebuild for readers that need each event only once: the events go to `visit` in file order as
// they are read, instead of being kept, and the snapshot is returned. The errors are Rebuild's;
// after an error `visit` may already have seen the events before the line that failed, which
// the caller then discards. Runs `visit` on the calling thread.
Result<Snapshot> RebuildEach(std::string_view state_dir, const EventVisitor& visit);

namespace internal {

// How the events file ends, as scanned by Rebuild.
enum class Tail {
  kClean,         // empty, or the last line ends with a line feed
  kUnterminated,  // the last line decodes but has no line feed
  kTorn,          // the last line has no line feed and does not decode (ignored)
};

struct Scan {
  std::vector<RuntimeEvent> Events;
  internal::Tail Tail = Tail::kClean;
  uint64_t WholeEnd = 0;  // offset just past the last line feed
  uint64_t Size = 0;      // bytes scanned
  bool Exists = false;
};

// Decodes one line of "events.jsonl" (a final '\r' dropped) into e, a fresh event, as Rebuild
// does; with `payload`, also sets it to the event's payload object as parsed (an empty object when
// there is none or it is not an object). Without `payload_text` the event's payload text may be
// left empty, for a caller that reads the parsed payload instead. Errors: the parse or decode
// error of the line.
Status DecodeLine(std::string_view line, RuntimeEvent& e, base::json::Value* payload,
                  bool payload_text = true);
// Scans "events.jsonl" at path as Rebuild does.
Result<Scan> ScanEvents(const std::string& path);
// Scans as RebuildEach does: each event goes to `visit`, none is kept in the result.
Result<Scan> VisitEvents(const std::string& path, const EventVisitor& visit);
// Reads "current.json" at path as Rebuild does.
Result<Snapshot> ReadSnapshot(const std::string& path);

}  // namespace internal

}  // namespace qv::record::ledger
