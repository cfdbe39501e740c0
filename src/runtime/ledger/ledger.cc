#include "runtime/ledger/ledger.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/fs_fault.h"
#include "base/fs_retry.h"
#include "base/text.h"

namespace qv::runtime::ledger {

namespace fs = base::fs;
namespace json = base::json;

namespace {

// The most events, and the most bytes their callers announced, queued behind a flush before
// AppendQueued waits.
constexpr size_t kMaxPendingEvents = 65536;
constexpr size_t kMaxPendingBytes = size_t{64} << 20;
// The most events written and flushed as one group. A writer that outruns the disk would
// otherwise have the committer take its whole backlog at once: tens of megabytes of lines and
// outcomes, allocated and given back to the system in pieces that hold the process's
// address-space lock for a millisecond and more (every thread that maps memory or takes a page
// fault in that time waits), with the first event of the group not on disk before the last is
// encoded.
constexpr size_t kMaxGroupEvents = 1024;

}  // namespace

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
    PayloadFn payload;                        // AppendQueued: produced when written
    AppendDone done;                          // AppendQueued
    size_t bytes = 0;                         // AppendQueued: the caller's estimate
    Waiter* waiter = nullptr;                 // AppendNext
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
  off_t events_end = 0;          // where the lines written and flushed end
  bool events_dir_pending = false;  // the file was created and its directory is not yet flushed

  ~State() {
    if (events_fd >= 0) ::close(events_fd);
  }
  // Everything below is guarded by mu.
  mutable std::mutex mu;
  std::condition_variable cv;
  int64_t last_seq = 0;  // the highest sequence written and flushed
  std::deque<Pending> pending;  // in queue order
  size_t pending_bytes = 0;
  bool flushing = false;
  bool stop = false;
  bool has_committer = false;
  std::thread::id committer_id;
  std::thread committer;

  // Queues one event, its time taken now. Called with mu held.
  void QueueLocked(Pending p, std::shared_ptr<const EventIdentity> id, std::string_view type,
                   std::string_view actor);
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
  // The event and its line for sequence seq; the line ends with a line feed.
  Result<RuntimeEvent> Encode(Pending& p, int64_t last, std::string& line);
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
  ~Owner() {
    std::thread committer;
    {
      std::lock_guard lk(state->mu);
      state->stop = true;
      committer = std::move(state->committer);
    }
    state->cv.notify_all();
    if (!committer.joinable()) return;
    // The last handle can go inside a callback the committer runs; the committer then ends on
    // its own once the queue is empty (it holds the state), so it is let go rather than joined.
    if (committer.get_id() == std::this_thread::get_id()) {
      committer.detach();
    } else {
      committer.join();
    }
  }
};

namespace {

constexpr std::string_view kTempSnapshotPrefix = "current-";
constexpr std::string_view kTempSnapshotSuffix = ".json.tmp";

Error NilLedger() { return Error::New("ledger is nil"); }

Status SyncFd(int fd, const std::string& path) {
  if (::fsync(fd) != 0) return Fail(fs::MakePathError("sync", path, errno));
  return Ok();
}

// Checks that a payload can be written and read back: no value JSON cannot represent (the writer
// would silently turn it into null) and no deeper nesting than Rebuild's parser accepts. The walk
// stops at the limit, so a hostile payload cannot exhaust the stack here either.
Status CheckPayload(const json::Value& v, int depth = 1) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) return Fail(Error::New("encode payload: json: unsupported value: NaN"));
    if (std::isinf(d)) {
      return Fail(Errorf("encode payload: json: unsupported value: {}", d > 0 ? "+Inf" : "-Inf"));
    }
    return Ok();
  }
  if (v.is_structured()) {
    if (depth > kMaxPayloadDepth) {
      return Fail(Errorf("payload nesting exceeds {} levels", kMaxPayloadDepth));
    }
    for (const auto& element : v) QV_RETURN_IF_ERROR(CheckPayload(element, depth + 1));
  }
  return Ok();
}

// Writes all of data, normally with one write call. A write cut short (the disk filling up
// under it) is continued, so that the call that cannot go on reports why.
Status WriteOnce(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(fs::MakePathError("write", path, errno));
    if (n == 0) return Fail(fs::MakePathError("write", path, EIO));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  // Closes now and reports the result; the destructor then does nothing.
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Removes the temporary files of snapshots whose writer crashed between creating and renaming
// them. Only one ledger writes a state directory at a time, so none of them is still in use.
Status RemoveTempSnapshots(const std::string& state_dir) {
  QV_ASSIGN_OR_RETURN(auto entries, fs::ReadDir(state_dir));
  for (const auto& e : entries) {
    if (e.type != fs::FileType::kRegular || !e.name.starts_with(kTempSnapshotPrefix) ||
        !e.name.ends_with(kTempSnapshotSuffix)) {
      continue;
    }
    if (auto st = fs::Remove(fs::Join(state_dir, e.name)); !st && !fs::IsNotExist(st.error())) {
      return st;
    }
  }
  return Ok();
}

}  // namespace

const std::string& Ledger::StateDir() const {
  static const std::string kEmpty;
  return state_ ? state_->state_dir : kEmpty;
}

int64_t Ledger::LastSeq() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mu);
  return state_->last_seq;
}

void Ledger::State::QueueLocked(Pending p, std::shared_ptr<const EventIdentity> id,
                                std::string_view type, std::string_view actor) {
  p.id = std::move(id);
  p.type = std::string(type);
  p.actor = std::string(actor);
  // Taken in queue order under the lock: times never go back along the file.
  p.time = clock->Now();
  pending.push_back(std::move(p));
}

Result<RuntimeEvent> Ledger::State::Encode(Pending& p, int64_t last, std::string& line) {
  if (p.payload) {
    QV_ASSIGN_OR_RETURN(std::shared_ptr<const json::Value> payload, p.payload());
    if (payload != nullptr) {
      QV_RETURN_IF_ERROR(CheckPayload(*payload));
      p.payload_text = json::CompactSorted(*payload);
    }
  }
  // A ledger whose file or snapshot already names the largest sequence there is (damaged or
  // planted) has no next one.
  if (last == std::numeric_limits<int64_t>::max()) {
    return Fail(Errorf("event seq overflows after last seq {}", last));
  }
  const EventIdentity& id = *p.id;
  RuntimeEvent ev;
  ev.Seq = last + 1;
  ev.EventID = fmt::format("{}:{}", id.DispatchID, ev.Seq);
  ev.TenantID = id.TenantID;
  ev.WorkitemID = id.WorkitemID;
  ev.DispatchID = id.DispatchID;
  ev.Attempt = id.Attempt;
  ev.RuntimeID = id.RuntimeID;
  ev.Provider = id.Provider;
  ev.SessionID = id.SessionID;
  ev.ParentSessionID = id.ParentSessionID;
  ev.TurnID = id.TurnID;
  ev.SpanID = id.SpanID;
  ev.ParentSpanID = id.ParentSpanID;
  ev.Type = std::move(p.type);
  ev.Time = base::text::FormatRFC3339Nano(p.time);
  ev.Actor = std::move(p.actor);
  ev.Payload.text = p.payload_text ? std::move(*p.payload_text) : std::string();

  QV_RETURN_IF_ERROR(ev.ValidateIdentity());
  if (ev.Seq <= last) {
    return Fail(Errorf("event seq {} is not greater than last seq {}", ev.Seq, last));
  }
  // The payload was just written by our own encoder: no need to parse it again.
  line = protocol::events::internal::EncodeEventCompactPayload(ev);
  if (line.size() > kMaxLineBytes - 1) {
    return Fail(Errorf("event line exceeds {} bytes", kMaxLineBytes - 1));
  }
  line += '\n';
  return ev;
}

Status Ledger::State::WriteBatch(std::string_view data) {
  return base::fs::RetryTransient(Context::Background(), [&] { return WriteBatchOnce(data); },
                                  retry);
}

Status Ledger::State::WriteBatchOnce(std::string_view data) {
  const std::string& path = events_path;
  QV_RETURN_IF_ERROR(fs::CheckInjectedWriteFault("write", path), "write event");
  if (events_fd < 0) {
    // Opened once and kept: a ledger costs one descriptor however many groups it writes, and a
    // descriptor shortage cannot strike between two groups of a running attempt.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, fs::kFileMode);
      if (fd >= 0) events_dir_pending = true;
    }
    if (fd < 0) return Fail(fs::MakePathError("open", path, errno).Wrap("open events"));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return Fail(fs::MakePathError("stat", path, err).Wrap("open events"));
    }
    events_fd = fd;
    events_end = st.st_size;
  }
  const int fd = events_fd;
  // A failed write or flush must leave no part of the batch behind: a fragment would glue onto
  // the next line, and whole but unflushed lines would make the next append repeat a sequence.
  auto roll_back = [&] {
    (void)::ftruncate(fd, events_end);
    (void)sync(fd);
  };

  if (auto w = WriteOnce(fd, data, path); !w) {
    roll_back();
    return Fail(w.error().Wrap("write event"));
  }
  if (auto s = sync(fd); !s) {
    roll_back();
    return Fail(s.error().Wrap("sync event"));
  }
  if (events_dir_pending) {
    // The new file's directory entry must be durable too, or the whole ledger could vanish.
    int dir = ::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
      const int err = errno;
      roll_back();
      return Fail(fs::MakePathError("open", state_dir, err).Wrap("sync event"));
    }
    FdCloser dir_closer(dir);
    if (auto s = sync(dir); !s) {
      roll_back();
      return Fail(s.error().Wrap("sync event"));
    }
    events_dir_pending = false;
  }
  events_end += static_cast<off_t>(data.size());
  return Ok();
}

std::vector<Ledger::State::Pending> Ledger::State::TakeGroupLocked() {
  const size_t count = std::min(pending.size(), kMaxGroupEvents);
  std::vector<Pending> group;
  group.reserve(count);
  size_t bytes = 0;
  for (size_t i = 0; i < count; ++i) {
    bytes += pending.front().bytes;
    group.push_back(std::move(pending.front()));
    pending.pop_front();
  }
  pending_bytes -= std::min(pending_bytes, bytes);
  return group;
}

void Ledger::State::FlushLocked(std::unique_lock<std::mutex>& lk) {
  // The AppendNext calls of the group and their outcomes, settled under the lock at the end.
  std::vector<std::pair<Waiter*, Result<RuntimeEvent>>> waiting;
  {
    std::vector<Pending> group = TakeGroupLocked();
    flushing = true;
    int64_t last = last_seq;
    lk.unlock();
    cv.notify_all();  // room for AppendQueued calls waiting for it

    // Each event's outcome, by its place in the group, and the group's lines.
    std::vector<Result<RuntimeEvent>> results;
    results.reserve(group.size());
    std::string data;
    std::string line;
    // A large group keeps the committer busy for milliseconds. Every few events it lets a thread
    // that queues events (an agent's event pump, which has a bounded queue of its own behind it)
    // have the processor should it be waiting for this one; with nothing waiting this costs a
    // system call and no time.
    constexpr size_t kYieldEvery = 16;
    for (size_t i = 0; i < group.size(); ++i) {
      if ((i + 1) % kYieldEvery == 0) std::this_thread::yield();
      Result<RuntimeEvent>& ev = results.emplace_back(Encode(group[i], last, line));
      if (!ev) continue;
      last = ev->Seq;
      data += line;
    }
    Status written;
    if (!data.empty()) written = WriteBatch(data);

    lk.lock();
    flushing = false;
    if (written) last_seq = last;
    lk.unlock();
    if (!written) {
      for (Result<RuntimeEvent>& ev : results) {
        if (ev) ev = Fail(written.error());
      }
    }
    // Queued appends hear about their group in sequence order, outside the lock, before the
    // AppendNext calls of the same group return: what they report goes out before anything a
    // later event reports. Each one's callbacks go as soon as it has been told.
    for (size_t i = 0; i < group.size(); ++i) {
      if (i % kYieldEvery == kYieldEvery - 1) std::this_thread::yield();
      Pending& p = group[i];
      if (p.done) p.done(results[i]);
      if (p.waiter != nullptr) waiting.emplace_back(p.waiter, std::move(results[i]));
      p = Pending();
    }
  }  // the group's memory is freed here, before the lock is taken again
  lk.lock();
  for (auto& [waiter, ev] : waiting) {
    waiter->done = true;
    waiter->ev = std::move(ev);
  }
  cv.notify_all();
}

void Ledger::State::RunCommitter() {
  // The committer works in groups, so a moment's delay costs it little, while the threads
  // queuing events can least afford one: an agent's event pump has a bounded queue behind it. As a
  // batch thread it never preempts one of them when it wakes up on their processor.
  sched_param batch{};
  (void)::sched_setscheduler(0, SCHED_BATCH, &batch);
  std::unique_lock lk(mu);
  for (;;) {
    cv.wait(lk, [&] {
      return (!pending.empty() && !flushing) || (stop && pending.empty());
    });
    if (pending.empty()) return;  // stopped and everything written
    FlushLocked(lk);
  }
}

void Ledger::State::StartCommitterLocked(const std::shared_ptr<State>& self) {
  if (has_committer) return;
  has_committer = true;
  committer = std::thread([self] { self->RunCommitter(); });
  committer_id = committer.get_id();
}

void Ledger::StartCommitter() const {
  if (!state_) return;
  std::lock_guard lk(state_->mu);
  state_->StartCommitterLocked(state_);
}

Result<RuntimeEvent> Ledger::AppendNext(const EventIdentity& id, std::string_view type,
                                        std::string_view actor,
                                        const std::optional<json::Value>& payload) const {
  if (!state_) return Fail(NilLedger());
  State::Pending p;
  if (payload) {
    QV_RETURN_IF_ERROR(CheckPayload(*payload));
    p.payload_text = json::CompactSorted(*payload);
  }
  State::Waiter waiter;
  p.waiter = &waiter;

  State& s = *state_;
  std::unique_lock lk(s.mu);
  // The caller waits for its event, so its identity is borrowed rather than copied.
  s.QueueLocked(std::move(p), std::shared_ptr<const EventIdentity>(std::shared_ptr<void>(), &id),
                type, actor);
  // With a committer running, it writes every group, so that queued events are settled in
  // order; a callback it runs that appends leads its own flush instead of waiting for itself.
  const bool lead = !s.has_committer || std::this_thread::get_id() == s.committer_id;
  if (!lead) s.cv.notify_all();
  while (!waiter.done) {
    if (lead && !s.flushing) {
      s.FlushLocked(lk);
    } else {
      s.cv.wait(lk);
    }
  }
  return std::move(waiter.ev);
}

Status Ledger::AppendQueued(EventIdentity id, std::string_view type, std::string_view actor,
                            PayloadFn payload, AppendDone done, size_t sizeHint) const {
  if (!state_) return Fail(NilLedger());
  State& s = *state_;
  State::Pending p;
  p.payload = std::move(payload);
  p.done = std::move(done);
  p.bytes = sizeHint;
  auto shared_id = std::make_shared<const EventIdentity>(std::move(id));
  std::unique_lock lk(s.mu);
  // Bounded: a writer that outruns the disk for long waits here rather than holding ever more
  // (never the committer itself, which is what empties the queue).
  if (std::this_thread::get_id() != s.committer_id) {
    s.cv.wait(lk, [&] {
      return s.pending.size() < kMaxPendingEvents && s.pending_bytes < kMaxPendingBytes;
    });
  }
  s.pending_bytes += sizeHint;
  const bool was_empty = s.pending.empty();
  s.QueueLocked(std::move(p), std::move(shared_id), type, actor);
  s.StartCommitterLocked(state_);
  // The committer waits only for an empty queue to fill (once a flush is done it takes the next
  // group at once while any event is queued), so only the event that fills an empty queue needs
  // to wake it: a fast writer is not woken and stalled against it on every event.
  if (was_empty) s.cv.notify_all();
  return Ok();
}

Status Ledger::WriteSnapshot(int64_t lastSeq, std::string_view runState) const {
  if (!state_) return Fail(NilLedger());
  std::lock_guard lock(state_->snapshot_mu);
  json::OrderedValue doc = json::OrderedValue::object();
  doc["lastSeq"] = lastSeq;
  doc["runState"] = std::string(runState);
  const std::string data = json::Indent(doc);
  State& s = *state_;
  return base::fs::RetryTransient(Context::Background(),
                                  [&] { return s.WriteSnapshotOnce(data); }, s.retry);
}

Status Ledger::State::WriteSnapshotOnce(std::string_view data) {
  const std::string target = fs::Join(state_dir, kSnapshotFile);
  QV_RETURN_IF_ERROR(fs::CheckInjectedWriteFault("open", target), "create temp snapshot");
  QV_ASSIGN_OR_RETURN(std::string tmp, fs::MakeTempFile(state_dir,
                                                  fmt::format("{}*{}", kTempSnapshotPrefix,
                                                              kTempSnapshotSuffix)),
                      "create temp snapshot");
  bool renamed = false;
  struct Cleanup {
    const std::string& path;
    const bool& renamed;
    ~Cleanup() {
      if (!renamed) (void)::unlink(path.c_str());
    }
  } cleanup{tmp, renamed};

  int fd = ::open(tmp.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return Fail(fs::MakePathError("open", tmp, errno).Wrap("create temp snapshot"));
  FdCloser closer(fd);
  QV_RETURN_IF_ERROR(WriteOnce(fd, data, tmp), "write temp snapshot");
  QV_RETURN_IF_ERROR(sync(fd), "sync temp snapshot");
  if (closer.Close() != 0) {
    return Fail(fs::MakePathError("close", tmp, errno).Wrap("close temp snapshot"));
  }
  QV_RETURN_IF_ERROR(fs::Rename(tmp, target), "replace snapshot");
  renamed = true;
  return Ok();
}

namespace {

// Open's work on the files, once: creates the directory, clears what a crash left, reads the
// events and the snapshot and repairs the tail. Sets state->last_seq.
Status openFiles(Ledger::State& state);

}  // namespace

Result<Ledger> Open(std::string_view stateDir, LedgerOptions opts) {
  if (stateDir.empty()) return Fail(Error::New("state dir is required"));

  auto state = std::make_shared<Ledger::State>();
  state->state_dir = std::string(stateDir);
  state->events_path = fs::Join(stateDir, kEventsFile);
  state->clock = opts.clock != nullptr ? opts.clock : &RealClock();
  state->retry = std::move(opts.retry);
  if (opts.sync) {
    state->sync = std::move(opts.sync);
  } else {
    state->sync = [path = state->events_path](int fd) { return SyncFd(fd, path); };
  }
  // A descriptor shortage or a full disk while the attempt starts is waited out like one while
  // it appends.
  QV_RETURN_IF_ERROR(base::fs::RetryTransient(Context::Background(),
                                              [&] { return openFiles(*state); }, state->retry));
  auto owner = std::make_shared<Ledger::Owner>();
  owner->state = state;
  return Ledger(std::move(state), std::move(owner));
}

namespace {

Status openFiles(Ledger::State& s) {
  Ledger::State* state = &s;
  const std::string& stateDir = state->state_dir;
  QV_RETURN_IF_ERROR(fs::MakeDirs(stateDir, fs::kDirMode), "create state dir");
  QV_RETURN_IF_ERROR(RemoveTempSnapshots(state->state_dir), "remove temp snapshot");
  QV_ASSIGN_OR_RETURN(internal::Scan scan, internal::ScanEvents(state->events_path));
  QV_ASSIGN_OR_RETURN(Snapshot snapshot,
                      internal::ReadSnapshot(fs::Join(stateDir, kSnapshotFile)));

  if (scan.tail != internal::Tail::kClean) {
    // An append was interrupted. Cut a torn line off, or finish a whole one with its line feed,
    // so that the next line starts at the beginning of a line.
    const std::string& path = state->events_path;
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return Fail(fs::MakePathError("open", path, errno).Wrap("repair events tail"));
    FdCloser closer(fd);
    if (scan.tail == internal::Tail::kTorn) {
      if (::ftruncate(fd, static_cast<off_t>(scan.whole_end)) != 0) {
        return Fail(fs::MakePathError("truncate", path, errno).Wrap("repair events tail"));
      }
    } else {
      QV_RETURN_IF_ERROR(WriteOnce(fd, "\n", path), "repair events tail");
    }
    QV_RETURN_IF_ERROR(state->sync(fd), "repair events tail");
  }

  int64_t last = snapshot.LastSeq;
  for (const auto& ev : scan.events) last = std::max(last, ev.Seq);
  state->last_seq = std::max<int64_t>(last, 0);
  return Ok();
}

}  // namespace

}  // namespace qv::runtime::ledger
