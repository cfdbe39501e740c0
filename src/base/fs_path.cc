// Lexical path functions of fs.h: pure string work, no file-system access.
#include <algorithm>

#include "base/fs.h"

namespace qv::base::fs {

// ---- Lexical paths ----

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // For example, "../../x" keeps both leading ".." elements, and dotdot moves to 2 and then 5
  // behind them.
  size_t dotdot = 0;  // out[:dotdot] may not be backtracked over
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // Reading path[r + 1] above stays in range, since a dot at the very end was taken by the
      // branch before.
      r += 2;
      if (out.size() > dotdot) {
        // Drops the last element with its slash: for "a/b/../c", out shrinks from "a/b" to "a" and
        // ends as "a/c". At the root nothing is left to drop, so "/.." stays "/".
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

// Empty parts add no slash, so "" and "a" give "a", not "/a". With nothing but empty parts the
// result is "", unlike Clean's ".".
std::string Join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(p);
    any = true;
  }
  if (!any) return "";
  return Clean(joined);
}

std::string Dir(std::string_view path) {
  size_t i = path.rfind('/');
  if (i == std::string_view::npos) return ".";
  // The slash is kept for Clean, so that "/a" gives "/" and not ".".
  return Clean(path.substr(0, i + 1));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t i = path.rfind('/');
  if (i != std::string_view::npos) path.remove_prefix(i + 1);
  return std::string(path);
}

// Scans back to the last dot of the final element: "x.tar.gz" gives ".gz", and "a.b/c" gives "".
std::string Ext(std::string_view path) {
  for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  std::string base = Clean(basepath);
  std::string targ = Clean(targpath);
  if (targ == base) return std::string(".");
  // The current directory has no element to climb out of, so it must not count as one.
  if (base == ".") base.clear();
  auto cant = [&] { return Fail(Errorf("Rel: can't make {} relative to {}", targpath, basepath)); };
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  if (base_slashed != targ_slashed) return cant();

  // Position base[b0:bi] and targ[t0:ti] at the first differing elements.
  const size_t bl = base.size();
  const size_t tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  // Ends because the cleaned paths differ: once one runs out, its empty element is unequal to the
  // other's next one.
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0))
      break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // The directory that ".." leaves has no known name, so no path back down can be written. Cleaned
  // paths have ".." only in front, so checking this one element is enough.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return cant();
  if (b0 != bl) {
    // Elements of base are left: go up past each of them before going down.
    size_t seps =
        static_cast<size_t>(std::count(base.begin() + static_cast<ptrdiff_t>(b0), base.end(), '/'));
    // With base "a/b/c" and target "a/d", "b/c" is left over: one slash gives "../..", and the
    // rest of the target makes it "../../d".
    std::string out = "..";
    for (size_t i = 0; i < seps; ++i) out.append("/..");
    if (t0 != tl) out.append("/").append(targ, t0);
    return out;
  }
  return targ.substr(t0);
}

bool IsLocal(std::string_view rel) {
  if (IsAbs(rel)) return false;
  std::string c = Clean(rel);
  // Testing for "../" with its slash keeps a name such as "..x" local.
  return !(c == ".." || c.starts_with("../"));
}

// Works on whole elements: "/a/bc" is not within "/a/b", as Rel gives "../bc". The root itself
// counts as within, through ".".
bool IsWithin(std::string_view root, std::string_view path) {
  if (IsAbs(root) != IsAbs(path)) return false;
  auto rel = Rel(root, path);
  return rel.has_value() && IsLocal(*rel);
}

Result<std::string> Contained(std::string_view root, std::string_view rel) {
  if (IsAbs(rel)) return Fail(Errorf("path \"{}\" is absolute", rel));
  if (!IsLocal(rel)) return Fail(Errorf("path \"{}\" escapes its root", rel));
  return Join(root, Clean(rel));
}

}  // namespace qv::base::fs
