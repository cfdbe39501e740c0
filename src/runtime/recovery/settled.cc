#include "runtime/recovery/settled.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "base/fs.h"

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

// Checks an entry line and fills w from it, without its attempts; with `views`, also hands out its
// last `attempts` attempts as views into the line (each one kept costs, and a start needs few of
// them). False when the line does not read as an entry.
bool decodeEntry(std::string_view line, SettledWorkitem& w, size_t attempts,
                 std::vector<SettledAttemptView>* views) {
  // W, tenant, workitem, inode, delivered, n, 4 fields per attempt, the end mark.
  fieldReader f(line);
  std::string_view kind, tenant, workitem, inode, delivered, count;
  size_t n = 0;
  if (!f.next(kind) || kind != "W" || !f.next(tenant) || !recordable(tenant) ||
      !f.next(workitem) || !recordable(workitem) || !f.next(inode) ||
      !parseNumber(inode, w.Inode) || !f.next(delivered) || (delivered != "0" && delivered != "1") ||
      !f.next(count) || !parseNumber(count, n)) {
    return false;
  }
  w.Tenant = std::string(tenant);
  w.Workitem = std::string(workitem);
  w.Delivered = delivered == "1";
  const size_t first = views != nullptr ? n - std::min(n, attempts) : n;
  if (views != nullptr) views->reserve(views->size() + (n - first));
  for (size_t i = 0; i < n; ++i) {
    SettledAttemptView a;
    std::string_view number;
    if (!f.next(a.DispatchID) || !recordable(a.DispatchID) || !f.next(number) ||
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
  // Not blocked by a FIFO put in its place: only a regular file is read (fs::ReadFile would wait
  // in the open of a FIFO).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<uint64_t>(st.st_size) <= kMaxRecordBytes;
  auto out = std::make_shared<std::string>();
  // Appends after this look are not read: the last line they cut off only counts as stale.
  if (ok) out->resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (ok && got < out->size()) {
    const ssize_t n = ::read(fd, out->data() + got, out->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (!ok) return nullptr;
  out->resize(got);
  return out;
}

}  // namespace

SettledRecord SettledRecord::Load(std::string_view workspaces_root) {
  SettledRecord r;
  r.data_ = readRecord(recordPath(workspaces_root));
  if (r.data_ == nullptr) return r;
  std::string_view rest = *r.data_;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    // A last piece without its line feed was cut off by a crash.
    const bool complete = nl != std::string_view::npos;
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(complete ? nl + 1 : rest.size());
    if (line.empty()) continue;
    if (complete && line.starts_with("F\t")) {
      // A forget line counts as stale, and so does the entry it drops.
      fieldReader f(line);
      std::string_view kind, tenant, workitem;
      if (f.next(kind) && f.next(tenant) && f.next(workitem) && f.atEnd() &&
          r.entries_.erase({std::string(tenant), std::string(workitem)}) > 0) {
        ++r.stale_lines_;
      }
      ++r.stale_lines_;
      continue;
    }
    SettledWorkitem head;
    if (!complete || !decodeEntry(line, head, 0, nullptr)) {
      ++r.stale_lines_;
      continue;
    }
    auto [it, added] = r.entries_.try_emplace({head.Tenant, head.Workitem});
    if (!added) ++r.stale_lines_;
    it->second = entry{r.next_++, std::move(head), line};
  }
  return r;
}

const SettledRecord::entry* SettledRecord::entryOf(const SettledWorkitem& w) const {
  auto it = entries_.find({w.Tenant, w.Workitem});
  return it == entries_.end() ? nullptr : &it->second;
}

const SettledWorkitem* SettledRecord::Find(std::string_view tenant, std::string_view workitem,
                                           uint64_t inode, bool need_delivered) const {
  auto it = entries_.find({std::string(tenant), std::string(workitem)});
  if (it == entries_.end()) return nullptr;
  const SettledWorkitem& w = it->second.head;
  if (w.Inode != inode || (need_delivered && !w.Delivered)) return nullptr;
  return &w;
}

std::vector<const SettledWorkitem*> SettledRecord::Entries() const {
  std::vector<std::pair<uint64_t, const SettledWorkitem*>> ordered;
  ordered.reserve(entries_.size());
  for (const auto& [key, e] : entries_) ordered.emplace_back(e.seq, &e.head);
  std::sort(ordered.begin(), ordered.end());
  std::vector<const SettledWorkitem*> out;
  out.reserve(ordered.size());
  for (const auto& [at, w] : ordered) out.push_back(w);
  return out;
}

std::vector<SettledAttempt> SettledRecord::Attempts(const SettledWorkitem& w, size_t last) const {
  const entry* e = entryOf(w);
  if (e == nullptr) return {};
  SettledWorkitem head;
  std::vector<SettledAttemptView> views;
  if (!decodeEntry(e->line, head, last, &views)) return {};
  std::vector<SettledAttempt> out;
  out.reserve(views.size());
  for (const SettledAttemptView& a : views) {
    out.push_back({{w.Tenant, w.Workitem, std::string(a.DispatchID), a.Attempt},
                   std::string(a.State),
                   std::string(a.RuntimeID)});
  }
  return out;
}

Status SettledRecord::Rewrite(std::string_view workspaces_root,
                              const std::vector<const SettledWorkitem*>& keep) const {
  std::string data;
  for (const SettledWorkitem* w : keep) {
    if (const entry* e = entryOf(*w)) {
      data += "\n";
      data += e->line;
      data += "\n";
    }
  }
  std::lock_guard lock(recordMutex());
  QV_RETURN_IF_ERROR(fs::MakeDirs(fs::Join(workspaces_root, kSettledDir), fs::kDirMode),
                     "rewrite settled record");
  QV_RETURN_IF_ERROR(fs::WriteFileAtomic(recordPath(workspaces_root), data, fs::kFileMode),
                     "rewrite settled record");
  return Ok();
}

Status ForgetSettled(std::string_view workspaces_root, std::string_view tenant,
                     std::string_view workitem) {
  // Such names are never recorded, so there is nothing to forget.
  if (!recordable(tenant) || !recordable(workitem)) return Ok();
  std::lock_guard lock(recordMutex());
  for (SettledWriter* w : writers()) {
    if (w->root_ == workspaces_root) w->forgotten_.emplace(tenant, workitem);
  }
  const std::string path = recordPath(workspaces_root);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Ok();
    return Fail(fs::MakePathError("open", path, errno).Wrap("forget settled workitem"));
  }
  Status st = writeAll(fd, fmt::format("\nF\t{}\t{}\n", tenant, workitem), path);
  // The tree changes only once the record no longer vouches for it, crash or not.
  if (st && ::fdatasync(fd) != 0) st = Fail(fs::MakePathError("sync", path, errno));
  ::close(fd);
  if (!st) return Fail(st.error().Wrap("forget settled workitem"));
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
  const std::string path = recordPath(root_);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, fs::kFileMode);
  if (fd < 0) return false;
  const bool ok = static_cast<bool>(writeAll(fd, line, path));
  ::close(fd);
  return ok;
}

}  // namespace qv::runtime::recovery
