/*
 * Accepts TCP connections on a loopback port and serves them with blocking Beast calls. A listener
 * thread accepts; each connection's own thread reads the opening HTTP request, then either answers
 * it as plain HTTP and hangs up, or completes the WebSocket handshake and runs the handler. Mu
 * guards the stop flag, the recorded targets, the HTTP answer function and the session list.
 * Sessions and threads are kept until the server is destroyed, which shuts the sockets down to
 * free blocked calls and then joins the threads.
 */
#include "tests/testkit/fake_ws_server.h"

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace qv::testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Tcp = asio::ip::tcp;

// Io comes first so that it outlives the acceptor and the session sockets built on it; it is never
// run, because the calls are synchronous. Handler is set before the listener starts and is read
// without Mu.
struct FakeWsServer::Impl {
  asio::io_context Io;
  Tcp::acceptor Acceptor{Io};
  FakeWsServer::Handler Handler;
  int Port = 0;
  mutable std::mutex Mu;
  std::condition_variable StopCv;
  bool Stopping = false;
  std::vector<std::string> Targets;
  std::function<HttpAnswer(const std::string&, const std::string&)> Http;
  std::list<std::unique_ptr<FakeWsSession::Impl>> Sessions;
  std::list<std::jthread> Threads;
  std::jthread Listener;

  void AcceptLoop();
};

struct FakeWsSession::Impl {
  FakeWsServer::Impl* Server;
  websocket::stream<Tcp::socket> Ws;
  std::string Target;
  std::mutex FdMu;
  bool Dropped = false;
  std::atomic<int> Pongs{0};

  Impl(FakeWsServer::Impl* s, Tcp::socket sock) : Server(s), Ws(std::move(sock)) {}
  void ShutdownFd() {
    std::lock_guard lock(FdMu);
    int fd = Ws.next_layer().native_handle();
    // Shutdown, unlike close, leaves the descriptor valid and makes a read or write blocked on it
    // in another thread return. A closed socket has handle -1 and is left alone.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
};

std::string FakeWsSession::Target() const { return impl_->Target; }

bool FakeWsSession::Send(const std::string& text) {
  beast::error_code ec;
  impl_->Ws.text(true);
  impl_->Ws.write(asio::buffer(text), ec);
  return !ec;
}

bool FakeWsSession::SendFragmented(const std::string& text, size_t first) {
  beast::error_code ec;
  impl_->Ws.text(true);
  // For "hello" and 2 this sends "he" with the final bit clear, then "llo" as the last fragment.
  // first must be at most text.size().
  impl_->Ws.write_some(false, asio::buffer(text.data(), first), ec);
  if (!ec) impl_->Ws.write_some(true, asio::buffer(text.data() + first, text.size() - first), ec);
  return !ec;
}

bool FakeWsSession::SendBinary(const std::string& data) {
  beast::error_code ec;
  impl_->Ws.binary(true);
  impl_->Ws.write(asio::buffer(data), ec);
  impl_->Ws.text(true);
  return !ec;
}

bool FakeWsSession::SendRaw(const std::string& bytes) {
  beast::error_code ec;
  asio::write(impl_->Ws.next_layer(), asio::buffer(bytes), ec);
  return !ec;
}

bool FakeWsSession::SendTextHeader(uint64_t len) {
  // 0x81 marks a final text frame and 127 says that eight length bytes follow, highest first: a
  // len of 300 gives six zero bytes, then 01 and 2C.
  std::string h = {static_cast<char>(0x81), static_cast<char>(127)};
  for (int shift = 56; shift >= 0; shift -= 8) h += static_cast<char>((len >> shift) & 0xff);
  return SendRaw(h);
}

bool FakeWsSession::Ping() {
  beast::error_code ec;
  impl_->Ws.ping({}, ec);
  return !ec;
}

int FakeWsSession::Pongs() const { return impl_->Pongs.load(); }

std::optional<std::string> FakeWsSession::Read() {
  // A fresh buffer per call loses nothing: Beast puts one whole message in it, joined from its
  // fragments, and keeps bytes read ahead inside the stream.
  beast::flat_buffer buf;
  beast::error_code ec;
  impl_->Ws.read(buf, ec);
  if (ec) return std::nullopt;
  return beast::buffers_to_string(buf.data());
}

void FakeWsSession::Close(int code, const std::string& reason) {
  beast::error_code ec;
  websocket::close_reason r(static_cast<websocket::close_code>(code));
  r.reason = reason;
  impl_->Ws.close(r, ec);
}

void FakeWsSession::Drop() {
  impl_->ShutdownFd();
  beast::error_code ec;
  impl_->Ws.next_layer().close(ec);
}

void FakeWsSession::WaitUntilStopped() {
  std::unique_lock lock(impl_->Server->Mu);
  impl_->Server->StopCv.wait(lock, [&] { return impl_->Server->Stopping; });
}

void FakeWsServer::Impl::AcceptLoop() {
  for (;;) {
    beast::error_code ec;
    Tcp::socket sock(Io);
    Acceptor.accept(sock, ec);
    // Held until the session and its thread are listed. The destructor sets Stopping under the
    // same lock, so a new connection is either found there and shut down, or turned away here.
    std::unique_lock lock(Mu);
    if (Stopping) return;
    if (ec) continue;
    // Like the servers the daemon talks to, answer without Nagle's delay: two small frames in a
    // row (an acknowledgement, then the next dispatch) would otherwise wait for the daemon's
    // delayed ACK, some 40 ms on loopback.
    sock.set_option(Tcp::no_delay(true), ec);
    auto session = std::make_unique<FakeWsSession::Impl>(this, std::move(sock));
    // The thread can use a bare pointer because Sessions owns the object and keeps it until the
    // threads are joined.
    auto* raw = session.get();
    Sessions.push_back(std::move(session));
    Threads.emplace_back([this, raw] {
      try {
        beast::flat_buffer buf;
        beast::http::request<beast::http::string_body> req;
        beast::error_code ec;
        beast::http::read(raw->Ws.next_layer(), buf, req, ec);
        if (ec) return;
        if (!websocket::is_upgrade(req)) {
          std::function<HttpAnswer(const std::string&, const std::string&)> answer;
          {
            std::lock_guard lock(Mu);
            // Copied so that the answer function runs without Mu and may call the server's
            // methods.
            answer = Http;
          }
          const HttpAnswer a =
              answer ? answer(std::string(req.method_string()), std::string(req.target()))
                     : HttpAnswer{};
          beast::http::response<beast::http::string_body> res{
              static_cast<beast::http::status>(a.Status), req.version()};
          res.set(beast::http::field::content_type, "application/json");
          res.keep_alive(false);
          res.body() = a.Body;
          res.prepare_payload();
          beast::http::write(raw->Ws.next_layer(), res, ec);
          // The socket object stays in Sessions, so without this the client would not see the
          // connection end until the server is destroyed.
          raw->ShutdownFd();
          return;
        }
        raw->Target = std::string(req.target());
        {
          std::lock_guard lock(Mu);
          // Recorded before the handshake is answered, so a client that is connected finds its
          // target in Targets().
          Targets.push_back(raw->Target);
        }
        raw->Ws.read_message_max(0);
        raw->Ws.control_callback([raw](websocket::frame_type kind, beast::string_view) {
          if (kind == websocket::frame_type::pong) ++raw->Pongs;
        });
        raw->Ws.accept(req, ec);
        if (ec) return;
        FakeWsSession session(raw);
        Handler(session);
        // A handler that returns with the connection open gets a normal close; an error is
        // ignored, as the peer may be gone.
        if (raw->Ws.is_open()) {
          beast::error_code ignored;
          raw->Ws.close(websocket::close_code::normal, ignored);
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "fake ws session: %s\n", e.what());
      }
    });
  }
}

void FakeWsServer::AnswerHttp(
    std::function<HttpAnswer(const std::string& method, const std::string& target)> answer) {
  std::lock_guard lock(impl_->Mu);
  impl_->Http = std::move(answer);
}

FakeWsServer::FakeWsServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->Handler = std::move(handler);
  beast::error_code ec;
  Tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->Acceptor.open(ep.protocol(), ec);
  if (!ec) impl_->Acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl_->Acceptor.bind(ep, ec);
  if (!ec) impl_->Acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "fake ws server: listen: %s\n", ec.message().c_str());
    std::abort();
  }
  // Binding to port 0 let the system choose, so the real number is read back.
  impl_->Port = impl_->Acceptor.local_endpoint().port();
  impl_->Listener = std::jthread([this] { impl_->AcceptLoop(); });
}

FakeWsServer::~FakeWsServer() {
  {
    std::lock_guard lock(impl_->Mu);
    impl_->Stopping = true;
    ::shutdown(impl_->Acceptor.native_handle(), SHUT_RDWR);
    for (auto& s : impl_->Sessions) s->ShutdownFd();
  }
  impl_->StopCv.notify_all();
  // The listener goes first, since it adds to Threads. A handler blocked on something other than
  // its socket or WaitUntilStopped holds up the joins.
  impl_->Listener.join();
  for (auto& t : impl_->Threads) t.join();
}

std::string FakeWsServer::Url() const { return "ws://127.0.0.1:" + std::to_string(impl_->Port); }

int FakeWsServer::Port() const { return impl_->Port; }

std::vector<std::string> FakeWsServer::Targets() const {
  std::lock_guard lock(impl_->Mu);
  return impl_->Targets;
}

}  // namespace qv::testkit
