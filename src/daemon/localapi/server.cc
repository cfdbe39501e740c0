#include "daemon/localapi/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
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

// The accepted socket serving a request: the one whose peer is the request's remote address and
// whose own port is the server's. The library does not hand its socket to the handler; the
// four-tuple of a live TCP connection names it uniquely while the connection's thread holds it.
int connectionSocket(const std::string& remote_addr, int remote_port, int server_port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  const int own = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    int fd = -1;
    const std::string_view name(e->d_name);
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (ec != std::errc() || end != name.data() + name.size() || fd == own) continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof(local), peer_len = sizeof(peer);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    char host[INET6_ADDRSTRLEN] = {};
    int local_port = -1, peer_port = -1;
    if (peer.ss_family == AF_INET && local.ss_family == AF_INET) {
      auto* p = reinterpret_cast<sockaddr_in*>(&peer);
      ::inet_ntop(AF_INET, &p->sin_addr, host, sizeof(host));
      peer_port = ntohs(p->sin_port);
      local_port = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    } else if (peer.ss_family == AF_INET6 && local.ss_family == AF_INET6) {
      auto* p = reinterpret_cast<sockaddr_in6*>(&peer);
      ::inet_ntop(AF_INET6, &p->sin6_addr, host, sizeof(host));
      peer_port = ntohs(p->sin6_port);
      local_port = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    } else {
      continue;
    }
    if (local_port == server_port && peer_port == remote_port && remote_addr == host) {
      found = fd;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// A request still being served after this long has its connection looked up and watched; the
// look-up scans every descriptor of the process, which most requests (agent callbacks answered at
// once) would pay for nothing.
constexpr auto kWatchAfter = std::chrono::milliseconds(500);

// Ends a request's context when its client goes away (the peer closed or reset the connection),
// so a local start whose caller disconnected stops its dispatch. One thread polls the sockets of
// the requests being served for longer than kWatchAfter; pending request bytes do not wake it,
// only a hang-up does.
class DisconnectWatch {
 public:
  DisconnectWatch() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_ >= 0) thread_ = std::jthread([this] { loop(); });
  }
  ~DisconnectWatch() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    poke();
    if (thread_.joinable()) thread_.join();
    if (wake_ >= 0) ::close(wake_);
  }
  DisconnectWatch(const DisconnectWatch&) = delete;
  DisconnectWatch& operator=(const DisconnectWatch&) = delete;

  // Watches the socket `find` returns (-1: none) until the returned key is released; a hang-up
  // calls cancel once. `find` runs on the watch thread while the request is still served.
  uint64_t Add(std::function<int()> find, CancelFunc cancel) {
    if (wake_ < 0) return 0;
    uint64_t key;
    bool first_waiting;
    {
      std::lock_guard lk(mu_);
      // A request added earlier falls due earlier; the thread then already wakes in time.
      first_waiting = std::ranges::none_of(
          watched_, [](const auto& kv) { return static_cast<bool>(kv.second.find); });
      key = ++next_;
      watched_[key] = {-1, std::move(find), std::move(cancel),
                       std::chrono::steady_clock::now() + kWatchAfter};
    }
    if (first_waiting) poke();
    return key;
  }
  void Remove(uint64_t key) {
    if (key == 0) return;
    bool watching = false;
    {
      std::lock_guard lk(mu_);
      auto it = watched_.find(key);
      if (it == watched_.end()) return;
      watching = it->second.fd >= 0;
      watched_.erase(it);
    }
    // The poll set only changes when a watched socket leaves it.
    if (watching) poke();
  }

 private:
  struct entry {
    int fd;
    std::function<int()> find;  // until looked up
    CancelFunc cancel;
    std::chrono::steady_clock::time_point due;
  };

  void poke() {
    if (wake_ < 0) return;
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof(one));
  }

  void loop() {
    for (;;) {
      std::vector<pollfd> fds{{wake_, POLLIN, 0}};
      std::vector<uint64_t> keys;
      std::vector<std::pair<uint64_t, std::function<int()>>> lookups;
      int timeout_ms = -1;
      {
        std::lock_guard lk(mu_);
        if (stopping_) return;
        const auto now = std::chrono::steady_clock::now();
        for (const auto& [key, e] : watched_) {
          if (e.fd >= 0) {
            fds.push_back({e.fd, POLLRDHUP, 0});
            keys.push_back(key);
          } else if (e.find && e.due <= now) {
            lookups.emplace_back(key, e.find);
          } else if (e.find) {
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(e.due - now).count();
            const int ms = static_cast<int>(std::min<int64_t>(wait, kWatchAfter.count()));
            timeout_ms = timeout_ms < 0 ? ms : std::min(timeout_ms, ms);
          }
        }
      }
      if (!lookups.empty()) {
        for (auto& [key, find] : lookups) {
          const int fd = find();
          std::lock_guard lk(mu_);
          // Served throughout the look-up, so the socket found is still the request's; a request
          // finished meanwhile may have left its descriptor number to another connection.
          auto it = watched_.find(key);
          if (it == watched_.end()) continue;
          it->second.fd = fd;
          it->second.find = nullptr;
        }
        continue;
      }
      if (::poll(fds.data(), fds.size(), timeout_ms) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents & POLLIN) {
        uint64_t n;
        (void)!::read(wake_, &n, sizeof(n));
      }
      std::vector<CancelFunc> gone;
      {
        std::lock_guard lk(mu_);
        for (size_t i = 1; i < fds.size(); ++i) {
          if ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
          auto it = watched_.find(keys[i - 1]);
          if (it == watched_.end()) continue;  // released meanwhile; the fd may be another's
          gone.push_back(std::move(it->second.cancel));
          watched_.erase(it);
        }
      }
      for (auto& cancel : gone) cancel();
    }
  }

  const int wake_;
  std::mutex mu_;
  std::map<uint64_t, entry> watched_;
  uint64_t next_ = 0;
  bool stopping_ = false;
  std::jthread thread_;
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
  int port = 0;
  DisconnectWatch watch;

  HttpRequest requestOf(const httplib::Request& req) const {
    HttpRequest r;
    r.Method = req.method;
    r.Path = req.path;
    r.Authorization = req.get_header_value("Authorization");
    r.Ctx = ctx;
    return r;
  }

  // Serves r under a context that also ends when the client hangs up.
  HttpResponse callWatched(HttpRequest r, const httplib::Request& req) {
    auto [child, cancel] = Context::WithCancel(ctx);
    r.Ctx = child;
    const uint64_t key = watch.Add(
        [addr = req.remote_addr, remote = req.remote_port, port = port] {
          return connectionSocket(addr, remote, port);
        },
        cancel);
    HttpResponse out = call(r);
    watch.Remove(key);
    cancel();
    return out;
  }

  // Requests without a body of their own (GET and the like).
  void serve(const httplib::Request& req, httplib::Response& res) {
    HttpRequest r = requestOf(req);
    r.ReadBody = [&req](size_t limit) -> Result<std::string> {
      if (req.body.size() > limit) return Fail(kErrBodyTooLarge);
      return req.body;
    };
    writeResponse(callWatched(std::move(r), req), res);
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
    HttpResponse out = callWatched(std::move(r), req);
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
  s->port = bound;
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
