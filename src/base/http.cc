// The HTTP client on libcurl.
//
// Each Do owns one easy handle inside one multi handle of its own: the multi interface lets the
// calling thread sleep in curl_multi_poll and be woken at once (curl_multi_wakeup) when the
// caller's Context ends, so cancellation does not wait for curl's once-a-second progress tick.
#include "base/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <memory>
#include <mutex>

#include "base/fs.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace qv::base::http {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

const Error& DeadlineCause() {
  static const Error kCause = Error::Of(kErrDeadlineExceeded);
  return kCause;
}

// Opens a regular file for streaming into a request; gives its size.
Result<std::pair<UniqueFd, int64_t>> OpenForRead(std::string_view what, const std::string& path) {
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.Get() < 0) return Fail(fs::MakePathError(fmt::format("open {}", what), path, errno));
  struct stat st {};
  if (::fstat(f.Get(), &st) != 0)
    return Fail(fs::MakePathError(fmt::format("stat {}", what), path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("{} {} is not a regular file", what, path));
  return std::pair<UniqueFd, int64_t>(std::move(f), static_cast<int64_t>(st.st_size));
}

// A readable file streamed as a request body or a form part.
struct Source {
  UniqueFd File;
  std::string Path;
  std::optional<base::Error> Error;
};

size_t ReadSource(char* buf, size_t size, size_t nitems, void* arg) {
  auto* src = static_cast<Source*>(arg);
  for (;;) {
    ssize_t n = ::read(src->File.Get(), buf, size * nitems);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    src->Error = fs::MakePathError("read", src->Path, errno);
    return CURL_READFUNC_ABORT;
  }
}

// A StreamBody being sent.
struct StreamSource {
  const StreamBody* Body = nullptr;
  bool Ended = false;
  std::optional<base::Error> Error;
};

size_t ReadStream(char* buf, size_t size, size_t nitems, void* arg) {
  auto* src = static_cast<StreamSource*>(arg);
  if (src->Ended) return 0;
  Result<size_t> n = Fail(Error::New("stream body has no reader"));
  if (src->Body->Read) {
    // The reader runs inside curl's C frames, which an exception must not cross.
    try {
      n = src->Body->Read(std::span<char>(buf, size * nitems));
    } catch (const std::exception& e) {
      n = Fail(Errorf("stream body: {}", e.what()));
    }
  }
  if (!n) {
    src->Ended = true;
    src->Error = n.error();
    return CURL_READFUNC_ABORT;
  }
  if (*n == 0) src->Ended = true;
  return std::min(*n, size * nitems);
}

int SeekSource(void* arg, curl_off_t offset, int origin) {
  auto* src = static_cast<Source*>(arg);
  return ::lseek(src->File.Get(), static_cast<off_t>(offset), origin) < 0 ? CURL_SEEKFUNC_FAIL
                                                                          : CURL_SEEKFUNC_OK;
}

// State shared with the callbacks of one transfer.
struct Transfer {
  const Request* Req = nullptr;
  const Context* Ctx = nullptr;
  CURL* Easy = nullptr;
  Response Resp;
  // The response body's destination, decided on its first byte (or at the end when empty).
  bool Decided = false;
  bool ToFile = false;
  bool ToSink = false;
  // The body limit of the answer being received (MaxResponseBytes or, outside 2xx,
  // MaxErrorResponseBytes).
  int64_t Limit = 0;
  bool Truncate = false;
  UniqueFd Out;
  bool FileCreated = false;
  std::optional<Error> WriteError;
  bool TooLarge = false;
  // Request::HeadersOnly: the final answer's headers are complete and the transfer was stopped.
  bool HeadersDone = false;
};

bool IsSuccess(long status) { return status >= 200 && status <= 299; }

Status OpenResponseFile(Transfer& t) {
  UniqueFd f(
      ::open(t.Req->ResponseFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, fs::kFileMode));
  if (f.Get() < 0)
    return Fail(fs::MakePathError("create response file", t.Req->ResponseFile, errno));
  t.Out = std::move(f);
  t.FileCreated = true;
  return Ok();
}

// Sets the body limit of an answer with this status.
void SetLimit(Transfer& t, long status) {
  t.Limit = t.Req->MaxResponseBytes;
  t.Truncate = t.Req->TruncateResponse;
  if (!IsSuccess(status) && t.Req->MaxErrorResponseBytes > 0) {
    // An error page is read only as far as a message needs it; the answer's status still counts.
    t.Limit = t.Req->MaxErrorResponseBytes;
    t.Truncate = true;
  }
}

void Decide(Transfer& t) {
  if (t.Decided) return;
  t.Decided = true;
  long status = 0;
  curl_easy_getinfo(t.Easy, CURLINFO_RESPONSE_CODE, &status);
  t.ToSink = t.Req->ResponseSink && IsSuccess(status);
  t.ToFile = !t.ToSink && !t.Req->ResponseFile.empty() && IsSuccess(status);
  SetLimit(t, status);
  if (t.ToFile) {
    if (auto st = OpenResponseFile(t); !st) t.WriteError = st.error();
  }
}

size_t OnBody(char* data, size_t size, size_t nmemb, void* arg) {
  auto& t = *static_cast<Transfer*>(arg);
  size_t len = size * nmemb;
  Decide(t);
  if (t.WriteError) return 0;
  size_t keep = len;
  int64_t limit = t.Limit;
  if (limit > 0 && t.Resp.BodyBytes + static_cast<int64_t>(len) > limit) {
    if (!t.Truncate) {
      t.TooLarge = true;
      return 0;
    }
    keep = static_cast<size_t>(limit - t.Resp.BodyBytes);
    t.Resp.Truncated = true;
  }
  if (t.ToSink) {
    if (auto st = t.Req->ResponseSink(std::string_view(data, keep)); !st) {
      t.WriteError = st.error();
      return 0;
    }
  } else if (t.ToFile) {
    if (int err = fs::WriteAll(t.Out.Get(), std::string_view(data, keep)); err != 0) {
      t.WriteError = fs::MakePathError("write response file", t.Req->ResponseFile, err);
      return 0;
    }
  } else {
    t.Resp.Body.append(data, keep);
  }
  t.Resp.BodyBytes += static_cast<int64_t>(keep);
  // Returning less than len stops the transfer; a truncated answer is complete for the caller.
  return t.Resp.Truncated ? 0 : len;
}

// The answer's Content-Length, or -1 when it has none that reads as a number.
int64_t DeclaredLength(const Headers& headers) {
  const std::optional<std::string> v = headers.Get("Content-Length");
  if (!v) return -1;
  int64_t n = -1;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size()) return -1;
  return n;
}

size_t OnHeader(char* data, size_t size, size_t nitems, void* arg) {
  auto& t = *static_cast<Transfer*>(arg);
  size_t len = size * nitems;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (text::HasPrefix(line, "HTTP/")) {
    // A new answer (after a redirect or an interim 1xx): only the final one counts.
    t.Resp.Headers = Headers();
    t.Resp.Body.clear();
    t.Resp.BodyBytes = 0;
    t.Resp.Truncated = false;
    t.Decided = false;
    if (t.Out.Get() >= 0 && ::ftruncate(t.Out.Get(), 0) == 0) ::lseek(t.Out.Get(), 0, SEEK_SET);
    return len;
  }
  if (line.empty()) {
    // The end of one answer's headers. An interim answer (1xx) or a redirect that will be
    // followed is not the final one.
    long status = 0;
    curl_easy_getinfo(t.Easy, CURLINFO_RESPONSE_CODE, &status);
    const bool followed =
        t.Req->FollowRedirects && status >= 300 && status <= 399 && t.Resp.Headers.Has("Location");
    if (status < 200 || followed) return len;
    if (t.Req->HeadersOnly) {
      t.HeadersDone = true;
      return 0;  // stops the transfer before the body
    }
    // A body declared bigger than the caller takes is refused before a byte of it is read (an
    // answer to HEAD declares the length of a body it never sends).
    SetLimit(t, status);
    if (t.Limit > 0 && !t.Truncate && t.Req->Method != "HEAD" &&
        DeclaredLength(t.Resp.Headers) > t.Limit) {
      t.TooLarge = true;
      return 0;
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0 && line.front() != ' ' && line.front() != '\t') {
    t.Resp.Headers.Add(std::string(line.substr(0, colon)),
                       std::string(text::TrimSpace(line.substr(colon + 1))));
  }
  return len;
}

int OnProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(arg);
  return t.Ctx->Done() ? 1 : 0;
}

// Text of a curl failure with anything that might echo the URL's secret parts scrubbed.
std::string CurlText(CURLcode code, const char* errbuf, const std::string& url) {
  // The error buffer is the more specific text ("Failed to connect to 127.0.0.1 port 1 ...");
  // it is empty for failures found before the transfer starts.
  std::string msg = errbuf;
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
  if (msg.empty()) msg = curl_easy_strerror(code);
  std::string redacted = RedactURL(url);
  msg = text::ReplaceAll(msg, url, redacted);
  if (auto q = url.find_first_of("?#"); q != std::string::npos && q + 1 < url.size()) {
    msg = text::ReplaceAll(msg, url.substr(q + 1), "[redacted]");
  }
  return msg;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

bool HasHeader(const Request& req, std::string_view name) {
  for (const auto& [k, v] : req.Headers) {
    if (text::EqualFold(k, name)) return true;
  }
  return false;
}

}  // namespace

// ---- Headers ----

void Headers::Add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (text::EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (text::EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

// ---- Form parts ----

FormPart FormPart::Field(std::string name, std::string value) {
  FormPart p;
  p.Name = std::move(name);
  p.Data = std::move(value);
  return p;
}

FormPart FormPart::File(std::string name, std::string path, std::string filename,
                        std::string content_type) {
  FormPart p;
  p.Name = std::move(name);
  p.FilePath = std::move(path);
  p.Filename = std::move(filename);
  p.ContentType = std::move(content_type);
  return p;
}

FormPart FormPart::Bytes(std::string name, std::string data, std::string filename,
                         std::string content_type) {
  FormPart p;
  p.Name = std::move(name);
  p.Data = std::move(data);
  p.Filename = std::move(filename);
  p.ContentType = std::move(content_type);
  return p;
}

// ---- Errors ----

TransportError::TransportError(std::string message, int code, bool timed_out)
    : message_(std::move(message)), code_(code), timed_out_(timed_out) {}

const Error* TransportError::Unwrap() const { return timed_out_ ? &DeadlineCause() : nullptr; }

std::string ResponseTooLargeError::Message() const {
  return fmt::format("response body exceeds {} bytes", limit_);
}

bool IsTransportError(const Error& err) { return err.As<TransportError>() != nullptr; }

// ---- Do ----

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

namespace {

// A header the request may not carry: an empty name, a name with a separator or white space, a
// value with a line break. Nullopt when all are sound.
std::optional<Error> InvalidHeader(const Request& req) {
  for (const auto& [k, v] : req.Headers) {
    bool bad_name = k.empty() || k.find_first_of(":\r\n \t") != std::string::npos;
    if (bad_name || v.find_first_of("\r\n") != std::string::npos) {
      return Errorf("invalid header {}", text::Quote(k));
    }
  }
  return std::nullopt;
}

long Milliseconds(Duration d) {
  return static_cast<long>(
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

// The handle's options other than headers and body: URL, protocols, redirects, TLS checks,
// timeouts and the callbacks into `t`. curl writes its failure text into `errbuf`.
void SetTransferOptions(CURL* e, const Request& req, Transfer& t, char* errbuf) {
  curl_easy_setopt(e, CURLOPT_URL, req.Url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.FollowRedirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(req.MaxRedirects));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (req.Timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, Milliseconds(req.Timeout));
  }
  if (req.ConnectTimeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, Milliseconds(req.ConnectTimeout));
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
}

// The request's header lines. curl sends "Name;" for a header with an empty value; "Expect:"
// stops the 100-continue round trip on bodies.
std::unique_ptr<curl_slist, SlistDeleter> HeaderList(const Request& req) {
  curl_slist* raw_headers = nullptr;
  for (const auto& [k, v] : req.Headers) {
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    raw_headers = curl_slist_append(raw_headers, line.c_str());
  }
  if (!HasHeader(req, "Expect")) raw_headers = curl_slist_append(raw_headers, "Expect:");
  return std::unique_ptr<curl_slist, SlistDeleter>(raw_headers);
}

// What a request body reads from. It stays alive (and its files open) until the transfer ends
// and never moves once attached: curl holds pointers into it.
struct BodySources {
  std::vector<std::unique_ptr<Source>> Sources;
  std::unique_ptr<curl_mime, MimeDeleter> Mime;
  http::StreamSource StreamSource;

  // The first read failure of a file or a stream, if any.
  std::optional<Error> ReadError() const {
    std::optional<Error> err;
    for (const auto& s : Sources) {
      if (s->Error) err = *s->Error;
    }
    if (StreamSource.Error) err = *StreamSource.Error;
    return err;
  }
};

// A regular file opened as a body source, kept in `body`.
Result<std::pair<Source*, int64_t>> AddFileSource(BodySources& body, std::string_view what,
                                                  const std::string& path) {
  auto opened = OpenForRead(what, path);
  if (!opened) return Fail(opened.error());
  auto src = std::make_unique<Source>();
  src->File = std::move(opened->first);
  src->Path = path;
  Source* raw = src.get();
  body.Sources.push_back(std::move(src));
  return std::make_pair(raw, opened->second);
}

Status AttachMultipart(CURL* e, const MultipartBody& form, BodySources& body) {
  body.Mime.reset(curl_mime_init(e));
  for (const FormPart& p : form.Parts) {
    curl_mimepart* part = curl_mime_addpart(body.Mime.get());
    curl_mime_name(part, p.Name.c_str());
    if (!p.FilePath.empty()) {
      auto src = AddFileSource(body, "form file", p.FilePath);
      if (!src) return Fail(src.error());
      curl_mime_data_cb(part, static_cast<curl_off_t>(src->second), ReadSource, SeekSource, nullptr,
                        src->first);
    } else {
      curl_mime_data(part, p.Data.data(), p.Data.size());
    }
    if (!p.Filename.empty()) {
      curl_mime_filename(part, p.Filename.c_str());
      curl_mime_type(part,
                     p.ContentType.empty() ? "application/octet-stream" : p.ContentType.c_str());
    } else if (!p.ContentType.empty()) {
      curl_mime_type(part, p.ContentType.c_str());
    }
  }
  curl_easy_setopt(e, CURLOPT_MIMEPOST, body.Mime.get());
  return {};
}

// The request's method and body on the handle; a file that cannot be opened fails it.
Status AttachBody(CURL* e, const Request& req, BodySources& body) {
  const bool is_post = req.Method == "POST";
  if (std::holds_alternative<NoBody>(req.Body)) {
    if (req.Method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (req.Method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (is_post || req.Method == "PUT" || req.Method == "PATCH") {
      // An explicit empty body, so that Content-Length: 0 is sent.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, 0L);
      curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, "");
    }
  } else if (auto* bytes = std::get_if<BytesBody>(&req.Body)) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes->Data.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, bytes->Data.data());
  } else if (auto* file = std::get_if<FileBody>(&req.Body)) {
    auto src = AddFileSource(body, "request body file", file->Path);
    if (!src) return Fail(src.error());
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(src->second));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, ReadSource);
    curl_easy_setopt(e, CURLOPT_READDATA, src->first);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, SeekSource);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, src->first);
  } else if (auto* form = std::get_if<MultipartBody>(&req.Body)) {
    QV_RETURN_IF_ERROR(AttachMultipart(e, *form, body));
  } else if (auto* stream = std::get_if<StreamBody>(&req.Body)) {
    // No size: curl sends the body chunked.
    body.StreamSource.Body = stream;
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, ReadStream);
    curl_easy_setopt(e, CURLOPT_READDATA, &body.StreamSource);
  }
  const bool plain_read =
      std::holds_alternative<NoBody>(req.Body) && (req.Method == "GET" || req.Method == "HEAD");
  if (!is_post && !plain_read) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  return {};
}

// How the multi loop ended.
struct TransferEnd {
  bool Canceled = false;
  std::optional<Error> MultiError;
  CURLcode Code = CURLE_OK;
};

// Runs the transfer, waking up as soon as the caller's context ends. The handle leaves the multi
// handle before this returns.
TransferEnd RunTransfer(const Context& ctx, CURLM* m, CURL* e) {
  curl_multi_add_handle(m, e);
  ContextCallback wake = ctx.OnDone([m] { curl_multi_wakeup(m); });
  TransferEnd end;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      end.MultiError = Error::New(curl_multi_strerror(mc));
      break;
    }
    if (running == 0) break;
    if (ctx.Done()) {
      end.Canceled = true;
      break;
    }
    mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      end.MultiError = Error::New(curl_multi_strerror(mc));
      break;
    }
  }
  wake.Reset();
  if (!end.Canceled && !end.MultiError) {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) end.Code = msg->data.result;
    }
  }
  curl_multi_remove_handle(m, e);
  return end;
}

// The error that explains the outcome of an ended transfer, if any: the first that applies wins.
// Settles the response file of a body that went to one (synced and closed).
std::optional<Error> TransferError(const Context& ctx, const Request& req, Transfer& t,
                                   const TransferEnd& end, const BodySources& body,
                                   const char* errbuf) {
  std::optional<Error> err;
  const CURLcode code = end.Code;
  if (end.Canceled || (code == CURLE_ABORTED_BY_CALLBACK && ctx.Done())) {
    err = *ctx.Err();
  } else if (end.MultiError) {
    err = *end.MultiError;
  } else if (t.TooLarge) {
    err = Error::Make<ResponseTooLargeError>(t.Limit);
  } else if (t.WriteError) {
    err = *t.WriteError;
  } else if (code == CURLE_ABORTED_BY_CALLBACK || code == CURLE_READ_ERROR) {
    err = body.ReadError();
  }
  const bool stopped_on_purpose = code == CURLE_WRITE_ERROR && (t.Resp.Truncated || t.HeadersDone);
  if (!err && code != CURLE_OK && !stopped_on_purpose) {
    bool timed_out = code == CURLE_OPERATION_TIMEDOUT;
    err = Error::Make<TransportError>(CurlText(code, errbuf, req.Url), static_cast<int>(code),
                                      timed_out);
  }
  if (!err && !t.HeadersDone) {
    // An empty 2xx body still produces the (empty) file.
    Decide(t);
    if (t.WriteError) err = *t.WriteError;
  }
  if (!err && t.ToFile) {
    if (::fsync(t.Out.Get()) != 0) {
      err = fs::MakePathError("sync response file", req.ResponseFile, errno);
    } else if (t.Out.Close() != 0) {
      err = fs::MakePathError("close response file", req.ResponseFile, errno);
    }
  }
  return err;
}

}  // namespace

Result<Response> Do(const Context& ctx, const Request& req) {
  GlobalInit();
  const std::string redacted = RedactURL(req.Url);
  auto fail = [&](const Error& cause) {
    return Fail(Wrapf(cause, "{} {}: {}", req.Method, text::Quote(redacted), cause));
  };
  if (auto err = ctx.Err()) return fail(*err);
  if (req.Method.empty()) return fail(Error::New("method is required"));
  if (auto err = InvalidHeader(req)) return fail(*err);

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return fail(Error::New("cannot create transfer handle"));
  CURL* e = easy.get();

  Transfer t;
  t.Req = &req;
  t.Ctx = &ctx;
  t.Easy = e;
  char errbuf[CURL_ERROR_SIZE] = {0};
  SetTransferOptions(e, req, t, errbuf);
  std::unique_ptr<curl_slist, SlistDeleter> header_list = HeaderList(req);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());
  BodySources body;
  if (Status s = AttachBody(e, req, body); !s) return fail(s.error());

  const TransferEnd end = RunTransfer(ctx, multi.get(), e);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  t.Resp.Status = static_cast<int>(status);
  char* effective = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
    t.Resp.EffectiveUrl = RedactURL(effective);
  }
  if (std::optional<Error> err = TransferError(ctx, req, t, end, body, errbuf)) {
    if (t.FileCreated) {
      t.Out.Reset();
      ::unlink(req.ResponseFile.c_str());
    }
    return fail(*err);
  }
  return std::move(t.Resp);
}

}  // namespace qv::base::http
