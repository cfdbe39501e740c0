// Test sandboxes: temporary directories, scoped environment variables, a private HOME and PATH.
//
// Tests must not touch the real HOME, depend on the current directory or leave files behind;
// these helpers give each test its own tree under the system temp dir, removed at the end.
// Failures throw std::runtime_error (GoogleTest reports it as a failure of the running test).
//
// Thread-safety: ScopedEnv and Sandbox change the process environment, which is not safe while
// other threads read it: create and destroy them while the test has no other threads running.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qv::testkit {

// A fresh directory under $TMPDIR (or /tmp), removed with its content at destruction.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "qv-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // path() + "/" + rel.
  std::string Join(std::string_view rel) const;

 private:
  std::string path_;
};

// Sets and unsets environment variables; restores every touched variable at destruction.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& name, const std::string& value);
  void Unset(const std::string& name);

 private:
  void Remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// A temp tree with "home/" as HOME and "bin/" at the front of PATH. With kIsolated (the default)
// PATH becomes "<bin>:/usr/bin:/bin", so that only fake tools and the system's basic commands are
// found; kPrepend keeps the rest of the old PATH after bin.
class Sandbox {
 public:
  enum class PathMode { kIsolated, kPrepend };
  explicit Sandbox(PathMode mode = PathMode::kIsolated);

  const std::string& Root() const { return dir_.Path(); }
  const std::string& Home() const { return home_; }
  const std::string& Bin() const { return bin_; }
  // root() + "/" + rel.
  std::string Join(std::string_view rel) const { return dir_.Join(rel); }
  // For further variables; restored with the rest.
  ScopedEnv& Env() { return env_; }

 private:
  TempDir dir_;
  std::string home_;
  std::string bin_;
  ScopedEnv env_;  // destroyed before dir_
};

// Creates the parent directories, then writes content to path with mode.
void WriteFile(const std::string& path, std::string_view content, mode_t mode = 0644);
// WriteFile for a directory a running daemon watches: the content is written to a hidden sibling
// and renamed into place, so a reader sees the whole file or none of it, never a half-written or
// not yet permitted one.
void DropFile(const std::string& path, std::string_view content, mode_t mode = 0644);
// The whole file; throws when it cannot be read.
std::string ReadFile(const std::string& path);
// mkdir -p.
void MakeDirs(const std::string& path, mode_t mode = 0755);

}  // namespace qv::testkit
