// The handler of the local HTTP API.
//
// Three kinds of caller use it: local tools asking for health, runtimes and dispatches; a local
// client starting a dispatch directly; and the agent of a running dispatch calling back with its
// dispatch's bearer token (step events, comments, status, hand-off, subagents, repository
// checkout). Apart from GET /health, every route that is not an agent callback requires the
// daemon's own control token, so that other local users cannot list, start or cancel work.
//
// The handler is independent of the HTTP server: it takes an HttpRequest and returns an
// HttpResponse, and reads the request body only once a route has got that far. Server (server.h)
// puts it on a socket.
//
// Thread-safety: ServeHTTP may be called from many threads at once; the handler holds no mutable
// state. It never throws: an exception from a collaborator is answered 500 with a fixed message.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "daemon/localapi/interfaces.h"

namespace qv::daemon::localapi {

// Request bodies larger than this are refused with 413, counted as they are read.
inline constexpr size_t kMaxBodyBytes = size_t{16} << 20;
inline constexpr Sentinel kErrBodyTooLarge{"request body exceeds 16777216 bytes"};

struct HttpRequest {
  std::string Method;
  std::string Path;           // percent-decoded
  std::string Authorization;  // the first "Authorization" header, "" when absent
  // Reads the whole body, failing with kErrBodyTooLarge once more than `limit` bytes have come;
  // other failures are transport errors. Empty function: the request has no body.
  std::function<Result<std::string>(size_t limit)> ReadBody;
  // Ends when the server stops; handed to every collaborator.
  Context Ctx = Context::Background();
};

struct HttpResponse {
  int Status = 200;
  std::string ContentType;
  std::string Body;
};

using Respond = std::function<void(HttpResponse)>;

class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  virtual HttpResponse ServeHTTP(const HttpRequest& req) = 0;
  // Answers through respond, called exactly once, perhaps later and from another thread: a
  // request that waits (a local start, for its whole dispatch) then holds no thread meanwhile.
  // Copies what it keeps of req. This form answers ServeHTTP's response at once.
  virtual void ServeHTTPAsync(const HttpRequest& req, Respond respond) { respond(ServeHTTP(req)); }
  // True when serving req neither reads a body nor waits for anything, so that the server may
  // answer it on the thread that read it.
  virtual bool ServesInline(const HttpRequest& /*req*/) const { return false; }
};

struct ServerOptions {
  std::shared_ptr<StateProvider> State;
  // Also searched for the optional sinks of interfaces.h.
  std::shared_ptr<EventSink> Sink;
  std::shared_ptr<LocalDispatchStarter> Starter;  // may be absent: local start answers 501
  std::shared_ptr<TokenVerifier> Verifier;
  // The daemon's control token (LoadOrCreateControlToken). Empty: no control route can be opened.
  std::string ControlToken;
};

// The API's handler over the given collaborators.
std::shared_ptr<HttpHandler> NewServerWithOptions(ServerOptions opts);

// The token of an "Authorization" value: present only when the value is longer than 7
// characters, starts with "bearer " in any case, and the rest trimmed of white space is not empty.
std::string BearerToken(std::string_view authorization);

// serve(), or a 500 with the fixed JSON error "internal error" when it throws; the exception's
// text is logged (redacted) and never sent.
HttpResponse GuardedServe(const HttpRequest& req, const std::function<HttpResponse()>& serve);

// The JSON answer envelope: status, Content-Type "application/json", compact JSON and a newline.
HttpResponse JSONResponse(int status, const base::json::OrderedValue& v);
// {"error": message} with the status.
HttpResponse ErrorResponse(int status, std::string_view message);

}  // namespace qv::daemon::localapi
