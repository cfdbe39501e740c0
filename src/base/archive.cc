/*
 * Reads and writes zip and tar.gz archives through libarchive, from files or from memory. Reading
 * goes through Walk, which opens a Source, turns each header into an Entry and passes it to a
 * visitor with a reader for its data; listing, reading whole entries and extracting are visitors
 * on top of it. Writing goes through NewWriter and WriteEntries, or entry by entry through
 * TarGzMemoryWriter. An archive counts as written only after archive_write_close has succeeded,
 * since the close still puts out data.
 */
#include "base/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "base/fs.h"

namespace qv::base::archive {

namespace {

// Block size for reading archive files and size of the copy buffers.
constexpr size_t kChunk = 256 * 1024;

// Ends a walk early without it counting as a failure.
constexpr Sentinel kStopWalk{"stop walk"};

struct ReadFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
// archive_write_free first closes an archive that is still open, so the output callback can run
// while the handle is being destroyed.
struct WriteFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
using ReadHandle = std::unique_ptr<struct archive, ReadFree>;
using WriteHandle = std::unique_ptr<struct archive, WriteFree>;

enum class Format { kZip, kTar };

// libarchive may fail without setting a message, and building a string from the null pointer would
// be undefined.
std::string ArchiveText(struct archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? std::string(s) : std::string("corrupt or truncated archive");
}

// Where the archive comes from, for opening and for error texts.
struct Source {
  std::string Path;        // empty when reading from memory
  // A view, not a copy: the caller's bytes must stay in place until the walk is over.
  std::string_view Bytes;  // used when path is empty
  std::string Label;       // "read zip /x/y.zip"
  std::string Verb;        // "read zip"
};

Result<ReadHandle> OpenRead(const Source& src, Format format) {
  ReadHandle a(archive_read_new());
  if (!a) return Fail(Errorf("{}: out of memory", src.Label));
  if (format == Format::kZip) {
    // Entries are taken from the central directory only: a reader that walks local headers can
    // be shown members the directory does not list, and misses a truncated directory.
    archive_read_support_format_zip_seekable(a.get());
  } else {
    // With both filters enabled an uncompressed tar is accepted as well as a gzipped one.
    archive_read_support_filter_gzip(a.get());
    archive_read_support_filter_none(a.get());
    archive_read_support_format_tar(a.get());
  }
  int r = src.Path.empty() ? archive_read_open_memory(a.get(), src.Bytes.data(), src.Bytes.size())
                           : archive_read_open_filename(a.get(), src.Path.c_str(), kChunk);
  if (r != ARCHIVE_OK) {
    int err = archive_errno(a.get());
    // A missing file becomes a path error, so that callers can tell it from a damaged archive. It
    // is wrapped with Verb rather than Label because the path is already handed to MakePathError.
    if (!src.Path.empty() && err == ENOENT) {
      return Fail(fs::MakePathError("open", src.Path, ENOENT).Wrap(src.Verb));
    }
    return Fail(Errorf("{}: {}", src.Label, ArchiveText(a.get())));
  }
  return a;
}

// Borrows the archive handle, the label and the entry's name from Walk, so it must not be kept
// beyond the visitor call it was passed to.
class ReaderImpl : public EntryReader {
 public:
  ReaderImpl(struct archive* a, const std::string& label, const std::string& name)
      : a_(a), label_(label), name_(name) {}
  Result<size_t> Read(char* buf, size_t n) override {
    la_ssize_t got = archive_read_data(a_, buf, n);
    if (got < 0) return Fail(Errorf("{}: entry {}: {}", label_, name_, ArchiveText(a_)));
    // Zero means the end of this entry's data, which is what CopyTo stops on.
    return static_cast<size_t>(got);
  }

 private:
  struct archive* a_;
  const std::string& label_;
  const std::string& name_;
};

Result<Entry> ToEntry(struct archive_entry* e, const std::string& label) {
  Entry out;
  const char* name = archive_entry_pathname(e);
  // The first call converts the name to the current locale and gives null if that fails; the UTF-8
  // form is the second try.
  if (name == nullptr) name = archive_entry_pathname_utf8(e);
  if (name == nullptr) return Fail(Errorf("{}: entry with an unreadable name", label));
  out.Name = name;
  switch (archive_entry_filetype(e)) {
    case AE_IFREG:
      // A hard link is not passed off as a regular file, because it refers to another entry's
      // data. As kOther it makes Extract fail, while a visitor can still see the target.
      out.Type = archive_entry_hardlink(e) != nullptr ? EntryType::kOther : EntryType::kFile;
      break;
    case AE_IFDIR: out.Type = EntryType::kDir; break;
    case AE_IFLNK: out.Type = EntryType::kSymlink; break;
    // An entry with neither a type nor a link target counts as a file; devices, pipes and sockets
    // become kOther.
    default:
      // Tar hard links may carry no file type at all.
      out.Type = (archive_entry_filetype(e) == 0 && archive_entry_hardlink(e) == nullptr)
                     ? EntryType::kFile
                     : EntryType::kOther;
      break;
  }
  out.Mode = archive_entry_perm(e) & 07777;
  if (out.Type == EntryType::kFile && archive_entry_size_is_set(e)) {
    la_int64_t s = archive_entry_size(e);
    // A negative size in the header would turn into a huge unsigned number, so it is held at 0.
    out.Size = s > 0 ? static_cast<uint64_t>(s) : 0;
  }
  // Set for entries of any type, unlike Size, which is filled only for files.
  if (archive_entry_size_is_set(e)) out.DeclaredSize = archive_entry_size(e);
  if (const char* h = archive_entry_hardlink(e); h != nullptr) {
    out.Hardlink = true;
    out.HardlinkTarget = h;
  }
  if (out.Type == EntryType::kSymlink) {
    const char* t = archive_entry_symlink(e);
    if (t == nullptr) t = archive_entry_symlink_utf8(e);
    if (t != nullptr) out.SymlinkTarget = t;
  }
  return out;
}

// Visits the entries in archive order. A visitor may leave data unread, as libarchive skips the
// rest when it moves to the next header. The first error a visitor returns ends the walk and is
// passed on unchanged, which is how ExtractZipEntry stops early.
Status Walk(const Source& src, Format format, const Visitor& visit) {
  QV_ASSIGN_OR_RETURN(ReadHandle a, OpenRead(src, format));
  for (;;) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) return Ok();
    // libarchive's codes fall with severity, so this catches failed and fatal results; a header
    // that came with a mere warning is still used.
    if (r < ARCHIVE_WARN || e == nullptr)
      return Fail(Errorf("{}: {}", src.Label, ArchiveText(a.get())));
    QV_ASSIGN_OR_RETURN(Entry entry, ToEntry(e, src.Label));
    ReaderImpl reader(a.get(), src.Label, entry.Name);
    QV_RETURN_IF_ERROR(visit(entry, reader));
  }
}

Source FileSource(std::string_view kind, std::string_view path) {
  return Source{
      std::string(path), {}, fmt::format("read {} {}", kind, path), fmt::format("read {}", kind)};
}
Source MemorySource(std::string_view bytes) {
  return Source{{}, bytes, "read tar.gz in memory", "read tar.gz"};
}

// ---- writing ----

la_ssize_t AppendToString(struct archive*, void* client, const void* buf, size_t n) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
  // The string takes the whole block, so the full count is reported as written.
  return static_cast<la_ssize_t>(n);
}

Status WriteAllData(struct archive* a, std::string_view data, const std::string& label,
                    const std::string& name) {
  while (!data.empty()) {
    la_ssize_t n = archive_write_data(a, data.data(), data.size());
    // Zero is treated as a failure too: the view would not get shorter and the loop would not end.
    if (n <= 0) return Fail(Errorf("{}: entry {}: {}", label, name, ArchiveText(a)));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Appends the entries in the given order and leaves closing the archive to the caller. A file's
// content comes from SourcePath if that is set, otherwise from Data.
Status WriteEntries(struct archive* a, const std::vector<WriteEntry>& entries,
                    const std::string& label) {
  std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)> e(archive_entry_new(),
                                                                           archive_entry_free);
  if (!e) return Fail(Errorf("{}: out of memory", label));
  std::vector<char> buf(kChunk);
  for (const WriteEntry& w : entries) {
    // One entry object serves the whole loop; clearing it keeps a link target or size of the
    // previous entry out of this header.
    archive_entry_clear(e.get());
    archive_entry_set_pathname(e.get(), w.Name.c_str());
    archive_entry_set_perm(e.get(), w.Mode & 07777);
    int src_fd = -1;
    switch (w.Type) {
      case EntryType::kDir:
        archive_entry_set_filetype(e.get(), AE_IFDIR);
        archive_entry_set_size(e.get(), 0);
        break;
      case EntryType::kSymlink:
        archive_entry_set_filetype(e.get(), AE_IFLNK);
        archive_entry_set_symlink(e.get(), w.SymlinkTarget.c_str());
        archive_entry_set_size(e.get(), 0);
        break;
      case EntryType::kFile: {
        archive_entry_set_filetype(e.get(), AE_IFREG);
        uint64_t size = w.Data.size();
        if (!w.SourcePath.empty()) {
          // Opened before the header is written, because the header must state the size. Using
          // fstat on the descriptor ties that size to the very file that is read later, even if
          // the path is replaced in between.
          src_fd = ::open(w.SourcePath.c_str(), O_RDONLY | O_CLOEXEC);
          struct stat st {};
          if (src_fd < 0 || ::fstat(src_fd, &st) != 0) {
            // Saved first, since close may change errno.
            int err = errno;
            if (src_fd >= 0) ::close(src_fd);
            return Fail(fs::MakePathError("open", w.SourcePath, err).Wrap(label));
          }
          size = static_cast<uint64_t>(st.st_size);
        }
        archive_entry_set_size(e.get(), static_cast<la_int64_t>(size));
        break;
      }
      case EntryType::kOther:
        return Fail(Errorf("{}: entry {}: unsupported entry type", label, w.Name));
    }
    if (archive_write_header(a, e.get()) < ARCHIVE_WARN) {
      // The descriptor is a plain int, so each way out after the open has to close it.
      if (src_fd >= 0) ::close(src_fd);
      return Fail(Errorf("{}: entry {}: {}", label, w.Name, ArchiveText(a)));
    }
    if (w.Type != EntryType::kFile) continue;
    // A file without a descriptor has its content in Data.
    if (src_fd < 0) {
      QV_RETURN_IF_ERROR(WriteAllData(a, w.Data, label, w.Name));
      continue;
    }
    // The header promised fstat's size: a file that changes meanwhile must not produce a
    // corrupt archive, so stop at that size and fail if it shrank.
    la_int64_t left = archive_entry_size(e.get());
    Status st = Ok();
    // A file of 600 KiB takes three full reads: 256, 256 and then 88 KiB, the last one limited by
    // what is left rather than by the buffer.
    while (left > 0 && st) {
      ssize_t n =
          ::read(src_fd, buf.data(), std::min<size_t>(buf.size(), static_cast<size_t>(left)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        st = Fail(fs::MakePathError("read", w.SourcePath, errno).Wrap(label));
      } else if (n == 0) {
        st = Fail(Errorf("{}: entry {}: file shrank while being archived", label, w.Name));
      } else {
        st = WriteAllData(a, std::string_view(buf.data(), static_cast<size_t>(n)), label, w.Name);
        left -= n;
      }
    }
    ::close(src_fd);
    // Checked only after the close, so that a failed copy does not leak the descriptor.
    QV_RETURN_IF_ERROR(st);
  }
  return Ok();
}

Result<WriteHandle> NewWriter(Format format, const std::string& label) {
  WriteHandle a(archive_write_new());
  if (!a) return Fail(Errorf("{}: out of memory", label));
  int r = ARCHIVE_OK;
  if (format == Format::kZip) {
    r = archive_write_set_format_zip(a.get());
  } else {
    // This format writes plain ustar headers and adds pax extensions only for values that do not
    // fit, such as very long names.
    r = archive_write_set_format_pax_restricted(a.get());
    if (r == ARCHIVE_OK) r = archive_write_add_filter_gzip(a.get());
  }
  // No padding of the output to whole tape blocks.
  if (r == ARCHIVE_OK) r = archive_write_set_bytes_in_last_block(a.get(), 1);
  if (r != ARCHIVE_OK) return Fail(Errorf("{}: {}", label, ArchiveText(a.get())));
  return a;
}

// Creates the file at the path or overwrites an existing one. Parent directories are not created
// here.
Status WriteToPath(Format format, std::string_view path, const std::vector<WriteEntry>& entries,
                   std::string_view kind) {
  std::string p(path);
  std::string label = fmt::format("write {} {}", kind, p);
  QV_ASSIGN_OR_RETURN(WriteHandle a, NewWriter(format, label));
  if (archive_write_open_filename(a.get(), p.c_str()) != ARCHIVE_OK) {
    return Fail(Errorf("{}: {}", label, ArchiveText(a.get())));
  }
  Status st = WriteEntries(a.get(), entries, label);
  // The close writes out the remaining data, so its failure counts as well, but it does not hide
  // an earlier and more telling error.
  if (archive_write_close(a.get()) != ARCHIVE_OK && st)
    st = Fail(Errorf("{}: {}", label, ArchiveText(a.get())));
  // Removes the incomplete file so that it cannot be mistaken for a finished archive.
  if (!st) ::unlink(p.c_str());
  return st;
}

Result<std::vector<ReadEntry>> ReadAllEntries(const Source& src,
                                              std::optional<uint64_t> max_total) {
  std::vector<ReadEntry> out;
  uint64_t total = 0;
  QV_RETURN_IF_ERROR(Walk(src, Format::kTar, [&](const Entry& e, EntryReader& r) -> Status {
    std::optional<uint64_t> left;
    // Cannot wrap around: ReadAll refuses more than what is left, so total stays within the limit.
    // With a limit of 100 and a first entry of 60 bytes, the second may have up to 40; one of 50
    // fails. Only entry data counts, not names.
    if (max_total) left = *max_total - total;
    QV_ASSIGN_OR_RETURN(std::string data, r.ReadAll(left),
                        fmt::format("{}: entry {}", src.Label, e.Name));
    total += data.size();
    out.push_back(ReadEntry{e, std::move(data)});
    return Ok();
  }));
  return out;
}

// ---- extraction ----

// Creates the parent directories of `rel` under `dest`, refusing to pass through anything that
// is not a real directory (a symbolic link planted by an earlier entry in particular).
Status MakeParents(const std::string& dest, const std::string& rel, const std::string& label) {
  size_t pos = 0;
  // Visits each prefix that ends before a slash. For "a/b/c" these are "a" and "a/b"; the last
  // part is left to the caller.
  while ((pos = rel.find('/', pos)) != std::string::npos) {
    std::string dir = dest + "/" + rel.substr(0, pos);
    ++pos;
    struct stat st {};
    // lstat looks at a link itself, so a link that leads to a directory fails the test below
    // instead of being followed.
    if (::lstat(dir.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return Fail(Errorf("{}: entry {}: {} is not a directory", label, rel, dir));
    }
    if (errno != ENOENT) return Fail(fs::MakePathError("lstat", dir, errno).Wrap(label));
    // A parent made here keeps this mode unless the archive has an entry of its own for that
    // directory.
    if (::mkdir(dir.c_str(), fs::kDirMode) != 0)
      return Fail(fs::MakePathError("mkdir", dir, errno).Wrap(label));
  }
  return Ok();
}

// Makes room for a non-directory at `path`: an existing file or link is replaced, a directory is
// an error.
Status ClearForFile(const std::string& path, const std::string& label) {
  struct stat st {};
  // An error here is taken as nothing being in the way; if there is a real problem, the caller's
  // next step on the path reports it.
  if (::lstat(path.c_str(), &st) != 0) return Ok();
  if (S_ISDIR(st.st_mode)) return Fail(fs::MakePathError("open", path, EISDIR).Wrap(label));
  // For a symbolic link this removes the link and leaves its target alone.
  if (::unlink(path.c_str()) != 0)
    return Fail(fs::MakePathError("remove", path, errno).Wrap(label));
  return Ok();
}

// Unpacks into dest, which is created if needed, and stops at the first entry it cannot handle.
// What was written up to then stays, and the recorded directory modes are not applied in that
// case.
Status Extract(const Source& src, std::string_view dest_view) {
  std::string dest = fs::Clean(dest_view);
  QV_RETURN_IF_ERROR(fs::MakeDirs(dest, fs::kDirMode), src.Label);
  // Directory modes are applied last, deepest first, so that a read-only directory does not stop
  // its own contents from being written.
  std::vector<std::pair<std::string, mode_t>> dir_modes;
  QV_RETURN_IF_ERROR(Walk(src, Format::kTar, [&](const Entry& e, EntryReader& r) -> Status {
    // Comes before any file system change for the entry, so a name that Contained refuses creates
    // nothing.
    auto target = fs::Contained(dest, e.Name);
    if (!target) return Fail(target.error().Wrap(fmt::format("{}: entry", src.Label)));
    std::string rel = fs::Clean(e.Name);
    // Drops the set-user-id, set-group-id and sticky bits: 04755 becomes 0755.
    const mode_t mode = e.Mode & 0777;
    // Such an entry stands for dest itself. As a directory it is skipped and its mode is not
    // applied to dest; as anything else it leaves no name to create.
    if (rel == ".") {
      if (e.Type == EntryType::kDir) return Ok();
      return Fail(Errorf("{}: entry \"{}\" has no name", src.Label, e.Name));
    }
    QV_RETURN_IF_ERROR(MakeParents(dest, rel, src.Label));
    const std::string& path = *target;
    switch (e.Type) {
      case EntryType::kDir: {
        struct stat st {};
        // The directory may exist already, made by MakeParents for an earlier entry or present
        // before the extraction. Its mode is still recorded below.
        if (::lstat(path.c_str(), &st) == 0) {
          if (!S_ISDIR(st.st_mode))
            return Fail(fs::MakePathError("mkdir", path, EEXIST).Wrap(src.Label));
        } else if (::mkdir(path.c_str(), fs::kPrivateDirMode) != 0) {
          return Fail(fs::MakePathError("mkdir", path, errno).Wrap(src.Label));
        }
        dir_modes.emplace_back(path, mode);
        return Ok();
      }
      case EntryType::kSymlink:
        // Symlink creation fails on an existing name, so an old file or link has to go first.
        QV_RETURN_IF_ERROR(ClearForFile(path, src.Label));
        QV_RETURN_IF_ERROR(fs::Symlink(e.SymlinkTarget, path), src.Label);
        return Ok();
      case EntryType::kFile: {
        QV_RETURN_IF_ERROR(ClearForFile(path, src.Label));
        // The path was just cleared, so O_EXCL makes the open fail if something has appeared there
        // since. The file starts with the restrictive mode and gets its own only when the content
        // is complete.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        fs::kSecretMode);
        if (fd < 0) return Fail(fs::MakePathError("open", path, errno).Wrap(src.Label));
        Status st = r.CopyTo([&](std::string_view chunk) -> Status {
          // write may take only part of the chunk, so the loop goes on with the remainder.
          while (!chunk.empty()) {
            ssize_t n = ::write(fd, chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return Fail(fs::MakePathError("write", path, errno));
            chunk.remove_prefix(static_cast<size_t>(n));
          }
          return Ok();
        });
        // Unlike the mode given to open, fchmod is not reduced by the umask. Working on the
        // descriptor also means that the mode reaches the file just written, whatever the path now
        // names.
        if (st && ::fchmod(fd, mode) != 0) st = Fail(fs::MakePathError("chmod", path, errno));
        // Runs whether or not the copy succeeded. A failure to close is reported too, since some
        // file systems deliver write errors only then.
        if (::close(fd) != 0 && st) st = Fail(fs::MakePathError("close", path, errno));
        if (!st) return Fail(st.error().Wrap(src.Label));
        return Ok();
      }
      case EntryType::kOther: break;
    }
    // Reached by the kOther case, which includes hard links and devices.
    return Fail(Errorf("{}: entry {}: unsupported entry type", src.Label, e.Name));
  }));
  // A path inside a directory is longer than the directory's own path, so sorting by length puts
  // "d/x/y" before "d/x". The other way round, a parent that lost its search permission would
  // block the chmod of its children.
  std::sort(dir_modes.begin(), dir_modes.end(),
            [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  for (const auto& [path, mode] : dir_modes) QV_RETURN_IF_ERROR(fs::Chmod(path, mode), src.Label);
  return Ok();
}

// Lists everything below root, with names relative to it and without an entry for root itself. A
// directory is added before its contents, so a reader of the archive meets it first.
Status CollectDir(const std::string& root, const std::string& rel, std::vector<WriteEntry>& out) {
  std::string dir = rel.empty() ? root : root + "/" + rel;
  QV_ASSIGN_OR_RETURN(auto entries, fs::ReadDir(dir));
  for (const auto& de : entries) {
    std::string name = rel.empty() ? de.Name : rel + "/" + de.Name;
    std::string path = root + "/" + name;
    // Does not follow links, so a link to a directory is stored as a link and the recursion cannot
    // run in circles through it.
    QV_ASSIGN_OR_RETURN(fs::FileInfo fi, fs::Lstat(path));
    WriteEntry w;
    w.Name = name;
    w.Mode = fi.Mode;
    switch (fi.Type) {
      case fs::FileType::kDir:
        w.Type = EntryType::kDir;
        out.push_back(std::move(w));
        QV_RETURN_IF_ERROR(CollectDir(root, name, out));
        break;
      case fs::FileType::kSymlink: {
        w.Type = EntryType::kSymlink;
        QV_ASSIGN_OR_RETURN(w.SymlinkTarget, fs::ReadLink(path));
        out.push_back(std::move(w));
        break;
      }
      case fs::FileType::kRegular:
        w.Type = EntryType::kFile;
        // Only the path is kept. WriteEntries opens the file later, so it must still exist when
        // the archive is written.
        w.SourcePath = path;
        out.push_back(std::move(w));
        break;
      case fs::FileType::kOther: return Fail(Errorf("archive {}: unsupported file type", path));
    }
  }
  return Ok();
}

}  // namespace

// ---- EntryReader ----

Status EntryReader::CopyTo(const Sink& sink) {
  std::vector<char> buf(kChunk);
  for (;;) {
    QV_ASSIGN_OR_RETURN(size_t n, Read(buf.data(), buf.size()));
    // An empty entry ends here without a single call to the sink.
    if (n == 0) return Ok();
    // The view points into the reused buffer and is valid only during the call; a sink that needs
    // the bytes later has to copy them.
    QV_RETURN_IF_ERROR(sink(std::string_view(buf.data(), n)));
  }
}

Result<std::string> EntryReader::ReadAll(std::optional<uint64_t> max_size) {
  std::string out;
  QV_RETURN_IF_ERROR(CopyTo([&](std::string_view chunk) -> Status {
    // Counts the bytes actually unpacked rather than the declared size, and checks before
    // appending, so the string does not grow past the limit. An entry of exactly max_size bytes
    // passes; a limit of 0 admits only an empty one.
    if (max_size && out.size() + chunk.size() > *max_size) {
      return Fail(Errorf("entry is larger than {} bytes", *max_size));
    }
    out.append(chunk);
    return Ok();
  }));
  return out;
}

// ---- zip ----

Result<std::vector<Entry>> ListZip(std::string_view path) {
  std::vector<Entry> out;
  QV_RETURN_IF_ERROR(VisitZip(path, [&](const Entry& e, EntryReader&) -> Status {
    out.push_back(e);
    return Ok();
  }));
  return out;
}

Status VisitZip(std::string_view path, const Visitor& visit) {
  return Walk(FileSource("zip", path), Format::kZip, visit);
}

// Streams the first entry whose name is exactly equal to the given one. Later entries of the same
// name are not looked at.
Status ExtractZipEntry(std::string_view path, std::string_view name, const Sink& sink) {
  bool found = false;
  Status st = VisitZip(path, [&](const Entry& e, EntryReader& r) -> Status {
    if (e.Name != name) return Ok();
    found = true;
    QV_RETURN_IF_ERROR(r.CopyTo(sink));
    // Walk goes on for as long as visitors succeed, so the sentinel error is the way to leave once
    // the entry is done.
    return Fail(kStopWalk);
  });
  // The sentinel means success; a read error or an error from the sink goes back to the caller.
  if (!st && !st.error().Is(kStopWalk)) return st;
  if (!found) {
    // Carries kErrNotExist as its cause, so callers can test for a missing entry without comparing
    // texts.
    return Fail(Error::WithCause(fmt::format("read zip {}: entry \"{}\" not found", path, name),
                                 Error::Of(fs::kErrNotExist)));
  }
  return Ok();
}

Result<std::string> ReadZipEntry(std::string_view path, std::string_view name,
                                 std::optional<uint64_t> max_size) {
  std::string out;
  QV_RETURN_IF_ERROR(ExtractZipEntry(path, name, [&](std::string_view chunk) -> Status {
    // An error from this sink ends both the copy and the walk and is returned as it stands, naming
    // the archive and the entry.
    if (max_size && out.size() + chunk.size() > *max_size) {
      return Fail(
          Errorf("read zip {}: entry \"{}\" is larger than {} bytes", path, name, *max_size));
    }
    out.append(chunk);
    return Ok();
  }));
  return out;
}

Status WriteZip(std::string_view path, const std::vector<WriteEntry>& entries) {
  return WriteToPath(Format::kZip, path, entries, "zip");
}

// ---- tar.gz ----

Status WriteTarGz(std::string_view path, const std::vector<WriteEntry>& entries) {
  return WriteToPath(Format::kTar, path, entries, "tar.gz");
}

Result<std::string> WriteTarGzBytes(const std::vector<WriteEntry>& entries) {
  const std::string label = "write tar.gz in memory";
  QV_ASSIGN_OR_RETURN(WriteHandle a, NewWriter(Format::kTar, label));
  std::string out;
  if (archive_write_open(a.get(), &out, nullptr, AppendToString, nullptr) != ARCHIVE_OK) {
    return Fail(Errorf("{}: {}", label, ArchiveText(a.get())));
  }
  Status st = WriteEntries(a.get(), entries, label);
  // Must run before out is returned, because the end of the tar and of the gzip stream reach the
  // string only during the close.
  if (archive_write_close(a.get()) != ARCHIVE_OK && st)
    st = Fail(Errorf("{}: {}", label, ArchiveText(a.get())));
  if (!st) return Fail(st.error());
  return out;
}

struct TarGzMemoryWriter::Impl {
  // Filled by libarchive's write callback; kept at a stable address for it, and declared before
  // the handle so that it outlives the handle's final flush.
  std::string Out;
  WriteHandle A;
  std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)> Entry{nullptr,
                                                                               archive_entry_free};
  // True from a successful New until Finish is called; AddFile and Finish refuse to work
  // otherwise.
  bool Open = false;
  const std::string Label = "write tar.gz in memory";
};

TarGzMemoryWriter::TarGzMemoryWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying or replacing the unique_ptr needs the complete Impl. A
// moved-from writer has no Impl left, so neither AddFile nor Finish may be called on it.
TarGzMemoryWriter::TarGzMemoryWriter(TarGzMemoryWriter&&) noexcept = default;
TarGzMemoryWriter& TarGzMemoryWriter::operator=(TarGzMemoryWriter&&) noexcept = default;
TarGzMemoryWriter::~TarGzMemoryWriter() = default;

Result<TarGzMemoryWriter> TarGzMemoryWriter::New() {
  auto impl = std::make_unique<Impl>();
  QV_ASSIGN_OR_RETURN(impl->A, NewWriter(Format::kTar, impl->Label));
  impl->Entry.reset(archive_entry_new());
  if (!impl->Entry) return Fail(Errorf("{}: out of memory", impl->Label));
  if (archive_write_open(impl->A.get(), &impl->Out, nullptr, AppendToString, nullptr) !=
      ARCHIVE_OK) {
    return Fail(Errorf("{}: {}", impl->Label, ArchiveText(impl->A.get())));
  }
  impl->Open = true;
  return TarGzMemoryWriter(std::move(impl));
}

// Header and data go out in one call, so the size in the header agrees with the data that follows.
// The time is in whole seconds. Calls decide the order of the entries, and names are not checked
// for duplicates.
Status TarGzMemoryWriter::AddFile(std::string_view name, std::string_view data, mode_t mode,
                                  int64_t mtime) {
  Impl& w = *impl_;
  if (!w.Open) return Fail(Errorf("{}: writer is closed", w.Label));
  const std::string n(name);
  struct archive_entry* e = w.Entry.get();
  archive_entry_clear(e);
  archive_entry_set_pathname(e, n.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, mode & 07777);
  archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
  archive_entry_set_mtime(e, static_cast<time_t>(mtime), 0);
  if (archive_write_header(w.A.get(), e) < ARCHIVE_WARN) {
    return Fail(Errorf("{}: entry {}: {}", w.Label, n, ArchiveText(w.A.get())));
  }
  return WriteAllData(w.A.get(), data, w.Label, n);
}

Result<std::string> TarGzMemoryWriter::Finish() {
  Impl& w = *impl_;
  if (!w.Open) return Fail(Errorf("{}: writer is closed", w.Label));
  // Cleared before the close, so a failed Finish cannot be repeated and no file can be added after
  // it.
  w.Open = false;
  if (archive_write_close(w.A.get()) != ARCHIVE_OK) {
    return Fail(Errorf("{}: {}", w.Label, ArchiveText(w.A.get())));
  }
  // Out is complete only now that the close has flushed the remaining data into it.
  return std::move(w.Out);
}

Result<std::vector<WriteEntry>> EntriesFromDir(std::string_view dir) {
  std::vector<WriteEntry> out;
  // An empty directory gives an empty list; a file of an unsupported type fails the whole call.
  QV_RETURN_IF_ERROR(CollectDir(std::string(dir), "", out));
  return out;
}

Status VisitTarGz(std::string_view path, const Visitor& visit) {
  return Walk(FileSource("tar.gz", path), Format::kTar, visit);
}

Status VisitTarGzBytes(std::string_view bytes, const Visitor& visit) {
  return Walk(MemorySource(bytes), Format::kTar, visit);
}

Result<std::vector<ReadEntry>> ReadTarGz(std::string_view path, std::optional<uint64_t> max_total) {
  // The limit applies to the unpacked data of all entries together, not to the size of the
  // compressed file.
  return ReadAllEntries(FileSource("tar.gz", path), max_total);
}

Result<std::vector<ReadEntry>> ReadTarGzBytes(std::string_view bytes,
                                              std::optional<uint64_t> max_total) {
  return ReadAllEntries(MemorySource(bytes), max_total);
}

Status ExtractTarGz(std::string_view path, std::string_view dest) {
  return Extract(FileSource("tar.gz", path), dest);
}

Status ExtractTarGzBytes(std::string_view bytes, std::string_view dest) {
  return Extract(MemorySource(bytes), dest);
}

}  // namespace qv::base::archive
