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
using Tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;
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

  std::string Method;
  std::string Target;
  std::string Authorization;
  bool HasAuthorization = false;
  bool ExpectContinue = false;
  unsigned Version = 11;
  bool TooManyFields = false;
  std::string Body;
  size_t BodyCap = kMaxBodyBytes;  // the handler's own limit, at most the server's

 private:
  void on_request_impl(http::verb, beast::string_view method_str, beast::string_view target_str,
                       int v, ErrorCode&) override {
    Method.assign(method_str.data(), method_str.size());
    Target.assign(target_str.data(), target_str.size());
    Version = static_cast<unsigned>(v);
  }
  void on_response_impl(int, beast::string_view, int, ErrorCode& ec) override {
    ec = http::error::bad_method;
  }
  void on_field_impl(http::field name, beast::string_view, beast::string_view value,
                     ErrorCode& ec) override {
    if (++fields_ > max_fields_) {
      TooManyFields = true;
      ec = http::error::header_limit;
      return;
    }
    if (name == http::field::authorization && !HasAuthorization) {
      HasAuthorization = true;
      Authorization.assign(value.data(), value.size());
    } else if (name == http::field::expect) {
      ExpectContinue =
          text::EqualFold(std::string_view(value.data(), value.size()), "100-continue");
    }
  }
  void on_header_impl(ErrorCode&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, ErrorCode&) override {}
  size_t on_body_impl(beast::string_view data, ErrorCode& ec) override {
    if (Body.size() + data.size() > BodyCap) {
      ec = http::error::body_limit;
      return 0;
    }
    Body.append(data.data(), data.size());
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, ErrorCode&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, ErrorCode& ec) override {
    return on_body_impl(data, ec);
  }
  void on_finish_impl(ErrorCode&) override {}

  size_t max_fields_;
  size_t fields_ = 0;
};

// The path of a request target, without its query and with its %XX escapes decoded.
std::string PathOf(std::string_view target) {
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
    std::lock_guard lk(s_->Mu);
    if (s_->Stopping) return false;
    s_->Jobs.push_back(std::move(fn));
    if (s_->Jobs.size() > s_->Idle) {
      ++s_->Live;
      std::thread([s = s_] { Work(*s); }).detach();
    }
    s_->Cv.notify_one();
    return true;
  }

  // Refuses every later Run; what was queued still runs.
  void StopTaking() {
    std::lock_guard lk(s_->Mu);
    s_->Stopping = true;
    s_->Cv.notify_all();
  }

  // Runs what was queued and waits until every task has ended.
  void Wait() {
    std::unique_lock lk(s_->Mu);
    s_->Stopping = true;
    s_->Cv.notify_all();
    s_->Ended.wait(lk, [&] { return s_->Live == 0; });
  }

 private:
  struct State {
    std::mutex Mu;
    std::condition_variable Cv;
    std::condition_variable Ended;
    std::deque<std::function<void()>> Jobs;
    size_t Idle = 0;
    size_t Live = 0;
    bool Stopping = false;
  };

  // Holds the state by a shared pointer: the waiter may return (and the server go) while this
  // thread is still leaving.
  static void Work(State& s) {
    std::unique_lock lk(s.Mu);
    for (;;) {
      if (s.Jobs.empty() && s.Idle >= kTasksKeptIdle) break;
      ++s.Idle;
      const bool got =
          s.Cv.wait_for(lk, kTaskIdleTime, [&] { return s.Stopping || !s.Jobs.empty(); });
      --s.Idle;
      if (!got || s.Jobs.empty()) break;
      auto job = std::move(s.Jobs.front());
      s.Jobs.pop_front();
      lk.unlock();
      try {
        job();
      } catch (...) {
        base::log::Print("local api: request task failed");
      }
      job = nullptr;
      lk.lock();
    }
    if (--s.Live == 0) s.Ended.notify_all();
  }

  std::shared_ptr<State> s_;
};

bool TransientAcceptError(const ErrorCode& ec) {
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

std::string ErrorText(const ErrorCode& ec) {
  if (ec.category() == boost::system::system_category()) return base::fs::ErrnoText(ec.value());
  return ec.message();
}

class Session;

}  // namespace

struct Server::Impl {
  ServeOptions Opts;
  std::shared_ptr<HttpHandler> Handler;
  Context Ctx = Context::Background();
  CancelFunc Cancel;
  std::string Addr;

  net::io_context Ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> Work;
  net::strand<net::io_context::executor_type> AcceptStrand{net::make_strand(Ioc)};
  Tcp::acceptor Acceptor{AcceptStrand};
  net::steady_timer AcceptRetry{AcceptStrand};
  std::vector<std::thread> Threads;
  HandlerTasks Tasks;
  std::once_flag Stopped;

  std::mutex Mu;                   // guards sessions and stopping
  std::condition_variable Closed;  // sessions became empty
  std::list<std::shared_ptr<Session>> Sessions;
  bool Stopping = false;
  std::atomic<bool> Ending{false};  // stopping, for the sessions' strands

  void Accept();
  void OnAccept(const ErrorCode& ec, Tcp::socket sock);
  void Unregister(Session* s);
  void Stop();
  HttpResponse Call(const HttpRequest& r) {
    return GuardedServe(r, [&] { return Handler->ServeHTTP(r); });
  }

  // Answers not yet handed to their connection's strand; stop waits for them.
  std::mutex RepliesMu;
  std::condition_variable RepliesDone;
  size_t Replies = 0;
  void BeginReply() {
    std::lock_guard lk(RepliesMu);
    ++Replies;
  }
  void EndReply() {
    std::lock_guard lk(RepliesMu);
    if (--Replies == 0) RepliesDone.notify_all();
  }
};

namespace {

// One connection. Every member is touched only on the connection's strand, apart from the
// atomics, which the acceptor reads when it chooses a connection to close.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl* srv, Tcp::socket sock)
      : srv_(srv),
        lim_(srv->Opts.Limits),
        sock_(std::move(sock)),
        buf_(lim_.MaxHeaderBytes + 4096),
        timer_(sock_.get_executor()),
        watch_timer_(sock_.get_executor()) {}

  std::atomic<ConnectionPhase> Phase{ConnectionPhase::kIdle};
  std::atomic<Clock::rep> Since{Clock::now().time_since_epoch().count()};
  // A request has been served on it: idle now means kept alive between requests, not just
  // accepted and not yet read.
  std::atomic<bool> Served{false};
  std::list<std::shared_ptr<Session>>::iterator Reg;
  bool Registered = false;  // guarded by the server's mutex

  // What the acceptor's choice of a connection to close reads of this one.
  ConnectionState State() const { return {Phase.load(), Served.load(), Since.load()}; }

  void Start() {
    net::dispatch(sock_.get_executor(), [self = shared_from_this()] { self->WaitForRequest(); });
  }
  void Close() {
    net::dispatch(sock_.get_executor(), [self = shared_from_this()] { self->CloseNow(); });
  }

 private:
  // ---- reading a request ----

  void WaitForRequest() {
    if (closed_) return;
    SetPhase(ConnectionPhase::kIdle);
    if (buf_.size() > 0) return ReadHeader();
    buf_.shrink_to_fit();  // an idle connection keeps no buffer
    ArmTimer(lim_.IdleTimeout);
    sock_.async_wait(Tcp::socket::wait_read, [self = shared_from_this()](const ErrorCode& ec) {
      if (self->closed_) return;
      self->timer_.cancel();
      if (ec) return self->CloseNow();
      self->ReadHeader();
    });
  }

  void ReadHeader() {
    SetPhase(ConnectionPhase::kHeader);
    parser_.emplace(lim_.MaxHeaderFields);
    parser_->header_limit(static_cast<std::uint32_t>(lim_.MaxHeaderBytes));
    parser_->body_limit(kMaxBodyBytes);
    parser_->eager(false);
    body_read_ = false;
    close_after_ = false;
    ArmTimer(lim_.HeaderTimeout);
    http::async_read_header(
        sock_, buf_, *parser_,
        [self = shared_from_this()](const ErrorCode& ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(const ErrorCode& ec) {
    if (closed_) return;
    timer_.cancel();
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow ||
        parser_->TooManyFields) {
      return Refuse(ErrorResponse(431, "request header fields too large"), kLingerHeaderBytes);
    }
    if (ec == http::error::body_limit) {
      return Refuse(ErrorResponse(413, kErrBodyTooLarge.Text), kLingerBodyBytes);
    }
    if (ec && ec.category() == http::make_error_code(http::error::header_limit).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return Refuse(ErrorResponse(400, "malformed request"), kLingerHeaderBytes);
    }
    if (ec) return CloseNow();
    Serve();
  }

  // ---- serving it ----

  void Serve() {
    SetPhase(ConnectionPhase::kServing);
    HttpRequest r;
    r.Method = parser_->Method;
    r.Path = PathOf(parser_->Target);
    r.Authorization = parser_->Authorization;
    if (srv_->Handler->ServesInline(r)) {
      // Nothing to wait for: answered here, without a hand-off to a task and back.
      r.Ctx = srv_->Ctx;
      return Answer(srv_->Call(r));
    }
    auto [ctx, cancel] = Context::WithCancel(srv_->Ctx);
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
      net::post(self->sock_.get_executor(), [self, limit, done] { self->ReadBody(limit, done); });
      return got.get();
    };
    Watch();
    auto reply = std::make_shared<Reply>(self);
    const bool started = srv_->Tasks.Run([srv = srv_, reply, r = std::move(r)] {
      Respond respond = [reply](HttpResponse out) { reply->Send(std::move(out)); };
      try {
        srv->Handler->ServeHTTPAsync(r, std::move(respond));
      } catch (...) {
        reply->Send(GuardedServe(r, []() -> HttpResponse { throw; }));
      }
    });
    // The server is stopping: the connection closes unanswered (the unused reply's answer, posted
    // to this strand, finds it closed).
    if (!started) CloseNow();
  }

  // The one answer of a request served off the I/O threads. The server waits for every Reply
  // when it stops; one dropped without an answer answers 500.
  class Reply {
   public:
    explicit Reply(std::shared_ptr<Session> s) : s_(std::move(s)) { s_->srv_->BeginReply(); }
    ~Reply() { Send(ErrorResponse(500, "internal error")); }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

    void Send(HttpResponse out) {
      if (sent_.exchange(true)) return;
      std::shared_ptr<Session> s = std::move(s_);
      Server::Impl* srv = s->srv_;
      auto res = std::make_shared<HttpResponse>(std::move(out));
      net::post(s->sock_.get_executor(), [s, res] { s->Answer(std::move(*res)); });
      s.reset();
      srv->EndReply();
    }

   private:
    std::shared_ptr<Session> s_;
    std::atomic<bool> sent_{false};
  };

  using BodyPromise = std::shared_ptr<std::promise<Result<std::string>>>;

  void ReadBody(size_t limit, BodyPromise done) {
    Unwatch();
    if (closed_) {
      done->set_value(Fail(Error::New("read request body: connection closed or timed out")));
      return;
    }
    body_read_ = true;
    parser_->BodyCap = std::min(limit, kMaxBodyBytes);
    if (parser_->is_done()) return BodyDone(done, {});
    if (parser_->ExpectContinue) {
      // The client waits for this before it sends the body it announced.
      auto interim = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      parser_->ExpectContinue = false;
      net::async_write(sock_, net::buffer(*interim),
                       [self = shared_from_this(), interim, done](const ErrorCode& ec, size_t) {
                         if (ec) return self->BodyDone(done, ec);
                         self->ReadBodySome(done);
                       });
      return;
    }
    ReadBodySome(done);
  }

  void ReadBodySome(BodyPromise done) {
    if (closed_) return BodyDone(done, net::error::operation_aborted);
    if (parser_->is_done()) return BodyDone(done, {});
    ArmTimer(lim_.BodyReadTimeout);
    http::async_read_some(sock_, buf_, *parser_,
                          [self = shared_from_this(), done](const ErrorCode& ec, size_t) {
                            self->timer_.cancel();
                            if (ec) return self->BodyDone(done, ec);
                            self->ReadBodySome(done);
                          });
  }

  void BodyDone(const BodyPromise& done, const ErrorCode& ec) {
    if (!ec) {
      done->set_value(std::move(parser_->Body));
      Watch();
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

  void Answer(HttpResponse out) {
    Unwatch();
    if (cancel_) cancel_();
    cancel_ = nullptr;
    ctx_.reset();
    if (closed_) return;
    // A body left unread is never read: the connection closes after the answer instead.
    const bool keep =
        parser_->keep_alive() && parser_->is_done() && !close_after_ && !srv_->Ending.load();
    Write(out, keep);
  }

  void Refuse(const HttpResponse& out, size_t linger_bytes) {
    SetPhase(ConnectionPhase::kServing);
    Write(out, false, linger_bytes);
  }

  void Write(const HttpResponse& out, bool keep, size_t linger_bytes = kLingerBodyBytes) {
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(out.Status), parser_ ? parser_->Version : 11);
    if (!out.ContentType.empty()) res->set(http::field::content_type, out.ContentType);
    res->body() = out.Body;
    res->keep_alive(keep);
    res->prepare_payload();
    ArmTimer(lim_.BodyReadTimeout);  // a client that reads nothing is not waited for
    http::async_write(
        sock_, *res,
        [self = shared_from_this(), res, keep, linger_bytes](const ErrorCode& ec, size_t) {
          self->timer_.cancel();
          if (ec) return self->CloseNow();
          if (keep) return self->WaitForRequest();
          if (self->srv_->Ending.load()) return self->CloseNow();
          self->Linger(linger_bytes);
        });
  }

  // Ends the sending side and drops what still comes for a while before closing: up to `limit`
  // bytes within the linger time, however the client paces them.
  void Linger(size_t limit) {
    if (closed_) return;
    ErrorCode ig;
    sock_.shutdown(Tcp::socket::shutdown_send, ig);
    if (!discard_) discard_ = std::make_unique<char[]>(kDiscardSize);
    ArmTimer(lim_.LingerTime);
    Drop(limit);
  }
  void Drop(size_t left) {
    sock_.async_read_some(net::buffer(discard_.get(), kDiscardSize),
                          [self = shared_from_this(), left](const ErrorCode& ec, size_t n) {
                            if (self->closed_) return;
                            if (ec || n >= left) return self->CloseNow();
                            self->Drop(left - n);
                          });
  }

  // ---- hang-ups while a request is served ----

  // Watches the connection while the handler runs and its body is not being read: the read side
  // reaching its end (or failing) means the client went away.
  void Watch() {
    if (closed_ || watching_ || Phase.load() != ConnectionPhase::kServing || cancel_ == nullptr)
      return;
    watching_ = true;
    const uint64_t gen = ++watch_gen_;
    sock_.async_wait(Tcp::socket::wait_read, [self = shared_from_this(), gen](const ErrorCode& ec) {
      if (gen != self->watch_gen_ || self->closed_) return;
      self->watching_ = false;
      if (ec) {
        if (ec != net::error::operation_aborted) self->HangUp();
        return;
      }
      if (self->HungUp()) return self->HangUp();
      // Bytes are waiting (a body not read yet, a next request): look again
      // later, without consuming them.
      self->watch_timer_.expires_after(kHangUpRecheck);
      self->watch_timer_.async_wait([self, gen](const ErrorCode& tec) {
        if (tec || gen != self->watch_gen_) return;
        self->Watch();
      });
    });
  }
  void Unwatch() {
    ++watch_gen_;
    if (watching_) {
      ErrorCode ig;
      sock_.cancel(ig);
      watching_ = false;
    }
    watch_timer_.cancel();
  }
  bool HungUp() {
    const int fd = sock_.native_handle();
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
  void HangUp() {
    if (cancel_) cancel_();
  }

  // ---- common ----

  void SetPhase(ConnectionPhase p) {
    if (p == ConnectionPhase::kServing) Served.store(true);
    Phase.store(p);
    Since.store(Clock::now().time_since_epoch().count());
  }

  void ArmTimer(std::chrono::milliseconds d) {
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this()](const ErrorCode& ec) {
      if (ec || self->closed_) return;
      // Out of time: whatever waits on the socket ends with the connection.
      self->CloseNow();
    });
  }

  void CloseNow() {
    if (closed_) return;
    closed_ = true;
    Phase.store(ConnectionPhase::kClosed);
    ++watch_gen_;
    timer_.cancel();
    watch_timer_.cancel();
    ErrorCode ig;
    sock_.shutdown(Tcp::socket::shutdown_both, ig);
    sock_.close(ig);
    if (cancel_) cancel_();
    srv_->Unregister(this);
  }

  static constexpr size_t kDiscardSize = 4096;

  Server::Impl* srv_;
  const ServerLimits& lim_;
  Tcp::socket sock_;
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
uint64_t DescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return rl.rlim_cur;
}

}  // namespace

void Server::Impl::Accept() {
  Acceptor.async_accept(net::make_strand(Ioc), [this](const ErrorCode& ec, Tcp::socket sock) {
    OnAccept(ec, std::move(sock));
  });
}

void Server::Impl::OnAccept(const ErrorCode& ec, Tcp::socket sock) {
  if (ec) {
    {
      std::lock_guard lk(Mu);
      if (Stopping) return;
    }
    if (TransientAcceptError(ec)) {
      // Out of descriptors or a connection gone before it was taken: try again shortly.
      AcceptRetry.expires_after(std::chrono::milliseconds(100));
      AcceptRetry.async_wait([this](const ErrorCode& tec) {
        if (!tec) Accept();
      });
      return;
    }
    const Error err = Errorf("accept tcp {}: {}", Addr, ErrorText(ec));
    if (Opts.OnServeError) {
      Opts.OnServeError(err);
    } else {
      base::log::Printf("local api: {}", err.Message());
    }
    return;
  }
  ErrorCode ig;
  sock.set_option(Tcp::no_delay(true), ig);
  auto s = std::make_shared<Session>(this, std::move(sock));
  std::shared_ptr<Session> evict;
  {
    std::lock_guard lk(Mu);
    if (Stopping) return;
    const size_t cap =
        ConnectionCap(DescriptorLimit(), Opts.Limits.DescriptorReserve, Opts.Limits.MaxConnections);
    if (Sessions.size() >= cap) {
      // Connections with a request being served stay, and the new one is turned away when all
      // are such.
      std::vector<ConnectionState> states;
      states.reserve(Sessions.size());
      for (const auto& c : Sessions) states.push_back(c->State());
      if (const size_t i = ChooseEviction(states); i != kNoEviction) {
        evict = *std::next(Sessions.begin(), static_cast<std::ptrdiff_t>(i));
        evict->Registered = false;
        Sessions.erase(evict->Reg);
      }
      // Still at the cap (none could go, or the cap came down with the descriptor limit): the
      // new one is closed at once, and the rest shrink one by one as connections come.
      if (Sessions.size() >= cap) s.reset();
    }
    if (s) {
      s->Reg = Sessions.insert(Sessions.end(), s);
      s->Registered = true;
    }
  }
  if (evict) evict->Close();
  if (s) s->Start();
  Accept();
}

void Server::Impl::Unregister(Session* s) {
  std::lock_guard lk(Mu);
  if (!s->Registered) return;
  s->Registered = false;
  Sessions.erase(s->Reg);
  if (Sessions.empty()) Closed.notify_all();
}

void Server::Impl::Stop() {
  // Before the request contexts end: a request whose header completes from here on finds the
  // tasks closed and never reaches the handler, which could otherwise start after the wait below
  // and outlive the server.
  Tasks.StopTaking();
  Cancel();
  std::vector<std::shared_ptr<Session>> waiting;
  {
    std::lock_guard lk(Mu);
    Stopping = true;
    Ending = true;
    for (auto& c : Sessions) {
      if (c->Phase.load() != ConnectionPhase::kServing) waiting.push_back(c);
    }
  }
  net::post(AcceptStrand, [this] {
    ErrorCode ig;
    Acceptor.close(ig);
    AcceptRetry.cancel();
  });
  for (auto& c : waiting) c->Close();
  // Handlers end with their context; their answers are still written, then every connection
  // closes.
  Tasks.Wait();
  {
    std::unique_lock lk(RepliesMu);
    RepliesDone.wait(lk, [&] { return Replies == 0; });
  }
  std::unique_lock lk(Mu);
  if (!Closed.wait_for(lk, kStopWriteLimit, [&] { return Sessions.empty(); })) {
    for (auto& c : Sessions) c->Close();
    Closed.wait(lk, [&] { return Sessions.empty(); });
  }
  lk.unlock();
  Work.reset();
  for (auto& t : Threads) t.join();
  Threads.clear();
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
  s->Opts = std::move(opts);
  if (s->Opts.Limits.IOThreads < 1) s->Opts.Limits.IOThreads = 1;
  s->Handler = std::move(handler);
  std::tie(s->Ctx, s->Cancel) = Context::WithCancel(Context::Background());

  auto failed = [&](const ErrorCode& ec) {
    return Fail(Errorf("listen {}: {}", addr, ErrorText(ec)));
  };
  ErrorCode ec;
  Tcp::resolver resolver(s->Ioc);
  auto found = resolver.resolve(host, std::to_string(port), Tcp::resolver::passive, ec);
  if (ec || found.empty()) return failed(ec ? ec : net::error::host_not_found);
  const Tcp::endpoint want = found.begin()->endpoint();
  s->Acceptor.open(want.protocol(), ec);
  if (ec) return failed(ec);
  // Only SO_REUSEADDR: SO_REUSEPORT would let a second daemon of the same user bind the same
  // port and silently share its connections; a taken port must fail the listen.
  s->Acceptor.set_option(Tcp::acceptor::reuse_address(true), ec);
  if (!ec) s->Acceptor.bind(want, ec);
  if (!ec) s->Acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return failed(ec);
  const Tcp::endpoint bound = s->Acceptor.local_endpoint(ec);
  if (ec) return failed(ec);
  const std::string bound_host = bound.address().to_string();
  s->Addr = (bound.address().is_v6() ? "[" + bound_host + "]" : bound_host) + ":" +
            std::to_string(bound.port());

  s->Work.emplace(s->Ioc.get_executor());
  net::post(s->AcceptStrand, [raw = s.get()] { raw->Accept(); });
  for (int i = 0; i < s->Opts.Limits.IOThreads; ++i) {
    s->Threads.emplace_back([raw = s.get()] {
      for (;;) {
        try {
          raw->Ioc.run();
          return;
        } catch (const std::exception& e) {
          base::log::Printf("local api: {}", record::telemetry::RedactText(e.what()));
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
  std::call_once(impl_->Stopped, [this] { impl_->Stop(); });
}

}  // namespace qv::daemon::localapi
