/*
 * Applies purely lexical rules to names and paths; the disk is not consulted, so links remain
 * unresolved.
 */
#include "record/checkpoint/paths.h"

#include "base/fs.h"
#include "base/text.h"

namespace qv::record::checkpoint {

namespace text = base::text;

std::string SafeName(std::string_view name) {
  std::string out(text::TrimSpace(name));
  for (char& c : out) {
    if (c == '/' || c == '\\') c = '_';
  }
  if (out.empty()) return "repo";
  return out;
}

Result<std::string> SafeRelative(std::string_view path) {
  std::string clean = base::fs::Clean(path);
  // "a/../../b" cleans to "../b" and is refused, while "..x" passes because the prefix test
  // includes the slash.
  if (path.empty() || clean.starts_with("/") || clean == "." || clean == ".." ||
      clean.starts_with("../")) {
    return Fail(Errorf("unsafe checkpoint path {}", text::Quote(path)));
  }
  return clean;
}

bool HasGitElement(std::string_view path) {
  // Whole elements are compared, so ".gitignore" does not match.
  for (const std::string& element : text::Split(path, "/")) {
    if (text::EqualFold(element, ".git")) return true;
  }
  return false;
}

}  // namespace qv::record::checkpoint
