#include "runtime/recovery/settled.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/fs_sync.h"
#include "base/log.h"

namespace qv::runtime::recovery {

namespace fs = base::fs;

namespace {

// Far more than any real record; a larger file is not read (its trees are looked at instead).
constexpr uint64_t kMaxRecordBytes = uint64_t{256} << 20;
constexpr std::string_view kEnd = "$";

// Guards every append to the record of this process and the writers' forgotten sets.
std::mutex& recordMutex() {
  static std::mutex mu;
  return mu;
}
std::vector<SettledWriter*>& writers() {
  static std::vector<SettledWriter*> all;
  return all;
}

std::string recordPath(std::string_view root) {
  return fs::Join(root, kSettledDir, kSettledFile);
}

bool recordable(std::string_view name) {
  return !name.empty() && name.find_first_of("\t\n") == std::string_view::npos;
}

// The key of a workitem in the record's index: "<tenant>\t<workitem>", as its lines hold it.
std::string_view keyOf(std::string_view tenant, std::string_view workitem, std::string& buf) {
  buf.assign(tenant);
  buf += '\t';
  buf += workitem;
  return buf;
}

// Hands out the tab-separated fields of a line one by one, without copying them.
class fieldReader {
 public:
  explicit fieldReader(std::string_view line) : rest_(line) {}
  // The next field; false after the last one.
  bool next(std::string_view& field) {
    if (done_) return false;
    const size_t tab = rest_.find('\t');
    field = rest_.substr(0, tab);
    if (tab == std::string_view::npos) {
      done_ = true;
    } else {
      rest_.remove_prefix(tab + 1);
    }
    return true;
  }
  bool atEnd() const { return done_; }

 private:
  std::string_view rest_;
  bool done_ = false;
};

template <class T>
bool parseNumber(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// One attempt of an entry as its line holds it, pointing into the line.
struct SettledAttemptView {
  std::string_view DispatchID;
  int64_t Attempt = 0;
  std::string_view State;
  std::string_view RuntimeID;
};

// The head of an entry line, read in place: its names point into the line.
struct entryHeadView {
  std::string_view Tenant;
  std::string_view Workitem;
  uint64_t Inode = 0;
  bool Delivered = false;
};

// Checks an entry line and fills w from it, without its attempts; with `views`, also hands out its
// last `attempts` attempts as views into the line (each one kept costs, and a start needs few of
// them). False when the line does not read as an entry. Nothing is copied: a start reads every
// line of a long history.
bool decodeEntry(std::string_view line, entryHeadView& w, size_t attempts,
                 std::vector<SettledAttemptView>* views) {
  // W, tenant, workitem, inode, delivered, n, 4 fields per attempt, the end mark.
  fieldReader f(line);
  std::string_view kind, tenant, workitem, inode, delivered, count;
  size_t n = 0;
  // Fields come from a line split at tabs, so that a name holds neither a tab nor a line feed.
  if (!f.next(kind) || kind != "W" || !f.next(tenant) || tenant.empty() ||
      !f.next(workitem) || workitem.empty() || !f.next(inode) ||
      !parseNumber(inode, w.Inode) || !f.next(delivered) || (delivered != "0" && delivered != "1") ||
      !f.next(count) || !parseNumber(count, n)) {
    return false;
  }
  w.Tenant = tenant;
  w.Workitem = workitem;
  w.Delivered = delivered == "1";
  const size_t first = views != nullptr ? n - std::min(n, attempts) : n;
  if (views != nullptr) views->reserve(views->size() + (n - first));
  for (size_t i = 0; i < n; ++i) {
    SettledAttemptView a;
    std::string_view number;
    if (!f.next(a.DispatchID) || a.DispatchID.empty() || !f.next(number) ||
        !parseNumber(number, a.Attempt) || a.Attempt <= 0 || !f.next(a.State) ||
        a.State.empty() || !f.next(a.RuntimeID)) {
      return false;
    }
    if (i >= first) views->push_back(a);
  }
  std::string_view end;
  return f.next(end) && end == kEnd && f.atEnd();
}

// Writes all of data to fd.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(fs::MakePathError("write", path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// A forget line for the workitem and, right after it, the line that keeps the entry it drops for
// every other attempt. A reader that knows only forget lines drops the whole entry, which costs
// it a look at the workitem and nothing else.
std::string partialForgetLines(std::string_view tenant, std::string_view workitem,
                               std::string_view dispatch, int64_t attempt) {
  return fmt::format("\nF\t{0}\t{1}\n\nP\t{0}\t{1}\t{2}\t{3}\t{4}\n", tenant, workitem, dispatch,
                     attempt, kEnd);
}

// The roots whose record was found unusable and said so in the log, so that it is said once.
// Guarded by recordMutex.
std::set<std::string>& reportedUnusable() {
  static std::set<std::string> roots;
  return roots;
}

// What is at the record's path, as an append finds it.
struct appendTarget {
  int fd = -1;           // the record, open for appending, when it is a regular file
  bool missing = false;      // nothing there (and none created)
  bool not_regular = false;  // something else is there and could not be moved aside
  std::optional<Error> err;  // a regular file that cannot be opened
};

// Opens the record for appending, without blocking on whatever is at its path and only when it is
// a regular file (a symbolic link is not followed). Anything else there (a FIFO, a directory, a
// link) is moved aside, logged, and, with `create`, a fresh record is begun in its place; when it
// cannot be moved aside the record is not used at all (a start reads no record that is not a
// regular file). Called with recordMutex held.
appendTarget openForAppend(std::string_view root, bool create) {
  const std::string path = recordPath(root);
  const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW;
  for (int tries = 0; tries < 2; ++tries) {
    int fd;
    do {
      fd = ::open(path.c_str(), flags | (create ? O_CREAT : 0), fs::kFileMode);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return {.fd = fd};
      ::close(fd);
    } else {
      const int err = errno;
      if (err == ENOENT) return {.missing = true};
      struct stat st {};
      // A regular file that cannot be opened is the record all the same, and not moved aside.
      if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) {
        return {.err = fs::MakePathError("open", path, err)};
      }
    }
    // Not a regular file: moved aside under a name of its own, so that nothing of it is lost.
    static uint64_t moved = 0;  // guarded by recordMutex
    const std::string aside = fmt::format(
        "{}.aside-{}-{}", path,
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count(),
        ++moved);
    if (::rename(path.c_str(), aside.c_str()) != 0) {
      const int err = errno;
      if (reportedUnusable().insert(std::string(root)).second) {
        base::log::Print(fmt::format(
            "settled record {} is not a regular file and cannot be moved aside ({}): every start "
            "looks at every attempt tree",
            path, fs::ErrnoText(err)));
      }
      return {.not_regular = true};
    }
    base::log::Print(fmt::format(
        "settled record {} was not a regular file: moved aside to {}, a fresh record begins", path,
        aside));
    if (!create) return {.missing = true};
  }
  return {.not_regular = true};
}

}  // namespace

namespace internal {

std::string EncodeSettledLine(const SettledWorkitem& w) {
  if (!recordable(w.Tenant) || !recordable(w.Workitem)) return {};
  std::string out = fmt::format("\nW\t{}\t{}\t{}\t{}\t{}", w.Tenant, w.Workitem, w.Inode,
                                w.Delivered ? 1 : 0, w.Attempts.size());
  for (const SettledAttempt& a : w.Attempts) {
    if (!recordable(a.Ref.DispatchID) || !recordable(a.State) ||
        a.RuntimeID.find_first_of("\t\n") != std::string::npos) {
      return {};
    }
    out += fmt::format("\t{}\t{}\t{}\t{}", a.Ref.DispatchID, a.Ref.Attempt, a.State, a.RuntimeID);
  }
  out += "\t";
  out += kEnd;
  out += "\n";
  return out;
}

}  // namespace internal

namespace {

// The record's bytes; null when there is no regular file of at most kMaxRecordBytes to read.
std::shared_ptr<const std::string> readRecord(const std::string& path) {
  // Not blocked by a FIFO put in its place: only a regular file is read, never through a link
  // (fs::ReadFile would wait in the open of a FIFO).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<uint64_t>(st.st_size) <= kMaxRecordBytes;
  auto out = std::make_shared<std::string>();
  // Appends after this look are not read: the last line they cut off only counts as stale. The
  // bytes are read straight into the string, which is not filled first.
  if (ok) {
    out->resize_and_overwrite(static_cast<size_t>(st.st_size), [&](char* data, size_t size) {
      size_t got = 0;
      while (got < size) {
        const ssize_t n = ::read(fd, data + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ok = n == 0;
          break;
        }
        got += static_cast<size_t>(n);
      }
      return got;
    });
  }
  ::close(fd);
  if (!ok) return nullptr;
  return out;
}

}  // namespace

SettledRecord SettledRecord::Load(std::string_view workspaces_root) {
  SettledRecord r;
  r.data_ = readRecord(recordPath(workspaces_root));
  if (r.data_ == nullptr) return r;
  std::string_view rest = *r.data_;
  // Most lines are entries of about a hundred bytes.
  const size_t lines = rest.size() / 64 + 1;
  r.heads_.reserve(lines);
  r.lines_.reserve(lines);
  r.index_.reserve(lines);
  // The position of the entry the line before dropped (none: SIZE_MAX), which a partial forget
  // right after it restores.
  size_t dropped = SIZE_MAX;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    // A last piece without its line feed was cut off by a crash.
    const bool complete = nl != std::string_view::npos;
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(complete ? nl + 1 : rest.size());
    if (line.empty()) continue;
    const size_t before = std::exchange(dropped, SIZE_MAX);
    if (complete && line.starts_with("F\t")) {
      // A forget line counts as stale, and so does the entry it drops.
      fieldReader f(line);
      std::string_view kind, tenant, workitem;
      if (f.next(kind) && f.next(tenant) && f.next(workitem) && f.atEnd()) {
        auto it = r.index_.find(line.substr(2));
        if (it != r.index_.end()) {
          dropped = it->second;
          r.lines_[it->second].current = false;
          r.index_.erase(it);
          ++r.stale_lines_;
        }
      }
      ++r.stale_lines_;
      continue;
    }
    if (complete && line.starts_with("P\t")) {
      // Restores the entry the forget line right before it dropped, for its other attempts.
      ++r.stale_lines_;
      fieldReader f(line);
      std::string_view kind, tenant, workitem, dispatch, number, end;
      int64_t attempt = 0;
      if (before != SIZE_MAX && f.next(kind) && f.next(tenant) && f.next(workitem) &&
          r.keyAt(before) == line.substr(2, tenant.size() + 1 + workitem.size()) &&
          f.next(dispatch) && !dispatch.empty() && f.next(number) &&
          parseNumber(number, attempt) && attempt > 0 && f.next(end) && end == kEnd &&
          f.atEnd()) {
        entryLine& e = r.lines_[before];
        e.unsettled.emplace_back(std::string(dispatch), attempt);
        e.current = true;
        r.index_.emplace(r.keyAt(before), before);
        --r.stale_lines_;  // the entry is back
      }
      continue;
    }
    entryHeadView head;
    if (!complete || !decodeEntry(line, head, 0, nullptr)) {
      ++r.stale_lines_;
      continue;
    }
    const std::string_view key = line.substr(2, head.Tenant.size() + 1 + head.Workitem.size());
    auto [it, added] = r.index_.try_emplace(key, r.heads_.size());
    if (!added) {
      // The latest line of a workitem replaces its entry, and takes its place in the order.
      r.lines_[it->second].current = false;
      it->second = r.heads_.size();
      ++r.stale_lines_;
    }
    r.heads_.push_back({head.Tenant, head.Workitem, head.Inode, head.Delivered});
    r.lines_.push_back({.text = line});
  }
  return r;
}

std::string_view SettledRecord::keyAt(size_t at) const {
  const SettledEntry& e = heads_[at];
  return lines_[at].text.substr(2, e.Tenant.size() + 1 + e.Workitem.size());
}

std::optional<size_t> SettledRecord::positionOf(const SettledEntry& e) const {
  // Compared through std::less, which orders any two pointers, as a plain < need not for an entry
  // of another record.
  const std::less<const SettledEntry*> before;
  if (heads_.empty() || before(&e, heads_.data()) || !before(&e, heads_.data() + heads_.size())) {
    return std::nullopt;
  }
  const auto at = static_cast<size_t>(&e - heads_.data());
  if (!lines_[at].current) return std::nullopt;
  return at;
}

const SettledEntry* SettledRecord::Find(std::string_view tenant, std::string_view workitem,
                                        uint64_t inode, bool need_delivered, bool* whole) const {
  thread_local std::string buf;
  auto it = index_.find(keyOf(tenant, workitem, buf));
  if (it == index_.end()) return nullptr;
  const SettledEntry& e = heads_[it->second];
  if (e.Inode != inode || (need_delivered && !e.Delivered)) return nullptr;
  if (whole != nullptr) *whole = lines_[it->second].unsettled.empty();
  return &e;
}

std::vector<const SettledEntry*> SettledRecord::Entries() const {
  std::vector<const SettledEntry*> out;
  out.reserve(index_.size());
  for (size_t i = 0; i < heads_.size(); ++i) {
    if (lines_[i].current) out.push_back(&heads_[i]);
  }
  return out;
}

bool SettledRecord::Whole(const SettledEntry& e) const {
  const std::optional<size_t> at = positionOf(e);
  return at && lines_[*at].unsettled.empty();
}

std::vector<SettledAttempt> SettledRecord::Attempts(const SettledEntry& w, size_t last) const {
  const std::optional<size_t> at = positionOf(w);
  if (!at) return {};
  const entryLine& e = lines_[*at];
  entryHeadView head;
  std::vector<SettledAttemptView> views;
  if (e.unsettled.empty()) {
    if (!decodeEntry(e.text, head, last, &views)) return {};
  } else {
    // Few workitems have attempts worked in again; theirs are all decoded, then thinned.
    if (!decodeEntry(e.text, head, SIZE_MAX, &views)) return {};
    std::erase_if(views, [&](const SettledAttemptView& a) {
      return std::ranges::any_of(e.unsettled, [&](const auto& u) {
        return u.first == a.DispatchID && u.second == a.Attempt;
      });
    });
    if (views.size() > last) {
      views.erase(views.begin(), views.end() - static_cast<ptrdiff_t>(last));
    }
  }
  std::vector<SettledAttempt> out;
  out.reserve(views.size());
  for (const SettledAttemptView& a : views) {
    out.push_back({{std::string(w.Tenant), std::string(w.Workitem), std::string(a.DispatchID),
                    a.Attempt},
                   std::string(a.State),
                   std::string(a.RuntimeID)});
  }
  return out;
}

Status SettledRecord::Rewrite(std::string_view workspaces_root,
                              const std::vector<const SettledEntry*>& keep) const {
  std::string data;
  for (const SettledEntry* w : keep) {
    if (const std::optional<size_t> at = positionOf(*w)) {
      const entryLine& e = lines_[*at];
      data += "\n";
      data += e.text;
      data += "\n";
      // Attempts worked in again stay unsettled, in lines an earlier reader takes as a forget.
      for (const auto& [dispatch, attempt] : e.unsettled) {
        data += partialForgetLines(w->Tenant, w->Workitem, dispatch, attempt);
      }
    }
  }
  std::lock_guard lock(recordMutex());
  QV_RETURN_IF_ERROR(fs::MakeDirs(fs::Join(workspaces_root, kSettledDir), fs::kDirMode),
                     "rewrite settled record");
  QV_RETURN_IF_ERROR(fs::WriteFileAtomic(recordPath(workspaces_root), data, fs::kFileMode),
                     "rewrite settled record");
  return Ok();
}

Status ForgetSettled(std::string_view workspaces_root, const LocalDispatchRef& ref) {
  // Such names are never recorded, so there is nothing to forget.
  if (!recordable(ref.TenantID) || !recordable(ref.WorkitemID)) return Ok();
  std::lock_guard lock(recordMutex());
  for (SettledWriter* w : writers()) {
    if (w->root_ == workspaces_root) w->forgotten_.emplace(ref.TenantID, ref.WorkitemID);
  }
  const appendTarget target = openForAppend(workspaces_root, false);
  // Nothing that vouches is there: no record, or one a start does not read.
  if (target.missing || target.not_regular) return Ok();
  const std::string path = recordPath(workspaces_root);
  Status st = target.err ? Status(Fail(*target.err)) : Ok();
  if (target.fd >= 0) {
    st = writeAll(target.fd,
                  recordable(ref.DispatchID) && ref.Attempt > 0
                      ? partialForgetLines(ref.TenantID, ref.WorkitemID, ref.DispatchID,
                                           ref.Attempt)
                      : fmt::format("\nF\t{}\t{}\n", ref.TenantID, ref.WorkitemID),
                  path);
    // The tree changes only once the record no longer vouches for it, crash or not.
    if (st && ::fdatasync(target.fd) != 0) st = Fail(fs::MakePathError("sync", path, errno));
    ::close(target.fd);
  }
  if (st) return Ok();
  // A record that cannot say it is gone instead: the next start then looks at every tree, and the
  // work goes on.
  base::log::Print(fmt::format("forget settled workitem: {}; the record is dropped",
                               st.error().Message()));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(fs::MakePathError("remove", path, errno).Wrap("forget settled workitem"));
  }
  QV_RETURN_IF_ERROR(fs::SyncDir(fs::Join(workspaces_root, kSettledDir)),
                     "forget settled workitem");
  return Ok();
}

SettledWriter::SettledWriter(std::string workspaces_root) : root_(std::move(workspaces_root)) {
  std::lock_guard lock(recordMutex());
  writers().push_back(this);
}

SettledWriter::~SettledWriter() {
  std::lock_guard lock(recordMutex());
  std::erase(writers(), this);
}

bool SettledWriter::Record(const SettledWorkitem& w) {
  const std::string line = internal::EncodeSettledLine(w);
  if (line.empty()) return false;
  std::lock_guard lock(recordMutex());
  if (forgotten_.contains({w.Tenant, w.Workitem})) return false;
  if (!fs::MakeDirs(fs::Join(root_, kSettledDir), fs::kDirMode)) return false;
  const appendTarget target = openForAppend(root_, true);
  if (target.fd < 0) return false;
  const bool ok = static_cast<bool>(writeAll(target.fd, line, recordPath(root_)));
  ::close(target.fd);
  return ok;
}

}  // namespace qv::runtime::recovery
