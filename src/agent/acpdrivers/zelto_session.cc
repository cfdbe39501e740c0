/*
 * Finds the newest copy of a session among the other projects and copies it into the project of
 * the current directory. StageZeltoResumeSession checks the id, lists the projects and ranks the
 * holders by ZeltoSessionModTime; CopyZeltoSession then hands each file present to CopyZeltoPath.
 * The existence check, the time comparison and the copy all take their paths from SessionFiles, so
 * they agree on what belongs to a session. Nothing is created on disk until a source has been
 * chosen.
 */
#include "agent/acpdrivers/zelto_session.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/fs.h"
#include "base/text.h"

namespace qv::agent::acpdrivers {

namespace fs = base::fs;

namespace {

constexpr mode_t kStagedDirMode = 0700;
constexpr mode_t kStagedFileMode = 0600;

// The three session files of an id, relative to a project directory, in their fixed order.
std::array<std::string, 3> SessionFiles(std::string_view id) {
  std::string s(id);
  // The id goes into the paths unchanged, so it must already be a single path component.
  return {s + ".jsonl", s, fs::Join("transcript", s + ".jsonl")};
}

struct ZeltoSessionSource {
  std::string ProjectDir;
  base::TimePoint Modified;
};

}  // namespace

std::string ZeltoProjectKey(std::string_view cwd) {
  std::string path(cwd);
  // If no absolute form can be had, the path is cleaned and used as given, without an error.
  if (auto abs = fs::Abs(cwd)) path = *abs;
  path = fs::Clean(path);
  for (char& c : path) {
    if (c == '/' || c == '\\' || c == '_') c = '-';
  }
  return path;
}

bool ZeltoSessionExists(std::string_view project_dir, std::string_view session_id) {
  for (const auto& rel : SessionFiles(session_id)) {
    // Here a failed Stat of whatever kind counts as absent; CopyZeltoSession tells a missing file
    // from other errors.
    if (fs::Stat(fs::Join(project_dir, rel))) return true;
  }
  return false;
}

base::TimePoint ZeltoSessionModTime(std::string_view project_dir, std::string_view session_id) {
  base::TimePoint newest{};
  for (const auto& rel : SessionFiles(session_id)) {
    // For the "<id>" tree this is the time of the directory itself, not of the files inside it.
    if (auto fi = fs::Stat(fs::Join(project_dir, rel)); fi && fi->Mtime > newest) {
      newest = fi->Mtime;
    }
  }
  return newest;
}

base::Status CopyZeltoPath(std::string_view src, std::string_view dst) {
  QV_ASSIGN_OR_RETURN(fs::FileInfo fi, fs::Stat(src));
  if (fi.IsDir()) {
    QV_RETURN_IF_ERROR(fs::MakeDirs(dst, kStagedDirMode));
    QV_ASSIGN_OR_RETURN(auto entries, fs::ReadDir(src));
    // The tree is merged into dst: files there that src lacks stay, and the first failure ends the
    // walk.
    for (const auto& e : entries) {
      QV_RETURN_IF_ERROR(CopyZeltoPath(fs::Join(src, e.Name), fs::Join(dst, e.Name)));
    }
    return base::Ok();
  }
  const std::string parent = fs::Dir(dst);
  QV_RETURN_IF_ERROR(fs::MakeDirs(parent, kStagedDirMode));
  // The temporary file sits in the destination's own directory because a rename replaces a file
  // atomically only within one filesystem.
  QV_ASSIGN_OR_RETURN(std::string tmp, fs::MakeTempFile(parent, ".zelto-session-"));
  base::Status st = fs::CopyFile(src, tmp, kStagedFileMode);
  if (st) st = fs::Rename(tmp, dst);
  // After a successful rename nothing is left under the temporary name.
  if (!st) (void)fs::Remove(tmp);
  return st;
}

base::Status CopyZeltoSession(std::string_view src_project, std::string_view dst_project,
                              std::string_view session_id) {
  if (auto st = fs::MakeDirs(dst_project, kStagedDirMode); !st) {
    return base::Fail(Wrapf(st.error(), "create zelto target project: {}", st.error()));
  }
  for (const auto& rel : SessionFiles(session_id)) {
    const std::string src = fs::Join(src_project, rel);
    auto fi = fs::Stat(src);
    if (!fi) {
      // A session need not have all three forms.
      if (fs::IsNotExist(fi.error())) continue;
      return base::Fail(fi.error());
    }
    QV_RETURN_IF_ERROR(CopyZeltoPath(src, fs::Join(dst_project, rel)));
  }
  return base::Ok();
}

base::Result<bool> StageZeltoResumeSession(std::string_view config_dir, std::string_view cwd,
                                           std::string_view session_id) {
  namespace text = base::text;
  // Comes before the id check, so that a blank id means "nothing to stage" and not an error.
  if (text::TrimSpace(session_id).empty() || text::TrimSpace(cwd).empty()) return false;
  if (session_id == "." || session_id == ".." || fs::Base(session_id) != session_id ||
      session_id.find_first_of("/\\") != std::string_view::npos) {
    return base::Fail(
        base::Error::New(fmt::format("invalid zelto session id {}", text::Quote(session_id))));
  }
  std::string config(config_dir);
  if (config.empty()) {
    auto home = fs::HomeDir();
    if (!home) return base::Fail(Wrapf(home.error(), "resolve zelto config dir: {}", home.error()));
    config = fs::Join(*home, ".zelto");
  }
  const std::string projects = fs::Join(config, "projects");
  auto entries = fs::ReadDir(projects);
  if (!entries) {
    if (fs::IsNotExist(entries.error())) return false;
    return base::Fail(Wrapf(entries.error(), "read zelto projects: {}", entries.error()));
  }
  const std::string target = fs::Join(projects, ZeltoProjectKey(cwd));
  // One form in the target is enough to stop here, even when another project holds a newer copy.
  if (ZeltoSessionExists(target, session_id)) return false;

  const std::string clean_target = fs::Clean(target);
  std::vector<ZeltoSessionSource> candidates;
  for (const auto& e : *entries) {
    // A symbolic link in the projects directory is not followed.
    if (e.Type != fs::FileType::kDir) continue;
    std::string dir = fs::Join(projects, e.Name);
    if (fs::Clean(dir) == clean_target) continue;
    if (!ZeltoSessionExists(dir, session_id)) continue;
    // Read before the push below, which moves dir away.
    base::TimePoint mtime = ZeltoSessionModTime(dir, session_id);
    candidates.push_back({std::move(dir), mtime});
  }
  if (candidates.empty()) return false;
  // Stable, so equal times keep the listing's order: -a at 1000, -b and -c at 2000 become -b, -c,
  // -a, and -b is copied.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.Modified > b.Modified; });
  QV_RETURN_IF_ERROR(CopyZeltoSession(candidates.front().ProjectDir, target, session_id));
  return true;
}

}  // namespace qv::agent::acpdrivers
