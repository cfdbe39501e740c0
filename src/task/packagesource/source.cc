#include "task/packagesource/source.h"

#include <chrono>

#include "base/fs.h"
#include "base/fs_retry.h"
#include "base/json.h"
#include "base/json_fields.h"

namespace qv::task::packagesource {

namespace fs = base::fs;
namespace http = base::http;
namespace json = base::json;
using namespace std::chrono_literals;

// Defined in local_package.cc.
Result<std::string> copyLocalPackage(std::string_view path, std::string_view package_dir,
                                     int64_t max_bytes);
Error packageTooLarge(int64_t limit);

namespace {

constexpr Duration kDefaultAttemptTimeout = 120s;

// The refresh reply is a small document naming one URL; an answer of another status is read no
// further than this either, so a hostile or broken server cannot make the daemon hold a huge
// error page in memory.
constexpr int64_t kMaxRefreshReplyBytes = 64 * 1024;
// How much of an error answer to a download is read.
constexpr int64_t kErrorDrainBytes = 4096;

struct RefreshReply {
  std::string DownloadURL;
};

constexpr auto FieldsOf(const RefreshReply*) {
  return json::Fields{json::Member{"downloadUrl", &RefreshReply::DownloadURL}};
}

struct Fetcher {
  const Context& ctx;
  const HTTPClient& client;
  const std::vector<Duration>& delays;
  Duration attempt_timeout;
  Clock& wait_clock;
  int64_t max_bytes;

  // The temporary-file failures of a download, reported by the HTTP client as failures of its
  // response file, in the package source's own words.
  static Error translateFileError(const Error& err) {
    const fs::PathError* pe = err.As<fs::PathError>();
    if (pe == nullptr) return err;
    struct Mapping {
      std::string_view client_op, op, text;
    };
    static constexpr Mapping kMappings[] = {
        {"create response file", "open", "create temp package"},
        {"write response file", "write", "write temp package"},
        {"sync response file", "sync", "sync temp package"},
        {"close response file", "close", "close temp package"},
    };
    for (const Mapping& m : kMappings) {
      if (pe->op() == m.client_op) {
        Error cause = fs::MakePathError(m.op, pe->path(), pe->err());
        return Wrapf(cause, "{}: {}", m.text, cause);
      }
    }
    return err;
  }

  Result<std::string> downloadHTTPOnce(const Context& attempt_ctx, const std::string& url,
                                       std::string_view package_dir) const {
    if (auto parsed = http::ParseURL(url); !parsed) {
      return Fail(parsed.error().Wrap("create package request"));
    }
    const std::string target = fs::Join(package_dir, kPackageFileName);
    http::Request req;
    req.method = "GET";
    req.url = url;
    // A 2xx body streams into the temporary file, which the client creates with 0644, truncates,
    // flushes, closes, and removes again on any failure; other answers stay in memory.
    req.response_file = target + ".tmp";
    // Only the status of an error answer matters; its page is not kept.
    req.max_error_response_bytes = kErrorDrainBytes;
    req.max_response_bytes = max_bytes;
    Result<http::Response> resp = client(attempt_ctx, req);
    if (!resp) {
      (void)fs::Remove(req.response_file);
      if (resp.error().As<http::ResponseTooLargeError>() != nullptr)
        return Fail(packageTooLarge(max_bytes));
      return Fail(translateFileError(resp.error()));
    }
    if (resp->status < 200 || resp->status > 299) {
      return Fail(Error::Make<httpStatusError>(resp->status, "download package"));
    }
    if (Status st = fs::Rename(req.response_file, target); !st) {
      (void)fs::Remove(req.response_file);
      return Fail(st.error().Wrap("replace package"));
    }
    return target;
  }

  Result<std::string> downloadWithRetry(const std::string& url,
                                        std::string_view package_dir) const {
    std::optional<Error> last;
    for (size_t i = 0; i <= delays.size(); ++i) {
      auto [attempt_ctx, cancel] = Context::WithTimeout(ctx, attempt_timeout, RealClock());
      Result<std::string> r = downloadHTTPOnce(attempt_ctx, url, package_dir);
      cancel();
      if (r) return r;
      if (ctx.Done()) return Fail(*ctx.Err());
      // Neither a refusal nor a package over the limit changes by asking again.
      if (HTTPStatusOf(r.error()) == 403 || r.error().Is(kErrPackageTooLarge)) return r;
      // A passing shortage of descriptors or space (the temporary file) is not the server's: it
      // goes back to the caller, which waits it out and fetches again, instead of spending the
      // server's retries on it.
      if (fs::IsTransient(r.error())) return r;
      last = r.error();
      if (i < delays.size() && !sleepContext(ctx, delays[i], wait_clock)) break;
    }
    return Fail(*last);
  }

  static bool isRetryableHTTPError(const Error& err) {
    std::optional<int> status = HTTPStatusOf(err);
    if (!status) return true;
    return *status == 408 || *status == 429 || *status >= 500;
  }

  Result<std::string> refreshOnce(const std::string& refresh_url) const {
    auto [attempt_ctx, cancel] = Context::WithTimeout(ctx, attempt_timeout, RealClock());
    http::Request req;
    req.method = "POST";
    req.url = refresh_url;
    req.body = http::BytesBody{};
    req.max_response_bytes = kMaxRefreshReplyBytes;
    req.truncate_response = true;
    Result<http::Response> resp = client(attempt_ctx, req);
    cancel();
    if (!resp) return Fail(resp.error());
    if (resp->status < 200 || resp->status > 299) {
      return Fail(Error::Make<httpStatusError>(resp->status, "refresh package URL"));
    }
    if (resp->truncated) {
      return Fail(Errorf("reply exceeds {} bytes", kMaxRefreshReplyBytes)
                      .Wrap("decode refreshed package URL"));
    }
    Result<RefreshReply> reply = json::DecodeAs<RefreshReply>(resp->body);
    if (!reply) return Fail(reply.error().Wrap("decode refreshed package URL"));
    if (reply->DownloadURL.empty()) return Fail(Error::New("refreshed package URL is empty"));
    return reply->DownloadURL;
  }

  Result<std::string> refreshDownloadURL(const std::string& refresh_url) const {
    std::optional<Error> last;
    for (size_t i = 0; i <= delays.size(); ++i) {
      Result<std::string> r = refreshOnce(refresh_url);
      if (r) return r;
      last = r.error();
      if (i >= delays.size() || !isRetryableHTTPError(*last)) break;
      if (!sleepContext(ctx, delays[i], wait_clock)) break;
    }
    return Fail(*last);
  }
};

}  // namespace

std::string httpStatusError::Message() const {
  return fmt::format("{} returned HTTP {}", operation_, statusCode_);
}

std::optional<int> HTTPStatusOf(const Error& err) {
  if (const auto* e = err.As<httpStatusError>()) return e->statusCode();
  return std::nullopt;
}

std::vector<Duration> DefaultRetryDelays() { return {3s, 5s, 30s, 60s, 120s}; }

bool sleepContext(const Context& ctx, Duration d, Clock& clock) {
  if (d <= Duration::zero()) return !ctx.Done();
  auto [wait_ctx, cancel] = Context::WithTimeout(ctx, d, clock);
  wait_ctx.Wait();
  cancel();  // releases the timer when the caller's end cut the wait short
  return !ctx.Done();
}

std::string resolveLocalPath(std::string_view download_url) {
  constexpr std::string_view kFileScheme = "file://";
  if (download_url.starts_with(kFileScheme))
    return std::string(download_url.substr(kFileScheme.size()));
  if (download_url.starts_with("/")) return std::string(download_url);
  return "";
}

Result<PackageSourceResult> HTTPSource::FetchPackage(const Context& ctx,
                                                     const dispatch::DispatchAssignment& assignment,
                                                     std::string_view package_dir) const {
  if (package_dir.empty()) return Fail(Error::New("package dir is required"));
  const auto& ref = assignment.TaskPackageRef;
  if (ref.DownloadURL.empty()) return Fail(Error::New("task package downloadUrl is required"));
  QV_RETURN_IF_ERROR(fs::MakeDirs(package_dir, fs::kDirMode), "create package dir");
  QV_RETURN_IF_ERROR(ensureWritable(package_dir), "make package dir writable");

  const int64_t max_bytes = MaxPackageBytes > 0 ? MaxPackageBytes : kDefaultMaxPackageBytes;
  if (std::string local = resolveLocalPath(ref.DownloadURL); !local.empty()) {
    QV_ASSIGN_OR_RETURN(std::string path, copyLocalPackage(local, package_dir, max_bytes));
    return PackageSourceResult{std::move(path)};
  }

  static const HTTPClient kDefaultClient = [](const Context& c, const http::Request& r) {
    return http::Do(c, r);
  };
  const std::vector<Duration> delays = RetryDelays ? *RetryDelays : DefaultRetryDelays();
  Fetcher f{ctx,
            Client ? Client : kDefaultClient,
            delays,
            AttemptTimeout > Duration::zero() ? AttemptTimeout : kDefaultAttemptTimeout,
            WaitClock != nullptr ? *WaitClock : RealClock(),
            max_bytes};

  Result<std::string> path = f.downloadWithRetry(ref.DownloadURL, package_dir);
  if (!path && HTTPStatusOf(path.error()) == 403 && !ref.RefreshURL.empty()) {
    // The download URL has expired: ask once for a new one and download again in full. A 403
    // from the new URL is final.
    Result<std::string> fresh = f.refreshDownloadURL(ref.RefreshURL);
    if (!fresh) return Fail(fresh.error().Wrap("refresh expired package URL"));
    path = f.downloadWithRetry(*fresh, package_dir);
  }
  if (!path) return Fail(path.error());
  return PackageSourceResult{std::move(*path)};
}

}  // namespace qv::task::packagesource
