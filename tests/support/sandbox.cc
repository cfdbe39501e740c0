/*
 * Gives a test its own directory tree, environment and file helpers. Sandbox makes a TempDir,
 * creates home and bin in it, then points HOME and PATH there through its ScopedEnv, whose
 * destructor puts the old variables back before the tree is removed. DropFile writes through
 * WriteFile, which creates missing parents through MakeDirs.
 */
#include "tests/support/sandbox.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace qv::testkit {
namespace {

[[noreturn]] void Throw(const std::string& what, int err) {
  throw std::runtime_error(what + ": " + std::strerror(err));
}

}  // namespace

TempDir::TempDir(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  std::string tmpl = base + "/" + std::string(prefix) + "XXXXXX";
  // mkdtemp overwrites the XXXXXX in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) Throw("mkdtemp " + tmpl, errno);
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Directories a test made read-only would stop the removal; give write access back first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Both is_directory and permissions follow symlinks, so without the second test a link could
    // change the mode of a directory outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Join(std::string_view rel) const { return path_ + "/" + std::string(rel); }

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    // nullopt means the variable did not exist, which is not the same as being empty.
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

// Keeps only the value from before the first change: with FOO=x, Set to a and then to b still
// restores x. It must run before the variable is touched.
void ScopedEnv::Remember(const std::string& name) {
  if (saved_.contains(name)) return;
  const char* old = std::getenv(name.c_str());
  saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
}

void ScopedEnv::Set(const std::string& name, const std::string& value) {
  Remember(name);
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) Throw("setenv " + name, errno);
}

void ScopedEnv::Unset(const std::string& name) {
  Remember(name);
  ::unsetenv(name.c_str());
}

Sandbox::Sandbox(PathMode mode) : dir_("qv-sandbox-") {
  home_ = dir_.Join("home");
  bin_ = dir_.Join("bin");
  MakeDirs(home_);
  MakeDirs(bin_);
  env_.Set("HOME", home_);
  std::string path = bin_ + ":/usr/bin:/bin";
  if (mode == PathMode::kPrepend) {
    const char* old = std::getenv("PATH");
    // An empty old PATH adds no colon, since an empty PATH element means the current directory.
    path = bin_ + (old != nullptr && *old != '\0' ? std::string(":") + old : "");
  }
  env_.Set("PATH", path);
}

// Only the last directory gets mode, through chmod and so regardless of the umask; one that
// already exists is changed too.
void MakeDirs(const std::string& path, mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) throw std::runtime_error("create " + path + ": " + ec.message());
  ::chmod(path.c_str(), mode);
}

void WriteFile(const std::string& path, std::string_view content, mode_t mode) {
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) MakeDirs(parent.string());
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) Throw("open " + path, errno);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!f) Throw("write " + path, errno);
  }
  if (::chmod(path.c_str(), mode) != 0) Throw("chmod " + path, errno);
}

void DropFile(const std::string& path, std::string_view content, mode_t mode) {
  const std::filesystem::path target(path);
  // For /w/job.json this is /w/.job.json.dropping; staying in the same directory keeps the rename
  // on one file system, where it is atomic.
  const std::string tmp =
      (target.parent_path() / ("." + target.filename().string() + ".dropping")).string();
  WriteFile(tmp, content, mode);
  if (::rename(tmp.c_str(), path.c_str()) != 0) Throw("rename " + tmp, errno);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) Throw("open " + path, errno);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace qv::testkit
