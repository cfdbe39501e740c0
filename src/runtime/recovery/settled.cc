#include "runtime/recovery/settled.h"

#include <fcntl.h>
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

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t tab = line.find('\t');
    out.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return out;
    line.remove_prefix(tab + 1);
  }
}

template <class T>
bool parseNumber(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// An entry line without its line feeds; nullopt when it does not read as one.
std::optional<SettledWorkitem> decodeEntry(const std::vector<std::string_view>& f) {
  // W, tenant, workitem, inode, delivered, n, 4 fields per attempt, the end mark.
  if (f.size() < 7 || f[0] != "W" || f.back() != kEnd) return std::nullopt;
  SettledWorkitem w;
  w.Tenant = std::string(f[1]);
  w.Workitem = std::string(f[2]);
  size_t n = 0;
  if (!recordable(w.Tenant) || !recordable(w.Workitem) || !parseNumber(f[3], w.Inode) ||
      (f[4] != "0" && f[4] != "1") || !parseNumber(f[5], n) || f.size() != 7 + 4 * n) {
    return std::nullopt;
  }
  w.Delivered = f[4] == "1";
  w.Attempts.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const size_t at = 6 + 4 * i;
    SettledAttempt a;
    a.Ref.TenantID = w.Tenant;
    a.Ref.WorkitemID = w.Workitem;
    a.Ref.DispatchID = std::string(f[at]);
    if (!recordable(a.Ref.DispatchID) || !parseNumber(f[at + 1], a.Ref.Attempt) ||
        a.Ref.Attempt <= 0 || f[at + 2].empty()) {
      return std::nullopt;
    }
    a.State = std::string(f[at + 2]);
    a.RuntimeID = std::string(f[at + 3]);
    w.Attempts.push_back(std::move(a));
  }
  return w;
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

SettledRecord SettledRecord::Load(std::string_view workspaces_root) {
  SettledRecord r;
  auto data = fs::ReadFile(recordPath(workspaces_root), kMaxRecordBytes);
  if (!data) return r;
  std::string_view rest = *data;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    // A last piece without its line feed was cut off by a crash.
    const bool complete = nl != std::string_view::npos;
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(complete ? nl + 1 : rest.size());
    if (line.empty()) continue;
    const std::vector<std::string_view> f = splitFields(line);
    if (complete && f.size() == 3 && f[0] == "F") {
      // A forget line counts as stale, and so does the entry it drops.
      if (r.entries_.erase({std::string(f[1]), std::string(f[2])}) > 0) ++r.stale_lines_;
      ++r.stale_lines_;
      continue;
    }
    auto entry = complete ? decodeEntry(f) : std::nullopt;
    if (!entry) {
      ++r.stale_lines_;
      continue;
    }
    auto key = std::make_pair(entry->Tenant, entry->Workitem);
    auto [it, added] = r.entries_.try_emplace(std::move(key), r.next_, std::move(*entry));
    if (!added) {
      it->second = {r.next_, std::move(*entry)};
      ++r.stale_lines_;
    }
    ++r.next_;
  }
  return r;
}

const SettledWorkitem* SettledRecord::Find(std::string_view tenant, std::string_view workitem,
                                           uint64_t inode, bool need_delivered) const {
  auto it = entries_.find({std::string(tenant), std::string(workitem)});
  if (it == entries_.end()) return nullptr;
  const SettledWorkitem& w = it->second.second;
  if (w.Inode != inode || (need_delivered && !w.Delivered)) return nullptr;
  return &w;
}

std::vector<const SettledWorkitem*> SettledRecord::Entries() const {
  std::vector<std::pair<uint64_t, const SettledWorkitem*>> ordered;
  ordered.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) ordered.emplace_back(entry.first, &entry.second);
  std::sort(ordered.begin(), ordered.end());
  std::vector<const SettledWorkitem*> out;
  out.reserve(ordered.size());
  for (const auto& [at, w] : ordered) out.push_back(w);
  return out;
}

Status RewriteSettled(std::string_view workspaces_root,
                      const std::vector<const SettledWorkitem*>& keep) {
  std::string data;
  for (const SettledWorkitem* w : keep) data += internal::EncodeSettledLine(*w);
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
