// File system helpers: whole-file replacement, lexical path functions, path containment, directory
// trees and temporary files.
//
// Failures of system calls come back as errors whose text names the operation and the path
// ("open /x/y: no such file or directory") and which carry a PathError detail with the errno. A
// missing file is recognisable anywhere in a wrapped chain with IsNotExist.
//
// Every descriptor opened here is close-on-exec. Every function is safe to call from any thread;
// the usual file-system races between processes apply.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace qv::base::fs {

// ---- Modes ----

inline constexpr mode_t kDirMode = 0755;
inline constexpr mode_t kFileMode = 0644;
// Files that hold tokens, keys or private state.
inline constexpr mode_t kSecretMode = 0600;
// Directories only the daemon's user may enter.
inline constexpr mode_t kPrivateDirMode = 0700;
inline constexpr mode_t kExecMode = 0755;

// ---- Errors ----

// The identity of "the file does not exist" (ENOENT), present in the chain of every error for a
// missing path.
inline constexpr Sentinel kErrNotExist{"file does not exist"};

// A failed operation on a path. Its text is "<op> <path>: <reason>", the reason being the
// lower-case system text of the errno ("no such file or directory", "permission denied").
class PathError : public ErrorDetail {
 public:
  PathError(std::string op, std::string path, int err);
  std::string Message() const override;
  const Error* Unwrap() const override;

  const std::string& Op() const { return op_; }
  const std::string& Path() const { return path_; }
  int Err() const { return err_; }

 private:
  std::string op_;
  std::string path_;
  int err_;
  std::optional<Error> cause_;  // kErrNotExist for ENOENT
};

// A failed system call that names no path (pipe, fork, a thread's start). Its text is
// "<op>: <reason>"; it carries the errno, so that a passing shortage of descriptors, memory or
// processes can be told from a failure that stays.
class SyscallError : public ErrorDetail {
 public:
  SyscallError(std::string op, int err) : op_(std::move(op)), err_(err) {}
  std::string Message() const override;

  const std::string& Op() const { return op_; }
  int Err() const { return err_; }

 private:
  std::string op_;
  int err_;
};

// The lower-case system text for an errno value ("file exists", "directory not empty").
std::string ErrnoText(int err);
// An error carrying a PathError for (op, path, err).
Error MakePathError(std::string_view op, std::string_view path, int err);
// An error carrying a SyscallError for (op, err).
Error MakeSyscallError(std::string_view op, int err);
// True when the chain holds kErrNotExist.
bool IsNotExist(const Error& err);

// ---- Whole files ----

// Replaces `path` in one step: writes a uniquely named temporary file in the same directory, sets
// its mode to exactly `mode`, writes all of `data`, flushes it to disk, closes it and renames it
// over `path` (then flushes the directory). A reader sees the old or the new content, never a
// mix. On every failure the temporary file is removed and `path` is left untouched.
Status WriteFileAtomic(std::string_view path, std::string_view data, mode_t mode = kFileMode);

// Creates or truncates `path` and writes `data`. The file ends with exactly `mode`, also when it
// existed before with a wider mode. Not atomic: use WriteFileAtomic for files others may read.
Status WriteFile(std::string_view path, std::string_view data, mode_t mode = kFileMode);

// Writes all of data to the open descriptor fd, retrying short writes and EINTR. Returns 0 or the
// errno of the write that failed.
int WriteAll(int fd, std::string_view data);
// The same, failing with "write <path>: ..." (a PathError).
Status WriteAll(int fd, std::string_view data, std::string_view path);

// What CutToWholeLines found: the file's length once cut, and how many bytes it cut off.
struct WholeLines {
  off_t Length = 0;
  off_t Cut = 0;
};
// Cuts the file open for reading and writing at fd back to the end of its last whole line: a last
// piece without its line feed, which a crash or a full disk left of an append, is removed, so that
// the line feed of the next append cannot complete it. The file is read backwards from its end.
// Errors: "stat <path>: ...", "read <path>: ...", "truncate <path>: ..." (PathErrors).
Result<WholeLines> CutToWholeLines(int fd, std::string_view path);

// Reads the whole file. With `max_size`, a file larger than that many bytes is an error
// ("read <path>: file is larger than N bytes") and is not read into memory.
Result<std::string> ReadFile(std::string_view path,
                             std::optional<uint64_t> max_size = std::nullopt);

// ---- Lexical paths (no file-system access; '/' is the only separator) ----

// The shortest lexically equivalent path: repeated separators collapse, "." elements go, ".."
// elements remove the element before them, ".." at the root stays at the root. "" gives ".",
// "a/../.." gives "..", "//a/" gives "/a".
std::string Clean(std::string_view path);

// The non-empty parts joined with '/' and cleaned; "" when every part is empty.
std::string Join(std::initializer_list<std::string_view> parts);
template <class... P>
std::string Join(const P&... parts) {
  return Join({std::string_view(parts)...});
}

// Everything but the last element, cleaned ("a/b" -> "a", "b" -> ".", "/b" -> "/").
std::string Dir(std::string_view path);
// The last element, trailing separators ignored ("" -> ".", "/" -> "/", "a/b/" -> "b").
std::string Base(std::string_view path);
// The extension of the last element, dot included ("a/b.tar.gz" -> ".gz"), or "".
std::string Ext(std::string_view path);
bool IsAbs(std::string_view path);

// A relative path that, joined to `base`, is lexically equivalent to `target`. Both must be
// absolute or both relative; error "Rel: can't make <target> relative to <base>" otherwise or
// when the answer would need to know the current directory.
Result<std::string> Rel(std::string_view base, std::string_view target);

// True when `rel` is a relative path that stays inside whatever root it is joined to: after
// cleaning it is neither absolute, nor "..", nor starts with "../". ("..foo" is an ordinary name.)
bool IsLocal(std::string_view rel);

// True when `path` is `root` itself or lies below it, judged lexically (symbolic links are not
// resolved). Both are cleaned first; both absolute or both relative, else false.
bool IsWithin(std::string_view root, std::string_view path);

// Joins a path taken from outside (a task package entry, an archive member, a request) to `root`
// after checking that it stays inside. Errors: `path "<rel>" is absolute`, `path "<rel>" escapes
// its root`. The check is lexical: callers that write through the result must not follow
// symbolic links planted inside the tree.
Result<std::string> Contained(std::string_view root, std::string_view rel);

// ---- Files and directories ----

// The absolute, cleaned form of `path`; a relative path is taken relative to the working
// directory ("" gives the working directory itself). Fails only when the working directory
// cannot be read ("getwd .: <reason>").
Result<std::string> Abs(std::string_view path);

enum class FileType { kRegular, kDir, kSymlink, kOther };

struct FileInfo {
  FileType Type = FileType::kOther;
  mode_t Mode = 0;  // permission bits (07777)
  uint64_t Size = 0;
  TimePoint Mtime;

  bool IsDir() const { return Type == FileType::kDir; }
  bool IsRegular() const { return Type == FileType::kRegular; }
  bool IsSymlink() const { return Type == FileType::kSymlink; }
};

// stat(2) (follows symbolic links) and lstat(2) (does not).
Result<FileInfo> Stat(std::string_view path);
Result<FileInfo> Lstat(std::string_view path);
// True when something (even a dangling symbolic link) is at `path`.
bool Exists(std::string_view path);

struct DirEntry {
  std::string Name;
  FileType Type = FileType::kOther;  // of the entry itself; symbolic links are not followed
  uint64_t Ino = 0;                  // the inode number the directory lists for it
};
// The entries of a directory except "." and "..", sorted by name.
Result<std::vector<DirEntry>> ReadDir(std::string_view path);

// mkdir -p: creates `path` and missing parents with `mode`. An existing directory is fine; a
// non-directory in the way is an error ("mkdir <path>: not a directory").
Status MakeDirs(std::string_view path, mode_t mode = kDirMode);
// Removes a file, a symbolic link or an empty directory.
Status Remove(std::string_view path);
// Removes `path` and everything below it. Symbolic links are removed, never followed, so nothing
// outside the tree is touched: the walk goes through directory descriptors opened without
// following links, so a directory swapped for a link meanwhile stops it instead of leading it
// elsewhere. A missing path is not an error. Directories their owner cannot read, search or write
// (extracted read-only trees, 0555) are made accessible to their owner as the walk reaches them,
// so such trees go too without privileges; `path`'s own parent is left as it is. The walk is
// iterative and holds at most two descriptors whatever the depth (it comes back up through "..",
// checking it arrives where it left: "remove <dir>: directory was moved while being removed"),
// so a tree nested deeper than the descriptor limit goes too.
Status RemoveAll(std::string_view path);
Status Rename(std::string_view from, std::string_view to);
// Creates the symbolic link `link` pointing at `target` (stored verbatim).
Status Symlink(std::string_view target, std::string_view link);
Result<std::string> ReadLink(std::string_view path);
// Creates the hard link `link` to `existing`.
Status Link(std::string_view existing, std::string_view link);
Status Chmod(std::string_view path, mode_t mode);

// Copies the regular file `src` to `dst` (created or truncated) with exactly `mode`.
Status CopyFile(std::string_view src, std::string_view dst, mode_t mode = kFileMode);
// Copies the tree at `src` (a symbolic link at `src` itself is followed) into `dst`, which is
// created when missing. Modes of files and directories are kept; symbolic links inside are copied
// as links with the same target. Other file types (sockets, fifos, devices) are an error.
Status CopyTree(std::string_view src, std::string_view dst);

// ---- Well-known directories and temporary files ----

// $HOME, or the home directory of the current user from the password database.
Result<std::string> HomeDir();
// The system temporary directory: $TMPDIR when set, else "/tmp".
std::string SystemTempDir();

// Creates a new directory (mode 0700) in SystemTempDir() named "quorvantel-" + prefix + random
// characters; a prefix that already starts with "quorvantel-" is used as it is. Returns its path.
Result<std::string> MakeTempDir(std::string_view prefix);
// Creates a new empty file (mode 0600) in `dir` (SystemTempDir() when empty). A "*" in `pattern`
// is replaced by random characters, otherwise they are appended. Returns its path.
Result<std::string> MakeTempFile(std::string_view dir, std::string_view pattern);

// A temporary directory removed with everything in it when this object is destroyed.
// Move-only; not thread-safe.
class TempDir {
 public:
  // Creates the directory as MakeTempDir(prefix) does.
  static Result<TempDir> New(std::string_view prefix);

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& Path() const { return path_; }
  // Join(path(), rel).
  std::string Sub(std::string_view rel) const;

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace qv::base::fs
