/*
 * Walks the tree of tenants, workitems, dispatches and attempts under a root and reports the
 * attempt directories of each workitem it lists. One entry point lists a single workitem; the
 * other goes through all tenants and uses a record of settled workitems, when given, to pass over
 * those the record covers whole. Both fill a WorkitemTree through the same helper, which clears
 * Plain on meeting an entry it can't take as a normally named attempt. Nothing is written to disk.
 */
#include "record/recoveryplan/attempt_trees.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/fs.h"
#include "record/recoveryplan/recovery.h"

namespace qv::record::recoveryplan {

namespace fs = base::fs;

namespace {

constexpr std::string_view kAttemptPrefix = "attempt-";

// The sub-directories of dir in byte order; an unreadable directory has none.
std::vector<fs::DirEntry> Subdirs(const std::string& dir) {
  std::vector<fs::DirEntry> out;
  auto entries = fs::ReadDir(dir);
  if (!entries) return out;
  for (auto& e : *entries) {
    if (e.Type == fs::FileType::kDir) out.push_back(std::move(e));
  }
  return out;
}

// Hands each sub-directory of dir (its name and inode number) to `keep` in the order the directory
// gives them, and returns those it kept; an unreadable directory has none. A name is copied only
// when kept.
template <class Keep>
std::vector<fs::DirEntry> KeptSubdirs(const std::string& dir, Keep&& keep) {
  std::vector<fs::DirEntry> out;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  DIR* d = ::fdopendir(fd);
  // On success the stream owns fd and closedir closes it; only on failure must fd be closed by
  // hand.
  if (d == nullptr) {
    ::close(fd);
    return out;
  }
  while (const struct dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems leave the type unknown, so it is asked for here, without following links:
    // a link to a directory doesn't count as one.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir =
          ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    const auto ino = static_cast<uint64_t>(e->d_ino);
    // The order of the test matters: keep may have side effects and must run only for directories.
    if (is_dir && keep(name, ino)) out.push_back({std::string(name), fs::FileType::kDir, ino});
  }
  ::closedir(d);
  return out;
}

// Adds to w what lies under dir. Odd entries clear w.Plain but don't stop the listing, so the
// remaining attempts are still found.
void ListWorkitem(const std::string& dir, WorkitemTree& w) {
  const std::string dispatches = fs::Join(dir, "dispatches");
  for (const fs::DirEntry& d : Subdirs(dispatches)) {
    const std::string dispatch_dir = fs::Join(dispatches, d.Name);
    auto entries = fs::ReadDir(dispatch_dir);
    if (!entries) {
      w.Plain = false;
      continue;
    }
    for (const fs::DirEntry& e : *entries) {
      if (e.Type != fs::FileType::kDir) {
        w.Plain = false;
        continue;
      }
      if (IsAttemptStagingName(e.Name)) {
        w.Staged.push_back(fs::Join(dispatch_dir, e.Name));
        w.Plain = false;
        continue;
      }
      auto attempt = AttemptOfElement(e.Name);
      if (!attempt) {
        w.Plain = false;
        continue;
      }
      // "attempt-007" parses as 7 but formats back as "attempt-7", so it is listed as attempt 7
      // and marked not canonical. Both directories may exist, giving two elements with the same
      // reference.
      const bool canonical = fmt::format("attempt-{}", *attempt) == e.Name;
      if (!canonical) w.Plain = false;
      w.Attempts.push_back({{w.Tenant, w.Workitem, d.Name, *attempt}, canonical});
    }
  }
}

}  // namespace

// Gives the number after the prefix, or nothing for a bare prefix, a non-digit, zero or a value
// beyond int64_t. Leading zeros are accepted.
std::optional<int64_t> AttemptOfElement(std::string_view element) {
  if (element.size() <= kAttemptPrefix.size() || !element.starts_with(kAttemptPrefix)) {
    return std::nullopt;
  }
  std::string_view digits = element.substr(kAttemptPrefix.size());
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before multiplying, since signed overflow is undefined. With n at 922337203685477580,
    // a next digit 7 passes and gives INT64_MAX, while 8 lowers the limit to 922337203685477579
    // and is refused.
    if (n > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n <= 0) return std::nullopt;
  return n;
}

std::optional<WorkitemTree> ListWorkitemTree(std::string_view root, std::string_view tenant,
                                             std::string_view workitem) {
  const std::string dir = fs::Join(root, "t", tenant, "workitems", workitem);
  struct stat st {};
  // lstat refuses a link in place of the workitem's directory.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  WorkitemTree w{.Tenant = std::string(tenant),
                 .Workitem = std::string(workitem),
                 .Inode = static_cast<uint64_t>(st.st_ino)};
  ListWorkitem(dir, w);
  return w;
}

// A workitem with an entry that doesn't cover it whole appears in both Settled and Unsettled.
// Settled follows directory order within a tenant; Unsettled is sorted by name.
AttemptTrees ListAttemptTrees(std::string_view root, const SettledRecord* record,
                              bool need_delivered) {
  AttemptTrees out;
  const std::string t = fs::Join(root, "t");
  for (const fs::DirEntry& tenant : Subdirs(t)) {
    const std::string workitems = fs::Join(t, tenant.Name, "workitems");
    // Most workitems are passed over: only those listed are named and put in order.
    std::vector<fs::DirEntry> listed =
        KeptSubdirs(workitems, [&](std::string_view workitem, uint64_t ino) {
          bool whole = false;
          const SettledEntry* s =
              record != nullptr ? record->Find(tenant.Name, workitem, ino, need_delivered, &whole)
                                : nullptr;
          if (s != nullptr) out.Settled.push_back(s);
          return s == nullptr || !whole;
        });
    std::ranges::sort(listed, {}, &fs::DirEntry::Name);
    for (const fs::DirEntry& workitem : listed) {
      const SettledEntry* s =
          record != nullptr ? record->Find(tenant.Name, workitem.Name, workitem.Ino, need_delivered)
                            : nullptr;
      WorkitemTree w{
          .Tenant = tenant.Name, .Workitem = workitem.Name, .Inode = workitem.Ino, .Recorded = s};
      ListWorkitem(fs::Join(workitems, workitem.Name), w);
      if (s != nullptr) {
        // Only the attempts worked in again since the entry, and those it never named, are left.
        std::vector<std::pair<std::string_view, int64_t>> vouched;
        // Kept in a local because vouched holds views of its dispatch ids.
        const std::vector<SettledAttempt> attempts = record->Attempts(*s);
        for (const SettledAttempt& a : attempts)
          vouched.emplace_back(a.Ref.DispatchID, a.Ref.Attempt);
        std::ranges::sort(vouched);
        // A directory such as "attempt-007" stays even if the entry names attempt 7, as the entry
        // vouches only for the canonical name.
        std::erase_if(w.Attempts, [&](const AttemptDir& a) {
          return a.Canonical &&
                 std::ranges::binary_search(vouched, std::pair<std::string_view, int64_t>(
                                                         a.Ref.DispatchID, a.Ref.Attempt));
        });
      }
      out.Unsettled.push_back(std::move(w));
    }
  }
  return out;
}

}  // namespace qv::record::recoveryplan
