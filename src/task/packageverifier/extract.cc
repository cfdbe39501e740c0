#include "task/packageverifier/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/fs.h"
#include "base/fs_fault.h"
#include "base/hash.h"
#include "base/text.h"

namespace qv::task::packageverifier {

namespace archive = base::archive;
namespace fs = base::fs;

namespace {

constexpr size_t kCopyBuffer = 256 * 1024;

constexpr size_t kSiblingRandomBytes = 6;
constexpr std::string_view kStagingKind = "staging";
constexpr std::string_view kOldKind = "old";

// ".<base>.<kind>-"
std::string SiblingPrefix(std::string_view dest, std::string_view kind) {
  return fmt::format(".{}.{}-", fs::Base(dest), kind);
}

// A new, empty directory beside `dest` ("<parent>/.<base>.<kind>-<random>").
Result<std::string> MakeSibling(std::string_view dest, std::string_view kind) {
  for (int tries = 0;; ++tries) {
    std::string path = fs::Join(
        fs::Dir(dest), SiblingPrefix(dest, kind) + base::hash::RandomHex(kSiblingRandomBytes));
    if (::mkdir(path.c_str(), fs::kDirMode) == 0) return path;
    if (errno != EEXIST || tries > 8) return Fail(fs::MakePathError("mkdir", path, errno));
  }
}

// Removes the staging and set-aside directories that an extraction into `dest` interrupted by a
// crash left beside it. One extraction at a time per destination, so none of them is in use.
void RemoveLeftovers(const std::string& dest) {
  auto entries = fs::ReadDir(fs::Dir(dest));
  if (!entries) return;
  for (const fs::DirEntry& e : *entries) {
    for (std::string_view kind : {kStagingKind, kOldKind}) {
      const std::string prefix = SiblingPrefix(dest, kind);
      std::string_view rest =
          std::string_view(e.Name).substr(std::min(prefix.size(), e.Name.size()));
      if (!e.Name.starts_with(prefix) || rest.size() != 2 * kSiblingRandomBytes ||
          rest.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
        continue;
      }
      (void)fs::RemoveAll(fs::Join(fs::Dir(dest), e.Name));
    }
  }
}

class Unpacker {
 public:
  Unpacker(const std::vector<archive::Entry>& entries,
           const std::map<std::string, std::string>& digests, std::string staging, std::string dest,
           int64_t max_bytes)
      : entries_(entries),
        digests_(digests),
        staging_(std::move(staging)),
        dest_(std::move(dest)),
        buf_(kCopyBuffer),
        left_(max_bytes > 0 ? max_bytes : std::numeric_limits<int64_t>::max()),
        max_bytes_(max_bytes) {}

  Status Run(std::string_view zip_path) {
    // What the listing declares is refused before anything is written; what the data really
    // expands to is counted as it is written, since a declared size may lie.
    int64_t declared = 0;
    for (const archive::Entry& e : entries_) {
      if (e.DeclaredSize < 0 || e.DeclaredSize > left_ - declared) return Fail(TooLarge());
      declared += e.DeclaredSize;
    }
    QV_RETURN_IF_ERROR(archive::VisitZip(
        zip_path,
        [this](const archive::Entry& e, archive::EntryReader& r) { return Visit(e, r); }));
    if (next_ != entries_.size()) return Fail(Error::New("zip archive changed while being read"));
    return Ok();
  }

 private:
  static Status CheckDigest(const std::string& name, base::hash::Sha256& h,
                            const std::string& listed) {
    const std::string got = "sha256:" + h.HexDigest();
    if (!base::text::EqualFold(got, listed)) {
      return Fail(Errorf("digest mismatch for {}: got {} want {}", name, got, listed));
    }
    return Ok();
  }

  Status Visit(const archive::Entry& e, archive::EntryReader& r) {
    // The listing that was checked must be what is extracted.
    if (next_ >= entries_.size() || entries_[next_].Name != e.Name) {
      return Fail(Error::New("zip archive changed while being read"));
    }
    ++next_;
    auto listed = digests_.find(e.Name);
    const std::string target = fs::Join(staging_, e.Name);
    if (e.Type == archive::EntryType::kDir || e.Name.ends_with('/')) {
      QV_RETURN_IF_ERROR(fs::MakeDirs(target, fs::kDirMode));
      if (listed == digests_.end()) return Ok();
      base::hash::Sha256 h;
      return CheckDigest(e.Name, h, listed->second);
    }
    if (Status st = fs::MakeDirs(fs::Dir(target), fs::kDirMode); !st) {
      return Fail(Wrapf(st.error(), "create parent for {}: {}", e.Name, st.error()));
    }
    // Archives made without Unix modes record none; such files get the ordinary file mode.
    const mode_t mode = (e.Mode & 0777) != 0 ? (e.Mode & 0777) : fs::kFileMode;
    const std::string shown = fs::Join(dest_, e.Name);
    // A test build can be made to meet a full disk here.
    const int injected = fs::InjectedWriteFault(shown);
    int fd = injected != 0 ? -1
                           : ::open(target.c_str(),
                                    O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      Error cause = fs::MakePathError("open", shown, injected != 0 ? injected : errno);
      return Fail(Wrapf(cause, "create {}: {}", shown, cause));
    }
    const std::string* digest = listed != digests_.end() ? &listed->second : nullptr;
    // A symbolic link entry becomes a regular file holding the link's text: nothing in the tree
    // is ever a link, so nothing written later can be led out of it.
    Status st = e.Type == archive::EntryType::kSymlink
                    ? CopyText(e.Name, e.SymlinkTarget, fd, digest)
                    : Copy(e.Name, r, fd, digest);
    ::close(fd);
    return st;
  }

  Status Copy(const std::string& name, archive::EntryReader& r, int fd, const std::string* listed) {
    base::hash::Sha256 h;
    for (;;) {
      Result<size_t> n = r.Read(buf_.data(), buf_.size());
      if (!n)
        return Fail(Wrapf(n.error(), "{} {}: {}", listed ? "hash" : "extract", name, n.error()));
      if (*n == 0) break;
      const std::string_view chunk(buf_.data(), *n);
      if (listed) h.Update(chunk);
      QV_RETURN_IF_ERROR(WriteChunk(name, fd, chunk));
    }
    if (listed) return CheckDigest(name, h, *listed);
    return Ok();
  }

  Status CopyText(const std::string& name, std::string_view text, int fd,
                  const std::string* listed) {
    QV_RETURN_IF_ERROR(WriteChunk(name, fd, text));
    if (!listed) return Ok();
    base::hash::Sha256 h;
    h.Update(text);
    return CheckDigest(name, h, *listed);
  }

  Error TooLarge() const { return Errorf("package expands beyond {} bytes", max_bytes_); }

  Status WriteChunk(const std::string& name, int fd, std::string_view chunk) {
    if (static_cast<int64_t>(chunk.size()) > left_) return Fail(TooLarge());
    left_ -= static_cast<int64_t>(chunk.size());
    for (size_t off = 0; off < chunk.size();) {
      ssize_t w = ::write(fd, chunk.data() + off, chunk.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        Error cause = fs::MakePathError("write", fs::Join(dest_, name), errno);
        return Fail(Wrapf(cause, "extract {}: {}", name, cause));
      }
      off += static_cast<size_t>(w);
    }
    return Ok();
  }

  const std::vector<archive::Entry>& entries_;
  const std::map<std::string, std::string>& digests_;
  std::string staging_;
  std::string dest_;
  std::vector<char> buf_;
  int64_t left_;
  int64_t max_bytes_;
  size_t next_ = 0;
};

// Keeps the archive in the new tree when it lies in the destination: a second hard link, so the
// earlier tree keeps its own until the swap. An entry of the same name wins over the archive.
Status KeepArchive(const std::string& zip_path, const std::string& staging) {
  const std::string staged = fs::Join(staging, fs::Base(zip_path));
  if (fs::Exists(staged)) return Ok();
  if (fs::Link(zip_path, staged)) return Ok();
  QV_ASSIGN_OR_RETURN(fs::FileInfo info, fs::Stat(zip_path), "keep package archive");
  QV_RETURN_IF_ERROR(fs::CopyFile(zip_path, staged, info.Mode & 0777), "keep package archive");
  return Ok();
}

Status MakeReadOnly(const std::string& dir) {
  QV_RETURN_IF_ERROR(fs::Chmod(dir, 0555));
  QV_ASSIGN_OR_RETURN(std::vector<fs::DirEntry> entries, fs::ReadDir(dir));
  for (const fs::DirEntry& e : entries) {
    const std::string path = fs::Join(dir, e.Name);
    if (e.Type == fs::FileType::kDir) {
      QV_RETURN_IF_ERROR(MakeReadOnly(path));
    } else if (e.Type != fs::FileType::kSymlink) {
      QV_RETURN_IF_ERROR(fs::Chmod(path, 0444));
    }
  }
  return Ok();
}

// Puts the staged tree in the destination's place. The earlier tree moves aside first and comes
// back if the staged tree cannot take its place.
Status SwapIn(const std::string& staging, const std::string& dest) {
  std::string old;
  auto info = fs::Lstat(dest);
  if (!info && !fs::IsNotExist(info.error())) return Fail(info.error().Wrap("remove destination"));
  if (info) {
    QV_ASSIGN_OR_RETURN(old, MakeSibling(dest, kOldKind), "remove destination");
    (void)fs::Remove(old);
    QV_RETURN_IF_ERROR(fs::Rename(dest, old), "remove destination");
  }
  if (Status st = fs::Rename(staging, dest); !st) {
    if (!old.empty()) (void)fs::Rename(old, dest);
    return Fail(st.error().Wrap("create destination"));
  }
  if (!old.empty()) QV_RETURN_IF_ERROR(fs::RemoveAll(old), "remove destination");
  return Ok();
}

}  // namespace

Status ExtractVerified(std::string_view zip_path, const std::vector<archive::Entry>& entries,
                       const std::map<std::string, std::string>& digests,
                       std::string_view destination, bool read_only, int64_t max_bytes) {
  QV_ASSIGN_OR_RETURN(std::string dest, fs::Abs(destination));
  QV_ASSIGN_OR_RETURN(std::string zip, fs::Abs(zip_path));
  QV_RETURN_IF_ERROR(fs::MakeDirs(fs::Dir(dest), fs::kDirMode), "create destination");
  RemoveLeftovers(dest);
  QV_ASSIGN_OR_RETURN(std::string staging, MakeSibling(dest, kStagingKind), "create destination");

  Status st = Unpacker(entries, digests, staging, dest, max_bytes).Run(zip);
  if (st && fs::Dir(zip) == dest) st = KeepArchive(zip, staging);
  if (st && read_only) st = MakeReadOnly(staging);
  if (st) st = SwapIn(staging, dest);
  if (!st) (void)fs::RemoveAll(staging);
  return st;
}

}  // namespace qv::task::packageverifier
