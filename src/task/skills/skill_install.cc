#include "task/skills/skill_install.h"

#include "base/fs.h"
#include "base/text.h"
#include "base/fs_within.h"

namespace qv::task::skills {

namespace fs = base::fs;
using base::text::Quote;

Status ValidateSkillName(std::string_view name) {
  if (name == "." || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || name.find("..") != std::string_view::npos) {
    return Fail(Errorf("unsafe skill name {}", Quote(name)));
  }
  return Ok();
}

Status ValidateRelativePath(std::string_view path) {
  if (path.empty() || path.starts_with("/"))
    return Fail(Errorf("unsafe relative path {}", Quote(path)));
  const std::string cleaned = fs::Clean(path);
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with("../")) {
    return Fail(Errorf("unsafe relative path {}", Quote(path)));
  }
  if (path.find('\\') != std::string_view::npos) {
    return Fail(Errorf("path must use slash separators: {}", Quote(path)));
  }
  return Ok();
}

namespace {

Status CopyBelow(const std::string& source, std::string_view root, const std::string& rel) {
  QV_RETURN_IF_ERROR(base::fs::MakeDirsWithin(root, rel));
  QV_ASSIGN_OR_RETURN(std::vector<fs::DirEntry> entries, fs::ReadDir(source));
  for (const fs::DirEntry& e : entries) {
    const std::string from = fs::Join(source, e.Name);
    const std::string to = fs::Join(rel, e.Name);
    switch (e.Type) {
      case fs::FileType::kDir: QV_RETURN_IF_ERROR(CopyBelow(from, root, to)); break;
      case fs::FileType::kSymlink:
        // Following it could copy a file from anywhere on the machine into the agent's reach.
        return Fail(Errorf("{} is a symbolic link", from));
      default: QV_RETURN_IF_ERROR(fs::CopyFileWithin(from, root, to, fs::kFileMode)); break;
    }
  }
  return Ok();
}

}  // namespace

Status CopyDir(std::string_view source, std::string_view root, std::string_view rel) {
  QV_ASSIGN_OR_RETURN(fs::FileInfo info, fs::Stat(source));
  if (!info.IsDir()) return fs::CopyFileWithin(source, root, rel, fs::kFileMode);
  return CopyBelow(std::string(source), root, std::string(rel));
}

}  // namespace qv::task::skills
