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
std::array<std::string, 3> sessionFiles(std::string_view id) {
  std::string s(id);
  return {s + ".jsonl", s, fs::Join("transcript", s + ".jsonl")};
}

struct zeltoSessionSource {
  std::string projectDir;
  base::TimePoint modified;
};

}  // namespace

std::string zeltoProjectKey(std::string_view cwd) {
  std::string path(cwd);
  if (auto abs = fs::Abs(cwd)) path = *abs;
  path = fs::Clean(path);
  for (char& c : path) {
    if (c == '/' || c == '\\' || c == '_') c = '-';
  }
  return path;
}

bool zeltoSessionExists(std::string_view projectDir, std::string_view sessionID) {
  for (const auto& rel : sessionFiles(sessionID)) {
    if (fs::Stat(fs::Join(projectDir, rel))) return true;
  }
  return false;
}

base::TimePoint zeltoSessionModTime(std::string_view projectDir, std::string_view sessionID) {
  base::TimePoint newest{};
  for (const auto& rel : sessionFiles(sessionID)) {
    if (auto fi = fs::Stat(fs::Join(projectDir, rel)); fi && fi->mtime > newest) {
      newest = fi->mtime;
    }
  }
  return newest;
}

base::Status copyZeltoPath(std::string_view src, std::string_view dst) {
  QV_ASSIGN_OR_RETURN(fs::FileInfo fi, fs::Stat(src));
  if (fi.IsDir()) {
    QV_RETURN_IF_ERROR(fs::MakeDirs(dst, kStagedDirMode));
    QV_ASSIGN_OR_RETURN(auto entries, fs::ReadDir(src));
    for (const auto& e : entries) {
      QV_RETURN_IF_ERROR(copyZeltoPath(fs::Join(src, e.name), fs::Join(dst, e.name)));
    }
    return base::Ok();
  }
  const std::string parent = fs::Dir(dst);
  QV_RETURN_IF_ERROR(fs::MakeDirs(parent, kStagedDirMode));
  QV_ASSIGN_OR_RETURN(std::string tmp, fs::MakeTempFile(parent, ".zelto-session-"));
  base::Status st = fs::CopyFile(src, tmp, kStagedFileMode);
  if (st) st = fs::Rename(tmp, dst);
  // After a successful rename nothing is left under the temporary name.
  if (!st) (void)fs::Remove(tmp);
  return st;
}

base::Status copyZeltoSession(std::string_view srcProject, std::string_view dstProject,
                              std::string_view sessionID) {
  if (auto st = fs::MakeDirs(dstProject, kStagedDirMode); !st) {
    return base::Fail(Wrapf(st.error(), "create zelto target project: {}", st.error()));
  }
  for (const auto& rel : sessionFiles(sessionID)) {
    const std::string src = fs::Join(srcProject, rel);
    auto fi = fs::Stat(src);
    if (!fi) {
      if (fs::IsNotExist(fi.error())) continue;
      return base::Fail(fi.error());
    }
    QV_RETURN_IF_ERROR(copyZeltoPath(src, fs::Join(dstProject, rel)));
  }
  return base::Ok();
}

base::Result<bool> stageZeltoResumeSession(std::string_view configDir, std::string_view cwd,
                                           std::string_view sessionID) {
  namespace text = base::text;
  if (text::TrimSpace(sessionID).empty() || text::TrimSpace(cwd).empty()) return false;
  if (sessionID == "." || sessionID == ".." || fs::Base(sessionID) != sessionID ||
      sessionID.find_first_of("/\\") != std::string_view::npos) {
    return base::Fail(
        base::Error::New(fmt::format("invalid zelto session id {}", text::Quote(sessionID))));
  }
  std::string config(configDir);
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
  const std::string target = fs::Join(projects, zeltoProjectKey(cwd));
  if (zeltoSessionExists(target, sessionID)) return false;

  const std::string cleanTarget = fs::Clean(target);
  std::vector<zeltoSessionSource> candidates;
  for (const auto& e : *entries) {
    // A symbolic link in the projects directory is not followed.
    if (e.type != fs::FileType::kDir) continue;
    std::string dir = fs::Join(projects, e.name);
    if (fs::Clean(dir) == cleanTarget) continue;
    if (!zeltoSessionExists(dir, sessionID)) continue;
    base::TimePoint mtime = zeltoSessionModTime(dir, sessionID);
    candidates.push_back({std::move(dir), mtime});
  }
  if (candidates.empty()) return false;
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.modified > b.modified; });
  QV_RETURN_IF_ERROR(copyZeltoSession(candidates.front().projectDir, target, sessionID));
  return true;
}

}  // namespace qv::agent::acpdrivers
