// The task package source: puts a dispatch's task package onto the local disk as
// "<package dir>/task-package.zip", ready for verification and extraction.
//
// A package comes over HTTP (GET of the assignment's download URL, retried on a fixed schedule,
// with one renewal of an expired URL through the assignment's refresh URL after HTTP 403) or
// from the local disk ("file://" URLs and absolute paths, copied). Either way the archive is
// written to a temporary file beside the target and renamed over it, so an earlier archive is
// only ever replaced by a complete new one.
//
// Download and refresh URLs carry credentials in their query; no error text made here holds a
// URL's query.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "task/dispatch/assignment.h"

namespace qv::task::packagesource {

// The result of FetchPackage. The workflow engine's package source interface returns this
// record; it is declared here because the engine sits above this package and a lower package
// may not link a higher one.
struct PackageSourceResult {
  // The fetched archive: always the package directory joined with "task-package.zip".
  std::string ZipPath;
};

// The name of the fetched archive inside the package directory.
inline constexpr std::string_view kPackageFileName = "task-package.zip";

// A package over the source's limit ("package exceeds <n> bytes").
inline constexpr base::Sentinel kErrPackageTooLarge{"package too large"};

// The largest package fetched when the source names no limit of its own.
inline constexpr int64_t kDefaultMaxPackageBytes = int64_t{1} << 30;

// An HTTP answer whose status lies outside 200..299. Its text is "<operation> returned HTTP
// <status>". Callers find it anywhere in an error chain with Error::As<PackageHTTPStatusError>().
class PackageHTTPStatusError : public base::ErrorDetail {
 public:
  PackageHTTPStatusError(int status_code, std::string operation)
      : status_code_(status_code), operation_(std::move(operation)) {}
  std::string Message() const override;
  int StatusCode() const { return status_code_; }
  // "download package" or "refresh package URL".
  const std::string& Operation() const { return operation_; }

 private:
  int status_code_;
  std::string operation_;
};

// The status of the PackageHTTPStatusError in err's chain, or nullopt when there is none.
std::optional<int> HTTPStatusOf(const Error& err);

// Sends one request; the shared default is base::http::Do.
using HTTPClient =
    std::function<Result<base::http::Response>(const Context&, const base::http::Request&)>;

// The package source. A default-constructed source uses the production defaults: the shared
// HTTP client, the delays 3 s, 5 s, 30 s, 60 s and 120 s between at most 6 attempts, and 120 s
// per attempt (body transfer included).
//
// Thread-safety: FetchPackage may be called from several threads at once for different package
// directories; one fetch at a time per package directory (the temporary file's name is fixed).
struct HTTPSource {
  // Unset: base::http::Do (redirects followed, no overall time-out).
  HTTPClient Client;
  // Waits between attempts; the number of attempts is one more than the number of delays. Unset:
  // 3 s, 5 s, 30 s, 60 s, 120 s.
  std::optional<std::vector<Duration>> RetryDelays;
  // Limit of one attempt, connecting, answer and whole body included. Zero or negative: 120 s.
  Duration AttemptTimeout{0};
  // Clock of the waits between attempts (tests inject a FakeClock). Unset: the real clock. The
  // attempt limit always runs on the real clock.
  Clock* WaitClock = nullptr;
  // The largest package accepted, downloaded or copied; zero or negative: kDefaultMaxPackageBytes.
  // A bigger one fails at once ("package exceeds <n> bytes"), without further attempts, and
  // leaves nothing behind.
  int64_t MaxPackageBytes = 0;

  // Fetches the package named by assignment.TaskPackageRef into package_dir (created when
  // missing; write permission restored on a tree an earlier read-only extraction left). On
  // success ZipPath names a complete archive flushed to disk. On failure no result is given, an
  // earlier "task-package.zip" stays in place and no temporary file is left behind.
  //
  // Errors (first that applies): "package dir is required", "task package downloadUrl is
  // required", "create package dir: ...", "make package dir writable: ...", the local copy's
  // errors ("local package not found: ..." and so on), the download's last error (an
  // PackageHTTPStatusError, a transport error, a temporary-file error; a temporary-file error that
  // is a passing shortage (fs::IsTransient) ends the attempts at once, for the caller to wait out),
  // the caller's cancellation error when ctx ended during a request, or "refresh expired package
  // URL: ..." when renewing an expired URL failed.
  Result<PackageSourceResult> FetchPackage(const Context& ctx,
                                           const dispatch::DispatchAssignment& assignment,
                                           std::string_view package_dir) const;
};

// The default delays between download attempts.
std::vector<Duration> DefaultRetryDelays();

// Waits d on clock unless ctx ends first; true when the whole duration passed. A zero or negative
// duration waits nothing and answers whether ctx is still running.
bool SleepContext(const Context& ctx, Duration d, Clock& clock);

// The local path a download URL names: what follows "file://", or the URL itself when it begins
// with "/"; empty for anything else. The file is copied as the package, never readable more
// widely than the source itself (its mode is the source's, at most 0644).
std::string ResolveLocalPath(std::string_view download_url);

// Sets directory to 0755, then every directory below it to 0755 and every other entry to 0644
// (symbolic links untouched). Only a failure on directory itself is returned; a missing directory
// is no failure.
Status EnsureWritable(std::string_view directory);

}  // namespace qv::task::packagesource
