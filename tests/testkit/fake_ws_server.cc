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
using tcp = asio::ip::tcp;

struct FakeWsServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  Handler handler;
  int port = 0;
  mutable std::mutex mu;
  std::condition_variable stop_cv;
  bool stopping = false;
  std::vector<std::string> targets;
  std::function<HttpAnswer(const std::string&, const std::string&)> http;
  std::list<std::unique_ptr<FakeWsSession::Impl>> sessions;
  std::list<std::jthread> threads;
  std::jthread listener;

  void acceptLoop();
};

struct FakeWsSession::Impl {
  FakeWsServer::Impl* server;
  websocket::stream<tcp::socket> ws;
  std::string target;
  std::mutex fd_mu;
  bool dropped = false;
  std::atomic<int> pongs{0};

  Impl(FakeWsServer::Impl* s, tcp::socket sock) : server(s), ws(std::move(sock)) {}
  void shutdownFd() {
    std::lock_guard lock(fd_mu);
    int fd = ws.next_layer().native_handle();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
};

std::string FakeWsSession::Target() const { return impl_->target; }

bool FakeWsSession::Send(const std::string& text) {
  beast::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text), ec);
  return !ec;
}

bool FakeWsSession::SendFragmented(const std::string& text, size_t first) {
  beast::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write_some(false, asio::buffer(text.data(), first), ec);
  if (!ec) impl_->ws.write_some(true, asio::buffer(text.data() + first, text.size() - first), ec);
  return !ec;
}

bool FakeWsSession::SendBinary(const std::string& data) {
  beast::error_code ec;
  impl_->ws.binary(true);
  impl_->ws.write(asio::buffer(data), ec);
  impl_->ws.text(true);
  return !ec;
}

bool FakeWsSession::SendRaw(const std::string& bytes) {
  beast::error_code ec;
  asio::write(impl_->ws.next_layer(), asio::buffer(bytes), ec);
  return !ec;
}

bool FakeWsSession::SendTextHeader(uint64_t len) {
  std::string h = {static_cast<char>(0x81), static_cast<char>(127)};
  for (int shift = 56; shift >= 0; shift -= 8) h += static_cast<char>((len >> shift) & 0xff);
  return SendRaw(h);
}

bool FakeWsSession::Ping() {
  beast::error_code ec;
  impl_->ws.ping({}, ec);
  return !ec;
}

int FakeWsSession::Pongs() const { return impl_->pongs.load(); }

std::optional<std::string> FakeWsSession::Read() {
  beast::flat_buffer buf;
  beast::error_code ec;
  impl_->ws.read(buf, ec);
  if (ec) return std::nullopt;
  return beast::buffers_to_string(buf.data());
}

void FakeWsSession::Close(int code, const std::string& reason) {
  beast::error_code ec;
  websocket::close_reason r(static_cast<websocket::close_code>(code));
  r.reason = reason;
  impl_->ws.close(r, ec);
}

void FakeWsSession::Drop() {
  impl_->shutdownFd();
  beast::error_code ec;
  impl_->ws.next_layer().close(ec);
}

void FakeWsSession::WaitUntilStopped() {
  std::unique_lock lock(impl_->server->mu);
  impl_->server->stop_cv.wait(lock, [&] { return impl_->server->stopping; });
}

void FakeWsServer::Impl::acceptLoop() {
  for (;;) {
    beast::error_code ec;
    tcp::socket sock(io);
    acceptor.accept(sock, ec);
    std::unique_lock lock(mu);
    if (stopping) return;
    if (ec) continue;
    // Like the servers the daemon talks to, answer without Nagle's delay: two small frames in a
    // row (an acknowledgement, then the next dispatch) would otherwise wait for the daemon's
    // delayed ACK, some 40 ms on loopback.
    sock.set_option(tcp::no_delay(true), ec);
    auto session = std::make_unique<FakeWsSession::Impl>(this, std::move(sock));
    auto* raw = session.get();
    sessions.push_back(std::move(session));
    threads.emplace_back([this, raw] {
      try {
        beast::flat_buffer buf;
        beast::http::request<beast::http::string_body> req;
        beast::error_code ec;
        beast::http::read(raw->ws.next_layer(), buf, req, ec);
        if (ec) return;
        if (!websocket::is_upgrade(req)) {
          std::function<HttpAnswer(const std::string&, const std::string&)> answer;
          {
            std::lock_guard lock(mu);
            answer = http;
          }
          const HttpAnswer a =
              answer ? answer(std::string(req.method_string()), std::string(req.target()))
                     : HttpAnswer{};
          beast::http::response<beast::http::string_body> res{
              static_cast<beast::http::status>(a.status), req.version()};
          res.set(beast::http::field::content_type, "application/json");
          res.keep_alive(false);
          res.body() = a.body;
          res.prepare_payload();
          beast::http::write(raw->ws.next_layer(), res, ec);
          raw->shutdownFd();
          return;
        }
        raw->target = std::string(req.target());
        {
          std::lock_guard lock(mu);
          targets.push_back(raw->target);
        }
        raw->ws.read_message_max(0);
        raw->ws.control_callback([raw](websocket::frame_type kind, beast::string_view) {
          if (kind == websocket::frame_type::pong) ++raw->pongs;
        });
        raw->ws.accept(req, ec);
        if (ec) return;
        FakeWsSession session(raw);
        handler(session);
        if (raw->ws.is_open()) {
          beast::error_code ignored;
          raw->ws.close(websocket::close_code::normal, ignored);
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "fake ws session: %s\n", e.what());
      }
    });
  }
}

void FakeWsServer::AnswerHttp(
    std::function<HttpAnswer(const std::string& method, const std::string& target)> answer) {
  std::lock_guard lock(impl_->mu);
  impl_->http = std::move(answer);
}

FakeWsServer::FakeWsServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(ep, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "fake ws server: listen: %s\n", ec.message().c_str());
    std::abort();
  }
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->listener = std::jthread([this] { impl_->acceptLoop(); });
}

FakeWsServer::~FakeWsServer() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (auto& s : impl_->sessions) s->shutdownFd();
  }
  impl_->stop_cv.notify_all();
  impl_->listener.join();
  for (auto& t : impl_->threads) t.join();
}

std::string FakeWsServer::Url() const { return "ws://127.0.0.1:" + std::to_string(impl_->port); }

int FakeWsServer::Port() const { return impl_->port; }

std::vector<std::string> FakeWsServer::Targets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->targets;
}

}  // namespace qv::testkit
