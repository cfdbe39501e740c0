/*
 * Reads entry names straight from the bytes of a zip file's central directory. The file's tail is
 * searched backwards for an end record, which, directly or through its Zip64 form, gives the
 * directory's offset and size; the headers are then walked in order from there. VerifyAndExtract
 * applies its path rule to these names and compares their count with the zip reader's, so names
 * must be returned unaltered.
 */
#include "task/packageverifier/zip_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/fs.h"
#include "base/unique_fd.h"

namespace qv::task::packageverifier {

namespace fs = base::fs;

namespace {

// Signatures are stored low byte first: 0x06054b50 is 50 4b 05 06 on disk.
constexpr uint32_t kEocdSig = 0x06054b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint32_t kZip64EocdSig = 0x06064b50;
constexpr uint32_t kCentralSig = 0x02014b50;
// Fixed parts only; names, extra fields and comments follow them.
constexpr size_t kEocdSize = 22;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kZip64EocdSize = 56;
constexpr size_t kCentralSize = 46;
// The record plus the longest comment it can carry.
constexpr size_t kEocdSearch = kEocdSize + 0xffff;

uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const unsigned char* p) {
  // Widened before shifting, since a byte of 0x80 or more shifted by 24 would reach the sign bit
  // of an int.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Le64(const unsigned char* p) {
  return static_cast<uint64_t>(Le32(p)) | (static_cast<uint64_t>(Le32(p + 4)) << 32);
}

// Owns the descriptor and closes it on destruction, hence no copying.
class File {
 public:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Exactly n bytes at off; a short file is a truncated directory.
  Status ReadAt(uint64_t off, size_t n, std::string& out) const {
    out.resize(n);
    size_t got = 0;
    while (got < n) {
      // pread may return fewer bytes than asked, so the loop continues from what has arrived.
      ssize_t r = ::pread(fd_.Get(), out.data() + got, n - got, static_cast<off_t>(off + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Fail(fs::MakePathError("read", path_, errno));
      if (r == 0) return Fail(Error::New("zip central directory is truncated"));
      got += static_cast<size_t>(r);
    }
    return Ok();
  }

 private:
  base::UniqueFd fd_;
  std::string path_;
};

struct Directory {
  uint64_t Offset = 0;
  uint64_t Size = 0;
};

const unsigned char* Bytes(const std::string& s, size_t at = 0) {
  return reinterpret_cast<const unsigned char*>(s.data()) + at;
}

// Finds the central directory from the last end record that describes one that fits before it.
Result<Directory> FindDirectory(const File& f, uint64_t file_size) {
  const size_t tail_len = static_cast<size_t>(std::min<uint64_t>(file_size, kEocdSearch));
  std::string tail;
  QV_RETURN_IF_ERROR(f.ReadAt(file_size - tail_len, tail_len, tail));
  const uint64_t tail_start = file_size - tail_len;
  // Starts at the last place a whole record fits: in a 22-byte file only offset 0 is tried, in a
  // shorter one none.
  for (size_t i = tail_len >= kEocdSize ? tail_len - kEocdSize + 1 : 0; i-- > 0;) {
    const unsigned char* p = Bytes(tail, i);
    if (Le32(p) != kEocdSig) continue;
    const uint64_t pos = tail_start + i;
    // Skips records that span several disks or whose two entry counts differ.
    if (Le16(p + 4) != 0 || Le16(p + 6) != 0 || Le16(p + 8) != Le16(p + 10)) continue;
    Directory d{Le32(p + 16), Le32(p + 12)};
    // A Zip64 locator just before the record holds the real sizes.
    if (pos >= kZip64LocatorSize) {
      std::string loc;
      QV_RETURN_IF_ERROR(f.ReadAt(pos - kZip64LocatorSize, kZip64LocatorSize, loc));
      if (Le32(Bytes(loc)) == kZip64LocatorSig) {
        const uint64_t rec = Le64(Bytes(loc, 8));
        std::string z;
        if (rec + kZip64EocdSize <= pos && f.ReadAt(rec, kZip64EocdSize, z) &&
            Le32(Bytes(z)) == kZip64EocdSig) {
          d = Directory{Le64(Bytes(z, 48)), Le64(Bytes(z, 40))};
          if (d.Offset + d.Size <= rec) return d;
        }
        // A locator without a usable record rules this candidate out, because the 32-bit fields
        // may then be mere 0xffffffff markers.
        continue;
      }
    }
    if (d.Offset + d.Size <= pos) return d;
  }
  return Fail(Error::New("zip central directory not found"));
}

}  // namespace

Result<std::vector<std::string>> RawZipEntryNames(std::string_view path) {
  const std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fs::MakePathError("open", p, errno));
  // Takes over the descriptor at once, so every later return closes it.
  File f(fd, p);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(fs::MakePathError("stat", p, errno));
  QV_ASSIGN_OR_RETURN(Directory d, FindDirectory(f, static_cast<uint64_t>(st.st_size)));

  // Header by header, so a directory that claims to be huge costs no more memory than it holds.
  std::vector<std::string> names;
  const uint64_t end = d.Offset + d.Size;
  std::string header;
  for (uint64_t at = d.Offset; at + 4 <= end;) {
    if (at + kCentralSize > end) return Fail(Error::New("zip central directory is truncated"));
    QV_RETURN_IF_ERROR(f.ReadAt(at, kCentralSize, header));
    const unsigned char* h = Bytes(header);
    // Another signature ends the list without an error; a list cut short this way shows up in the
    // caller's count comparison.
    if (Le32(h) != kCentralSig) break;
    const uint64_t name_len = Le16(h + 28), extra_len = Le16(h + 30), comment_len = Le16(h + 32);
    // An entry named manifest.json with no extra field or comment takes 46 + 13 = 59 bytes.
    const uint64_t next = at + kCentralSize + name_len + extra_len + comment_len;
    if (next > end) return Fail(Error::New("zip central directory is truncated"));
    std::string name;
    QV_RETURN_IF_ERROR(f.ReadAt(at + kCentralSize, static_cast<size_t>(name_len), name));
    names.push_back(std::move(name));
    at = next;
  }
  return names;
}

}  // namespace qv::task::packageverifier
