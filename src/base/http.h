// HTTP client and URL helpers.
//
// Do sends one request and returns the answer; a status outside 2xx is an answer, not an error,
// so callers decide what each status means. Errors are transport failures (connection, TLS,
// time-out, a local file that cannot be read or written, a body over its limit) or the end of
// the caller's Context.
//
// URLs travel with credentials in their query ("?token=..."), so no error text or log line made
// here ever holds a URL's query, fragment or user information: RedactURL is applied to every URL
// that appears in a message, and callers that print URLs themselves should use it too.
//
// Thread-safety: Do may be called from any number of threads at once (each call owns its own
// transfer). The URL helpers are pure.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace qv::base::http {

// ---- URLs ----

// A parsed URL. Fields hold the text as it appears in the URL (still escaped); host has no
// brackets around an IPv6 address; port is the digits after the host's colon or empty.
struct URL {
  std::string Scheme;    // lower-cased
  std::string UserInfo;  // "user" or "user:password", without the "@"
  std::string Host;
  std::string Port;
  std::string Path;
  std::string RawQuery;  // without the "?"
  std::string Fragment;  // without the "#"

  // The URL written back in its standard form:
  // scheme "://" [user_info "@"] host [":" port] path ["?" raw_query] ["#" fragment].
  // A URL without host and user information is written without "//".
  std::string String() const;
  // host[:port], with brackets around an IPv6 host.
  std::string HostPort() const;
  // The explicit port, else 80 for http/ws, 443 for https/wss, else 0. An explicit port that is
  // not a number below 65536 never parses, so the result is always in range.
  int EffectivePort() const;

  friend bool operator==(const URL&, const URL&) = default;
};

// Parses an absolute or relative URL. Fails, with a text that never holds the query, on control
// characters, an empty scheme before ":" ("missing protocol scheme"), an invalid host character
// or a port that is not a number up to 65535.
Result<URL> ParseURL(std::string_view raw);

// scheme://host[:port]/path of a URL: drops the query ("?..."), the fragment ("#...") and any
// user information ("user:pass@"). Works on text that does not parse too, so it is safe for any
// URL that is about to appear in a message.
std::string RedactURL(std::string_view url);

// The URL of `path` on the origin (scheme, host and port) of `base`: base without its trailing
// "/" followed by path. Meant for paths a peer hands out, which must never steer a request (and
// the credentials it may carry) to another origin: path must begin with a single "/" and hold no
// "@", backslash or control character, and the joined URL must parse with base's scheme, user
// information, host and port. Errors: `path "<path>" does not stay on <base, redacted>`, "parse
// ...".
Result<std::string> URLOnOrigin(std::string_view base, std::string_view path);

// Escapes s for use as a query key or value: letters, digits and "-_.~" are kept, a space
// becomes "+", every other byte "%XX" (upper-case hex).
std::string QueryEscape(std::string_view s);
// Escapes s for use as one path segment: letters, digits, "-_.~" and "$&+:=@" are kept, every
// other byte (space and "/" included) becomes "%XX".
std::string PathEscape(std::string_view s);
// "k1=v1&k2=v2" with both sides query-escaped, sorted by key (values of one key keep their
// order). An empty list gives "".
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> pairs);

// ---- Headers ----

// Header fields with case-insensitive names; a name may appear several times, in order.
class Headers {
 public:
  void Add(std::string name, std::string value);
  // The first value of the name, or nullopt.
  std::optional<std::string> Get(std::string_view name) const;
  // Every value of the name, in order received.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& Entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// ---- Requests ----

// One part of a multipart/form-data body. A part with a file name is a file part (its content
// type defaults to "application/octet-stream"); without one it is a plain field. The content
// is `data`, unless `file_path` is set, in which case it is streamed from that file.
struct FormPart {
  std::string Name;
  std::string Data;
  std::string FilePath;
  std::string Filename;
  std::string ContentType;

  static FormPart Field(std::string name, std::string value);
  // A file part streamed from disk.
  static FormPart File(std::string name, std::string path, std::string filename,
                       std::string content_type = "application/octet-stream");
  // A file part whose bytes are in memory.
  static FormPart Bytes(std::string name, std::string data, std::string filename,
                        std::string content_type = "application/octet-stream");
};

struct NoBody {};
// The body held in memory.
struct BytesBody {
  std::string Data;
};
// The body streamed from a regular file, whose size is sent as Content-Length.
struct FileBody {
  std::string Path;
};
// A multipart/form-data body with a generated boundary; the Content-Type header is set by Do.
// Every file is opened before anything is sent.
struct MultipartBody {
  std::vector<FormPart> Parts;
};
// A body of unknown length, produced while it is sent and sent with chunked transfer encoding,
// so that a large body never has to exist whole. `read` runs on the thread that called Do: it
// fills the front of buf and returns the count written, 0 at the end of the body, or an error,
// which aborts the request (Do then fails with that error as its cause). It is not called again
// after it returned 0 or an error. The body cannot be rewound: a redirect that must resend it
// fails the request.
struct StreamBody {
  std::function<Result<size_t>(std::span<char> buf)> Read;
};
using Body = std::variant<NoBody, BytesBody, FileBody, MultipartBody, StreamBody>;

struct Request {
  std::string Method = "GET";
  std::string Url;
  std::vector<std::pair<std::string, std::string>> Headers;
  http::Body Body;
  // Limit of the whole request, body transfer included; zero means none. The caller's Context
  // limits it too.
  Duration Timeout{0};
  // Limit of connecting (DNS, TCP, TLS); zero means the library's default.
  Duration ConnectTimeout{0};
  bool FollowRedirects = true;
  int MaxRedirects = 10;
  // Largest response body accepted, zero for unlimited. A bigger body fails the request with
  // "response body exceeds N bytes" unless TruncateResponse is set, in which case the first
  // MaxResponseBytes bytes are kept, the rest is not read and the answer is returned. A body
  // whose declared Content-Length is already too big fails before any of it is read.
  int64_t MaxResponseBytes = 0;
  bool TruncateResponse = false;
  // When positive, the limit of the body of an answer outside 2xx: the first that many bytes are
  // kept, the rest is not read, and the answer is returned with its status (an error page is
  // read only as far as a message needs it).
  int64_t MaxErrorResponseBytes = 0;
  // When set, a 2xx body is written to this file (created or truncated, mode 0644, flushed to
  // disk before Do returns) instead of to Response::Body, and the file is removed again when Do
  // fails. The body of any other status is kept in Response::Body (limits as above), so that
  // an error page never lands in the target file.
  std::string ResponseFile;
  // When set, a 2xx body is handed to this function chunk by chunk, in order, instead of going to
  // Response::Body or ResponseFile (MaxResponseBytes and TruncateResponse apply first), so a
  // caller can hash and store a download in one pass. An error it returns stops the transfer and
  // becomes Do's error. Called on the thread running Do.
  std::function<Status(std::string_view chunk)> ResponseSink;
  // When set, Do returns as soon as the headers of the final answer have arrived and leaves its
  // body unread (Response::Body stays empty, ResponseFile and ResponseSink are not used): for a
  // probe that needs only the status of an answer that may stream for as long as it likes.
  bool HeadersOnly = false;
};

struct Response {
  int Status = 0;
  // Headers of the final answer (after redirects).
  http::Headers Headers;
  // The body, unless it went to Request::ResponseFile.
  std::string Body;
  // Body bytes received (kept), wherever they went.
  int64_t BodyBytes = 0;
  // The URL of the final answer, redacted (see RedactURL).
  std::string EffectiveUrl;
  // True when TruncateResponse cut the body short.
  bool Truncated = false;
};

// The detail of a failed transfer. `code` is the transfer library's error number; timed_out is
// set when Request::Timeout or the connect time-out expired, and then the error is also
// recognisable as kErrDeadlineExceeded.
class TransportError : public ErrorDetail {
 public:
  TransportError(std::string message, int code, bool timed_out);
  std::string Message() const override { return message_; }
  const Error* Unwrap() const override;
  int Code() const { return code_; }
  bool TimedOut() const { return timed_out_; }

 private:
  std::string message_;
  int code_;
  bool timed_out_;
};

// The detail of a body over Request::MaxResponseBytes.
class ResponseTooLargeError : public ErrorDetail {
 public:
  explicit ResponseTooLargeError(int64_t limit) : limit_(limit) {}
  std::string Message() const override;
  int64_t Limit() const { return limit_; }

 private:
  int64_t limit_;
};

// True when err holds a TransportError anywhere in its chain.
bool IsTransportError(const Error& err);

// True for the statuses that say "try again later" rather than "never": 408, 429 and 5xx.
bool IsTransientStatus(int status);

// The wait a Retry-After value asks for at `now`: seconds as a decimal integer, or an HTTP date
// (IMF-fixdate, RFC 850, asctime). Zero for an empty, unparsable, non-positive or past value;
// Duration::max() for a count of seconds too large to hold. Callers cap it.
Duration ParseRetryAfter(std::string_view value, TimePoint now);

// The standard reason phrase of an HTTP status ("Not Found" for 404), or "" for a code without one.
std::string_view StatusText(int status);

// Sends the request and returns the final answer, whatever its status.
//
// Errors, each in the form `METHOD "redacted-url": cause`:
//  - the Context ended: the cause is the context's error, so Is(kErrCanceled) or
//    Is(kErrDeadlineExceeded) holds; the transfer stops at once;
//  - a transfer failure: a TransportError (connection refused, TLS, time-out, too many
//    redirects, ...);
//  - a body over MaxResponseBytes: a ResponseTooLargeError;
//  - a request body or response file that cannot be opened, read or written.
// TLS peers are verified against the system's CA bundle. Redirects are followed only to http
// and https URLs.
Result<Response> Do(const Context& ctx, const Request& req);

}  // namespace qv::base::http
