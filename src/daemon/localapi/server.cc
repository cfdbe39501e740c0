#include "daemon/localapi/server.h"

#include <errno.h>
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "runtime/telemetry/telemetry.h"

namespace qv::daemon::localapi {

namespace text = base::text;

namespace {

constexpr int kReadTimeoutSeconds = 5;
constexpr int kKeepAliveSeconds = 1;
// A ceiling on connection threads, far above what the agents of the slot pool's dispatches open.
constexpr size_t kMaxConnectionThreads = 256;

// Runs each connection on a thread of its own, growing up to a ceiling and joining every thread at
// shutdown. A fixed pool could be filled by local starts that hold their requests for a whole
// dispatch, leaving the same dispatches' agent callbacks queued behind them.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  ~ConnectionThreads() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_ && threads_.size() < kMaxConnectionThreads) {
      threads_.emplace_back([this] { work(); });
    }
    cv_.notify_one();
  }

  void shutdown() override {
    std::vector<std::jthread> threads;
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    threads.clear();  // joins
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lk(mu_);
        ++idle_;
        cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      try {
        job();
      } catch (const std::exception& e) {
        base::log::Printf("local api: connection failed: {}",
                          runtime::telemetry::redactText(e.what()));
      } catch (...) {
        base::log::Printf("local api: connection failed");
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

bool hasBody(const httplib::Request& req) {
  return req.has_header("Content-Length") ||
         text::Contains(text::ToLower(req.get_header_value("Transfer-Encoding")), "chunked");
}

void writeResponse(const HttpResponse& out, httplib::Response& res) {
  res.status = out.Status;
  res.set_content(out.Body, out.ContentType.c_str());
}

HttpResponse internalError() { return ErrorResponse(500, "internal error"); }

}  // namespace

struct Server::Impl {
  httplib::Server http;
  std::shared_ptr<HttpHandler> handler;
  Context ctx = Context::Background();
  CancelFunc cancel;
  std::jthread loop;
  std::once_flag stopped;
  std::atomic<bool> loop_done{false};

  HttpRequest requestOf(const httplib::Request& req) const {
    HttpRequest r;
    r.Method = req.method;
    r.Path = req.path;
    r.Authorization = req.get_header_value("Authorization");
    r.Ctx = ctx;
    return r;
  }

  // Requests without a body of their own (GET and the like).
  void serve(const httplib::Request& req, httplib::Response& res) {
    HttpRequest r = requestOf(req);
    r.ReadBody = [&req](size_t limit) -> Result<std::string> {
      if (req.body.size() > limit) return Fail(kErrBodyTooLarge);
      return req.body;
    };
    writeResponse(call(r), res);
  }

  // Requests whose body is read by the handler, counted as it arrives.
  void serveStreamed(const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& reader) {
    const bool has_body = hasBody(req);
    bool consumed = false;
    bool too_large = false;
    bool close_after = false;  // the connection is out of step with the client
    HttpRequest r = requestOf(req);
    r.ReadBody = [&](size_t limit) -> Result<std::string> {
      if (consumed) return Fail(Error::New("request body was already read"));
      consumed = true;
      std::string body;
      if (!has_body) return body;
      // Past the limit nothing more is kept, but up to kMaxBodyBytes more is read and dropped so
      // that a client still sending gets to read the refusal; beyond that the connection closes.
      size_t dropped = 0;
      const bool ok = reader([&](const char* data, size_t n) {
        if (!too_large && body.size() + n <= limit) {
          body.append(data, n);
          return true;
        }
        too_large = true;
        dropped += n;
        return dropped <= kMaxBodyBytes;
      });
      if (too_large || res.status == 413) {
        // A declared length above the server's cap is skipped by the library itself (413).
        if (!ok) close_after = true;
        return Fail(kErrBodyTooLarge);
      }
      if (!ok) return Fail(Error::New("read request body: connection closed or timed out"));
      return body;
    };
    HttpResponse out = call(r);
    if (has_body && !consumed) {
      // Drain what the route did not read, so the connection stays in step for the next request.
      size_t drained = 0;
      const bool ok = reader([&](const char*, size_t n) {
        drained += n;
        return drained <= kMaxBodyBytes;
      });
      if (!ok) close_after = true;
    }
    writeResponse(out, res);
    if (close_after) res.set_header("Connection", "close");
  }

  HttpResponse call(const HttpRequest& r) {
    return GuardedServe(r, [&] { return handler->ServeHTTP(r); });
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

Result<std::unique_ptr<Server>> Server::Listen(std::string_view addr,
                                               std::shared_ptr<HttpHandler> handler) {
  const size_t colon = addr.rfind(':');
  int port = -1;
  std::string host;
  if (colon != std::string_view::npos) {
    host = std::string(addr.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    const std::string_view p = addr.substr(colon + 1);
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (ec != std::errc() || end != p.data() + p.size() || port > 65535) port = -1;
  }
  if (port < 0) return Fail(Errorf("invalid listen address {}", text::Quote(addr)));
  if (host.empty()) host = "0.0.0.0";

  auto impl = std::make_unique<Impl>();
  Impl* s = impl.get();
  s->handler = std::move(handler);
  std::tie(s->ctx, s->cancel) = Context::WithCancel(Context::Background());
  httplib::Server& http = s->http;
  http.new_task_queue = [] { return new ConnectionThreads(); };
  // The library's default also sets SO_REUSEPORT, which lets a second daemon of the same user
  // bind the same port and silently share its connections; a taken port must fail the listen.
  http.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  http.set_read_timeout(kReadTimeoutSeconds, 0);
  // Headers and body go out in separate writes; without this each small answer can wait for the
  // client's delayed acknowledgement.
  http.set_tcp_nodelay(true);
  // Idle keep-alive connections hold up Stop for at most this long.
  http.set_keep_alive_timeout(kKeepAliveSeconds);
  http.set_payload_max_length(kMaxBodyBytes);
  http.set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                std::exception_ptr) { writeResponse(internalError(), res); });
  // httplib's own refusals of an oversized declared body come without a body; give them ours.
  http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 413 && res.body.empty()) {
      writeResponse(ErrorResponse(413, kErrBodyTooLarge.text), res);
    }
  });
  auto plain = [s](const httplib::Request& req, httplib::Response& res) { s->serve(req, res); };
  auto streamed = [s](const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& reader) { s->serveStreamed(req, res, reader); };
  http.Get(".*", plain);
  http.Options(".*", plain);
  http.Post(".*", streamed);
  http.Put(".*", streamed);
  http.Patch(".*", streamed);
  http.Delete(".*", streamed);

  errno = 0;
  int bound = port;
  if (port == 0) {
    bound = http.bind_to_any_port(host);
  } else if (!http.bind_to_port(host, port)) {
    bound = -1;
  }
  if (bound <= 0) {
    const int err = errno;
    return Fail(Errorf("listen {}: {}", addr,
                       err != 0 ? base::fs::ErrnoText(err) : std::string("cannot bind")));
  }
  s->loop = std::jthread([s] {
    try {
      s->http.listen_after_bind();
    } catch (const std::exception& e) {
      base::log::Printf("local api: server stopped: {}", runtime::telemetry::redactText(e.what()));
    }
    s->loop_done = true;
  });
  // stop() only reaches a server that has begun listening; wait for that (or for a listen that
  // failed at once) so that a Stop right after Listen cannot be lost.
  while (!s->http.is_running() && !s->loop_done) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto server = std::unique_ptr<Server>(new Server(std::move(impl)));
  server->addr_ =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(bound);
  return server;
}

void Server::Stop() {
  if (!impl_) return;
  std::call_once(impl_->stopped, [this] {
    impl_->cancel();
    impl_->http.stop();
    if (impl_->loop.joinable()) impl_->loop.join();
  });
}

}  // namespace qv::daemon::localapi
