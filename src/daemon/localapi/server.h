// The local HTTP API on a socket.
//
// Listens on a host:port address (port 0 picks a free port) and serves an HttpHandler from a
// small fixed set of I/O threads with asynchronous reads and writes, so that no number of slow or
// idle clients holds a thread. A request the handler serves inline (HttpHandler::ServesInline:
// GET /health) is answered on the I/O thread that read it; any other runs on a task of its own
// and may answer later from elsewhere (HttpHandler::ServeHTTPAsync), so that a local start
// waiting for its dispatch holds no thread while the agents' callbacks are answered beside it.
//
// Limits (ServerLimits): the request line and header fields at most 64 KiB and 100 fields
// (answered 431 and closed beyond); the whole header block must arrive within 5 s of the
// request's first byte, or the connection is closed; a connection idle between requests is closed
// after a few seconds; at most 1,024 connections are open, a new one beyond that closing the
// oldest idle one first. Bodies above kMaxBodyBytes are refused with 413 as they are read, also
// when no length was declared; a body is read only when the handler asks for it, so the bodies of
// requests refused before that (the unauthenticated ones) are never read, and their connection
// closes after the answer.
//
// Once the server stops, no handler starts: a request whose header completes then is closed
// without an answer.
//
// Every request has a context that ends when the server stops or when its client hangs up (the
// connection's read side reaches its end while the request is served). An exception escaping the
// handler is answered 500 with a fixed JSON error; its text is logged, never sent.
//
// Thread-safety: Addr may be called from any thread; Stop and the destructor from one owner.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "daemon/localapi/handler.h"

namespace qv::daemon::localapi {

struct ServerLimits {
  size_t MaxHeaderBytes = size_t{64} << 10;  // request line and header fields
  size_t MaxHeaderFields = 100;
  // From the first byte of a request to the end of its header block.
  std::chrono::milliseconds HeaderTimeout{5000};
  // Between requests on a connection, and from the accept to the first byte.
  std::chrono::milliseconds IdleTimeout{5000};
  // Between two reads of a body the handler asked for.
  std::chrono::milliseconds BodyReadTimeout{5000};
  // After an answer that leaves request bytes unread, how long in all what the client still sends
  // is dropped before the connection closes, so that a client still sending gets to read the
  // answer instead of a reset.
  std::chrono::milliseconds LingerTime{5000};
  size_t MaxConnections = 1024;
  int IOThreads = 2;
};

struct ServeOptions {
  ServerLimits Limits;
  // Called once, from a thread of the server, when serving ends without Stop (the listening
  // socket failed): the API is no longer reachable.
  std::function<void(const Error&)> OnServeError;
};

class Server {
 public:
  // Binds `addr` and starts serving `handler`. Errors: `invalid listen address "<addr>"`,
  // "listen <addr>: <reason>".
  static Result<std::unique_ptr<Server>> Listen(std::string_view addr,
                                                std::shared_ptr<HttpHandler> handler,
                                                ServeOptions opts = {});

  // Stop().
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address, "127.0.0.1:<port>".
  const std::string& Addr() const { return addr_; }

  // Stops accepting, closes every connection, ends the request contexts and waits for running
  // handlers to return. Idempotent.
  void Stop();

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);

  std::shared_ptr<Impl> impl_;
  std::string addr_;
};

}  // namespace qv::daemon::localapi
