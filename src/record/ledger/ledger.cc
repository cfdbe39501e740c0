#include "record/ledger/ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/fs_fault.h"
#include "base/fs_retry.h"
#include "base/json_fields.h"
#include "base/scope_guard.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "record/ledger/ledger_state.h"

namespace qv::record::ledger {

namespace fs = base::fs;
namespace json = base::json;

namespace {

constexpr std::string_view kTempSnapshotPrefix = "current-";
constexpr std::string_view kTempSnapshotSuffix = ".json.tmp";

Status SyncFd(int fd, const std::string& path) {
  if (::fsync(fd) != 0) return Fail(fs::MakePathError("sync", path, errno));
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

// Removes the temporary files of snapshots whose writer crashed between creating and renaming
// them. Only one ledger writes a state directory at a time, so none of them is still in use.
Status RemoveTempSnapshots(const std::string& state_dir) {
  QV_ASSIGN_OR_RETURN(auto entries, fs::ReadDir(state_dir));
  for (const auto& e : entries) {
    if (e.Type != fs::FileType::kRegular || !e.Name.starts_with(kTempSnapshotPrefix) ||
        !e.Name.ends_with(kTempSnapshotSuffix)) {
      continue;
    }
    if (auto st = fs::Remove(fs::Join(state_dir, e.Name)); !st && !fs::IsNotExist(st.error())) {
      return st;
    }
  }
  return Ok();
}

}  // namespace

namespace internal {

Error NilLedger() { return Error::New("ledger is nil"); }

}  // namespace internal

Status CheckPayload(const json::Value& v, int depth) {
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

const std::string& Ledger::StateDir() const {
  static const std::string kEmpty;
  return state_ ? state_->StateDir : kEmpty;
}

int64_t Ledger::LastSeq() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->Mu);
  return state_->LastSeq;
}

Result<RuntimeEvent> Ledger::State::Encode(PendingEvent& p, int64_t last, std::string& data) {
  if (p.Events) {
    std::string text;
    QV_RETURN_IF_ERROR(p.Events->WritePayload(p.Index, text));
    if (!text.empty()) p.PayloadText = std::move(text);
  }
  // A ledger whose file or snapshot already names the largest sequence there is (damaged or
  // planted) has no next one.
  if (last == std::numeric_limits<int64_t>::max()) {
    return Fail(Errorf("event seq overflows after last seq {}", last));
  }
  static const EventIdentity kNone;  // a batch's missing identity fails validation below
  const EventIdentity& id = p.Id ? *p.Id : kNone;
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
  ev.Type = std::move(p.Type);
  ev.Time = base::text::FormatRFC3339Nano(p.Time);
  ev.Actor = std::move(p.Actor);
  ev.Payload.Text = p.PayloadText ? std::move(*p.PayloadText) : std::string();

  QV_RETURN_IF_ERROR(ev.ValidateIdentity());
  if (ev.Seq <= last) {
    return Fail(Errorf("event seq {} is not greater than last seq {}", ev.Seq, last));
  }
  // The payload was just written by our own encoder: no need to parse it again.
  const size_t start = data.size();
  events::internal::EncodeEventCompactPayload(ev, data);
  if (data.size() - start > kMaxLineBytes - 1) {
    data.resize(start);
    return Fail(Errorf("event line exceeds {} bytes", kMaxLineBytes - 1));
  }
  data += '\n';
  return ev;
}

Status Ledger::State::WriteBatch(std::string_view data) {
  return base::fs::RetryTransient(
      Context::Background(), [&] { return WriteBatchOnce(data); }, Retry);
}

Status Ledger::State::WriteBatchOnce(std::string_view data) {
  const std::string& path = EventsPath;
  QV_RETURN_IF_ERROR(fs::CheckInjectedWriteFault("write", path), "write event");
  if (EventsFd < 0) {
    // Opened once and kept: a ledger costs one descriptor however many groups it writes, and a
    // descriptor shortage cannot strike between two groups of a running attempt.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, fs::kFileMode);
      if (fd >= 0) EventsDirPending = true;
    }
    if (fd < 0) return Fail(fs::MakePathError("open", path, errno).Wrap("open events"));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return Fail(fs::MakePathError("stat", path, err).Wrap("open events"));
    }
    EventsFd = fd;
    EventsEnd = st.st_size;
  }
  const int fd = EventsFd;
  // A failed write or flush must leave no part of the batch behind: a fragment would glue onto
  // the next line, and whole but unflushed lines would make the next append repeat a sequence.
  auto roll_back = [&] {
    (void)::ftruncate(fd, EventsEnd);
    (void)Sync(fd);
  };

  if (auto w = WriteOnce(fd, data, path); !w) {
    roll_back();
    return Fail(w.error().Wrap("write event"));
  }
  if (auto s = Sync(fd); !s) {
    roll_back();
    return Fail(s.error().Wrap("sync event"));
  }
  if (EventsDirPending) {
    // The new file's directory entry must be durable too, or the whole ledger could vanish.
    int dir = ::open(StateDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
      const int err = errno;
      roll_back();
      return Fail(fs::MakePathError("open", StateDir, err).Wrap("sync event"));
    }
    base::UniqueFd dir_closer(dir);
    if (auto s = Sync(dir); !s) {
      roll_back();
      return Fail(s.error().Wrap("sync event"));
    }
    EventsDirPending = false;
  }
  EventsEnd += static_cast<off_t>(data.size());
  return Ok();
}

Status Ledger::WriteSnapshot(int64_t last_seq, std::string_view run_state) const {
  if (!state_) return Fail(internal::NilLedger());
  std::lock_guard lock(state_->SnapshotMu);
  const std::string data = json::Indent(
      json::FieldsFor<Snapshot>().ToOrdered(Snapshot{last_seq, std::string(run_state)}));
  State& s = *state_;
  return base::fs::RetryTransient(
      Context::Background(), [&] { return s.WriteSnapshotOnce(data); }, s.Retry);
}

Status Ledger::State::WriteSnapshotOnce(std::string_view data) {
  const std::string target = fs::Join(StateDir, kSnapshotFile);
  QV_RETURN_IF_ERROR(fs::CheckInjectedWriteFault("open", target), "create temp snapshot");
  QV_ASSIGN_OR_RETURN(
      std::string tmp,
      fs::MakeTempFile(StateDir, fmt::format("{}*{}", kTempSnapshotPrefix, kTempSnapshotSuffix)),
      "create temp snapshot");
  base::ScopeGuard remove_tmp([&tmp] { (void)::unlink(tmp.c_str()); });

  int fd = ::open(tmp.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return Fail(fs::MakePathError("open", tmp, errno).Wrap("create temp snapshot"));
  base::UniqueFd closer(fd);
  QV_RETURN_IF_ERROR(WriteOnce(fd, data, tmp), "write temp snapshot");
  QV_RETURN_IF_ERROR(Sync(fd), "sync temp snapshot");
  if (closer.Close() != 0) {
    return Fail(fs::MakePathError("close", tmp, errno).Wrap("close temp snapshot"));
  }
  QV_RETURN_IF_ERROR(fs::Rename(tmp, target), "replace snapshot");
  remove_tmp.Dismiss();
  return Ok();
}

namespace {

// Open's work on the files, once: creates the directory, clears what a crash left, reads the
// events and the snapshot and repairs the tail. Sets state->last_seq.
Status OpenFiles(Ledger::State& state);

}  // namespace

Result<Ledger> Open(std::string_view state_dir, LedgerOptions opts) {
  if (state_dir.empty()) return Fail(Error::New("state dir is required"));

  auto state = std::make_shared<Ledger::State>();
  state->StateDir = std::string(state_dir);
  state->EventsPath = fs::Join(state_dir, kEventsFile);
  state->Clock = opts.Clock != nullptr ? opts.Clock : &RealClock();
  state->Retry = std::move(opts.Retry);
  if (opts.Sync) {
    state->Sync = std::move(opts.Sync);
  } else {
    state->Sync = [path = state->EventsPath](int fd) { return SyncFd(fd, path); };
  }
  // A descriptor shortage or a full disk while the attempt starts is waited out like one while
  // it appends.
  QV_RETURN_IF_ERROR(base::fs::RetryTransient(
      Context::Background(), [&] { return OpenFiles(*state); }, state->Retry));
  auto owner = std::make_shared<Ledger::Owner>();
  owner->State = state;
  return Ledger(std::move(state), std::move(owner));
}

namespace {

Status OpenFiles(Ledger::State& s) {
  Ledger::State* state = &s;
  const std::string& state_dir = state->StateDir;
  QV_RETURN_IF_ERROR(fs::MakeDirs(state_dir, fs::kDirMode), "create state dir");
  QV_RETURN_IF_ERROR(RemoveTempSnapshots(state->StateDir), "remove temp snapshot");
  QV_ASSIGN_OR_RETURN(internal::Scan scan, internal::ScanEvents(state->EventsPath));
  QV_ASSIGN_OR_RETURN(Snapshot snapshot,
                      internal::ReadSnapshot(fs::Join(state_dir, kSnapshotFile)));

  if (scan.Tail != internal::Tail::kClean) {
    // An append was interrupted. Cut a torn line off, or finish a whole one with its line feed,
    // so that the next line starts at the beginning of a line.
    const std::string& path = state->EventsPath;
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return Fail(fs::MakePathError("open", path, errno).Wrap("repair events tail"));
    base::UniqueFd closer(fd);
    if (scan.Tail == internal::Tail::kTorn) {
      if (::ftruncate(fd, static_cast<off_t>(scan.WholeEnd)) != 0) {
        return Fail(fs::MakePathError("truncate", path, errno).Wrap("repair events tail"));
      }
    } else {
      QV_RETURN_IF_ERROR(WriteOnce(fd, "\n", path), "repair events tail");
    }
    QV_RETURN_IF_ERROR(state->Sync(fd), "repair events tail");
  }

  int64_t last = snapshot.LastSeq;
  for (const auto& ev : scan.Events) last = std::max(last, ev.Seq);
  state->LastSeq = std::max<int64_t>(last, 0);
  return Ok();
}

}  // namespace

}  // namespace qv::record::ledger
