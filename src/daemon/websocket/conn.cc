// The Beast/Asio side of the connection. Every network operation runs on one I/O thread owned by
// the connection (which serialises them, as the WebSocket stream needs); callers wait for the
// completion of the operation they started. A deadline or the end of a context closes the socket,
// which completes the pending operations with an error.
#include "daemon/websocket/conn.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <set>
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

namespace qv::daemon::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace http = base::http;
using Tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

Error NetError(std::string_view op, const ErrorCode& ec) {
  return Error::New(fmt::format("{}: {}", op, ec.message()));
}

Error TimeoutError(std::string_view op) {
  return Error::Of(base::kErrDeadlineExceeded).Wrap(fmt::format("{}: i/o timeout", op));
}

}  // namespace

std::string CloseError::Message() const {
  if (reason_.empty()) return fmt::format("websocket: close {}", code_);
  return fmt::format("websocket: close {} ({})", code_, reason_);
}

bool IsExecutorReplacedError(const Error& err) {
  const auto* c = err.As<CloseError>();
  return c != nullptr && c->Code() == kCloseExecutorReplaced;
}

namespace {

// The layer under the WebSocket stream, passing everything through while keeping the last bytes
// read. The library refuses a close frame whose reason is not UTF-8 without saying its code;
// those bytes still tell it (see CloseCodeAtEnd). The stream's members and the teardown functions
// below carry the names Beast calls them by. NOLINTBEGIN(readability-identifier-naming)
template <class Next>
class TapStream {
 public:
  using executor_type = typename Next::executor_type;
  static constexpr size_t kTail = 256;

  template <class... Args>
  explicit TapStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() { return next_; }
  const std::string& Tail() const { return tail_; }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return next_.async_read_some(buffers, [this, buffers, h = std::forward<Handler>(handler)](
                                              ErrorCode ec, size_t n) mutable {
      Remember(buffers, n);
      std::move(h)(ec, n);
    });
  }

  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  template <class Buffers>
  void Remember(const Buffers& buffers, size_t n) {
    const size_t skip = n > kTail ? n - kTail : 0;
    beast::buffers_suffix<Buffers> rest(buffers);
    rest.consume(skip);
    tail_ += beast::buffers_to_string(beast::buffers_prefix(n - skip, rest));
    if (tail_.size() > kTail) tail_.erase(0, tail_.size() - kTail);
  }

  Next next_;
  std::string tail_;
};

template <class Next>
void teardown(beast::role_type role, TapStream<Next>& s, ErrorCode& ec) {
  using websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, TapStream<Next>& s, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}
// NOLINTEND(readability-identifier-naming)

// The code of the server's close frame that ends `bytes`, if they end with one: an unmasked
// close frame (0x88, a payload length of 2 to 125, the code in two bytes, the reason) whose last
// byte is the last byte read.
std::optional<int> CloseCodeAtEnd(std::string_view bytes) {
  for (size_t len = 2; len <= 125 && len + 2 <= bytes.size(); ++len) {
    const size_t at = bytes.size() - len - 2;
    if (static_cast<unsigned char>(bytes[at]) == 0x88 &&
        static_cast<unsigned char>(bytes[at + 1]) == len) {
      return static_cast<unsigned char>(bytes[at + 2]) << 8 |
             static_cast<unsigned char>(bytes[at + 3]);
    }
  }
  return std::nullopt;
}

// The completion of one operation started by Core::Await. Its first call gives the result; any
// later one is ignored. When the connection fails as a whole, the core completes every pending
// one itself, so that no caller waits for an operation the failure dropped.
class OpCompletion {
 public:
  void Set(ErrorCode ec) {
    if (!set_.exchange(true)) promise_.set_value(ec);
  }
  std::future<ErrorCode> Future() { return promise_.get_future(); }

 private:
  std::promise<ErrorCode> promise_;
  std::atomic<bool> set_{false};
};

}  // namespace

// The network side of a Conn: one WebSocket stream over plain TCP or TLS, its I/O thread, and
// synchronous operations built on the asynchronous ones.
class Conn::Core {
 public:
  using Plain = websocket::stream<TapStream<Tcp::socket>>;
  using Secure = websocket::stream<TapStream<ssl::stream<Tcp::socket>>>;

  explicit Core(bool secure) : work_(asio::make_work_guard(io_)) {
    if (secure) {
      tls_ = std::make_unique<ssl::context>(ssl::context::tls_client);
      tls_->set_default_verify_paths();
      tls_->set_verify_mode(ssl::verify_peer);
      secure_ = std::make_unique<Secure>(io_, *tls_);
    } else {
      plain_ = std::make_unique<Plain>(io_);
    }
    // An exception out of a handler (a failed allocation, a library fault) ends this connection,
    // never the thread: the loop is run again so that closing still works, and every caller
    // waiting for an operation is released with the failure.
    runner_ = std::jthread([this] {
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          FailConnection(e.what());
        } catch (...) {
          FailConnection("unknown exception");
        }
      }
    });
  }

  ~Core() {
    ShutdownSocket();
    work_.reset();
    io_.stop();
  }

  Tcp::socket& Socket() {
    if (plain_) return plain_->next_layer().next_layer();
    return secure_->next_layer().next_layer().next_layer();
  }

  // Calls f with the WebSocket stream, whichever kind it is.
  template <class F>
  decltype(auto) WithStream(F&& f) {
    if (plain_) return f(*plain_);
    return f(*secure_);
  }

  // Runs start(done) on the I/O thread and waits for done(ec). When `deadline` passes or `ctx`
  // ends first, the socket is closed (which completes the operation) and the matching error is
  // returned instead of the operation's. Once the connection has failed, nothing new starts.
  Status Await(std::string_view op,
               const std::function<void(std::function<void(ErrorCode)>)>& start,
               std::optional<std::chrono::steady_clock::time_point> deadline,
               const base::Context* ctx) {
    auto state = std::make_shared<OpCompletion>();
    auto result = state->Future();
    {
      std::lock_guard lock(pending_mu_);
      if (failure_) return Fail(FailedError(op));
      pending_.insert(state);
    }
    asio::post(io_, [this, start, state] {
      if (failed_.load()) {
        state->Set(asio::error::operation_aborted);
        return;
      }
      start([state](ErrorCode ec) { state->Set(ec); });
    });
    std::atomic<bool> ctx_ended{false};
    base::ContextCallback on_done;
    if (ctx != nullptr) {
      on_done = ctx->OnDone([this, &ctx_ended] {
        ctx_ended = true;
        CloseSocketAsync();
      });
    }
    bool timed_out = false;
    if (deadline && result.wait_until(*deadline) == std::future_status::timeout) {
      timed_out = true;
      CloseSocketAsync();
    }
    ErrorCode ec = result.get();
    on_done.Reset();
    {
      std::lock_guard lock(pending_mu_);
      pending_.erase(state);
      if (failure_) return Fail(FailedError(op));
    }
    if (ctx_ended && ctx->Err()) return Fail(ctx->Err()->Wrap(op));
    if (timed_out) return Fail(TimeoutError(op));
    if (ec) return Fail(NetError(op, ec));
    return Ok();
  }

  // Closes the socket on the I/O thread; pending operations complete with an error.
  void CloseSocketAsync() {
    asio::post(io_, [this] {
      ErrorCode ignored;
      Socket().close(ignored);
    });
  }

  // Shuts the socket down from any thread (the kernel call is thread-safe), so that an operation
  // blocked on it completes even when the I/O thread is busy.
  void ShutdownSocket() {
    int fd = Socket().native_handle();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

  Status ConnectTCP(const base::Context& ctx, const std::string& host, const std::string& port,
                    std::chrono::steady_clock::time_point deadline) {
    auto resolver = std::make_shared<Tcp::resolver>(io_);
    auto endpoints = std::make_shared<Tcp::resolver::results_type>();
    QV_RETURN_IF_ERROR(Await(
        "dial tcp",
        [resolver, endpoints, host, port](auto done) {
          resolver->async_resolve(host, port, [endpoints, done](ErrorCode ec, auto results) {
            *endpoints = results;
            done(ec);
          });
        },
        deadline, &ctx));
    QV_RETURN_IF_ERROR(Await(
        "dial tcp",
        [this, endpoints](auto done) {
          asio::async_connect(Socket(), *endpoints,
                              [done](ErrorCode ec, const Tcp::endpoint&) { done(ec); });
        },
        deadline, &ctx));
    // Frames are small and often come in bursts (an acknowledgement, then progress): Nagle's
    // algorithm would hold each one after the first until the server's delayed ACK, tens of ms.
    // Only a latency hint: a socket that refuses it still works.
    ErrorCode ignored;
    Socket().set_option(Tcp::no_delay(true), ignored);
    return Ok();
  }

  // Asks an HTTP proxy to open a tunnel to host:port.
  Status ProxyConnect(const base::Context& ctx, const std::string& target_hostport,
                      const std::string& proxy_auth,
                      std::chrono::steady_clock::time_point deadline) {
    auto request = std::make_shared<std::string>(
        fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target_hostport));
    if (!proxy_auth.empty()) *request += "Proxy-Authorization: Basic " + proxy_auth + "\r\n";
    *request += "\r\n";
    QV_RETURN_IF_ERROR(Await(
        "proxy connect",
        [this, request](auto done) {
          asio::async_write(Socket(), asio::buffer(*request),
                            [done, request](ErrorCode ec, size_t) { done(ec); });
        },
        deadline, &ctx));
    auto buf = std::make_shared<asio::streambuf>(64 * 1024);
    QV_RETURN_IF_ERROR(Await(
        "proxy connect",
        [this, buf](auto done) {
          asio::async_read_until(Socket(), *buf, "\r\n\r\n",
                                 [done](ErrorCode ec, size_t) { done(ec); });
        },
        deadline, &ctx));
    std::string head(asio::buffers_begin(buf->data()), asio::buffers_end(buf->data()));
    auto line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    auto parts = base::text::Fields(status_line);
    if (parts.size() < 2 || parts[1] != "200") {
      return Fail(Error::New(fmt::format("proxy refused the tunnel: {}", status_line)));
    }
    // A proxy sends nothing after its answer until the client speaks, so nothing is lost here.
    return Ok();
  }

  Status TlsHandshake(const base::Context& ctx, const std::string& host,
                      std::chrono::steady_clock::time_point deadline) {
    auto& stream = secure_->next_layer().next_layer();
    SSL* ssl_handle = stream.native_handle();
    if (!SSL_set_tlsext_host_name(ssl_handle, host.c_str())) {
      // An IP address is no server name; the certificate is still checked against it below.
    }
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
    ErrorCode addr_ec;
    asio::ip::make_address(host, addr_ec);
    if (!addr_ec) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
    Status st = Await(
        "tls handshake",
        [&stream](auto done) {
          stream.async_handshake(ssl::stream_base::client, [done](ErrorCode ec) { done(ec); });
        },
        deadline, &ctx);
    // The library's error says only "certificate verify failed"; the verifier knows why.
    if (long verdict = SSL_get_verify_result(ssl_handle); !st && verdict != X509_V_OK) {
      return Fail(Error::New(fmt::format("tls handshake: certificate verify failed: {}",
                                         X509_verify_cert_error_string(verdict))));
    }
    return st;
  }

  Status WsHandshake(const base::Context& ctx, const std::string& host_header,
                     const std::string& target, std::chrono::steady_clock::time_point deadline) {
    return WithStream([&](auto& ws) -> Status {
      // No size limit a real message could reach, while a length with its top bit set (which
      // no frame may declare) fails as too big.
      ws.read_message_max(kMaxMessage);
      ws.auto_fragment(false);
      ws.control_callback([this](websocket::frame_type, beast::string_view) { ++arrivals_; });
      ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
        req.set(beast::http::field::user_agent, "quorvantel-daemon");
      }));
      QV_RETURN_IF_ERROR(Await(
          "websocket handshake",
          [&ws, host_header, target](auto done) {
            ws.async_handshake(host_header, target, [done](ErrorCode ec) { done(ec); });
          },
          deadline, &ctx));
      // A connection the library fails (a refused frame) is closed with a closing handshake;
      // a peer that never answers it must not hold the read for ever. Reads themselves have
      // no deadline here: the session watches for silence.
      ws.set_option(
          websocket::stream_base::timeout{kClosingTimeout, websocket::stream_base::none(), false});
      return Ok();
    });
  }

  // Reads the next text message, skipping binary ones; on a close frame the result carries its
  // code.
  Result<std::string> Read() {
    for (;;) {
      auto msg = std::make_shared<Incoming>();
      Status st = Await(
          "read", [this, msg](auto done) { ReadSome(msg, std::move(done)); }, std::nullopt,
          nullptr);
      if (!st) return Fail(ReadError(*msg, st.error()));
      if (!msg->Binary) return std::move(msg->Text);
      base::log::Printf("ws frame ignored: binary message size={}", msg->Size);
    }
  }

  uint64_t Arrivals() const { return arrivals_.load(); }

  Status Ping(base::Duration timeout) {
    return Await(
        "ping",
        [this](auto done) {
          WithStream([&](auto& ws) { ws.async_ping({}, [done](ErrorCode ec) { done(ec); }); });
        },
        std::chrono::steady_clock::now() + timeout, nullptr);
  }

  Status Write(std::string text, base::Duration timeout) {
    auto data = std::make_shared<std::string>(std::move(text));
    return Await(
        "write",
        [this, data](auto done) {
          WithStream([&](auto& ws) {
            ws.text(true);
            ws.async_write(asio::buffer(*data), [done, data](ErrorCode ec, size_t) { done(ec); });
          });
        },
        std::chrono::steady_clock::now() + timeout, nullptr);
  }

  Status Close() {
    // Ends a blocked operation even before the I/O thread gets to the close below.
    ShutdownSocket();
    auto done = std::make_shared<std::promise<ErrorCode>>();
    auto result = done->get_future();
    asio::post(io_, [this, done] {
      ErrorCode ec;
      Socket().close(ec);
      done->set_value(ec);
    });
    ErrorCode ec = result.get();
    if (ec) return Fail(NetError("close", ec));
    return Ok();
  }

 private:
  // What one read gathers: the text of a message, or the length of a binary one (whose bytes go
  // to a scratch chunk and are dropped).
  struct Incoming {
    std::string Text;
    bool Binary = false;
    uint64_t Size = 0;
    std::unique_ptr<char[]> Scratch;
    ErrorCode Ec;
  };

  static constexpr uint64_t kMaxMessage = std::numeric_limits<int64_t>::max();
  static constexpr size_t kFirstChunk = 4096;
  static constexpr auto kClosingTimeout = std::chrono::seconds(5);

  // Reads the next piece of the message into msg and goes on until the message is complete, then
  // calls done. Each piece is at most as long as what the message holds so far (and at least
  // kFirstChunk, at most kReadChunk), so the buffer grows with the bytes that came, never with a
  // length the peer declared; within the message's last frame it is also no longer than what is
  // left of it, as room beyond the message would only be zero-filled, and so resident for as long
  // as the text lives. Runs on the I/O thread.
  void ReadSome(std::shared_ptr<Incoming> msg, std::function<void(ErrorCode)> done) {
    WithStream([&](auto& ws) {
      const size_t have = msg->Text.size();
      size_t want = msg->Binary ? kReadChunk : std::clamp(have, kFirstChunk, kReadChunk);
      if (!msg->Binary) want = std::min(want, ws.read_size_hint(want));
      char* into = nullptr;
      if (msg->Binary) {
        into = msg->Scratch.get();
      } else {
        msg->Text.resize(have + want);
        into = msg->Text.data() + have;
      }
      ws.async_read_some(asio::buffer(into, want), [this, &ws, msg, done = std::move(done), have](
                                                       ErrorCode ec, size_t n) mutable {
        if (n > 0) ++arrivals_;
        msg->Size += n;
        if (!msg->Binary) msg->Text.resize(have + n);
        if (ec) {
          msg->Ec = ec;
          done(ec);
          return;
        }
        if (ws.got_binary() && !msg->Binary) {
          msg->Binary = true;
          msg->Text = std::string();
          msg->Scratch = std::make_unique<char[]>(kReadChunk);
        }
        if (ws.is_message_done()) {
          done({});
          return;
        }
        ReadSome(std::move(msg), std::move(done));
      });
    });
  }

  // The error of a failed read: the server's close frame when one came (also one whose reason
  // the library refused for not being UTF-8), a frame length with its top bit set, or the
  // connection's own failure.
  Error ReadError(const Incoming& msg, const Error& failure) {
    if (msg.Ec == websocket::error::message_too_big) {
      return Error::New("read: websocket: protocol error: frame length has its top bit set");
    }
    if (msg.Ec == websocket::error::bad_close_payload) {
      if (auto code = TailCloseCode()) return CloseErrorOf(*code, "");
    }
    std::optional<std::pair<int, std::string>> closed;
    // The close reason is set on the stream once the peer's close frame was read.
    auto probe = std::make_shared<std::promise<void>>();
    auto probed = probe->get_future();
    asio::post(io_, [&, probe] {
      WithStream([&](auto& ws) {
        const auto& r = ws.reason();
        if (r.code != websocket::close_code::none) {
          closed.emplace(static_cast<int>(r.code), std::string(r.reason.c_str()));
        }
      });
      probe->set_value();
    });
    probed.wait();
    if (closed) return CloseErrorOf(closed->first, closed->second);
    return failure;
  }

  static Error CloseErrorOf(int code, std::string reason) {
    return Error::Of(std::shared_ptr<const base::ErrorDetail>(
        std::make_shared<CloseError>(code, std::move(reason))));
  }

  // The code of the close frame that ends the bytes read so far, if they end with one.
  std::optional<int> TailCloseCode() {
    std::string tail;
    auto probe = std::make_shared<std::promise<void>>();
    auto probed = probe->get_future();
    asio::post(io_, [&, probe] {
      WithStream([&](auto& ws) { tail = ws.next_layer().Tail(); });
      probe->set_value();
    });
    probed.wait();
    return CloseCodeAtEnd(tail);
  }

  // Ends the connection after an exception on the I/O thread (which is where this runs): every
  // waiting caller is released with the failure and the socket is closed.
  void FailConnection(std::string_view what) {
    base::log::Printf("ws connection: unexpected failure: {}", what);
    failed_ = true;
    {
      std::lock_guard lock(pending_mu_);
      failure_ = std::string(what);
      for (const auto& op : pending_) op->Set(asio::error::operation_aborted);
    }
    ErrorCode ignored;
    Socket().close(ignored);
  }

  Error FailedError(std::string_view op) const {
    return Error::New(fmt::format("{}: connection failed: {}", op, *failure_));
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::unique_ptr<ssl::context> tls_;
  std::unique_ptr<Plain> plain_;
  std::unique_ptr<Secure> secure_;
  std::atomic<uint64_t> arrivals_{0};
  std::atomic<bool> failed_{false};
  std::mutex pending_mu_;
  std::set<std::shared_ptr<OpCompletion>> pending_;  // guarded by pending_mu_
  std::optional<std::string> failure_;               // guarded by pending_mu_
  std::jthread runner_;
};

Conn::Conn(std::unique_ptr<Core> core) : core_(std::move(core)) {}

Conn::~Conn() = default;

Result<std::string> Conn::ReadFrame() {
  auto r = core_->Read();
  if (!r && IsExecutorReplacedError(r.error())) replaced_ = true;
  return r;
}

Status Conn::Ping() {
  std::lock_guard lock(write_mu_);
  return core_->Ping(write_timeout_);
}

uint64_t Conn::Arrivals() const { return core_->Arrivals(); }

Status Conn::SendJSON(const base::json::Value& value) {
  std::string text;
  try {
    text = base::json::CompactSorted(value);
  } catch (const std::exception& e) {
    return Fail(Error::New(fmt::format("encode frame: {}", e.what())));
  }
  text += "\n";
  std::lock_guard lock(write_mu_);
  return core_->Write(std::move(text), write_timeout_);
}

Status Conn::Close() {
  base::log::Print("ws connection closing");
  return core_->Close();
}

namespace {

struct Proxy {
  std::string Host, Port, Auth;  // auth: base64 of "user:password", or empty
};

std::string GetenvAny(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (const char* v = std::getenv(n); v != nullptr && *v != '\0') return v;
  }
  return "";
}

// Whether NO_PROXY names host (exact, or a domain suffix; "*" for every host).
bool NoProxy(const std::string& host) {
  std::string list = GetenvAny({"NO_PROXY", "no_proxy"});
  for (auto entry : base::text::Split(list, ",")) {
    std::string e(base::text::TrimSpace(entry));
    if (e.empty()) continue;
    if (e == "*") return true;
    if (auto colon = e.rfind(':');
        colon != std::string::npos && e.find(']') == std::string::npos && e.find(':') == colon) {
      e = e.substr(0, colon);
    }
    if (!e.empty() && e[0] == '.') e = e.substr(1);
    std::string h = base::text::ToLower(host), d = base::text::ToLower(e);
    if (h == d || (h.size() > d.size() && h.ends_with("." + d))) return true;
  }
  return false;
}

Result<std::optional<Proxy>> ProxyFor(const http::URL& target) {
  std::string host = base::text::ToLower(target.Host);
  if (host == "localhost" || host.ends_with(".localhost")) return std::optional<Proxy>();
  ErrorCode ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec && addr.is_loopback()) return std::optional<Proxy>();
  if (NoProxy(host)) return std::optional<Proxy>();
  std::string raw = target.Scheme == "wss" ? GetenvAny({"HTTPS_PROXY", "https_proxy"})
                                           : GetenvAny({"HTTP_PROXY", "http_proxy"});
  if (raw.empty()) return std::optional<Proxy>();
  if (raw.find("://") == std::string::npos) raw = "http://" + raw;
  auto u = http::ParseURL(raw);
  if (!u || u->Host.empty()) return Fail(Error::New("invalid proxy address in the environment"));
  if (u->Scheme != "http") {
    return Fail(Error::New(fmt::format("proxy scheme {:?} is not supported", u->Scheme)));
  }
  Proxy p{u->Host, u->Port.empty() ? "80" : u->Port, ""};
  if (!u->UserInfo.empty()) p.Auth = base::hash::Base64Encode(u->UserInfo);
  return std::optional<Proxy>(std::move(p));
}

}  // namespace

Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, std::string_view server_url,
                                   std::string_view executor_id, std::string_view executor_token,
                                   int64_t max_concurrent, const DialOptions& options) {
  QV_ASSIGN_OR_RETURN(std::string endpoint,
                      ExecutorEndpoint(server_url, executor_id, executor_token, max_concurrent));
  QV_ASSIGN_OR_RETURN(http::URL u, http::ParseURL(endpoint));
  std::string shown = http::RedactURL(endpoint);
  auto fail = [&](const Error& e) { return Fail(e.Wrap(fmt::format("dial {}", shown))); };
  bool secure = u.Scheme == "wss";
  if (!secure && u.Scheme != "ws") {
    return fail(Error::New(fmt::format("unsupported scheme {:?}", u.Scheme)));
  }
  if (u.Host.empty()) return fail(Error::New("missing host"));
  std::string port = u.Port.empty() ? (secure ? "443" : "80") : u.Port;

  auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.HandshakeTimeout);
  auto core = std::make_unique<Conn::Core>(secure);
  auto proxy = ProxyFor(u);
  if (!proxy) return fail(proxy.error());
  if (*proxy) {
    if (Status st = core->ConnectTCP(ctx, (*proxy)->Host, (*proxy)->Port, deadline); !st) {
      return fail(st.error());
    }
    std::string target =
        u.Host.find(':') != std::string::npos ? "[" + u.Host + "]:" + port : u.Host + ":" + port;
    if (Status st = core->ProxyConnect(ctx, target, (*proxy)->Auth, deadline); !st) {
      return fail(st.error());
    }
  } else if (Status st = core->ConnectTCP(ctx, u.Host, port, deadline); !st) {
    return fail(st.error());
  }
  if (secure) {
    if (Status st = core->TlsHandshake(ctx, u.Host, deadline); !st) return fail(st.error());
  }
  std::string target = u.Path.empty() ? "/" : u.Path;
  if (!u.RawQuery.empty()) target += "?" + u.RawQuery;
  if (Status st = core->WsHandshake(ctx, u.HostPort(), target, deadline); !st) {
    return fail(st.error());
  }
  base::log::Printf("ws connected url={} executorId={}", shown, executor_id);
  return std::make_unique<Conn>(std::move(core));
}

}  // namespace qv::daemon::websocket
