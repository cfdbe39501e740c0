#include "record/recoveryplan/settled.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "base/fs_lock.h"
#include "base/log.h"

namespace qv::record::recoveryplan {

namespace fs = base::fs;

namespace {

// Far more than any real record; a larger file is not read (its trees are looked at instead).
constexpr uint64_t kMaxRecordBytes = uint64_t{256} << 20;
constexpr std::string_view kEnd = "$";

// Guards every append to the record of this process and the writers' forgotten sets.
std::mutex& RecordMutex() {
  static std::mutex mu;
  return mu;
}
std::vector<SettledWriter*>& Writers() {
  static std::vector<SettledWriter*> all;
  return all;
}
// How many appends this process made to the record of each workspace root. Guarded by
// RecordMutex.
std::map<std::string, uint64_t, std::less<>>& Appends() {
  static std::map<std::string, uint64_t, std::less<>> all;
  return all;
}
uint64_t AppendsTo(std::string_view root) {
  auto it = Appends().find(root);
  return it != Appends().end() ? it->second : 0;
}
// The holds (HoldUnsettled) alive, by workspace root, tenant and workitem. Guarded by RecordMutex.
std::map<std::tuple<std::string, std::string, std::string>, size_t>& Holds() {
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
struct VouchedWorkitems {
  bool Read = false;  // the record was read (or found missing) since this process began
  // The record was read ending in a piece of a line that names no workitem whole: until that
  // piece is cut off, it may be the start of an entry for any workitem.
  bool TornUnnamed = false;
  std::vector<uint64_t> Bits = std::vector<uint64_t>(kVouchedBits / 64);
};
// Guarded by RecordMutex.
std::map<std::string, VouchedWorkitems, std::less<>>& Vouched() {
  static std::map<std::string, VouchedWorkitems, std::less<>> all;
  return all;
}
// The hash a workitem is found by in the record's index.
size_t KeyHash(std::string_view tenant, std::string_view workitem) {
  const std::hash<std::string_view> hash;
  return hash(tenant) * 0x9e3779b97f4a7c15 ^ hash(workitem);
}
void NoteVouchedLocked(VouchedWorkitems& v, std::string_view tenant, std::string_view workitem) {
  const size_t bit = KeyHash(tenant, workitem) % kVouchedBits;
  v.Bits[bit / 64] |= uint64_t{1} << (bit % 64);
}
// False only when the record of the root surely holds no entry for the workitem.
bool MayVouchLocked(std::string_view root, std::string_view tenant, std::string_view workitem) {
  auto it = Vouched().find(root);
  if (it == Vouched().end() || !it->second.Read || it->second.TornUnnamed) return true;
  const size_t bit = KeyHash(tenant, workitem) % kVouchedBits;
  return (it->second.Bits[bit / 64] >> (bit % 64) & 1) != 0;
}
VouchedWorkitems& VouchedOfLocked(std::string_view root) {
  auto it = Vouched().find(root);
  if (it == Vouched().end()) it = Vouched().emplace(std::string(root), VouchedWorkitems{}).first;
  return it->second;
}

std::string RecordPath(std::string_view root) { return fs::Join(root, kSettledDir, kSettledFile); }

bool Recordable(std::string_view name) {
  return !name.empty() && name.find_first_of("\t\n") == std::string_view::npos;
}

// The watchers of forgets (WatchSettledForgets). Guarded by RecordMutex.
std::vector<SettledForgets*>& ForgetWatchers() {
  static std::vector<SettledForgets*> all;
  return all;
}

// One attempt of an entry as its line holds it, pointing into the line.
struct SettledAttemptView {
  std::string_view DispatchID;
  int64_t Attempt = 0;
  std::string_view State;
  std::string_view RuntimeID;
};

// The head of an entry line, read in place: its names point into the line.
struct EntryHeadView {
  std::string_view Tenant;
  std::string_view Workitem;
  uint64_t Inode = 0;
  bool Delivered = false;
};

// Reads the tab-separated fields of a record line in one pass, in place: each field but the last
// ends at a tab.
class FieldReader {
 public:
  explicit FieldReader(std::string_view line) : at_(line.data()), end_(line.data() + line.size()) {}
  // The next field, which a tab must follow; the tab is passed over.
  bool Field(std::string_view& out) {
    const auto* tab =
        static_cast<const char*>(std::memchr(at_, '\t', static_cast<size_t>(end_ - at_)));
    if (tab == nullptr) return false;
    out = std::string_view(at_, static_cast<size_t>(tab - at_));
    at_ = tab + 1;
    return true;
  }
  // The next field as a number of digits alone, which a tab must follow.
  template <class T>
  bool Number(T& out) {
    auto [ptr, ec] = std::from_chars(at_, end_, out);
    if (ec != std::errc() || ptr == at_ || ptr == end_ || *ptr != '\t') return false;
    at_ = ptr + 1;
    return true;
  }
  // What is left of the line.
  std::string_view Rest() const { return {at_, static_cast<size_t>(end_ - at_)}; }

 private:
  const char* at_;
  const char* end_;
};

// Checks an entry line and fills w from it, without its attempts; with `views`, also hands out its
// last `attempts` attempts as views into the line (each one kept costs, and a start needs few of
// them). False when the line does not read as an entry. Nothing is copied, and the line is read in
// one pass: a start reads every line of a long history.
bool DecodeEntry(std::string_view line, EntryHeadView& w, size_t attempts,
                 std::vector<SettledAttemptView>* views) {
  // W, tenant, workitem, inode, delivered, n, 4 fields per attempt, the end mark.
  if (!line.starts_with("W\t")) return false;
  FieldReader f(line.substr(2));
  std::string_view tenant, workitem, delivered;
  size_t n = 0;
  // Fields come from a line split at tabs, so that a name holds neither a tab nor a line feed.
  if (!f.Field(tenant) || tenant.empty() || !f.Field(workitem) || workitem.empty() ||
      !f.Number(w.Inode) || !f.Field(delivered) || (delivered != "0" && delivered != "1") ||
      !f.Number(n)) {
    return false;
  }
  w.Tenant = tenant;
  w.Workitem = workitem;
  w.Delivered = delivered == "1";
  const size_t first = views != nullptr ? n - std::min(n, attempts) : n;
  if (views != nullptr) views->reserve(views->size() + (n - first));
  for (size_t i = 0; i < n; ++i) {
    SettledAttemptView a;
    if (!f.Field(a.DispatchID) || a.DispatchID.empty() || !f.Number(a.Attempt) || a.Attempt <= 0 ||
        !f.Field(a.State) || a.State.empty() || !f.Field(a.RuntimeID)) {
      return false;
    }
    if (i >= first) views->push_back(a);
  }
  return f.Rest() == kEnd;
}

// A forget line for the workitem and, right after it, the line that keeps the entry it drops for
// every other attempt. A reader that knows only forget lines drops the whole entry, which costs
// it a look at the workitem and nothing else.
std::string PartialForgetLines(std::string_view tenant, std::string_view workitem,
                               std::string_view dispatch, int64_t attempt) {
  return fmt::format("\nF\t{0}\t{1}\n\nP\t{0}\t{1}\t{2}\t{3}\t{4}\n", tenant, workitem, dispatch,
                     attempt, kEnd);
}

// The roots whose record was found unusable and said so in the log, so that it is said once.
// Guarded by RecordMutex.
std::set<std::string>& ReportedUnusable() {
  static std::set<std::string> roots;
  return roots;
}

// Cuts the record back to the end of its last whole line. A piece of a line that a crash or a full
// disk cut off was passed over by every reader, which may have told a forget that the record
// holds nothing of its workitem: the line feed that begins the next append would make it a whole
// line, and an entry that vouches for a tree worked in since. The record's size once cut. Called
// with RecordMutex held, before every append; nothing is appended when it fails.
Result<off_t> CutTornTail(int fd, std::string_view root, const std::string& path) {
  QV_ASSIGN_OR_RETURN(const fs::WholeLines lines, fs::CutToWholeLines(fd, path));
  if (lines.Cut == 0) return lines.Length;
  base::log::Print(fmt::format(
      "settled record {} ended in {} bytes of a line cut off: cut back to its last whole line",
      path, lines.Cut));
  VouchedOfLocked(root).TornUnnamed = false;
  return lines.Length;
}

// Appends whole lines to the record: a piece of a line left at its end is cut off first, and what
// a failed write (a full disk that takes part of it) left is cut off again, so that no later
// append completes it. Called with RecordMutex held.
Status AppendLines(int fd, std::string_view root, std::string_view lines, const std::string& path) {
  QV_ASSIGN_OR_RETURN(const off_t size, CutTornTail(fd, root, path));
  if (int err = fs::WriteAll(fd, lines); err != 0) {
    // When this fails too, the next append cuts the piece off before it writes.
    (void)::ftruncate(fd, size);
    return Fail(fs::MakePathError("write", path, err));
  }
  return Ok();
}

// What is at the record's path, as an append finds it.
struct AppendTarget {
  int Fd = -1;               // the record, open for appending, when it is a regular file
  bool Missing = false;      // nothing there (and none created)
  bool NotRegular = false;   // something else is there and could not be moved aside
  std::optional<Error> Err;  // a regular file that cannot be opened
};

// Opens the record for appending, without blocking on whatever is at its path and only when it is
// a regular file (a symbolic link is not followed). Anything else there (a FIFO, a directory, a
// link) is moved aside, logged, and, with `create`, a fresh record is begun in its place; when it
// cannot be moved aside the record is not used at all (a start reads no record that is not a
// regular file). Called with RecordMutex held.
AppendTarget OpenForAppend(std::string_view root, bool create) {
  const std::string path = RecordPath(root);
  // Read too: an append first looks for a piece of a line cut off at the end (CutTornTail).
  const int flags = O_RDWR | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW;
  for (int tries = 0; tries < 2; ++tries) {
    int fd;
    do {
      fd = ::open(path.c_str(), flags | (create ? O_CREAT : 0), fs::kFileMode);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return {.Fd = fd};
      ::close(fd);
    } else {
      const int err = errno;
      if (err == ENOENT) return {.Missing = true};
      struct stat st {};
      // A regular file that cannot be opened is the record all the same, and not moved aside.
      if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) {
        return {.Err = fs::MakePathError("open", path, err)};
      }
    }
    // Not a regular file: moved aside under a name of its own, so that nothing of it is lost.
    static uint64_t moved = 0;  // guarded by RecordMutex
    const std::string aside = fmt::format("{}.aside-{}-{}", path,
                                          std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count(),
                                          ++moved);
    if (::rename(path.c_str(), aside.c_str()) != 0) {
      const int err = errno;
      if (ReportedUnusable().insert(std::string(root)).second) {
        base::log::Print(fmt::format(
            "settled record {} is not a regular file and cannot be moved aside ({}): every start "
            "looks at every attempt tree",
            path, fs::ErrnoText(err)));
      }
      return {.NotRegular = true};
    }
    base::log::Print(fmt::format(
        "settled record {} was not a regular file: moved aside to {}, a fresh record begins", path,
        aside));
    if (!create) return {.Missing = true};
  }
  return {.NotRegular = true};
}

}  // namespace

namespace internal {

std::string EncodeSettledLine(const SettledWorkitem& w) {
  if (!Recordable(w.Tenant) || !Recordable(w.Workitem)) return {};
  std::string out = fmt::format("\nW\t{}\t{}\t{}\t{}\t{}", w.Tenant, w.Workitem, w.Inode,
                                w.Delivered ? 1 : 0, w.Attempts.size());
  for (const SettledAttempt& a : w.Attempts) {
    if (!Recordable(a.Ref.DispatchID) || !Recordable(a.State) ||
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
std::shared_ptr<const std::string> ReadRecord(const std::string& path) {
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

size_t SettledRecord::SlotOf(std::string_view tenant, std::string_view workitem,
                             bool& found) const {
  // Never full: at most half of the slots are taken (PutEntry).
  const size_t mask = index_.size() - 1;
  size_t dropped = SIZE_MAX;
  for (size_t i = KeyHash(tenant, workitem) & mask;; i = (i + 1) & mask) {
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

void SettledRecord::PutEntry(size_t slot, size_t at) {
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
    index_[SlotOf(e.Tenant, e.Workitem, found)] = s;
    ++used_;
  }
}

SettledRecord SettledRecord::Load(std::string_view workspaces_root) {
  SettledRecord r;
  {
    // Taken before the bytes are read: an append after this is not among them.
    std::lock_guard lock(RecordMutex());
    r.appends_ = AppendsTo(workspaces_root);
  }
  r.data_ = ReadRecord(RecordPath(workspaces_root));
  if (r.data_ == nullptr) {
    // No record: it vouches for nothing. One there that cannot be read leaves nothing known.
    if (auto info = fs::Lstat(RecordPath(workspaces_root)); !info && fs::IsNotExist(info.error())) {
      std::lock_guard lock(RecordMutex());
      VouchedOfLocked(workspaces_root).Read = true;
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
  // A last piece without its line feed was cut off by a crash or a full disk: it is no entry, but
  // it counts as one for the forget filter until the next append cuts it off (CutTornTail).
  std::string_view torn;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const bool complete = nl != std::string_view::npos;
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(complete ? nl + 1 : rest.size());
    if (line.empty()) continue;
    if (!complete) torn = line;
    const size_t before = std::exchange(dropped, SIZE_MAX);
    if (complete && line.starts_with("F\t")) {
      // A forget line counts as stale, and so does the entry it drops.
      FieldReader f(line.substr(2));
      std::string_view tenant, workitem;
      bool found = false;
      if (f.Field(tenant) && (workitem = f.Rest()).find('\t') == std::string_view::npos) {
        const size_t slot = r.SlotOf(tenant, workitem, found);
        if (found) {
          dropped = r.index_[slot] - 1;
          r.lines_[dropped].Current = false;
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
      FieldReader f(line.substr(2));
      std::string_view tenant, workitem, dispatch;
      int64_t attempt = 0;
      if (before != SIZE_MAX && f.Field(tenant) && f.Field(workitem) &&
          r.heads_[before].Tenant == tenant && r.heads_[before].Workitem == workitem &&
          f.Field(dispatch) && !dispatch.empty() && f.Number(attempt) && attempt > 0 &&
          f.Rest() == kEnd) {
        EntryLine& e = r.lines_[before];
        e.Unsettled.emplace_back(std::string(dispatch), attempt);
        e.Current = true;
        bool found = false;
        r.PutEntry(r.SlotOf(tenant, workitem, found), before);
        --r.stale_lines_;  // the entry is back
      }
      continue;
    }
    EntryHeadView head;
    if (!complete || !DecodeEntry(line, head, 0, nullptr)) {
      ++r.stale_lines_;
      continue;
    }
    bool found = false;
    const size_t slot = r.SlotOf(head.Tenant, head.Workitem, found);
    if (found) {
      // The latest line of a workitem replaces its entry, and takes its place in the order.
      r.lines_[r.index_[slot] - 1].Current = false;
      r.index_[slot] = static_cast<uint32_t>(r.heads_.size() + 1);
      ++r.stale_lines_;
    } else {
      r.PutEntry(slot, r.heads_.size());
    }
    r.heads_.push_back({head.Tenant, head.Workitem, head.Inode, head.Delivered});
    r.lines_.push_back({.Text = line});
  }
  std::lock_guard lock(RecordMutex());
  VouchedWorkitems& v = VouchedOfLocked(workspaces_root);
  for (const SettledEntry& e : r.heads_) NoteVouchedLocked(v, e.Tenant, e.Workitem);
  if (!torn.empty()) {
    // The workitem the piece names, when both its names are whole; otherwise it may begin an
    // entry for any workitem.
    FieldReader f(torn.substr(std::min<size_t>(torn.size(), 2)));
    std::string_view tenant, workitem;
    if ((torn.starts_with("W\t") || torn.starts_with("P\t")) && f.Field(tenant) &&
        !tenant.empty() && f.Field(workitem) && !workitem.empty()) {
      NoteVouchedLocked(v, tenant, workitem);
    } else {
      v.TornUnnamed = true;
    }
  }
  v.Read = true;
  return r;
}

std::optional<size_t> SettledRecord::PositionOf(const SettledEntry& e) const {
  // Compared through std::less, which orders any two pointers, as a plain < need not for an entry
  // of another record.
  const std::less<const SettledEntry*> before;
  if (heads_.empty() || before(&e, heads_.data()) || !before(&e, heads_.data() + heads_.size())) {
    return std::nullopt;
  }
  const auto at = static_cast<size_t>(&e - heads_.data());
  if (!lines_[at].Current) return std::nullopt;
  return at;
}

const SettledEntry* SettledRecord::Find(std::string_view tenant, std::string_view workitem,
                                        uint64_t inode, bool need_delivered, bool* whole) const {
  if (index_.empty()) return nullptr;
  bool found = false;
  const size_t slot = SlotOf(tenant, workitem, found);
  if (!found) return nullptr;
  const size_t at = index_[slot] - 1;
  const SettledEntry& e = heads_[at];
  if (e.Inode != inode || (need_delivered && !e.Delivered)) return nullptr;
  if (whole != nullptr) *whole = lines_[at].Unsettled.empty();
  return &e;
}

std::vector<const SettledEntry*> SettledRecord::Entries() const {
  std::vector<const SettledEntry*> out;
  out.reserve(size_);
  for (size_t i = 0; i < heads_.size(); ++i) {
    if (lines_[i].Current) out.push_back(&heads_[i]);
  }
  return out;
}

std::vector<const SettledEntry*> SettledRecord::InOrder(
    const std::vector<const SettledEntry*>& listed) const {
  // Flags by position instead of a sort: a start lists an entry for every settled workitem.
  std::vector<bool> among(heads_.size());
  for (const SettledEntry* w : listed) {
    if (const std::optional<size_t> at = PositionOf(*w)) among[*at] = true;
  }
  std::vector<const SettledEntry*> out;
  out.reserve(listed.size());
  for (size_t i = 0; i < heads_.size(); ++i) {
    if (among[i]) out.push_back(&heads_[i]);
  }
  return out;
}

bool SettledRecord::Whole(const SettledEntry& e) const {
  const std::optional<size_t> at = PositionOf(e);
  return at && lines_[*at].Unsettled.empty();
}

std::vector<SettledAttempt> SettledRecord::Attempts(const SettledEntry& w, size_t last) const {
  const std::optional<size_t> at = PositionOf(w);
  if (!at) return {};
  const EntryLine& e = lines_[*at];
  EntryHeadView head;
  std::vector<SettledAttemptView> views;
  if (e.Unsettled.empty()) {
    if (!DecodeEntry(e.Text, head, last, &views)) return {};
  } else {
    // Few workitems have attempts worked in again; theirs are all decoded, then thinned.
    if (!DecodeEntry(e.Text, head, SIZE_MAX, &views)) return {};
    std::erase_if(views, [&](const SettledAttemptView& a) {
      return std::ranges::any_of(e.Unsettled, [&](const auto& u) {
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
    if (const std::optional<size_t> at = PositionOf(*w)) {
      const EntryLine& e = lines_[*at];
      data += "\n";
      data += e.Text;
      data += "\n";
      // Attempts worked in again stay unsettled, in lines an earlier reader takes as a forget.
      for (const auto& [dispatch, attempt] : e.Unsettled) {
        data += PartialForgetLines(w->Tenant, w->Workitem, dispatch, attempt);
      }
    }
  }
  std::lock_guard lock(RecordMutex());
  // What this process appended since the record was read would be lost.
  if (AppendsTo(workspaces_root) != appends_) return Ok();
  QV_RETURN_IF_ERROR(fs::MakeDirs(fs::Join(workspaces_root, kSettledDir), fs::kDirMode),
                     "rewrite settled record");
  QV_RETURN_IF_ERROR(fs::WriteFileAtomic(RecordPath(workspaces_root), data, fs::kFileMode),
                     "rewrite settled record");
  return Ok();
}

Status ForgetSettled(std::string_view workspaces_root, const LocalDispatchRef& ref) {
  // Such names are never recorded, so there is nothing to forget.
  if (!Recordable(ref.TenantID) || !Recordable(ref.WorkitemID)) return Ok();
  const bool one_attempt = Recordable(ref.DispatchID) && ref.Attempt > 0;
  std::lock_guard lock(RecordMutex());
  for (SettledWriter* w : Writers()) {
    if (w->root_ == workspaces_root) w->forgotten_.emplace(ref.TenantID, ref.WorkitemID);
  }
  for (SettledForgets* w : ForgetWatchers()) w->Forgot(workspaces_root, ref, !one_attempt);
  if (!MayVouchLocked(workspaces_root, ref.TenantID, ref.WorkitemID)) return Ok();
  const AppendTarget target = OpenForAppend(workspaces_root, false);
  // Nothing that vouches is there: no record, or one a start does not read.
  if (target.Missing || target.NotRegular) return Ok();
  const std::string path = RecordPath(workspaces_root);
  Status st = target.Err ? Status(Fail(*target.Err)) : Ok();
  if (target.Fd >= 0) {
    ++Appends()[std::string(workspaces_root)];
    st = AppendLines(
        target.Fd, workspaces_root,
        one_attempt ? PartialForgetLines(ref.TenantID, ref.WorkitemID, ref.DispatchID, ref.Attempt)
                    : fmt::format("\nF\t{}\t{}\n", ref.TenantID, ref.WorkitemID),
        path);
    // The tree changes only once the record no longer vouches for it, crash or not.
    if (st && ::fdatasync(target.Fd) != 0) st = Fail(fs::MakePathError("sync", path, errno));
    ::close(target.Fd);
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

void WatchSettledForgets(SettledForgets* watcher) {
  std::lock_guard lock(RecordMutex());
  ForgetWatchers().push_back(watcher);
}

void UnwatchSettledForgets(SettledForgets* watcher) {
  std::lock_guard lock(RecordMutex());
  std::erase(ForgetWatchers(), watcher);
}

Result<SettledHold> HoldUnsettled(std::string_view workspaces_root, const LocalDispatchRef& ref) {
  SettledHold hold;
  {
    // Taken before the forget: a writer made after the forget records nothing while the tree
    // changes.
    std::lock_guard lock(RecordMutex());
    hold.root_ = std::string(workspaces_root);
    hold.tenant_ = ref.TenantID;
    hold.workitem_ = ref.WorkitemID;
    ++Holds()[{hold.root_, hold.tenant_, hold.workitem_}];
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
    Release();
    root_ = std::move(o.root_);
    tenant_ = std::move(o.tenant_);
    workitem_ = std::move(o.workitem_);
    held_ = std::exchange(o.held_, false);
  }
  return *this;
}

SettledHold::~SettledHold() { Release(); }

void SettledHold::Release() {
  if (!std::exchange(held_, false)) return;
  std::lock_guard lock(RecordMutex());
  auto it = Holds().find({root_, tenant_, workitem_});
  if (it != Holds().end() && --it->second == 0) Holds().erase(it);
  // A writer that listed the workitem while the tree was not in place yet must not record it.
  for (SettledWriter* w : Writers()) {
    if (w->root_ == root_) w->forgotten_.emplace(tenant_, workitem_);
  }
}

SettledWriter::SettledWriter(std::string workspaces_root) : root_(std::move(workspaces_root)) {
  std::lock_guard lock(RecordMutex());
  Writers().push_back(this);
}

SettledWriter::~SettledWriter() {
  std::lock_guard lock(RecordMutex());
  std::erase(Writers(), this);
}

bool SettledWriter::Record(const SettledWorkitem& w) {
  const std::string line = internal::EncodeSettledLine(w);
  if (line.empty()) return false;
  std::lock_guard lock(RecordMutex());
  if (forgotten_.contains({w.Tenant, w.Workitem}) ||
      Holds().contains({root_, w.Tenant, w.Workitem})) {
    return false;
  }
  if (!fs::MakeDirs(fs::Join(root_, kSettledDir), fs::kDirMode)) return false;
  const AppendTarget target = OpenForAppend(root_, true);
  if (target.Fd < 0) return false;
  ++Appends()[root_];
  // Before the line is there: a forget that finds the bit clear has nothing to write.
  NoteVouchedLocked(VouchedOfLocked(root_), w.Tenant, w.Workitem);
  const bool ok = AppendLines(target.Fd, root_, line, RecordPath(root_)).has_value();
  ::close(target.Fd);
  return ok;
}

}  // namespace qv::record::recoveryplan
