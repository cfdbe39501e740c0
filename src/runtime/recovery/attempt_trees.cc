/*
 * Walks the tenant, workitem, dispatch and attempt directories under a root and splits the
 * workitems into settled ones, taken from the record without reading their dispatches, and
 * unsettled ones, listed from disk. An unsettled workitem loses its Plain mark for an unreadable
 * dispatch or an entry that is not a canonical attempt directory, yet the walk goes on with the
 * remaining entries.
 */
#include "runtime/recovery/attempt_trees.h"

#include <fmt/format.h>

#include "base/fs.h"
#include "runtime/recovery/recovery.h"

namespace qv::runtime::recovery {

namespace fs = base::fs;

namespace {

constexpr std::string_view kAttemptPrefix = "attempt-";

// The sub-directories of dir in byte order; an unreadable directory has none.
std::vector<fs::DirEntry> subdirs(const std::string& dir) {
  std::vector<fs::DirEntry> out;
  auto entries = fs::ReadDir(dir);
  if (!entries) return out;
  for (auto& e : *entries) {
    if (e.type == fs::FileType::kDir) out.push_back(std::move(e));
  }
  return out;
}

void listWorkitem(const std::string& dir, WorkitemTree& w) {
  const std::string dispatches = fs::Join(dir, "dispatches");
  for (const fs::DirEntry& d : subdirs(dispatches)) {
    const std::string dispatch_dir = fs::Join(dispatches, d.name);
    auto entries = fs::ReadDir(dispatch_dir);
    if (!entries) {
      w.Plain = false;
      continue;
    }
    for (const fs::DirEntry& e : *entries) {
      if (e.type != fs::FileType::kDir) {
        w.Plain = false;
        continue;
      }
      if (IsAttemptStagingName(e.name)) {
        w.Staged.push_back(fs::Join(dispatch_dir, e.name));
        w.Plain = false;
        continue;
      }
      auto attempt = AttemptOfElement(e.name);
      if (!attempt) {
        w.Plain = false;
        continue;
      }
      // The parser accepts leading zeros, so attempt-007 yields 7. Formatting 7 gives attempt-7,
      // which differs, so the entry is kept but marked non-canonical.
      const bool canonical = fmt::format("attempt-{}", *attempt) == e.name;
      if (!canonical) w.Plain = false;
      w.Attempts.push_back({{w.Tenant, w.Workitem, d.name, *attempt}, canonical});
    }
  }
}

}  // namespace

std::optional<int64_t> AttemptOfElement(std::string_view element) {
  if (element.size() <= kAttemptPrefix.size() || !element.starts_with(kAttemptPrefix)) {
    return std::nullopt;
  }
  std::string_view digits = element.substr(kAttemptPrefix.size());
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Checked before multiplying, because signed overflow is undefined. With n at
    // 922337203685477580 a next digit of 7 still fits, while 8 lowers the limit to
    // 922337203685477579 and the name is refused.
    if (n > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n <= 0) return std::nullopt;
  return n;
}

AttemptTrees ListAttemptTrees(std::string_view root, const SettledRecord* record,
                              bool need_delivered) {
  AttemptTrees out;
  const std::string t = fs::Join(root, "t");
  for (const fs::DirEntry& tenant : subdirs(t)) {
    const std::string workitems = fs::Join(t, tenant.name, "workitems");
    for (const fs::DirEntry& workitem : subdirs(workitems)) {
      if (record != nullptr) {
        // Settled receives the pointer the record handed out, so the record has to stay alive
        // while the listing is used.
        if (const SettledWorkitem* s =
                record->Find(tenant.name, workitem.name, workitem.ino, need_delivered)) {
          out.Settled.push_back(s);
          continue;
        }
      }
      WorkitemTree w{.Tenant = tenant.name, .Workitem = workitem.name, .Inode = workitem.ino};
      listWorkitem(fs::Join(workitems, workitem.name), w);
      out.Unsettled.push_back(std::move(w));
    }
  }
  return out;
}

}  // namespace qv::runtime::recovery
