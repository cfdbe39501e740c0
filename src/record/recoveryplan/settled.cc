#include "record/recoveryplan/settled.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/fs_sync.h"
#include "base/log.h"

namespace qv::record::recoveryplan {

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
// How many appends this process made to the record of each workspace root. Guarded by
// recordMutex.
std::map<std::string, uint64_t, std::less<>>& appends() {
  static std::map<std::string, uint64_t, std::less<>> all;
  return all;
}
uint64_t appendsTo(std::string_view root) {
  auto it = appends().find(root);
  return it != appends().end() ? it->second : 0;
}
// The holds (HoldUnsettled) alive, by workspace root, tenant and workitem. Guarded by recordMutex.
std::map<std::tuple<std::string, std::string, std::string>, size_t>& holds() {
  static std::map<std::tuple<std::string, std::string, std::string>, size_t> all;
  return all;
}

// What this process knows of the workitems the record of a root may vouch for: a bit for each hash
// of a workitem's names, set for every entry read from the record and every entry this process
// appends, and never cleared. Most forgets are of workitems the record has never held (each new
// attempt's tree is published through a forget); with the record read, a clear bit says there is
// nothing to forget and nothing is written. A set bit may be another workitem's or stale, which
// only costs a forget line. Of a root whose record was never read, nothing is known. A fixed size,
// so that a daemon that runs for months keeps no more than this.
constexpr size_t kVouchedBits = size_t{1} << 18;
struct vouchedWorkitems {
  bool read = false;  // the record was read (or found missing) since this process began
  std::vector<uint64_t> bits = std::vector<uint64_t>(kVouchedBits / 64);
};
// Guarded by recordMutex.
std::map<std::string, vouchedWorkitems, std::less<>>& vouched() {
  static std::map<std::string, vouchedWorkitems, std::less<>> all;
  return all;
}
// The hash a workitem is found by in the record's index.
size_t keyHash(std::string_view tenant, std::string_view workitem) {
  const std::hash<std::string_view> hash;
  return hash(tenant) * 0x9e3779b97f4a7c15 ^ hash(workitem);
}
void noteVouchedLocked(vouchedWorkitems& v, std::string_view tenant, std::string_view workitem) {
  const size_t bit = keyHash(tenant, workitem) % kVouchedBits;
  v.bits[bit / 64] |= uint64_t{1} << (bit % 64);
}
// False only when the record of the root surely holds no entry for the workitem.
bool mayVouchLocked(std::string_view root, std::string_view tenant, std::string_view workitem) {
  auto it = vouched().find(root);
  if (it == vouched().end() || !it->second.read) return true;
  const size_t bit = keyHash(tenant, workitem) % kVouchedBits;
  return (it->second.bits[bit / 64] >> (bit % 64) & 1) != 0;
}
vouchedWorkitems& vouchedOfLocked(std::string_view root) {
  auto it = vouched().find(root);
  if (it == vouched().end()) it = vouched().emplace(std::string(root), vouchedWorkitems{}).first;
  return it->second;
}

std::string recordPath(std::string_view root) { return fs::Join(root, kSettledDir, kSettledFile); }

bool recordable(std::string_view name) {
  return !name.empty() && name.find_first_of("\t\n") == std::string_view::npos;
}

// The counts of SettledForgetCount, shared by the attempts whose names hash alike: a fixed table,
// so that a daemon that forgets for months keeps no more than this.
constexpr size_t kForgetCounts = 4096;
std::array<std::atomic<uint64_t>, kForgetCounts>& forgetCounts() {
  static std::array<std::atomic<uint64_t>, kForgetCounts> counts{};
  return counts;
}
size_t workitemCount(std::string_view tenant, std::string_view workitem) {
  return keyHash(tenant, workitem) % kForgetCounts;
}
size_t attemptCount(const LocalDispatchRef& ref) {
  const std::hash<std::string_view> hash;
  return (keyHash(ref.TenantID, ref.WorkitemID) * 0xff51afd7ed558ccd ^ hash(ref.DispatchID) * 31 ^
          static_cast<size_t>(ref.Attempt)) %
         kForgetCounts;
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

// Reads the tab-separated fields of a record line in one pass, in place: each field but the last
// ends at a tab.
class fieldReader {
 public:
  explicit fieldReader(std::string_view line) : at_(line.data()), end_(line.data() + line.size()) {}
  // The next field, which a tab must follow; the tab is passed over.
  bool field(std::string_view& out) {
    const auto* tab =
        static_cast<const char*>(std::memchr(at_, '\t', static_cast<size_t>(end_ - at_)));
    if (tab == nullptr) return false;
    out = std::string_view(at_, static_cast<size_t>(tab - at_));
    at_ = tab + 1;
    return true;
  }
  // The next field as a number of digits alone, which a tab must follow.
  template <class T>
  bool number(T& out) {
    auto [ptr, ec] = std::from_chars(at_, end_, out);
    if (ec != std::errc() || ptr == at_ || ptr == end_ || *ptr != '\t') return false;
    at_ = ptr + 1;
    return true;
  }
  // What is left of the line.
  std::string_view rest() const { return {at_, static_cast<size_t>(end_ - at_)}; }

 private:
  const char* at_;
  const char* end_;
};

// Checks an entry line and fills w from it, without its attempts; with `views`, also hands out its
// last `attempts` attempts as views into the line (each one kept costs, and a start needs few of
// them). False when the line does not read as an entry. Nothing is copied, and the line is read in
// one pass: a start reads every line of a long history.
bool decodeEntry(std::string_view line, entryHeadView& w, size_t attempts,
                 std::vector<SettledAttemptView>* views) {
  // W, tenant, workitem, inode, delivered, n, 4 fields per attempt, the end mark.
  if (!line.starts_with("W\t")) return false;
  fieldReader f(line.substr(2));
  std::string_view tenant, workitem, delivered;
  size_t n = 0;
  // Fields come from a line split at tabs, so that a name holds neither a tab nor a line feed.
  if (!f.field(tenant) || tenant.empty() || !f.field(workitem) || workitem.empty() ||
      !f.number(w.Inode) || !f.field(delivered) || (delivered != "0" && delivered != "1") ||
      !f.number(n)) {
    return false;
  }
  w.Tenant = tenant;
  w.Workitem = workitem;
  w.Delivered = delivered == "1";
  const size_t first = views != nullptr ? n - std::min(n, attempts) : n;
  if (views != nullptr) views->reserve(views->size() + (n - first));
  for (size_t i = 0; i < n; ++i) {
    SettledAttemptView a;
    if (!f.field(a.DispatchID) || a.DispatchID.empty() || !f.number(a.Attempt) || a.Attempt <= 0 ||
        !f.field(a.State) || a.State.empty() || !f.field(a.RuntimeID)) {
      return false;
    }
    if (i >= first) views->push_back(a);
  }
  return f.rest() == kEnd;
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
  int fd = -1;               // the record, open for appending, when it is a regular file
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
    const std::string aside = fmt::format("{}.aside-{}-{}", path,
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

// The slots of the record's index: free, or left by an entry dropped since; any other value is
// the position of an entry plus one.
constexpr uint32_t kFreeSlot = 0;
constexpr uint32_t kDroppedSlot = UINT32_MAX;

}  // namespace

size_t SettledRecord::slotOf(std::string_view tenant, std::string_view workitem,
                             bool& found) const {
  // Never full: at most half of the slots are taken (putEntry).
  const size_t mask = index_.size() - 1;
  size_t dropped = SIZE_MAX;
  for (size_t i = keyHash(tenant, workitem) & mask;; i = (i + 1) & mask) {
    const uint32_t s = index_[i];
    if (s == kFreeSlot) {
      found = false;
      return dropped != SIZE_MAX ? dropped : i;
    }
    if (s == kDroppedSlot) {
      if (dropped == SIZE_MAX) dropped = i;
      continue;
    }
    const SettledEntry& e = heads_[s - 1];
    if (e.Tenant == tenant && e.Workitem == workitem) {
      found = true;
      return i;
    }
  }
}

void SettledRecord::putEntry(size_t slot, size_t at) {
  if (index_[slot] == kFreeSlot) ++used_;
  index_[slot] = static_cast<uint32_t>(at + 1);
  ++size_;
  if (2 * used_ <= index_.size()) return;
  // Twice the slots, without those left by dropped entries.
  std::vector<uint32_t> old = std::exchange(index_, std::vector<uint32_t>(2 * index_.size()));
  used_ = 0;
  for (const uint32_t s : old) {
    if (s == kFreeSlot || s == kDroppedSlot) continue;
    bool found = false;
    const SettledEntry& e = heads_[s - 1];
    index_[slotOf(e.Tenant, e.Workitem, found)] = s;
    ++used_;
  }
}

SettledRecord SettledRecord::Load(std::string_view workspaces_root) {
  SettledRecord r;
  {
    // Taken before the bytes are read: an append after this is not among them.
    std::lock_guard lock(recordMutex());
    r.appends_ = appendsTo(workspaces_root);
  }
  r.data_ = readRecord(recordPath(workspaces_root));
  if (r.data_ == nullptr) {
    // No record: it vouches for nothing. One there that cannot be read leaves nothing known.
    if (auto info = fs::Lstat(recordPath(workspaces_root)); !info && fs::IsNotExist(info.error())) {
      std::lock_guard lock(recordMutex());
      vouchedOfLocked(workspaces_root).read = true;
    }
    return r;
  }
  std::string_view rest = *r.data_;
  // Most lines are entries of about a hundred bytes.
  const size_t lines = rest.size() / 64 + 1;
  r.heads_.reserve(lines);
  r.lines_.reserve(lines);
  r.index_.resize(std::bit_ceil(2 * lines));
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
      fieldReader f(line.substr(2));
      std::string_view tenant, workitem;
      bool found = false;
      if (f.field(tenant) && (workitem = f.rest()).find('\t') == std::string_view::npos) {
        const size_t slot = r.slotOf(tenant, workitem, found);
        if (found) {
          dropped = r.index_[slot] - 1;
          r.lines_[dropped].current = false;
          r.index_[slot] = kDroppedSlot;
          --r.size_;
          ++r.stale_lines_;
        }
      }
      ++r.stale_lines_;
      continue;
    }
    if (complete && line.starts_with("P\t")) {
      // Restores the entry the forget line right before it dropped, for its other attempts.
      ++r.stale_lines_;
      fieldReader f(line.substr(2));
      std::string_view tenant, workitem, dispatch;
      int64_t attempt = 0;
      if (before != SIZE_MAX && f.field(tenant) && f.field(workitem) &&
          r.heads_[before].Tenant == tenant && r.heads_[before].Workitem == workitem &&
          f.field(dispatch) && !dispatch.empty() && f.number(attempt) && attempt > 0 &&
          f.rest() == kEnd) {
        entryLine& e = r.lines_[before];
        e.unsettled.emplace_back(std::string(dispatch), attempt);
        e.current = true;
        bool found = false;
        r.putEntry(r.slotOf(tenant, workitem, found), before);
        --r.stale_lines_;  // the entry is back
      }
      continue;
    }
    entryHeadView head;
    if (!complete || !decodeEntry(line, head, 0, nullptr)) {
      ++r.stale_lines_;
      continue;
    }
    bool found = false;
    const size_t slot = r.slotOf(head.Tenant, head.Workitem, found);
    if (found) {
      // The latest line of a workitem replaces its entry, and takes its place in the order.
      r.lines_[r.index_[slot] - 1].current = false;
      r.index_[slot] = static_cast<uint32_t>(r.heads_.size() + 1);
      ++r.stale_lines_;
    } else {
      r.putEntry(slot, r.heads_.size());
    }
    r.heads_.push_back({head.Tenant, head.Workitem, head.Inode, head.Delivered});
    r.lines_.push_back({.text = line});
  }
  std::lock_guard lock(recordMutex());
  vouchedWorkitems& v = vouchedOfLocked(workspaces_root);
  for (const SettledEntry& e : r.heads_) noteVouchedLocked(v, e.Tenant, e.Workitem);
  v.read = true;
  return r;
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
  if (index_.empty()) return nullptr;
  bool found = false;
  const size_t slot = slotOf(tenant, workitem, found);
  if (!found) return nullptr;
  const size_t at = index_[slot] - 1;
  const SettledEntry& e = heads_[at];
  if (e.Inode != inode || (need_delivered && !e.Delivered)) return nullptr;
  if (whole != nullptr) *whole = lines_[at].unsettled.empty();
  return &e;
}

std::vector<const SettledEntry*> SettledRecord::Entries() const {
  std::vector<const SettledEntry*> out;
  out.reserve(size_);
  for (size_t i = 0; i < heads_.size(); ++i) {
    if (lines_[i].current) out.push_back(&heads_[i]);
  }
  return out;
}

std::vector<const SettledEntry*> SettledRecord::InOrder(
    const std::vector<const SettledEntry*>& listed) const {
  // Flags by position instead of a sort: a start lists an entry for every settled workitem.
  std::vector<bool> among(heads_.size());
  for (const SettledEntry* w : listed) {
    if (const std::optional<size_t> at = positionOf(*w)) among[*at] = true;
  }
  std::vector<const SettledEntry*> out;
  out.reserve(listed.size());
  for (size_t i = 0; i < heads_.size(); ++i) {
    if (among[i]) out.push_back(&heads_[i]);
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
    out.push_back(
        {{std::string(w.Tenant), std::string(w.Workitem), std::string(a.DispatchID), a.Attempt},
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
  // What this process appended since the record was read would be lost.
  if (appendsTo(workspaces_root) != appends_) return Ok();
  QV_RETURN_IF_ERROR(fs::MakeDirs(fs::Join(workspaces_root, kSettledDir), fs::kDirMode),
                     "rewrite settled record");
  QV_RETURN_IF_ERROR(fs::WriteFileAtomic(recordPath(workspaces_root), data, fs::kFileMode),
                     "rewrite settled record");
  return Ok();
}

Status ForgetSettled(std::string_view workspaces_root, const LocalDispatchRef& ref) {
  // Such names are never recorded, so there is nothing to forget.
  if (!recordable(ref.TenantID) || !recordable(ref.WorkitemID)) return Ok();
  const bool one_attempt = recordable(ref.DispatchID) && ref.Attempt > 0;
  forgetCounts()[one_attempt ? attemptCount(ref) : workitemCount(ref.TenantID, ref.WorkitemID)]++;
  std::lock_guard lock(recordMutex());
  for (SettledWriter* w : writers()) {
    if (w->root_ == workspaces_root) w->forgotten_.emplace(ref.TenantID, ref.WorkitemID);
  }
  if (!mayVouchLocked(workspaces_root, ref.TenantID, ref.WorkitemID)) return Ok();
  const appendTarget target = openForAppend(workspaces_root, false);
  // Nothing that vouches is there: no record, or one a start does not read.
  if (target.missing || target.not_regular) return Ok();
  const std::string path = recordPath(workspaces_root);
  Status st = target.err ? Status(Fail(*target.err)) : Ok();
  if (target.fd >= 0) {
    ++appends()[std::string(workspaces_root)];
    st = fs::WriteAll(
        target.fd,
        one_attempt ? partialForgetLines(ref.TenantID, ref.WorkitemID, ref.DispatchID, ref.Attempt)
                    : fmt::format("\nF\t{}\t{}\n", ref.TenantID, ref.WorkitemID),
        path);
    // The tree changes only once the record no longer vouches for it, crash or not.
    if (st && ::fdatasync(target.fd) != 0) st = Fail(fs::MakePathError("sync", path, errno));
    ::close(target.fd);
  }
  if (st) return Ok();
  // A record that cannot say it is gone instead: the next start then looks at every tree, and the
  // work goes on.
  base::log::Print(
      fmt::format("forget settled workitem: {}; the record is dropped", st.error().Message()));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(fs::MakePathError("remove", path, errno).Wrap("forget settled workitem"));
  }
  QV_RETURN_IF_ERROR(fs::SyncDir(fs::Join(workspaces_root, kSettledDir)),
                     "forget settled workitem");
  return Ok();
}

uint64_t SettledForgetCount(const LocalDispatchRef& ref) {
  // A whole workitem's forget changes the count of every attempt of it.
  return forgetCounts()[workitemCount(ref.TenantID, ref.WorkitemID)].load() +
         forgetCounts()[attemptCount(ref)].load();
}

Result<SettledHold> HoldUnsettled(std::string_view workspaces_root, const LocalDispatchRef& ref) {
  SettledHold hold;
  {
    // Taken before the forget: a writer made after the forget records nothing while the tree
    // changes.
    std::lock_guard lock(recordMutex());
    hold.root_ = std::string(workspaces_root);
    hold.tenant_ = ref.TenantID;
    hold.workitem_ = ref.WorkitemID;
    ++holds()[{hold.root_, hold.tenant_, hold.workitem_}];
    hold.held_ = true;
  }
  QV_RETURN_IF_ERROR(ForgetSettled(workspaces_root, ref));
  return hold;
}

SettledHold::SettledHold(SettledHold&& o) noexcept
    : root_(std::move(o.root_)),
      tenant_(std::move(o.tenant_)),
      workitem_(std::move(o.workitem_)),
      held_(std::exchange(o.held_, false)) {}

SettledHold& SettledHold::operator=(SettledHold&& o) noexcept {
  if (this != &o) {
    release();
    root_ = std::move(o.root_);
    tenant_ = std::move(o.tenant_);
    workitem_ = std::move(o.workitem_);
    held_ = std::exchange(o.held_, false);
  }
  return *this;
}

SettledHold::~SettledHold() { release(); }

void SettledHold::release() {
  if (!std::exchange(held_, false)) return;
  std::lock_guard lock(recordMutex());
  auto it = holds().find({root_, tenant_, workitem_});
  if (it != holds().end() && --it->second == 0) holds().erase(it);
  // A writer that listed the workitem while the tree was not in place yet must not record it.
  for (SettledWriter* w : writers()) {
    if (w->root_ == root_) w->forgotten_.emplace(tenant_, workitem_);
  }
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
  if (forgotten_.contains({w.Tenant, w.Workitem}) ||
      holds().contains({root_, w.Tenant, w.Workitem})) {
    return false;
  }
  if (!fs::MakeDirs(fs::Join(root_, kSettledDir), fs::kDirMode)) return false;
  const appendTarget target = openForAppend(root_, true);
  if (target.fd < 0) return false;
  ++appends()[root_];
  // Before the line is there: a forget that finds the bit clear has nothing to write.
  noteVouchedLocked(vouchedOfLocked(root_), w.Tenant, w.Workitem);
  const bool ok = fs::WriteAll(target.fd, line) == 0;
  ::close(target.fd);
  return ok;
}

}  // namespace qv::record::recoveryplan
