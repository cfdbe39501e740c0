/*
 * Judges what a daemon left behind: whether a ledger is whole, which writers' temporary files
 * remain under a root, and whether a noted process still runs. The checks keep no state between
 * calls, and what cannot be read counts as absent, not as an error. WriterTempFiles hands Walk a
 * callback that prunes subtrees and can itself add a file to the result.
 */
#include <sys/stat.h>

#include <functional>

#include "base/fs.h"
#include "base/json.h"
#include "base/process_group.h"
#include "base/text.h"
#include "record/recoveryplan/leftovers.h"
#include "tests/tools/crash_trials/trial.h"

namespace qv::tools::crash {

namespace fs = base::fs;
namespace json = base::json;

LedgerAudit AuditLedger(const std::string& events_path) {
  LedgerAudit out;
  auto data = fs::ReadFile(events_path);
  if (!data) return out;
  // The first event must carry seq 1, so a ledger that starts at 2 is corrupt even if it has no
  // gap after that.
  int64_t want = 1;
  for (std::string_view line : base::text::Split(*data, "\n")) {
    if (line.empty()) continue;
    auto v = json::Parse(line);
    if (!v || !v->is_object() || !(*v)["seq"].is_number_integer()) {
      out.Corrupt = true;
      continue;
    }
    if ((*v)["seq"].get<int64_t>() != want) out.Corrupt = true;
    want = (*v)["seq"].get<int64_t>() + 1;
    const std::string type = v->value("type", "");
    if (type == "dispatch.completed") ++out.Completed;
    if (type == "dispatch.completed" || type == "dispatch.failed") ++out.Terminal;
  }
  return out;
}

namespace {

bool ModifiedBefore(const std::string& path, double before) {
  // lstat looks at the entry itself, not at a link's target. A file that vanished since the
  // listing counts as not older.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  const double mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
  return mtime < before;
}

void Walk(const std::string& dir, double before, std::vector<std::string>& out,
          const std::function<bool(const std::string&)>& skip) {
  auto entries = fs::ReadDir(dir);
  if (!entries) return;
  for (const fs::DirEntry& e : *entries) {
    const std::string path = fs::Join(dir, e.Name);
    if (e.Type == fs::FileType::kDir) {
      if (!skip(path)) Walk(path, before, out, skip);
      continue;
    }
    if (e.Type != fs::FileType::kRegular || !record::recoveryplan::IsWriterTempName(e.Name))
      continue;
    // A before of 0 means no age limit, so the file's time is not even looked up.
    if (before == 0 || ModifiedBefore(path, before)) out.push_back(path);
  }
}

}  // namespace

std::vector<std::string> WriterTempFiles(const std::string& root, double before) {
  std::vector<std::string> out;
  // Inside an attempt tree, what the agent and the task package wrote is not the daemon's.
  // The package's download is the daemon's, though.
  auto skip = [&](const std::string& path) {
    const std::string base = fs::Base(path);
    if (base != "workspace" && base != "repos" && base != "package") return false;
    // Only direct children of an attempt directory are pruned: attempt-1/workspace is,
    // attempt-1/state/workspace is walked.
    if (!fs::Base(fs::Dir(path)).starts_with("attempt-")) return false;
    if (base == "package") {
      const std::string download = fs::Join(path, record::recoveryplan::kPackageDownloadTemp);
      if (auto info = fs::Lstat(download);
          info && info->IsRegular() && (before == 0 || ModifiedBefore(download, before))) {
        out.push_back(download);
      }
    }
    return true;
  };
  for (const char* tree :
       {"t", ".outbox", ".server-assignments", ".local-api-assignments", "assignments"}) {
    Walk(fs::Join(root, tree), before, out, skip);
  }
  return out;
}

bool AliveWithStartTime(pid_t pid, uint64_t start_time) {
  auto stat = fs::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  // The process name stands in parentheses and may hold a ')' itself, so the last one ends it: in
  // "7 (a) b) S 1" the state is S. A zombie (Z) counts as dead.
  const size_t paren = stat->rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat->size() || (*stat)[paren + 2] == 'Z') {
    return false;
  }
  // Pids are reused; only the same start time makes it the same process.
  auto now = base::process::StartTime(pid);
  return now && *now == start_time;
}

}  // namespace qv::tools::crash
