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
Result<std::string> CopyLocalPackage(std::string_view path, std::string_view package_dir,
                                     int64_t max_bytes);
Error PackageTooLarge(int64_t limit);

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
  const Context& Ctx;
  const HTTPClient& Client;
  const std::vector<Duration>& Delays;
  Duration AttemptTimeout;
  Clock& WaitClock;
  int64_t MaxBytes;

  // The temporary-file failures of a download, reported by the HTTP client as failures of its
  // response file, in the package source's own words.
  static Error TranslateFileError(const Error& err) {
    const fs::PathError* pe = err.As<fs::PathError>();
    if (pe == nullptr) return err;
    struct Mapping {
      std::string_view ClientOp, Op, Text;
    };
    static constexpr Mapping kMappings[] = {
        {"create response file", "open", "create temp package"},
        {"write response file", "write", "write temp package"},
        {"sync response file", "sync", "sync temp package"},
        {"close response file", "close", "close temp package"},
    };
    for (const Mapping& m : kMappings) {
      if (pe->Op() == m.ClientOp) {
        Error cause = fs::MakePathError(m.Op, pe->Path(), pe->Err());
        return Wrapf(cause, "{}: {}", m.Text, cause);
      }
    }
    return err;
  }

  Result<std::string> DownloadHTTPOnce(const Context& attempt_ctx, const std::string& url,
                                       std::string_view package_dir) const {
    if (auto parsed = http::ParseURL(url); !parsed) {
      return Fail(parsed.error().Wrap("create package request"));
    }
    const std::string target = fs::Join(package_dir, kPackageFileName);
    http::Request req;
    req.Method = "GET";
    req.Url = url;
    // A 2xx body streams into the temporary file, which the client creates with 0644, truncates,
    // flushes, closes, and removes again on any failure; other answers stay in memory.
    req.ResponseFile = target + ".tmp";
    // Only the status of an error answer matters; its page is not kept.
    req.MaxErrorResponseBytes = kErrorDrainBytes;
    req.MaxResponseBytes = MaxBytes;
    Result<http::Response> resp = Client(attempt_ctx, req);
    if (!resp) {
      (void)fs::Remove(req.ResponseFile);
      if (resp.error().As<http::ResponseTooLargeError>() != nullptr)
        return Fail(PackageTooLarge(MaxBytes));
      return Fail(TranslateFileError(resp.error()));
    }
    if (resp->Status < 200 || resp->Status > 299) {
      return Fail(Error::Make<PackageHTTPStatusError>(resp->Status, "download package"));
    }
    if (Status st = fs::Rename(req.ResponseFile, target); !st) {
      (void)fs::Remove(req.ResponseFile);
      return Fail(st.error().Wrap("replace package"));
    }
    return target;
  }

  Result<std::string> DownloadWithRetry(const std::string& url,
                                        std::string_view package_dir) const {
    std::optional<Error> last;
    for (size_t i = 0; i <= Delays.size(); ++i) {
      auto [attempt_ctx, cancel] = Context::WithTimeout(Ctx, AttemptTimeout, RealClock());
      Result<std::string> r = DownloadHTTPOnce(attempt_ctx, url, package_dir);
      cancel();
      if (r) return r;
      if (Ctx.Done()) return Fail(*Ctx.Err());
      // Neither a refusal nor a package over the limit changes by asking again.
      if (HTTPStatusOf(r.error()) == 403 || r.error().Is(kErrPackageTooLarge)) return r;
      // A passing shortage of descriptors or space (the temporary file) is not the server's: it
      // goes back to the caller, which waits it out and fetches again, instead of spending the
      // server's retries on it.
      if (fs::IsTransient(r.error())) return r;
      last = r.error();
      if (i < Delays.size() && !SleepContext(Ctx, Delays[i], WaitClock)) break;
    }
    return Fail(*last);
  }

  static bool IsRetryableHTTPError(const Error& err) {
    std::optional<int> status = HTTPStatusOf(err);
    if (!status) return true;
    return *status == 408 || *status == 429 || *status >= 500;
  }

  Result<std::string> RefreshOnce(const std::string& refresh_url) const {
    auto [attempt_ctx, cancel] = Context::WithTimeout(Ctx, AttemptTimeout, RealClock());
    http::Request req;
    req.Method = "POST";
    req.Url = refresh_url;
    req.Body = http::BytesBody{};
    req.MaxResponseBytes = kMaxRefreshReplyBytes;
    req.TruncateResponse = true;
    Result<http::Response> resp = Client(attempt_ctx, req);
    cancel();
    if (!resp) return Fail(resp.error());
    if (resp->Status < 200 || resp->Status > 299) {
      return Fail(Error::Make<PackageHTTPStatusError>(resp->Status, "refresh package URL"));
    }
    if (resp->Truncated) {
      return Fail(Errorf("reply exceeds {} bytes", kMaxRefreshReplyBytes)
                      .Wrap("decode refreshed package URL"));
    }
    Result<RefreshReply> reply = json::DecodeAs<RefreshReply>(resp->Body);
    if (!reply) return Fail(reply.error().Wrap("decode refreshed package URL"));
    if (reply->DownloadURL.empty()) return Fail(Error::New("refreshed package URL is empty"));
    return reply->DownloadURL;
  }

  Result<std::string> RefreshDownloadURL(const std::string& refresh_url) const {
    std::optional<Error> last;
    for (size_t i = 0; i <= Delays.size(); ++i) {
      Result<std::string> r = RefreshOnce(refresh_url);
      if (r) return r;
      last = r.error();
      if (i >= Delays.size() || !IsRetryableHTTPError(*last)) break;
      if (!SleepContext(Ctx, Delays[i], WaitClock)) break;
    }
    return Fail(*last);
  }
};

}  // namespace

std::string PackageHTTPStatusError::Message() const {
  return fmt::format("{} returned HTTP {}", operation_, status_code_);
}

std::optional<int> HTTPStatusOf(const Error& err) {
  if (const auto* e = err.As<PackageHTTPStatusError>()) return e->StatusCode();
  return std::nullopt;
}

std::vector<Duration> DefaultRetryDelays() { return {3s, 5s, 30s, 60s, 120s}; }

bool SleepContext(const Context& ctx, Duration d, Clock& clock) {
  if (d <= Duration::zero()) return !ctx.Done();
  auto [wait_ctx, cancel] = Context::WithTimeout(ctx, d, clock);
  wait_ctx.Wait();
  cancel();  // releases the timer when the caller's end cut the wait short
  return !ctx.Done();
}

std::string ResolveLocalPath(std::string_view download_url) {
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
  QV_RETURN_IF_ERROR(EnsureWritable(package_dir), "make package dir writable");

  const int64_t max_bytes = MaxPackageBytes > 0 ? MaxPackageBytes : kDefaultMaxPackageBytes;
  if (std::string local = ResolveLocalPath(ref.DownloadURL); !local.empty()) {
    QV_ASSIGN_OR_RETURN(std::string path, CopyLocalPackage(local, package_dir, max_bytes));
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

  Result<std::string> path = f.DownloadWithRetry(ref.DownloadURL, package_dir);
  if (!path && HTTPStatusOf(path.error()) == 403 && !ref.RefreshURL.empty()) {
    // The download URL has expired: ask once for a new one and download again in full. A 403
    // from the new URL is final.
    Result<std::string> fresh = f.RefreshDownloadURL(ref.RefreshURL);
    if (!fresh) return Fail(fresh.error().Wrap("refresh expired package URL"));
    path = f.DownloadWithRetry(*fresh, package_dir);
  }
  if (!path) return Fail(path.error());
  return PackageSourceResult{std::move(*path)};
}

}  // namespace qv::task::packagesource
