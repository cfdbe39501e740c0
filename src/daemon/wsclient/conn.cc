// The Beast/Asio side of the connection. Every network operation runs on one I/O thread owned by
// the connection (which serialises them, as the WebSocket stream needs); callers wait for the
// completion of the operation they started. A deadline or the end of a context closes the socket,
// which completes the pending operations with an error.
#include "daemon/wsclient/conn.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "base/hash.h"
#include "base/http.h"
#include "base/log.h"
#include "base/text.h"

namespace qv::daemon::wsclient {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace http = base::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

// Keeps the system's text behind the name of the operation, in the form "read: <message>".
Error netError(std::string_view op, const ErrorCode& ec) {
  return Error::New(fmt::format("{}: {}", op, ec.message()));
}

// Wraps the deadline error instead of creating a new one, so that kErrDeadlineExceeded stays the
// cause beneath the operation's name.
Error timeoutError(std::string_view op) {
  return Error::Of(base::kErrDeadlineExceeded).Wrap(fmt::format("{}: i/o timeout", op));
}

}  // namespace

// Code 1000 with reason "bye" gives "websocket: close 1000 (bye)"; without a reason the
// parentheses are left out.
std::string CloseError::Message() const {
  if (reason_.empty()) return fmt::format("websocket: close {}", code_);
  return fmt::format("websocket: close {} ({})", code_, reason_);
}

// Errors that carry no CloseError, such as a timeout or a network failure, give false, as do other
// close codes.
bool IsExecutorReplacedError(const Error& err) {
  const auto* c = err.As<CloseError>();
  return c != nullptr && c->code() == kCloseExecutorReplaced;
}

// The network side of a Conn: one WebSocket stream over plain TCP or TLS, its I/O thread, and
// synchronous operations built on the asynchronous ones.
class Conn::Core {
 public:
  using Plain = websocket::stream<tcp::socket>;
  using Secure = websocket::stream<ssl::stream<tcp::socket>>;

  // Exactly one of plain_ and secure_ is set here and stays set for the life of the object;
  // socket() and withStream() rely on that.
  explicit Core(bool secure) : work_(asio::make_work_guard(io_)) {
    if (secure) {
      tls_ = std::make_unique<ssl::context>(ssl::context::tls_client);
      tls_->set_default_verify_paths();
      // Without verify_peer an OpenSSL client would go on with a certificate whose chain does not
      // verify. The host name is a separate check, set up in tlsHandshake().
      tls_->set_verify_mode(ssl::verify_peer);
      secure_ = std::make_unique<Secure>(io_, *tls_);
    } else {
      plain_ = std::make_unique<Plain>(io_);
    }
    // Started last, once the stream exists. An exception leaving the thread function would
    // terminate the process, so it is logged here.
    runner_ = std::jthread([this] {
      try {
        io_.run();
      } catch (const std::exception& e) {
        base::log::Printf("ws connection: unexpected failure: {}", e.what());
      }
    });
  }

  // The body only makes run() return. The thread is joined when runner_, the last member, is
  // destroyed, which happens before the streams and io_ go away.
  ~Core() {
    shutdownSocket();
    work_.reset();
    io_.stop();
  }

  // The TCP socket lies one layer below the plain stream but two below the secure one, with TLS in
  // between. Closing it therefore ends either kind.
  tcp::socket& socket() {
    if (plain_) return plain_->next_layer();
    return secure_->next_layer().next_layer();
  }

  // Calls f with the WebSocket stream, whichever kind it is.
  template <class F>
  decltype(auto) withStream(F&& f) {
    // f is instantiated for both stream types, and both calls must return the same type, or the
    // return type cannot be deduced.
    if (plain_) return f(*plain_);
    return f(*secure_);
  }

  // Runs start(done) on the I/O thread and waits for done(ec). When `deadline` passes or `ctx`
  // ends first, the socket is closed (which completes the operation) and the matching error is
  // returned instead of the operation's.
  Status await(std::string_view op, const std::function<void(std::function<void(ErrorCode)>)>& start,
               std::optional<std::chrono::steady_clock::time_point> deadline,
               const base::Context* ctx) {
    // The promise is shared with the completion handler, which runs on the I/O thread. This
    // function must not be called from that thread: it would block the very loop it waits for.
    auto done = std::make_shared<std::promise<ErrorCode>>();
    auto result = done->get_future();
    asio::post(io_, [start, done] {
      try {
        start([done](ErrorCode ec) { done->set_value(ec); });
      } catch (const std::exception& e) {
        done->set_value(asio::error::fault);
      }
    });
    // Atomic because the waiting thread is blocked below while the callback sets it from
    // elsewhere.
    std::atomic<bool> ctx_ended{false};
    base::ContextCallback on_done;
    if (ctx != nullptr) {
      on_done = ctx->OnDone([this, &ctx_ended] {
        ctx_ended = true;
        closeSocketAsync();
      });
    }
    bool timed_out = false;
    // Without a deadline this test is skipped and the wait below has no time limit.
    if (deadline && result.wait_until(*deadline) == std::future_status::timeout) {
      timed_out = true;
      closeSocketAsync();
    }
    // Even after a timeout this waits for the operation's own completion, because the handler may
    // still use buffers and streams the caller passed in by reference.
    ErrorCode ec = result.get();
    // The callback refers to the local ctx_ended, so it is dropped before this function returns.
    on_done.Reset();
    // The order matters: closing the socket makes the operation fail with a cancellation code that
    // would hide the real cause. A context that ended wins over a timeout, and both win even if
    // the operation completed just in time, since the socket has been told to close.
    if (ctx_ended && ctx->Err()) return Fail(ctx->Err()->Wrap(op));
    if (timed_out) return Fail(timeoutError(op));
    if (ec) return Fail(netError(op, ec));
    return Ok();
  }

  // Closes the socket on the I/O thread; pending operations complete with an error.
  void closeSocketAsync() {
    // Posted because a socket object may not be used from two threads at once, and the I/O thread
    // may be working with it.
    asio::post(io_, [this] {
      ErrorCode ignored;
      socket().close(ignored);
    });
  }

  // Shuts the socket down from any thread (the kernel call is thread-safe), so that an operation
  // blocked on it completes even when the I/O thread is busy.
  void shutdownSocket() {
    // A socket that was never opened, or is already closed, has the handle -1 and needs no
    // shutdown.
    int fd = socket().native_handle();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

  // Connects to whichever host it is given, the server itself or a proxy. Resolving and connecting
  // share one deadline, so a slow lookup leaves less time for the connection.
  Status connectTCP(const base::Context& ctx, const std::string& host, const std::string& port,
                    std::chrono::steady_clock::time_point deadline) {
    auto resolver = std::make_shared<tcp::resolver>(io_);
    auto endpoints = std::make_shared<tcp::resolver::results_type>();
    QV_RETURN_IF_ERROR(await(
        "dial tcp",
        [resolver, endpoints, host, port](auto done) {
          resolver->async_resolve(host, port, [endpoints, done](ErrorCode ec, auto results) {
            *endpoints = results;
            done(ec);
          });
        },
        deadline, &ctx));
    // Tries the resolved endpoints in turn until one accepts; an error comes back only when none
    // did.
    QV_RETURN_IF_ERROR(await(
        "dial tcp",
        [this, endpoints](auto done) {
          asio::async_connect(socket(), *endpoints,
                              [done](ErrorCode ec, const tcp::endpoint&) { done(ec); });
        },
        deadline, &ctx));
    // Frames are small and often come in bursts (an acknowledgement, then progress): Nagle's
    // algorithm would hold each one after the first until the server's delayed ACK, tens of ms.
    // Only a latency hint: a socket that refuses it still works.
    ErrorCode ignored;
    socket().set_option(tcp::no_delay(true), ignored);
    return Ok();
  }

  // Asks an HTTP proxy to open a tunnel to host:port.
  Status proxyConnect(const base::Context& ctx, const std::string& target_hostport,
                      const std::string& proxy_auth,
                      std::chrono::steady_clock::time_point deadline) {
    // Asio does not copy the buffer it writes, so the request is shared with the handler and lives
    // until the write completes.
    auto request = std::make_shared<std::string>(
        fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target_hostport));
    if (!proxy_auth.empty()) *request += "Proxy-Authorization: Basic " + proxy_auth + "\r\n";
    *request += "\r\n";
    QV_RETURN_IF_ERROR(await(
        "proxy connect",
        [this, request](auto done) {
          asio::async_write(socket(), asio::buffer(*request),
                            [done, request](ErrorCode ec, size_t) { done(ec); });
        },
        deadline, &ctx));
    // The size cap makes the read fail if the proxy sends 64 KiB without the blank line that ends
    // its header.
    auto buf = std::make_shared<asio::streambuf>(64 * 1024);
    QV_RETURN_IF_ERROR(await(
        "proxy connect",
        [this, buf](auto done) {
          asio::async_read_until(socket(), *buf, "\r\n\r\n",
                                 [done](ErrorCode ec, size_t) { done(ec); });
        },
        deadline, &ctx));
    std::string head(asio::buffers_begin(buf->data()), asio::buffers_end(buf->data()));
    auto line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    // "HTTP/1.1 200 Connection established" splits into fields whose second is "200", which opens
    // the tunnel. A status such as 407 is refused, with the whole status line in the error.
    auto parts = base::text::Fields(status_line);
    if (parts.size() < 2 || parts[1] != "200") {
      return Fail(Error::New(fmt::format("proxy refused the tunnel: {}", status_line)));
    }
    // A proxy sends nothing after its answer until the client speaks, so nothing is lost here.
    return Ok();
  }

  // Runs after the TCP connection and any proxy tunnel are up, and must finish before
  // wsHandshake(). Here host is the server's name, also when a proxy carries the bytes.
  Status tlsHandshake(const base::Context& ctx, const std::string& host,
                      std::chrono::steady_clock::time_point deadline) {
    auto& stream = secure_->next_layer();
    SSL* ssl_handle = stream.native_handle();
    if (!SSL_set_tlsext_host_name(ssl_handle, host.c_str())) {
      // An IP address is no server name; the certificate is still checked against it below.
    }
    // A borrowed pointer into the SSL object, not to be freed here. It has to be filled before the
    // handshake, which is when the certificate is checked.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
    ErrorCode addr_ec;
    asio::ip::make_address(host, addr_ec);
    // The parse only decides the kind of check: an IP literal is compared with the certificate's
    // IP entries, anything else with its host names. Chain verification alone would accept a valid
    // certificate issued for another host.
    if (!addr_ec) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
    return await(
        "tls handshake",
        [&stream](auto done) {
          stream.async_handshake(ssl::stream_base::client, [done](ErrorCode ec) { done(ec); });
        },
        deadline, &ctx);
  }

  Status wsHandshake(const base::Context& ctx, const std::string& host_header, const std::string& target,
                     std::chrono::steady_clock::time_point deadline) {
    return withStream(
        [&](auto& ws) -> Status {
          // Zero turns off Beast's limit on incoming message size, which would otherwise fail the
          // read of a large message.
          ws.read_message_max(0);
          // Sends each message as a single WebSocket frame instead of splitting it to fit the
          // write buffer.
          ws.auto_fragment(false);
          // Beast calls the decorator on the upgrade request before sending it, so it must be set
          // ahead of the handshake.
          ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
            req.set(beast::http::field::user_agent, "quorvantel-daemon");
          }));
          return await(
              "websocket handshake",
              [&ws, host_header, target](auto done) {
                ws.async_handshake(host_header, target, [done](ErrorCode ec) { done(ec); });
              },
              deadline, &ctx);
        });
  }

  // Reads one message; on a close frame the result carries its code.
  Result<std::string> read() {
    auto buffer = std::make_shared<beast::flat_buffer>();
    // With neither deadline nor context, this blocks until a message arrives, the connection fails
    // or the socket is closed.
    Status st = await(
        "read",
        [this, buffer](auto done) {
          withStream([&](auto& ws) {
            ws.async_read(*buffer, [done](ErrorCode ec, size_t) { done(ec); });
          });
        },
        std::nullopt, nullptr);
    if (!st) {
      int code = 0;
      std::string reason;
      bool closed = false;
      // The close reason is set on the stream once the peer's close frame was read.
      auto probe = std::make_shared<std::promise<void>>();
      auto probed = probe->get_future();
      // The stream's state belongs to the I/O thread, so it is read there. The locals can be
      // captured by reference because this function waits for the probe before looking at them.
      asio::post(io_, [&, probe] {
        withStream([&](auto& ws) {
          const auto& r = ws.reason();
          if (r.code != websocket::close_code::none) {
            closed = true;
            code = static_cast<int>(r.code);
            reason = std::string(r.reason.c_str());
          }
        });
        probe->set_value();
      });
      probed.wait();
      // A close frame from the peer is more telling than the read error that followed it, so it
      // replaces that error and lets IsExecutorReplacedError() see the code.
      if (closed) return Fail(Error::Of(std::shared_ptr<const base::ErrorDetail>(std::make_shared<CloseError>(code, reason))));
      return Fail(st.error());
    }
    return beast::buffers_to_string(buffer->data());
  }

  // The time limit starts here, not when the caller began to wait for its turn. A write that runs
  // out of time closes the socket, which ends the connection for reads as well.
  Status write(std::string text, base::Duration timeout) {
    auto data = std::make_shared<std::string>(std::move(text));
    return await(
        "write",
        [this, data](auto done) {
          withStream([&](auto& ws) {
            ws.text(true);
            ws.async_write(asio::buffer(*data), [done, data](ErrorCode ec, size_t) { done(ec); });
          });
        },
        std::chrono::steady_clock::now() + timeout, nullptr);
  }

  // Closes the TCP socket directly, without a WebSocket closing handshake; a read in progress then
  // completes with an error.
  Status close() {
    auto done = std::make_shared<std::promise<ErrorCode>>();
    auto result = done->get_future();
    asio::post(io_, [this, done] {
      ErrorCode ec;
      socket().close(ec);
      done->set_value(ec);
    });
    ErrorCode ec = result.get();
    if (ec) return Fail(netError("close", ec));
    return Ok();
  }

 private:
  asio::io_context io_;
  // Keeps run() from returning while no operation is pending, as between two frames.
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::unique_ptr<ssl::context> tls_;
  std::unique_ptr<Plain> plain_;
  std::unique_ptr<Secure> secure_;
  // Must stay the last member: members are destroyed in reverse order, so the thread is joined
  // before anything it uses is gone.
  std::jthread runner_;
};

Conn::Conn(std::unique_ptr<Core> core) : core_(std::move(core)) {}

// Defined here because destroying the unique_ptr needs the complete Core, which this source file
// defines.
Conn::~Conn() = default;

// An executor-replaced close is also remembered in replaced_, set before the error reaches the
// caller.
Result<std::string> Conn::ReadFrame() {
  auto r = core_->read();
  if (!r && IsExecutorReplacedError(r.error())) replaced_ = true;
  return r;
}

Status Conn::SendJSON(const base::json::Value& value) {
  std::string text;
  try {
    // Encoded before the lock is taken, so a large value does not hold up other senders. An
    // encoding failure is returned with nothing sent and the connection intact.
    text = base::json::CompactSorted(value);
  } catch (const std::exception& e) {
    return Fail(Error::New(fmt::format("encode frame: {}", e.what())));
  }
  text += "\n";
  // Held until the write completes, since a Beast stream allows one outstanding write at a time.
  std::lock_guard lock(write_mu_);
  return core_->write(std::move(text), write_timeout_);
}

Status Conn::Close() {
  base::log::Print("ws connection closing");
  return core_->close();
}

namespace {

struct Proxy {
  std::string host, port, auth;  // auth: base64 of "user:password", or empty
};

// Returns the first variable that is set and not empty; an empty one counts as unset, so the next
// name is tried.
std::string getenvAny(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (const char* v = std::getenv(n); v != nullptr && *v != '\0') return v;
  }
  return "";
}

// Whether NO_PROXY names host (exact, or a domain suffix; "*" for every host).
bool noProxy(const std::string& host) {
  std::string list = getenvAny({"NO_PROXY", "no_proxy"});
  for (auto entry : base::text::Split(list, ",")) {
    std::string e(base::text::TrimSpace(entry));
    if (e.empty()) continue;
    if (e == "*") return true;
    // Drops a port: "example.com:8080" becomes "example.com". An entry with several colons is an
    // IPv6 address and stays whole, as does one with a bracket.
    if (auto colon = e.rfind(':'); colon != std::string::npos && e.find(']') == std::string::npos &&
                                   e.find(':') == colon) {
      e = e.substr(0, colon);
    }
    if (!e.empty() && e[0] == '.') e = e.substr(1);
    std::string h = base::text::ToLower(host), d = base::text::ToLower(e);
    // The added dot keeps matches on label boundaries: "example.com" covers "api.example.com" but
    // not "myexample.com".
    if (h == d || (h.size() > d.size() && h.ends_with("." + d))) return true;
  }
  return false;
}

// An empty optional means a direct connection. An error means a proxy is configured but unusable;
// the dial then fails instead of quietly bypassing it. Local targets are settled first, so the
// proxy variables never apply to them.
Result<std::optional<Proxy>> proxyFor(const http::URL& target) {
  std::string host = base::text::ToLower(target.host);
  if (host == "localhost" || host.ends_with(".localhost")) return std::optional<Proxy>();
  ErrorCode ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec && addr.is_loopback()) return std::optional<Proxy>();
  if (noProxy(host)) return std::optional<Proxy>();
  std::string raw = target.scheme == "wss" ? getenvAny({"HTTPS_PROXY", "https_proxy"})
                                           : getenvAny({"HTTP_PROXY", "http_proxy"});
  if (raw.empty()) return std::optional<Proxy>();
  // A bare "host:port" is accepted as an HTTP proxy; without the prefix it would lack the scheme
  // tested below.
  if (raw.find("://") == std::string::npos) raw = "http://" + raw;
  auto u = http::ParseURL(raw);
  if (!u || u->host.empty()) return Fail(Error::New("invalid proxy address in the environment"));
  if (u->scheme != "http") {
    return Fail(Error::New(fmt::format("proxy scheme {:?} is not supported", u->scheme)));
  }
  Proxy p{u->host, u->port.empty() ? "80" : u->port, ""};
  if (!u->user_info.empty()) p.auth = base::hash::Base64Encode(u->user_info);
  return std::optional<Proxy>(std::move(p));
}

}  // namespace

// Runs the steps in protocol order: TCP to the proxy or server, the tunnel if there is a proxy,
// TLS for wss, then the WebSocket upgrade. An early return destroys the Core, which ends its
// thread and socket.
Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, std::string_view server_url,
                                   std::string_view executor_id, std::string_view executor_token,
                                   int64_t max_concurrent, const DialOptions& options) {
  QV_ASSIGN_OR_RETURN(std::string endpoint,
                      ExecutorEndpoint(server_url, executor_id, executor_token, max_concurrent));
  QV_ASSIGN_OR_RETURN(http::URL u, http::ParseURL(endpoint));
  // The endpoint is built with the executor token, so errors and the log line show the redacted
  // form instead.
  std::string shown = http::RedactURL(endpoint);
  auto fail = [&](const Error& e) { return Fail(e.Wrap(fmt::format("dial {}", shown))); };
  bool secure = u.scheme == "wss";
  if (!secure && u.scheme != "ws") {
    return fail(Error::New(fmt::format("unsupported scheme {:?}", u.scheme)));
  }
  if (u.host.empty()) return fail(Error::New("missing host"));
  std::string port = u.port.empty() ? (secure ? "443" : "80") : u.port;

  // One deadline for the whole dial: with a 10-second limit, 4 seconds spent connecting leave 6
  // for all later steps.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      options.HandshakeTimeout);
  auto core = std::make_unique<Conn::Core>(secure);
  auto proxy = proxyFor(u);
  if (!proxy) return fail(proxy.error());
  if (*proxy) {
    if (Status st = core->connectTCP(ctx, (*proxy)->host, (*proxy)->port, deadline); !st) {
      return fail(st.error());
    }
    // An IPv6 host needs brackets here, or its colons could not be told from the one before the
    // port.
    std::string target = u.host.find(':') != std::string::npos ? "[" + u.host + "]:" + port
                                                                 : u.host + ":" + port;
    if (Status st = core->proxyConnect(ctx, target, (*proxy)->auth, deadline); !st) {
      return fail(st.error());
    }
  } else if (Status st = core->connectTCP(ctx, u.host, port, deadline); !st) {
    return fail(st.error());
  }
  if (secure) {
    if (Status st = core->tlsHandshake(ctx, u.host, deadline); !st) return fail(st.error());
  }
  // The request target may not be empty, so a URL without a path asks for "/". Path "/ws" with
  // query "a=1" gives "/ws?a=1".
  std::string target = u.path.empty() ? "/" : u.path;
  if (!u.raw_query.empty()) target += "?" + u.raw_query;
  if (Status st = core->wsHandshake(ctx, u.HostPort(), target, deadline); !st) {
    return fail(st.error());
  }
  base::log::Printf("ws connected url={} executorId={}", shown, executor_id);
  return std::make_unique<Conn>(std::move(core));
}

}  // namespace qv::daemon::wsclient
