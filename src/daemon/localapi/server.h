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
// after a few seconds. The connections open at once are capped (ConnectionCap) well inside the
// process's descriptor limit, so that a crowd of local clients cannot take the descriptors the
// dispatches need: a new connection beyond the cap closes the one kept alive idle longest first,
// else the oldest of those still waiting for their request (slow with the header, or accepted and
// not read yet); when every connection has a request being served the new one is closed at once.
// Bodies above kMaxBodyBytes are refused with 413 as they are read, also when no length was
// declared; a body is read only when the handler asks for it, so the bodies of requests refused
// before that (the unauthenticated ones) are never read, and their connection closes after the
// answer.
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
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "daemon/localapi/handler.h"

namespace qv::daemon::localapi {

// What the daemon itself holds whatever it runs: standard streams, the runtime lock, the
// listening socket, the event loops' own descriptors, the signal watcher, the server connection.
inline constexpr size_t kDaemonDescriptors = 32;
// The most one dispatch holds at once, with room to spare: the ledger and its snapshot being
// replaced (3), the agent's start (three pipes and the report pipe, 8), the package and its
// temporary file (2), a git run (its pipes and /dev/null, 5), uploads (a connection and the file
// each, 4), progress and artifact files being replaced or walked (4).
inline constexpr size_t kDescriptorsPerDispatch = 32;
// The cap never goes below this, so that the API (its /health, the agents' reports) still answers
// under a descriptor limit too small for the reserve.
inline constexpr size_t kMinConnections = 8;

// The descriptors kept free for the daemon itself and `slots` dispatches at once (one at least).
constexpr size_t DescriptorReserveFor(size_t slots) {
  return kDaemonDescriptors + kDescriptorsPerDispatch * (slots > 0 ? slots : 1);
}

// How many connections the API holds at once under a descriptor limit of `limit`: what the limit
// leaves above `reserve`, at most `max_connections`, and never less than kMinConnections (nor
// than 1 when max_connections is smaller).
size_t ConnectionCap(uint64_t limit, size_t reserve, size_t max_connections);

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
  // The cap on open connections is ConnectionCap(the descriptor limit, DescriptorReserve,
  // MaxConnections), the limit being the process's soft RLIMIT_NOFILE as it is at each accept,
  // so that a limit lowered while the daemon runs lowers the cap with it.
  size_t MaxConnections = 1024;
  // Descriptors the connections leave free for the rest of the daemon (DescriptorReserveFor).
  size_t DescriptorReserve = DescriptorReserveFor(1);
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
