// The upload client: sends a set of local files with their metadata to one server endpoint as a
// streamed multipart/form-data POST and checks the server's receipt.
//
// A request of more than kBatchSize files goes out as consecutive batches under derived
// idempotency keys ("<key>:batch-2-of-3"). Each body is produced while it is sent: the form
// fields, then every file copied from disk in pieces, so memory stays flat whatever the file
// sizes.
//
// The client never retries and logs nothing. It classifies each failure by wrapping it: a
// RetryableError may succeed when repeated (transport failures, a local file that cannot be read
// while sending, any status outside 2xx, a rejection reply), everything else is final. Callers
// ask the error's chain with IsRetryable / IsTerminal / As<RejectedFilesError>().
//
// Endpoints carry credentials in their query. No error text made here holds a URL's query or
// user information, and a server's reply quoted in an error has every value of the endpoint's
// query replaced by "[REDACTED]".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/json_fields.h"

namespace qv::record::upload {

// Files per request; larger uploads are split into batches of this size.
inline constexpr size_t kBatchSize = 200;
// The most of a 2xx reply that is read, and of any other reply.
inline constexpr int64_t kMaxReceiptBytes = int64_t{1} << 20;
inline constexpr int64_t kMaxErrorBodyBytes = 4096;

// One file of an upload.
struct File {
  // Where the server stores the file ("path").
  std::string Path;
  // The file on disk whose bytes are sent ("localPath", left out when empty). A file without one
  // is announced in the metadata but sends no content.
  std::string LocalPath;
  // The content digest as the caller computed it ("sha256").
  std::string SHA256;
  int64_t SizeBytes = 0;
  // A required file that the server rejects fails the upload. Never serialised.
  bool Required = false;
  friend bool operator==(const File&, const File&) = default;
};
constexpr auto FieldsOf(const File*) {
  return base::json::Fields{
      base::json::Member{"path", &File::Path},
      base::json::Member{"localPath", &File::LocalPath, base::json::kOmitEmpty},
      base::json::Member{"sha256", &File::SHA256},
      base::json::Member{"sizeBytes", &File::SizeBytes},
  };
}

struct Request {
  std::string IdempotencyKey;
  std::vector<File> Files;
};

struct FileReceipt {
  // Position among the request's files that have a local path, from 0.
  int64_t Index = 0;
  std::string Path;
  // "ACCEPTED" or "REJECTED", in any letter case.
  std::string Status;
  // The server's reason; may be empty.
  std::string Code;
  friend bool operator==(const FileReceipt&, const FileReceipt&) = default;
};
constexpr auto FieldsOf(const FileReceipt*) {
  return base::json::Fields{
      base::json::Member{"index", &FileReceipt::Index},
      base::json::Member{"path", &FileReceipt::Path},
      base::json::Member{"status", &FileReceipt::Status},
      base::json::Member{"code", &FileReceipt::Code, base::json::kOmitEmpty},
  };
}

struct Receipt {
  std::string RemoteRef;
  // Absent (or null) in the reply: nullopt, and the file receipts are not checked.
  std::optional<std::vector<FileReceipt>> Files;
};
constexpr auto FieldsOf(const Receipt*) {
  return base::json::Fields{
      base::json::Member{"remoteRef", &Receipt::RemoteRef},
      base::json::Member{"files", &Receipt::Files},
  };
}

// The metadata record of one file: "path", "localPath" (when set), "sha256", "sizeBytes".
base::json::OrderedValue FileToJSON(const File& f);
// {"remoteRef":..,"files":[{"index":..,"path":..,"status":..,"code":..}]}, "files" and "code"
// left out when empty.
base::json::OrderedValue ReceiptToJSON(const Receipt& r);

// ---- Error kinds ----

// A failure that may succeed when the same request is repeated. Its text is the cause's.
class RetryableError : public base::ErrorDetail {
 public:
  explicit RetryableError(Error err) : Err(std::move(err)) {}
  std::string Message() const override { return Err.Message(); }
  const Error* Unwrap() const override { return &Err; }
  Error Err;
};

// A failure that must not be repeated, whatever else its chain holds. The client never makes
// one; the upload manager honours it.
class TerminalError : public base::ErrorDetail {
 public:
  explicit TerminalError(Error err) : Err(std::move(err)) {}
  std::string Message() const override { return Err.Message(); }
  const Error* Unwrap() const override { return &Err; }
  Error Err;
};

// The server rejected files that were marked required.
// Text: "upload rejected required files: a.txt (too_large), b.txt (virus)".
class RejectedFilesError : public base::ErrorDetail {
 public:
  explicit RejectedFilesError(std::vector<FileReceipt> files) : Files(std::move(files)) {}
  std::string Message() const override;
  std::vector<FileReceipt> Files;
};

Error Retryable(Error cause);
Error Terminal(Error cause);
bool IsRetryable(const Error& err);
bool IsTerminal(const Error& err);

// ---- Clients ----

// What the upload manager needs of a client. Implementations are safe to call from several
// threads at once.
class Client {
 public:
  virtual ~Client() = default;
  // Sends the request (in batches when large) and returns the receipt of the last batch.
  virtual Result<Receipt> Upload(const Context& ctx, const Request& req) const = 0;
  // Succeeds when the receipt names the stored upload; sends nothing.
  virtual Status Verify(const Context& ctx, const Receipt& receipt) const = 0;
};

// Sends one HTTP request; base::http::Do by default.
using HTTPDo =
    std::function<Result<base::http::Response>(const Context&, const base::http::Request&)>;

// The client over HTTP. A plain value; copies are cheap and independent.
class HTTPClient : public Client {
 public:
  HTTPClient() = default;
  explicit HTTPClient(std::string endpoint, HTTPDo transport = {})
      : Endpoint(std::move(endpoint)), Transport(std::move(transport)) {}

  // Before anything is sent: "upload endpoint is required", the endpoint's parse error, or
  // "upload file <Path> is not a regular file" when any LocalPath names a symbolic link or
  // anything but a regular file (looked at without following links); all final.
  //
  // Then batches of kBatchSize: the first failing batch ends the upload with "upload batch i/n:
  // <cause>" (its kind preserved); batches before it stay on the server. One request fails with
  // (first that applies):
  //  - a transport failure, including a local file that cannot be opened or read while the body
  //    is sent ("open upload file: ...", "copy upload file: ..."): retryable;
  //  - "upload status <code>: <at most 4096 bytes of the reply>": retryable;
  //  - "upload rejected by server code=<code>: <message>" for a 2xx reply whose "success" is
  //    false: retryable;
  //  - "decode upload receipt: ...", "upload receipt remoteRef is required", and the file
  //    receipt checks (count, index range, duplicate index, path, status; a RejectedFilesError
  //    for rejected required files): final.
  Result<Receipt> Upload(const Context& ctx, const Request& req) const override;
  // "upload receipt remoteRef is required" when the receipt has none.
  Status Verify(const Context& ctx, const Receipt& receipt) const override;

  // The absolute URL to POST to.
  std::string Endpoint;
  // The HTTP client; unset means base::http::Do, which has no overall time limit of its own (only
  // the caller's context bounds a request).
  HTTPDo Transport;

 private:
  Result<Receipt> UploadOne(const Context& ctx, const std::string& key,
                            const std::vector<File>& files) const;
};

// Checks the file receipts of a receipt against the files that were sent (those with a local
// path, in order). Exposed for tests.
Status CheckFileReceipts(const Receipt& receipt, const std::vector<File>& sent);

// text with every value of url's query (as written and percent-decoded) and its user
// information replaced by "[REDACTED]". Longer values are replaced first.
std::string RedactEchoedURL(std::string_view text, std::string_view url);

}  // namespace qv::record::upload
