// Moving checkpoints to and from the coordinating server.
//
// Upload posts a built checkpoint as a multipart form to the upload URL the assignment names and
// accepts the answer only when its receipt echoes the checkpoint's sequence number and archive
// digest. Download fetches an archive for a restore. Neither retries: the coordinator owns the
// retry schedule and asks IsRetryable. Neither sets a time limit: every limit comes from the
// caller's Context. Upload URLs carry their credentials in the query, so no error text made here
// holds a URL's query or user information, nor any query value of the upload URL echoed back in a
// server's answer.
//
// Thread-safe; no state is kept between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "record/checkpoint/build.h"

namespace qv::record::checkpoint {

// The server's answer to an upload: JSON keys "checkpointSeq" and "sha256".
struct Receipt {
  int64_t CheckpointSeq = 0;
  std::string SHA256;

  bool operator==(const Receipt&) const = default;
};
constexpr auto FieldsOf(const Receipt*) {
  return base::json::Fields{
      base::json::Member{"checkpointSeq", &Receipt::CheckpointSeq},
      base::json::Member{"sha256", &Receipt::SHA256},
  };
}

// An upload answered outside 2xx: "checkpoint upload returned HTTP <status>: <excerpt>", the
// excerpt being up to 4,096 bytes of the answer, trimmed, with every query value of the upload
// URL replaced by "[REDACTED]". Found in a chain with Error::As<HTTPStatusError>().
class HTTPStatusError : public base::ErrorDetail {
 public:
  HTTPStatusError(int status_code, std::string excerpt)
      : StatusCode(status_code), Excerpt(std::move(excerpt)) {}
  std::string Message() const override;

  const int StatusCode;
  const std::string Excerpt;
};

// A download answered outside 2xx: "checkpoint download returned HTTP <status>". Kept apart from
// the task package download's own status error.
class DownloadStatusError : public base::ErrorDetail {
 public:
  explicit DownloadStatusError(int status_code) : StatusCode(status_code) {}
  std::string Message() const override;

  const int StatusCode;
};

// Posts the checkpoint to `url` (as given) and returns the server's receipt as received. Errors:
// the transport's (already redacted; the Context's end included); HTTPStatusError;
// "decode checkpoint receipt: <cause>" for a 2xx answer whose first 4,096 bytes hold no receipt;
// `checkpoint receipt mismatch: got seq=<seq> sha256="<digest>", expected seq=<seq>
// sha256="<digest>"` (the receipt's values, then the archive's) when the receipt does not echo
// the sequence number and (trimmed, in any letter case) the archive digest.
Result<Receipt> Upload(const Context& ctx, std::string_view url, const BuildResult& result);

// GETs an archive. At most 64 MiB of the body are kept (a longer archive then fails its digest
// check). Errors: the transport's; DownloadStatusError.
Result<std::string> Download(const Context& ctx, std::string_view url);

// Whether an upload that failed with err may be tried again: never without an error or after a
// cancellation; for an HTTPStatusError only for 408, 429 and 500 and above; always otherwise
// (transport failures, an attempt that ran out of time, an undecodable or mismatching receipt).
bool IsRetryable(const std::optional<Error>& err);

// The largest archive Download keeps.
inline constexpr int64_t kMaxDownloadBytes = 67108864;  // 64 MiB

}  // namespace qv::record::checkpoint
