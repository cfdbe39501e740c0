// Reading zip archives; reading and writing gzip-compressed tar archives; writing zip archives for
// tests and tools.
//
// Archives come from outside (task packages, checkpoints, release tarballs), so every reader
// treats them as hostile: a truncated, corrupt or non-archive input is an error naming the
// archive, never a crash, and entry data is streamed in chunks so that a caller can hash and
// write a large member without holding it in memory. Entry names are reported exactly as stored;
// callers that turn them into paths must pass them through fs::Contained (ExtractTarGz does).
//
// Every function is thread-safe (each call uses its own archive handle).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::base::archive {

enum class EntryType { kFile, kDir, kSymlink, kOther };

// One member of an archive as read.
struct Entry {
  std::string Name;  // as stored ("dir/", "a/b.txt")
  EntryType Type = EntryType::kFile;
  uint64_t Size = 0;          // bytes of data (0 for directories and links)
  mode_t Mode = 0;            // permission bits
  std::string SymlinkTarget;  // for kSymlink
  // A tar hard link (reported as kOther) and the name it links to.
  bool Hardlink = false;
  std::string HardlinkTarget;
  // The size the entry's header declares, whatever its type (`size` counts data only); may be
  // negative in a corrupt or hostile archive.
  int64_t DeclaredSize = 0;
};
using ZipEntry = Entry;

// Receives an entry's data in order, one chunk at a time. An error stops the walk.
using Sink = std::function<Status(std::string_view chunk)>;

// The data of the entry being visited. Valid only during the visitor call; reading is optional
// (unread data is skipped).
class EntryReader {
 public:
  virtual ~EntryReader() = default;
  // Up to n bytes into buf; 0 at the end of the entry.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Streams the rest of the entry into `sink`.
  Status CopyTo(const Sink& sink);
  // The rest of the entry as a string; more than `max_size` bytes is an error.
  Result<std::string> ReadAll(std::optional<uint64_t> max_size = std::nullopt);
};

// Called once per entry in archive order. An error returned by the visitor ends the walk and is
// returned unchanged.
using Visitor = std::function<Status(const Entry&, EntryReader&)>;

// ---- zip ----

// Lists every entry of the zip file at `path`.
Result<std::vector<Entry>> ListZip(std::string_view path);
// Walks every entry of the zip file at `path` with its data.
Status VisitZip(std::string_view path, const Visitor& visit);
// Streams the data of the entry named `name` into `sink`. A missing entry is an error recognisable
// with fs::IsNotExist.
Status ExtractZipEntry(std::string_view path, std::string_view name, const Sink& sink);
// The data of the entry named `name`; more than `max_size` bytes is an error.
Result<std::string> ReadZipEntry(std::string_view path, std::string_view name,
                                 std::optional<uint64_t> max_size = std::nullopt);

// One member to write. Regular files take their data from `data`, or, when `SourcePath` is set,
// stream it from that file.
struct WriteEntry {
  std::string Name;
  EntryType Type = EntryType::kFile;
  mode_t Mode = 0644;
  std::string Data;
  std::string SymlinkTarget;  // for kSymlink
  std::string SourcePath;     // for kFile: read the data from here instead
};

// Writes a deflated zip file at `path` holding `entries` in order.
Status WriteZip(std::string_view path, const std::vector<WriteEntry>& entries);

// ---- tar.gz ----

// Writes a gzip-compressed tar (POSIX pax format, so long names are kept) to `path` / to memory.
Status WriteTarGz(std::string_view path, const std::vector<WriteEntry>& entries);
Result<std::string> WriteTarGzBytes(const std::vector<WriteEntry>& entries);
// Builds a gzip-compressed tar in memory one regular file at a time, so that a caller holds each
// member's data only while it is added. Entries are written in the ustar form, with a pax extended
// header only where a name needs one; owner and group ids are 0 and their names empty. Move-only;
// not thread-safe.
class TarGzMemoryWriter {
 public:
  static Result<TarGzMemoryWriter> New();
  TarGzMemoryWriter(TarGzMemoryWriter&&) noexcept;
  TarGzMemoryWriter& operator=(TarGzMemoryWriter&&) noexcept;
  ~TarGzMemoryWriter();

  // Appends a regular file with the given permission bits and modification time (seconds since
  // the epoch). After a failure the writer must not be used further.
  Status AddFile(std::string_view name, std::string_view data, mode_t mode, int64_t mtime);
  // Ends the tar and gzip streams and returns the archive's bytes; the writer is spent.
  Result<std::string> Finish();

 private:
  struct Impl;
  explicit TarGzMemoryWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The entries of the tree at `dir` (relative names, sorted, directories before their contents;
// symbolic links as links; file data streamed from disk). Other file types are an error.
Result<std::vector<WriteEntry>> EntriesFromDir(std::string_view dir);

// An entry read back in full.
struct ReadEntry {
  archive::Entry Entry;
  std::string Data;
};
// Walks a tar.gz (a plain tar is accepted too) on disk / in memory.
Status VisitTarGz(std::string_view path, const Visitor& visit);
Status VisitTarGzBytes(std::string_view bytes, const Visitor& visit);
// Every entry with its data, in memory; total data above `max_total` bytes is an error.
Result<std::vector<ReadEntry>> ReadTarGz(std::string_view path,
                                         std::optional<uint64_t> max_total = std::nullopt);
Result<std::vector<ReadEntry>> ReadTarGzBytes(std::string_view bytes,
                                              std::optional<uint64_t> max_total = std::nullopt);

// Extracts a tar.gz into the directory `dest` (created when missing). Every name must stay inside
// `dest` and no entry is written through a symbolic link (a link planted by an earlier entry
// included); permission bits are kept except set-id and sticky bits. Hard links, devices and
// other special entries are an error. On error, what was extracted so far is left in place.
Status ExtractTarGz(std::string_view path, std::string_view dest);
Status ExtractTarGzBytes(std::string_view bytes, std::string_view dest);

}  // namespace qv::base::archive
