// The multipart/form-data body of one upload request, produced piece by piece while it is sent.
//
// Parts, in this order: the field "idempotencyKey"; the field "filesMetadata" (the compact JSON
// array of every file record, null when there are none); one "files" part per file that has a
// local path, named by the last element of that path, of type "application/octet-stream", with
// the file's bytes copied from disk; the closing boundary. At most one file is open at a time and
// only one buffer's worth of it is in memory.
//
// Names in a part's Content-Disposition are quoted with "\" and "\"" backslash-escaped and CR and
// LF written as %0D and %0A, so a file name cannot end the header or forge a part.
//
// Not thread-safe: one sender reads the stream.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "record/upload/client.h"

namespace qv::record::upload {

// A fresh random boundary (60 hexadecimal characters).
std::string NewBoundary();

// name quoted for a Content-Disposition parameter (without the surrounding quotes).
std::string EscapeQuotes(std::string_view name);

class FormStream {
 public:
  // files: every file of the request, in order (those without a local path appear only in the
  // metadata).
  FormStream(std::string boundary, std::string_view idempotency_key,
             const std::vector<File>& files);
  ~FormStream();
  FormStream(const FormStream&) = delete;
  FormStream& operator=(const FormStream&) = delete;

  // Fills the front of buf; returns the count, 0 once the body is complete, or an error: "open
  // upload file: ..." or "copy upload file: ...". After an error the stream stays failed.
  Result<size_t> Read(std::span<char> buf);

  // "multipart/form-data; boundary=<boundary>".
  std::string ContentType() const;

 private:
  // Queues the next part's header (or the closing boundary) and opens its file.
  Status Advance();
  void CloseFile();

  std::string boundary_;
  std::vector<File> sent_;  // the files with a local path
  std::string pending_;     // bytes to send before anything else
  size_t pending_off_ = 0;
  size_t next_file_ = 0;
  int fd_ = -1;
  bool closed_ = false;  // the closing boundary is queued
  std::optional<Error> failed_;
};

}  // namespace qv::record::upload
