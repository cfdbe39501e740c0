#include "daemon/localapi/server.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "daemon/localapi/eviction.h"
#include "record/telemetry/telemetry.h"

namespace qv::daemon::localapi {

namespace text = base::text;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// How often a request whose connection has unread bytes is looked at again for a hang-up.
constexpr auto kHangUpRecheck = std::chrono::milliseconds(100);
// After an answer that leaves request bytes unread, what the client still sends is dropped (up to
// a body's worth, for at most ServerLimits::LingerTime in all) before the connection closes. After
// a refused header only a little is dropped: a client flooding its header goes at once.
constexpr size_t kLingerBodyBytes = kMaxBodyBytes + (size_t{1} << 20);
constexpr size_t kLingerHeaderBytes = size_t{64} << 10;
// A handler task without work for this long ends; beyond this many idle ones, a task without work
// ends at once, so that a burst of requests leaves no threads behind.
constexpr auto kTaskIdleTime = std::chrono::seconds(30);
constexpr size_t kTasksKeptIdle = 4;
// At a stop, the answers of the handlers that ended get this long to be written.
constexpr auto kStopWriteLimit = std::chrono::seconds(2);

// Keeps what the API needs of a request and nothing else: the method, the target, the first
// Authorization value and the body, counting header fields and body bytes as they come.
class RequestParser final : public http::basic_parser<true> {
 public:
  explicit RequestParser(size_t max_fields) : max_fields_(max_fields) {}

  std::string method;
  std::string target;
  std::string authorization;
  bool has_authorization = false;
  bool expect_continue = false;
  unsigned version = 11;
  bool too_many_fields = false;
  std::string body;
  size_t body_cap = kMaxBodyBytes;  // the handler's own limit, at most the server's

 private:
  void on_request_impl(http::verb, beast::string_view method_str, beast::string_view target_str,
                       int v, error_code&) override {
    method.assign(method_str.data(), method_str.size());
    target.assign(target_str.data(), target_str.size());
    version = static_cast<unsigned>(v);
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override {
    ec = http::error::bad_method;
  }
  void on_field_impl(http::field name, beast::string_view, beast::string_view value,
                     error_code& ec) override {
    if (++fields_ > max_fields_) {
      too_many_fields = true;
      ec = http::error::header_limit;
      return;
    }
    if (name == http::field::authorization && !has_authorization) {
      has_authorization = true;
      authorization.assign(value.data(), value.size());
    } else if (name == http::field::expect) {
      expect_continue =
          text::EqualFold(std::string_view(value.data(), value.size()), "100-continue");
    }
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(beast::string_view data, error_code& ec) override {
    if (body.size() + data.size() > body_cap) {
      ec = http::error::body_limit;
      return 0;
    }
    body.append(data.data(), data.size());
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, error_code& ec) override {
    return on_body_impl(data, ec);
  }
  void on_finish_impl(error_code&) override {}

  size_t max_fields_;
  size_t fields_ = 0;
};

// The path of a request target, without its query and with its %XX escapes decoded.
std::string pathOf(std::string_view target) {
  target = target.substr(0, target.find('?'));
  std::string out;
  out.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    unsigned v = 0;
    if (target[i] == '%' && i + 2 < target.size()) {
      auto [end, ec] = std::from_chars(target.data() + i + 1, target.data() + i + 3, v, 16);
      if (ec == std::errc() && end == target.data() + i + 3) {
        out += static_cast<char>(v);
        i += 2;
        continue;
      }
    }
    out += target[i];
  }
  return out;
}

// Runs handler calls, one task each, on threads kept for reuse while idle: a handler may block (on
// a body being read, on the disk), and others must not queue behind it. The server's connection
// cap bounds how many run at once; a handler that waits for long (a local start) answers later
// instead of holding its task.
class HandlerTasks {
 public:
  HandlerTasks() : s_(std::make_shared<State>()) {}

  // Queues fn, or refuses it (false, fn dropped) once StopTaking or Wait was called: a task
  // started then could outlive the server it serves.
  bool Run(std::function<void()> fn) {
    std::lock_guard lk(s_->mu);
    if (s_->stopping) return false;
    s_->jobs.push_back(std::move(fn));
    if (s_->jobs.size() > s_->idle) {
      ++s_->live;
      std::thread([s = s_] { work(*s); }).detach();
    }
    s_->cv.notify_one();
    return true;
  }

  // Refuses every later Run; what was queued still runs.
  void StopTaking() {
    std::lock_guard lk(s_->mu);
    s_->stopping = true;
    s_->cv.notify_all();
  }

  // Runs what was queued and waits until every task has ended.
  void Wait() {
    std::unique_lock lk(s_->mu);
    s_->stopping = true;
    s_->cv.notify_all();
    s_->ended.wait(lk, [&] { return s_->live == 0; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::condition_variable ended;
    std::deque<std::function<void()>> jobs;
    size_t idle = 0;
    size_t live = 0;
    bool stopping = false;
  };

  // Holds the state by a shared pointer: the waiter may return (and the server go) while this
  // thread is still leaving.
  static void work(State& s) {
    std::unique_lock lk(s.mu);
    for (;;) {
      if (s.jobs.empty() && s.idle >= kTasksKeptIdle) break;
      ++s.idle;
      const bool got =
          s.cv.wait_for(lk, kTaskIdleTime, [&] { return s.stopping || !s.jobs.empty(); });
      --s.idle;
      if (!got || s.jobs.empty()) break;
      auto job = std::move(s.jobs.front());
      s.jobs.pop_front();
      lk.unlock();
      try {
        job();
      } catch (...) {
        base::log::Print("local api: request task failed");
      }
      job = nullptr;
      lk.lock();
    }
    if (--s.live == 0) s.ended.notify_all();
  }

  std::shared_ptr<State> s_;
};

bool transientAcceptError(const error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case ENONET:
    case EOPNOTSUPP: return ec.category() == boost::system::system_category();
    default: return false;
  }
}

std::string errorText(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return base::fs::ErrnoText(ec.value());
  return ec.message();
}

class Session;

}  // namespace

struct Server::Impl {
  ServeOptions opts;
  std::shared_ptr<HttpHandler> handler;
  Context ctx = Context::Background();
  CancelFunc cancel;
  std::string addr;

  net::io_context ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  net::strand<net::io_context::executor_type> accept_strand{net::make_strand(ioc)};
  tcp::acceptor acceptor{accept_strand};
  net::steady_timer accept_retry{accept_strand};
  std::vector<std::thread> threads;
  HandlerTasks tasks;
  std::once_flag stopped;

  std::mutex mu;                   // guards sessions and stopping
  std::condition_variable closed;  // sessions became empty
  std::list<std::shared_ptr<Session>> sessions;
  bool stopping = false;
  std::atomic<bool> ending{false};  // stopping, for the sessions' strands

  void accept();
  void onAccept(const error_code& ec, tcp::socket sock);
  void unregister(Session* s);
  void stop();
  HttpResponse call(const HttpRequest& r) {
    return GuardedServe(r, [&] { return handler->ServeHTTP(r); });
  }

  // Answers not yet handed to their connection's strand; stop waits for them.
  std::mutex replies_mu;
  std::condition_variable replies_done;
  size_t replies = 0;
  void beginReply() {
    std::lock_guard lk(replies_mu);
    ++replies;
  }
  void endReply() {
    std::lock_guard lk(replies_mu);
    if (--replies == 0) replies_done.notify_all();
  }
};

namespace {

// One connection. Every member is touched only on the connection's strand, apart from the
// atomics, which the acceptor reads when it chooses a connection to close.
class Session : public std::enable_shared_from_this<Session> {
 public:
  using Phase = ConnectionPhase;

  Session(Server::Impl* srv, tcp::socket sock)
      : srv_(srv),
        lim_(srv->opts.Limits),
        sock_(std::move(sock)),
        buf_(lim_.MaxHeaderBytes + 4096),
        timer_(sock_.get_executor()),
        watch_timer_(sock_.get_executor()) {}

  std::atomic<Phase> phase{Phase::kIdle};
  std::atomic<Clock::rep> since{Clock::now().time_since_epoch().count()};
  // A request has been served on it: idle now means kept alive between requests, not just
  // accepted and not yet read.
  std::atomic<bool> served{false};
  std::list<std::shared_ptr<Session>>::iterator reg;
  bool registered = false;  // guarded by the server's mutex

  // What the acceptor's choice of a connection to close reads of this one.
  ConnectionState State() const { return {phase.load(), served.load(), since.load()}; }

  void Start() {
    net::dispatch(sock_.get_executor(), [self = shared_from_this()] { self->waitForRequest(); });
  }
  void Close() {
    net::dispatch(sock_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
  }

 private:
  // ---- reading a request ----

  void waitForRequest() {
    if (closed_) return;
    setPhase(Phase::kIdle);
    if (buf_.size() > 0) return readHeader();
    buf_.shrink_to_fit();  // an idle connection keeps no buffer
    armTimer(lim_.IdleTimeout);
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
      if (self->closed_) return;
      self->timer_.cancel();
      if (ec) return self->closeNow();
      self->readHeader();
    });
  }

  void readHeader() {
    setPhase(Phase::kHeader);
    parser_.emplace(lim_.MaxHeaderFields);
    parser_->header_limit(static_cast<std::uint32_t>(lim_.MaxHeaderBytes));
    parser_->body_limit(kMaxBodyBytes);
    parser_->eager(false);
    body_read_ = false;
    close_after_ = false;
    armTimer(lim_.HeaderTimeout);
    http::async_read_header(
        sock_, buf_, *parser_,
        [self = shared_from_this()](const error_code& ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(const error_code& ec) {
    if (closed_) return;
    timer_.cancel();
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow ||
        parser_->too_many_fields) {
      return refuse(ErrorResponse(431, "request header fields too large"), kLingerHeaderBytes);
    }
    if (ec == http::error::body_limit) {
      return refuse(ErrorResponse(413, kErrBodyTooLarge.text), kLingerBodyBytes);
    }
    if (ec && ec.category() == http::make_error_code(http::error::header_limit).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return refuse(ErrorResponse(400, "malformed request"), kLingerHeaderBytes);
    }
    if (ec) return closeNow();
    serve();
  }

  // ---- serving it ----

  void serve() {
    setPhase(Phase::kServing);
    HttpRequest r;
    r.Method = parser_->method;
    r.Path = pathOf(parser_->target);
    r.Authorization = parser_->authorization;
    if (srv_->handler->ServesInline(r)) {
      // Nothing to wait for: answered here, without a hand-off to a task and back.
      r.Ctx = srv_->ctx;
      return answer(srv_->call(r));
    }
    auto [ctx, cancel] = Context::WithCancel(srv_->ctx);
    r.Ctx = ctx;
    // Kept until the answer: a handler answering later may hold only contexts derived from it,
    // and a hang-up must still reach those.
    ctx_ = ctx;
    cancel_ = cancel;
    auto self = shared_from_this();
    auto consumed = std::make_shared<std::atomic<bool>>(false);
    r.ReadBody = [self, consumed](size_t limit) -> Result<std::string> {
      if (consumed->exchange(true)) return Fail(Error::New("request body was already read"));
      auto done = std::make_shared<std::promise<Result<std::string>>>();
      auto got = done->get_future();
      net::post(self->sock_.get_executor(), [self, limit, done] { self->readBody(limit, done); });
      return got.get();
    };
    watch();
    auto reply = std::make_shared<Reply>(self);
    const bool started = srv_->tasks.Run([srv = srv_, reply, r = std::move(r)] {
      Respond respond = [reply](HttpResponse out) { reply->Send(std::move(out)); };
      try {
        srv->handler->ServeHTTPAsync(r, std::move(respond));
      } catch (...) {
        reply->Send(GuardedServe(r, []() -> HttpResponse { throw; }));
      }
    });
    // The server is stopping: the connection closes unanswered (the unused reply's answer, posted
    // to this strand, finds it closed).
    if (!started) closeNow();
  }

  // The one answer of a request served off the I/O threads. The server waits for every Reply
  // when it stops; one dropped without an answer answers 500.
  class Reply {
   public:
    explicit Reply(std::shared_ptr<Session> s) : s_(std::move(s)) { s_->srv_->beginReply(); }
    ~Reply() { Send(ErrorResponse(500, "internal error")); }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

    void Send(HttpResponse out) {
      if (sent_.exchange(true)) return;
      std::shared_ptr<Session> s = std::move(s_);
      Server::Impl* srv = s->srv_;
      auto res = std::make_shared<HttpResponse>(std::move(out));
      net::post(s->sock_.get_executor(), [s, res] { s->answer(std::move(*res)); });
      s.reset();
      srv->endReply();
    }

   private:
    std::shared_ptr<Session> s_;
    std::atomic<bool> sent_{false};
  };

  using BodyPromise = std::shared_ptr<std::promise<Result<std::string>>>;

  void readBody(size_t limit, BodyPromise done) {
    unwatch();
    if (closed_) {
      done->set_value(Fail(Error::New("read request body: connection closed or timed out")));
      return;
    }
    body_read_ = true;
    parser_->body_cap = std::min(limit, kMaxBodyBytes);
    if (parser_->is_done()) return bodyDone(done, {});
    if (parser_->expect_continue) {
      // The client waits for this before it sends the body it announced.
      auto interim = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      parser_->expect_continue = false;
      net::async_write(sock_, net::buffer(*interim),
                       [self = shared_from_this(), interim, done](const error_code& ec, size_t) {
                         if (ec) return self->bodyDone(done, ec);
                         self->readBodySome(done);
                       });
      return;
    }
    readBodySome(done);
  }

  void readBodySome(BodyPromise done) {
    if (closed_) return bodyDone(done, net::error::operation_aborted);
    if (parser_->is_done()) return bodyDone(done, {});
    armTimer(lim_.BodyReadTimeout);
    http::async_read_some(sock_, buf_, *parser_,
                          [self = shared_from_this(), done](const error_code& ec, size_t) {
                            self->timer_.cancel();
                            if (ec) return self->bodyDone(done, ec);
                            self->readBodySome(done);
                          });
  }

  void bodyDone(const BodyPromise& done, const error_code& ec) {
    if (!ec) {
      done->set_value(std::move(parser_->body));
      watch();
      return;
    }
    // The connection is out of step with the client from here on.
    close_after_ = true;
    if (ec == http::error::body_limit) {
      done->set_value(Fail(kErrBodyTooLarge));
      return;
    }
    done->set_value(Fail(Error::New("read request body: connection closed or timed out")));
    if (cancel_) cancel_();
  }

  void answer(HttpResponse out) {
    unwatch();
    if (cancel_) cancel_();
    cancel_ = nullptr;
    ctx_.reset();
    if (closed_) return;
    // A body left unread is never read: the connection closes after the answer instead.
    const bool keep =
        parser_->keep_alive() && parser_->is_done() && !close_after_ && !srv_->ending.load();
    write(out, keep);
  }

  void refuse(const HttpResponse& out, size_t linger_bytes) {
    setPhase(Phase::kServing);
    write(out, false, linger_bytes);
  }

  void write(const HttpResponse& out, bool keep, size_t linger_bytes = kLingerBodyBytes) {
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(out.Status), parser_ ? parser_->version : 11);
    if (!out.ContentType.empty()) res->set(http::field::content_type, out.ContentType);
    res->body() = out.Body;
    res->keep_alive(keep);
    res->prepare_payload();
    armTimer(lim_.BodyReadTimeout);  // a client that reads nothing is not waited for
    http::async_write(
        sock_, *res,
        [self = shared_from_this(), res, keep, linger_bytes](const error_code& ec, size_t) {
          self->timer_.cancel();
          if (ec) return self->closeNow();
          if (keep) return self->waitForRequest();
          if (self->srv_->ending.load()) return self->closeNow();
          self->linger(linger_bytes);
        });
  }

  // Ends the sending side and drops what still comes for a while before closing: up to `limit`
  // bytes within the linger time, however the client paces them.
  void linger(size_t limit) {
    if (closed_) return;
    error_code ig;
    sock_.shutdown(tcp::socket::shutdown_send, ig);
    if (!discard_) discard_ = std::make_unique<char[]>(kDiscardSize);
    armTimer(lim_.LingerTime);
    drop(limit);
  }
  void drop(size_t left) {
    sock_.async_read_some(net::buffer(discard_.get(), kDiscardSize),
                          [self = shared_from_this(), left](const error_code& ec, size_t n) {
                            if (self->closed_) return;
                            if (ec || n >= left) return self->closeNow();
                            self->drop(left - n);
                          });
  }

  // ---- hang-ups while a request is served ----

  // Watches the connection while the handler runs and its body is not being read: the read side
  // reaching its end (or failing) means the client went away.
  void watch() {
    if (closed_ || watching_ || phase.load() != Phase::kServing || cancel_ == nullptr) return;
    watching_ = true;
    const uint64_t gen = ++watch_gen_;
    sock_.async_wait(tcp::socket::wait_read,
                     [self = shared_from_this(), gen](const error_code& ec) {
                       if (gen != self->watch_gen_ || self->closed_) return;
                       self->watching_ = false;
                       if (ec) {
                         if (ec != net::error::operation_aborted) self->hangUp();
                         return;
                       }
                       if (self->hungUp()) return self->hangUp();
                       // Bytes are waiting (a body not read yet, a next request): look again
                       // later, without consuming them.
                       self->watch_timer_.expires_after(kHangUpRecheck);
                       self->watch_timer_.async_wait([self, gen](const error_code& tec) {
                         if (tec || gen != self->watch_gen_) return;
                         self->watch();
                       });
                     });
  }
  void unwatch() {
    ++watch_gen_;
    if (watching_) {
      error_code ig;
      sock_.cancel(ig);
      watching_ = false;
    }
    watch_timer_.cancel();
  }
  bool hungUp() {
    const int fd = sock_.native_handle();
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
  void hangUp() {
    if (cancel_) cancel_();
  }

  // ---- common ----

  void setPhase(Phase p) {
    if (p == Phase::kServing) served.store(true);
    phase.store(p);
    since.store(Clock::now().time_since_epoch().count());
  }

  void armTimer(std::chrono::milliseconds d) {
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (ec || self->closed_) return;
      // Out of time: whatever waits on the socket ends with the connection.
      self->closeNow();
    });
  }

  void closeNow() {
    if (closed_) return;
    closed_ = true;
    phase.store(Phase::kClosed);
    ++watch_gen_;
    timer_.cancel();
    watch_timer_.cancel();
    error_code ig;
    sock_.shutdown(tcp::socket::shutdown_both, ig);
    sock_.close(ig);
    if (cancel_) cancel_();
    srv_->unregister(this);
  }

  static constexpr size_t kDiscardSize = 4096;

  Server::Impl* srv_;
  const ServerLimits& lim_;
  tcp::socket sock_;
  beast::flat_buffer buf_;
  net::steady_timer timer_;
  net::steady_timer watch_timer_;
  std::optional<RequestParser> parser_;
  std::optional<Context> ctx_;  // the request's, while it is served
  CancelFunc cancel_;
  bool closed_ = false;
  bool body_read_ = false;
  bool close_after_ = false;
  bool watching_ = false;
  uint64_t watch_gen_ = 0;
  std::unique_ptr<char[]> discard_;
};

}  // namespace

namespace {

// The process's soft descriptor limit now; unlimited when it cannot be read.
uint64_t descriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return rl.rlim_cur;
}

}  // namespace

void Server::Impl::accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](const error_code& ec, tcp::socket sock) {
    onAccept(ec, std::move(sock));
  });
}

void Server::Impl::onAccept(const error_code& ec, tcp::socket sock) {
  if (ec) {
    {
      std::lock_guard lk(mu);
      if (stopping) return;
    }
    if (transientAcceptError(ec)) {
      // Out of descriptors or a connection gone before it was taken: try again shortly.
      accept_retry.expires_after(std::chrono::milliseconds(100));
      accept_retry.async_wait([this](const error_code& tec) {
        if (!tec) accept();
      });
      return;
    }
    const Error err = Errorf("accept tcp {}: {}", addr, errorText(ec));
    if (opts.OnServeError) {
      opts.OnServeError(err);
    } else {
      base::log::Printf("local api: {}", err.Message());
    }
    return;
  }
  error_code ig;
  sock.set_option(tcp::no_delay(true), ig);
  auto s = std::make_shared<Session>(this, std::move(sock));
  std::shared_ptr<Session> evict;
  {
    std::lock_guard lk(mu);
    if (stopping) return;
    const size_t cap =
        ConnectionCap(descriptorLimit(), opts.Limits.DescriptorReserve, opts.Limits.MaxConnections);
    if (sessions.size() >= cap) {
      // Connections with a request being served stay, and the new one is turned away when all
      // are such.
      std::vector<ConnectionState> states;
      states.reserve(sessions.size());
      for (const auto& c : sessions) states.push_back(c->State());
      if (const size_t i = ChooseEviction(states); i != kNoEviction) {
        evict = *std::next(sessions.begin(), static_cast<std::ptrdiff_t>(i));
        evict->registered = false;
        sessions.erase(evict->reg);
      }
      // Still at the cap (none could go, or the cap came down with the descriptor limit): the
      // new one is closed at once, and the rest shrink one by one as connections come.
      if (sessions.size() >= cap) s.reset();
    }
    if (s) {
      s->reg = sessions.insert(sessions.end(), s);
      s->registered = true;
    }
  }
  if (evict) evict->Close();
  if (s) s->Start();
  accept();
}

void Server::Impl::unregister(Session* s) {
  std::lock_guard lk(mu);
  if (!s->registered) return;
  s->registered = false;
  sessions.erase(s->reg);
  if (sessions.empty()) closed.notify_all();
}

void Server::Impl::stop() {
  // Before the request contexts end: a request whose header completes from here on finds the
  // tasks closed and never reaches the handler, which could otherwise start after the wait below
  // and outlive the server.
  tasks.StopTaking();
  cancel();
  std::vector<std::shared_ptr<Session>> waiting;
  {
    std::lock_guard lk(mu);
    stopping = true;
    ending = true;
    for (auto& c : sessions) {
      if (c->phase.load() != Session::Phase::kServing) waiting.push_back(c);
    }
  }
  net::post(accept_strand, [this] {
    error_code ig;
    acceptor.close(ig);
    accept_retry.cancel();
  });
  for (auto& c : waiting) c->Close();
  // Handlers end with their context; their answers are still written, then every connection
  // closes.
  tasks.Wait();
  {
    std::unique_lock lk(replies_mu);
    replies_done.wait(lk, [&] { return replies == 0; });
  }
  std::unique_lock lk(mu);
  if (!closed.wait_for(lk, kStopWriteLimit, [&] { return sessions.empty(); })) {
    for (auto& c : sessions) c->Close();
    closed.wait(lk, [&] { return sessions.empty(); });
  }
  lk.unlock();
  work.reset();
  for (auto& t : threads) t.join();
  threads.clear();
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

Result<std::unique_ptr<Server>> Server::Listen(std::string_view addr,
                                               std::shared_ptr<HttpHandler> handler,
                                               ServeOptions opts) {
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

  auto s = std::make_shared<Impl>();
  s->opts = std::move(opts);
  if (s->opts.Limits.IOThreads < 1) s->opts.Limits.IOThreads = 1;
  s->handler = std::move(handler);
  std::tie(s->ctx, s->cancel) = Context::WithCancel(Context::Background());

  auto failed = [&](const error_code& ec) {
    return Fail(Errorf("listen {}: {}", addr, errorText(ec)));
  };
  error_code ec;
  tcp::resolver resolver(s->ioc);
  auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
  if (ec || found.empty()) return failed(ec ? ec : net::error::host_not_found);
  const tcp::endpoint want = found.begin()->endpoint();
  s->acceptor.open(want.protocol(), ec);
  if (ec) return failed(ec);
  // Only SO_REUSEADDR: SO_REUSEPORT would let a second daemon of the same user bind the same
  // port and silently share its connections; a taken port must fail the listen.
  s->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) s->acceptor.bind(want, ec);
  if (!ec) s->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return failed(ec);
  const tcp::endpoint bound = s->acceptor.local_endpoint(ec);
  if (ec) return failed(ec);
  const std::string bound_host = bound.address().to_string();
  s->addr = (bound.address().is_v6() ? "[" + bound_host + "]" : bound_host) + ":" +
            std::to_string(bound.port());

  s->work.emplace(s->ioc.get_executor());
  net::post(s->accept_strand, [raw = s.get()] { raw->accept(); });
  for (int i = 0; i < s->opts.Limits.IOThreads; ++i) {
    s->threads.emplace_back([raw = s.get()] {
      for (;;) {
        try {
          raw->ioc.run();
          return;
        } catch (const std::exception& e) {
          base::log::Printf("local api: {}", record::telemetry::redactText(e.what()));
        }
      }
    });
  }
  auto server = std::unique_ptr<Server>(new Server(s));
  server->addr_ = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                  std::to_string(bound.port());
  return server;
}

void Server::Stop() {
  if (!impl_) return;
  std::call_once(impl_->stopped, [this] { impl_->stop(); });
}

}  // namespace qv::daemon::localapi
