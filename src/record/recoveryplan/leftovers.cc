#include "record/recoveryplan/leftovers.h"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/atomic_temp.h"
#include "base/fs.h"
#include "base/json.h"
#include "record/ledger/ledger.h"
#include "task/capsule/agent_groups.h"

namespace qv::record::recoveryplan {

namespace fs = base::fs;
namespace json = base::json;

namespace {

constexpr std::string_view kCheckedFile = ".leftovers-checked";
constexpr std::string_view kEventsBytesKey = "eventsBytes";

// The temporary names that writers other than the atomic writer take from a pattern: prefix, a
// random part of letters and digits, suffix.
struct TempPattern {
  std::string_view Prefix, Suffix;
};
constexpr TempPattern kTempPatterns[] = {
    {"current-", ".json.tmp"},         // the ledger's snapshot
    {".sdlc-progress-", ".json.tmp"},  // the workflow progress file
    {".recovery-summary-", ".tmp"},    // the recovery summary
};

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool Matches(std::string_view name, const TempPattern& p) {
  if (name.size() <= p.Prefix.size() + p.Suffix.size()) return false;
  if (!name.starts_with(p.Prefix) || !name.ends_with(p.Suffix)) return false;
  const std::string_view random =
      name.substr(p.Prefix.size(), name.size() - p.Prefix.size() - p.Suffix.size());
  for (char c : random) {
    if (!IsAlnum(c)) return false;
  }
  return true;
}

std::string CheckedPath(const task::capsule::Layout& layout) {
  return fs::Join(layout.StateDir, kCheckedFile);
}

// The size of the attempt's ledger; a missing ledger has none yet (0).
std::optional<uint64_t> EventsBytes(const task::capsule::Layout& layout) {
  auto info = fs::Lstat(fs::Join(layout.StateDir, ledger::kEventsFile));
  if (!info) {
    if (fs::IsNotExist(info.error())) return 0;
    return std::nullopt;
  }
  if (!info->IsRegular()) return std::nullopt;
  return info->Size;
}

}  // namespace

bool IsWriterTempName(std::string_view name) {
  if (fs::IsAtomicTempName(name)) return true;
  for (const TempPattern& p : kTempPatterns) {
    if (Matches(name, p)) return true;
  }
  return false;
}

namespace {

// Hands the path of every regular file below root whose name IsWriterTempName to `found`, which
// returns false to end the walk; symbolic links are never followed, a directory for which `skip`
// returns true is not entered, and one that cannot be read is passed over.
void ForEachWriterTemp(std::string_view root, const std::function<bool(std::string_view dir)>& skip,
                       const std::function<bool(const std::string& path)>& found) {
  std::vector<std::string> dirs;
  if (auto info = fs::Lstat(root); info && info->IsDir()) dirs.emplace_back(root);
  while (!dirs.empty()) {
    const std::string dir = std::move(dirs.back());
    dirs.pop_back();
    auto entries = fs::ReadDir(dir);
    if (!entries) continue;
    // A directory of stored assignments holds a file per dispatch ever run: a name is joined to
    // its directory only when it is looked further at.
    for (const fs::DirEntry& e : *entries) {
      if (e.Type == fs::FileType::kDir) {
        std::string path = fs::Join(dir, e.Name);
        if (!skip || !skip(path)) dirs.push_back(std::move(path));
        continue;
      }
      if (e.Type == fs::FileType::kRegular && IsWriterTempName(e.Name) &&
          !found(fs::Join(dir, e.Name))) {
        return;
      }
    }
  }
}

// The directories of an attempt's tree whose files are not the daemon's.
std::function<bool(std::string_view)> NotTheDaemons(const task::capsule::Layout& l) {
  return [&l](std::string_view dir) {
    return dir == l.WorkspaceDir || dir == l.ReposDir || dir == l.PackageDir;
  };
}

}  // namespace

Result<std::vector<std::string>> RemoveWriterTemps(
    std::string_view root, const std::function<bool(std::string_view dir)>& skip) {
  std::vector<std::string> removed;
  std::optional<Error> first_err;
  ForEachWriterTemp(root, skip, [&](const std::string& path) {
    if (::unlink(path.c_str()) != 0) {
      if (errno != ENOENT && !first_err) first_err = fs::MakePathError("remove", path, errno);
    } else {
      removed.push_back(path);
    }
    return true;
  });
  if (first_err) return Fail(*first_err);
  return removed;
}

bool HasAttemptLeftovers(const task::capsule::Layout& l) {
  bool found = false;
  ForEachWriterTemp(l.Root, NotTheDaemons(l), [&](const std::string&) {
    found = true;
    return false;
  });
  if (found || fs::Exists(fs::Join(l.PackageDir, kPackageDownloadTemp))) return true;
  // An agent's group record goes once the agent has been ended and reaped: one still there is a
  // start's to settle.
  auto groups = fs::ReadDir(task::capsule::AgentGroupsDir(l));
  return groups ? !groups->empty() : !fs::IsNotExist(groups.error());
}

Result<std::vector<std::string>> RemoveAttemptLeftovers(const task::capsule::Layout& l) {
  auto removed = RemoveWriterTemps(l.Root, NotTheDaemons(l));
  // The package directory holds the package's own files, but its download is the daemon's.
  const std::string download = fs::Join(l.PackageDir, kPackageDownloadTemp);
  if (auto info = fs::Lstat(download); info && info->IsRegular()) {
    if (::unlink(download.c_str()) == 0) {
      if (removed) removed->push_back(download);
    } else if (errno != ENOENT && removed) {
      return Fail(fs::MakePathError("remove", download, errno));
    }
  }
  return removed;
}

bool LeftoversChecked(const task::capsule::Layout& layout) {
  auto data = fs::ReadFile(CheckedPath(layout), 4096);
  if (!data) return false;
  auto v = json::Parse(*data);
  if (!v || !v->is_object()) return false;
  auto it = v->find(std::string(kEventsBytesKey));
  if (it == v->end() || !it->is_number_unsigned()) return false;
  const std::optional<uint64_t> now = EventsBytes(layout);
  return now && *now == it->get<uint64_t>();
}

void MarkLeftoversChecked(const task::capsule::Layout& layout) {
  const std::optional<uint64_t> bytes = EventsBytes(layout);
  if (!bytes) return;
  json::Value v = json::Value::object();
  v[std::string(kEventsBytesKey)] = *bytes;
  (void)fs::WriteFile(CheckedPath(layout), json::Compact(v) + "\n");
}

Status ForgetLeftoversChecked(const task::capsule::Layout& layout) {
  const std::string path = CheckedPath(layout);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(fs::MakePathError("remove", path, errno));
  }
  return Ok();
}

}  // namespace qv::record::recoveryplan
