#include "runtime/ledger/ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <mutex>

#include "base/fs.h"
#include "base/text.h"

namespace qv::runtime::ledger {

namespace fs = base::fs;
namespace json = base::json;

struct Ledger::State {
  std::string state_dir;
  std::string events_path;
  const Clock* clock = nullptr;
  std::function<Status(int fd)> sync;
  mutable std::mutex mu;
  int64_t last_seq = 0;  // guarded by mu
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

// Writes all of data with one write call; a short write is an error.
Status WriteOnce(int fd, std::string_view data, const std::string& path) {
  ssize_t n;
  do {
    n = ::write(fd, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(fs::MakePathError("write", path, errno));
  if (static_cast<size_t>(n) != data.size()) return Fail(Error::New("short write"));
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

Result<RuntimeEvent> Ledger::AppendNext(const EventIdentity& id, std::string_view type,
                                        std::string_view actor,
                                        const std::optional<json::Value>& payload) const {
  if (!state_) return Fail(NilLedger());
  std::string payload_text;
  if (payload) {
    QV_RETURN_IF_ERROR(CheckPayload(*payload));
    payload_text = json::CompactSorted(*payload);
  }

  std::lock_guard lock(state_->mu);
  // A ledger whose file or snapshot already names the largest sequence there is (damaged or
  // planted) has no next one.
  if (state_->last_seq == std::numeric_limits<int64_t>::max()) {
    return Fail(Errorf("event seq overflows after last seq {}", state_->last_seq));
  }
  RuntimeEvent ev;
  ev.Seq = state_->last_seq + 1;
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
  ev.Type = std::string(type);
  ev.Time = base::text::FormatRFC3339Nano(state_->clock->Now());
  ev.Actor = std::string(actor);
  ev.Payload.text = std::move(payload_text);

  QV_RETURN_IF_ERROR(ev.ValidateIdentity());
  if (ev.Seq <= state_->last_seq) {
    return Fail(Errorf("event seq {} is not greater than last seq {}", ev.Seq, state_->last_seq));
  }
  // The payload was just written by our own encoder: no need to parse it again.
  std::string line = protocol::events::internal::EncodeEventCompactPayload(ev);
  if (line.size() > kMaxLineBytes - 1) {
    return Fail(Errorf("event line exceeds {} bytes", kMaxLineBytes - 1));
  }
  line += '\n';

  const std::string& path = state_->events_path;
  bool created = false;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, fs::kFileMode);
    created = fd >= 0;
  }
  if (fd < 0) return Fail(fs::MakePathError("open", path, errno).Wrap("open events"));
  FdCloser closer(fd);

  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(fs::MakePathError("stat", path, errno).Wrap("open events"));
  const off_t before = st.st_size;
  // A failed write or flush must leave no part of this line behind: a fragment would glue onto
  // the next line, and a whole but unflushed line would make the next append repeat its sequence.
  auto roll_back = [&] {
    (void)::ftruncate(fd, before);
    (void)state_->sync(fd);
  };

  if (auto w = WriteOnce(fd, line, path); !w) {
    roll_back();
    return Fail(w.error().Wrap("write event"));
  }
  if (auto s = state_->sync(fd); !s) {
    roll_back();
    return Fail(s.error().Wrap("sync event"));
  }
  if (created) {
    // The new file's directory entry must be durable too, or the whole ledger could vanish.
    int dir = ::open(state_->state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
      roll_back();
      return Fail(fs::MakePathError("open", state_->state_dir, errno).Wrap("sync event"));
    }
    FdCloser dir_closer(dir);
    if (auto s = state_->sync(dir); !s) {
      roll_back();
      return Fail(s.error().Wrap("sync event"));
    }
  }
  state_->last_seq = ev.Seq;
  return ev;
}

Status Ledger::WriteSnapshot(int64_t lastSeq, std::string_view runState) const {
  if (!state_) return Fail(NilLedger());
  std::lock_guard lock(state_->mu);
  json::OrderedValue doc = json::OrderedValue::object();
  doc["lastSeq"] = lastSeq;
  doc["runState"] = std::string(runState);
  const std::string data = json::Indent(doc);

  QV_ASSIGN_OR_RETURN(std::string tmp, fs::MakeTempFile(state_->state_dir,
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
  QV_RETURN_IF_ERROR(state_->sync(fd), "sync temp snapshot");
  if (closer.Close() != 0) {
    return Fail(fs::MakePathError("close", tmp, errno).Wrap("close temp snapshot"));
  }
  QV_RETURN_IF_ERROR(fs::Rename(tmp, fs::Join(state_->state_dir, kSnapshotFile)),
                     "replace snapshot");
  renamed = true;
  return Ok();
}

Result<Ledger> Open(std::string_view stateDir, LedgerOptions opts) {
  if (stateDir.empty()) return Fail(Error::New("state dir is required"));
  QV_RETURN_IF_ERROR(fs::MakeDirs(stateDir, fs::kDirMode), "create state dir");

  auto state = std::make_shared<Ledger::State>();
  state->state_dir = std::string(stateDir);
  state->events_path = fs::Join(stateDir, kEventsFile);
  state->clock = opts.clock != nullptr ? opts.clock : &RealClock();
  if (opts.sync) {
    state->sync = std::move(opts.sync);
  } else {
    state->sync = [path = state->events_path](int fd) { return SyncFd(fd, path); };
  }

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
  return Ledger(std::move(state));
}

}  // namespace qv::runtime::ledger
