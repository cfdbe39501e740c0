/*
 * Produces a multipart/form-data body piece by piece, so that file bytes go from disk to the
 * caller's buffer without being collected in memory. The constructor queues the two form fields;
 * after that Read drains the queued text, then the open file, and asks Advance for the next file's
 * header or the closing delimiter. A failure is kept and ends the stream for good.
 */
#include "record/upload/form.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fs.h"
#include "base/hash.h"
#include "base/json.h"

namespace qv::record::upload {
namespace fs = base::fs;
namespace json = base::json;

std::string NewBoundary() { return base::hash::RandomHex(30); }

// A raw CR or LF would end the header line early, and a raw quote would end the parameter: a"b
// becomes a\"b.
std::string EscapeQuotes(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// No line break follows the value, because the next delimiter brings its own leading CRLF.
std::string FieldPart(std::string_view name, std::string_view value) {
  return fmt::format("Content-Disposition: form-data; name=\"{}\"\r\n\r\n{}", EscapeQuotes(name),
                     value);
}

std::string MetadataJSON(const std::vector<File>& files) {
  if (files.empty()) return "null";
  json::OrderedValue list = json::OrderedValue::array();
  for (const File& f : files) list.push_back(FileToJSON(f));
  return json::Compact(list);
}

}  // namespace

FormStream::FormStream(std::string boundary, std::string_view idempotency_key,
                       const std::vector<File>& files)
    : boundary_(std::move(boundary)) {
  for (const File& f : files) {
    if (!f.LocalPath.empty()) sent_.push_back(f);
  }
  pending_ = fmt::format("--{}\r\n{}\r\n--{}\r\n{}", boundary_,
                         FieldPart("idempotencyKey", idempotency_key), boundary_,
                         FieldPart("filesMetadata", MetadataJSON(files)));
}

FormStream::~FormStream() { CloseFile(); }

std::string FormStream::ContentType() const { return "multipart/form-data; boundary=" + boundary_; }

void FormStream::CloseFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Must run only when the queued text is used up and no file is open, since it replaces both.
Status FormStream::Advance() {
  if (next_file_ >= sent_.size()) {
    pending_ = fmt::format("\r\n--{}--\r\n", boundary_);
    pending_off_ = 0;
    closed_ = true;
    return Ok();
  }
  // The index moves on first, so while this file is being read it is sent_[next_file_ - 1].
  const File& f = sent_[next_file_++];
  // Without following a link, and without blocking on a FIFO put in the file's place: only a
  // regular file is sent.
  int fd = ::open(f.LocalPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(fs::MakePathError("open", f.LocalPath, errno).Wrap("open upload file"));
  struct stat st {};
  // The test is made on the open descriptor, so the file checked is the file read even if the path
  // is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Errorf("open upload file: upload file {} is not a regular file", f.Path));
  }
  fd_ = fd;
  pending_ = fmt::format(
      "\r\n--{}\r\nContent-Disposition: form-data; name=\"files\"; filename=\"{}\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n",
      boundary_, EscapeQuotes(fs::Base(f.LocalPath)));
  pending_off_ = 0;
  return Ok();
}

// Zero for a non-empty buffer means the end. One call never mixes queued text with file bytes, so
// short counts are normal.
Result<size_t> FormStream::Read(std::span<char> buf) {
  if (failed_) return Fail(*failed_);
  if (buf.empty()) return size_t{0};
  for (;;) {
    if (pending_off_ < pending_.size()) {
      size_t n = std::min(buf.size(), pending_.size() - pending_off_);
      std::memcpy(buf.data(), pending_.data() + pending_off_, n);
      pending_off_ += n;
      return n;
    }
    if (fd_ >= 0) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n < 0) {
        if (errno == EINTR) continue;
        failed_ = fs::MakePathError("read", sent_[next_file_ - 1].LocalPath, errno)
                      .Wrap("copy upload file");
        CloseFile();
        return Fail(*failed_);
      }
      CloseFile();
    }
    // The closing delimiter has already been handed out by now, as pending_ is drained first.
    if (closed_) return size_t{0};
    if (Status st = Advance(); !st) {
      failed_ = st.error();
      return Fail(*failed_);
    }
  }
}

}  // namespace qv::record::upload
