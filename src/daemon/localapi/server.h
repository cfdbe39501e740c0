// The local HTTP API on a socket.
//
// Listens on a host:port address (port 0 picks a free port), serves an HttpHandler with one
// thread per open connection (a local start holds its request for the whole dispatch, and the
// agent's callbacks must still get through meanwhile), gives every request a context that ends
// when the server stops, allows 5 s for reading a request's header, and stops within 5 s when
// the handlers honour that context.
//
// Bodies above kMaxBodyBytes are refused with 413 as they are read, also when no length was
// declared. An exception escaping the handler is answered 500 with a fixed JSON error; its text is
// logged, never sent.
//
// Thread-safety: Addr may be called from any thread; Stop and the destructor from one owner.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "daemon/localapi/handler.h"

namespace qv::daemon::localapi {

class Server {
 public:
  // Binds `addr` and starts serving `handler` on a thread owned by the server. Errors:
  // `invalid listen address "<addr>"`, "listen <addr>: <reason>".
  static Result<std::unique_ptr<Server>> Listen(std::string_view addr,
                                                std::shared_ptr<HttpHandler> handler);

  // Stop().
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address, "127.0.0.1:<port>".
  const std::string& Addr() const { return addr_; }

  // Stops accepting, ends the request context and waits for running requests to finish.
  // Idempotent.
  void Stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
  std::string addr_;
};

}  // namespace qv::daemon::localapi
