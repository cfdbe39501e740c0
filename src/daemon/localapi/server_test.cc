#include "daemon/localapi/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/chan.h"
#include "base/unique_fd.h"

namespace qv::daemon::localapi {
namespace {

// Echoes what it saw; the behaviour of one request is chosen by its path.
class Probe : public HttpHandler {
 public:
  HttpResponse ServeHTTP(const HttpRequest& r) override {
    ++Calls;
    if (r.Path == "/throw") throw std::runtime_error("secret text");
    if (r.Path == "/wait") {
      (void)Entered.TrySend(1);
      r.Ctx.Wait();
      (void)Ended.TrySend(1);
      return ErrorResponse(503, "stopping");
    }
    if (r.Path == "/small") {
      auto body = r.ReadBody(10);
      if (!body)
        return ErrorResponse(body.error().Is(kErrBodyTooLarge) ? 413 : 400, body.error().Message());
      return HttpResponse{200, "text/plain", *body};
    }
    if (r.Path == "/ignore") return HttpResponse{200, "text/plain", "ignored"};
    if (r.Path == "/late") ++LateCalls;
    std::string body;
    if (r.ReadBody) {
      auto b = r.ReadBody(kMaxBodyBytes);
      if (!b) return ErrorResponse(b.error().Is(kErrBodyTooLarge) ? 413 : 400, b.error().Message());
      body = *b;
    }
    return HttpResponse{
        200, "text/plain",
        r.Method + " " + r.Path + " [" + r.Authorization + "] " + std::to_string(body.size())};
  }
  // "/drop" is never answered by the handler; "/later" is answered by whoever takes it from
  // `later`.
  void ServeHTTPAsync(const HttpRequest& r, Respond respond) override {
    if (r.Path == "/drop") return;
    if (r.Path == "/later") {
      (void)Later.TrySend(std::pair{r.Ctx, std::move(respond)});
      return;
    }
    HttpHandler::ServeHTTPAsync(r, std::move(respond));
  }
  // Asked on the connection's I/O strand right before a request is handed to a task: "/late"
  // waits there, its header complete, until the test lets it go on.
  bool ServesInline(const HttpRequest& r) const override {
    if (r.Path == "/late") {
      (void)AtHandOff.TrySend(1);
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
      (void)LateGo.Recv(ctx);
      cancel();
    }
    return false;
  }
  std::atomic<int> Calls{0};
  std::atomic<int> LateCalls{0};
  Chan<int> AtHandOff{1};
  Chan<int> LateGo{1};
  Chan<int> Entered{1};
  Chan<int> Ended{1};
  Chan<std::pair<Context, Respond>> Later{4};
};

// A thread joined when it goes. Where a test starts one first thing, GCC 12 takes std::jthread's
// stop source for uninitialized (a false maybe-uninitialized hit); this has none.
class JoinedThread {
 public:
  template <class F>
  explicit JoinedThread(F f) : t_(std::move(f)) {}
  ~JoinedThread() {
    if (t_.joinable()) t_.join();
  }

 private:
  std::thread t_;
};

class ServerTest : public ::testing::Test {
 protected:
  explicit ServerTest(ServeOptions opts = {}) {
    auto s = Server::Listen("127.0.0.1:0", probe_, std::move(opts));
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
    port_ = std::stoi(server_->Addr().substr(server_->Addr().rfind(':') + 1));
  }
  httplib::Client Client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    c.set_write_timeout(30, 0);
    return c;
  }

  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

TEST_F(ServerTest, ServesOnTheBoundAddress) {
  EXPECT_TRUE(server_->Addr().starts_with("127.0.0.1:"));
  EXPECT_GT(port_, 0);
  auto c = Client();
  auto get = c.Get("/dispatches/a%20b", {{"Authorization", "Bearer x"}});
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "GET /dispatches/a b [Bearer x] 0");
  auto post = c.Post("/p", "hello", "application/json");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->body, "POST /p [] 5");
  auto del = c.Delete("/d");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->body, "DELETE /d [] 0");
}

// A client slowed by the machine's load, still sending a refused body, gets to read its answer.
class PatientLingerTest : public ServerTest {
 protected:
  PatientLingerTest()
      : ServerTest(ServeOptions{.Limits = {.LingerTime = std::chrono::minutes(2)}}) {}
};

TEST_F(PatientLingerTest, BodiesAboveTheCapAre413) {
  auto c = Client();
  const std::string big((size_t{17} << 20), 'x');
  auto declared = c.Post("/p", big, "application/json");
  ASSERT_TRUE(declared);
  EXPECT_EQ(declared->status, 413);
  EXPECT_EQ(declared->body, "{\"error\":\"request body exceeds 16777216 bytes\"}\n");
  EXPECT_EQ(declared->get_header_value("Content-Type"), "application/json");

  // Without a declared length the body is counted as it arrives.
  auto c2 = Client();
  const std::string chunk(64, 'y');
  auto chunked = c2.Post(
      "/small",
      [&](size_t offset, httplib::DataSink& sink) {
        if (offset >= 4 * chunk.size()) {
          sink.done();
          return true;
        }
        return sink.write(chunk.data(), chunk.size());
      },
      "application/json");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 413);
  EXPECT_EQ(chunked->body, "{\"error\":\"request body exceeds 16777216 bytes\"}\n");
  auto fits = Client().Post("/small", "0123456789", "text/plain");
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->body, "0123456789");
}

TEST_F(ServerTest, AnUnreadBodyDoesNotSpillIntoTheNextRequest) {
  auto c = Client();
  c.set_keep_alive(true);
  auto first = c.Post("/ignore", std::string(4096, 'z'), "text/plain");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "ignored");
  auto second = c.Post("/p", "abc", "text/plain");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "POST /p [] 3");
}

TEST_F(ServerTest, AThrowingHandlerGetsAFixedAnswer) {
  auto r = Client().Get("/throw");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "{\"error\":\"internal error\"}\n");
  for (const auto& [name, value] : r->headers) {
    EXPECT_EQ(value.find("secret"), std::string::npos) << name;
  }
}

TEST_F(ServerTest, StopEndsTheRequestContext) {
  Chan<int> answered(1);
  std::jthread client([&] {
    auto r = Client().Get("/wait");
    (void)answered.TrySend(r ? r->status : -1);
  });
  ASSERT_TRUE(probe_->Entered.Recv().has_value());
  server_->Stop();
  EXPECT_EQ(*answered.Recv(), 503);
  server_->Stop();  // idempotent
}

// A handler may answer after it returned, from another thread; the connection serves nothing else
// meanwhile, others are served beside it, a handler that drops its answer gets the fixed 500, and
// Stop waits for an answer still due (ending the request's context so that it comes).
// A request whose header completes while the server stops never reaches the handler: a task
// started then could run after Stop returned, on a server already gone. The request waits at the
// hand-off until the stop has ended the request contexts (another request, waiting for its own
// context, tells when).
TEST_F(ServerTest, NoHandlerStartsOnceTheServerStops) {
  JoinedThread waiting([&] { (void)Client().Get("/wait"); });
  ASSERT_TRUE(probe_->Entered.Recv().has_value());
  Chan<int> late_answer(1);
  std::jthread late([&] {
    auto r = Client().Get("/late");
    (void)late_answer.TrySend(r ? r->status : -1);
  });
  ASSERT_TRUE(probe_->AtHandOff.Recv().has_value());
  std::jthread stopper([&] { server_->Stop(); });
  ASSERT_TRUE(probe_->Ended.Recv().has_value());
  ASSERT_TRUE(probe_->LateGo.TrySend(1));
  stopper.join();
  EXPECT_EQ(*late_answer.Recv(), -1) << "answered after the stop began";
  EXPECT_EQ(probe_->LateCalls.load(), 0);
}

TEST_F(ServerTest, AHandlerMayAnswerLater) {
  auto dropped = Client().Get("/drop");
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->status, 500);
  EXPECT_EQ(dropped->body, "{\"error\":\"internal error\"}\n");

  Chan<int> answered(2);
  std::jthread client([&] {
    auto r = Client().Get("/later");
    (void)answered.TrySend(r ? r->status : -1);
  });
  auto taken = probe_->Later.Recv();
  ASSERT_TRUE(taken);
  auto ok = Client().Get("/ok");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_FALSE(answered.TryRecv());
  std::jthread([respond = taken->second] {
    respond(HttpResponse{201, "text/plain", "late"});
  }).join();
  EXPECT_EQ(*answered.Recv(), 201);

  std::jthread waiting([&] {
    auto r = Client().Get("/later");
    (void)answered.TrySend(r ? r->status : -1);
  });
  auto pending = probe_->Later.Recv();
  ASSERT_TRUE(pending);
  std::jthread answerer([pending = *pending] {
    pending.first.Wait();
    pending.second(ErrorResponse(503, "stopping"));
  });
  server_->Stop();
  EXPECT_EQ(*answered.Recv(), 503);
}

// A request whose client goes away ends its context while the server keeps serving, so a local
// start stops its dispatch when the caller disconnects; a request in flight on another connection
// is untouched.
TEST_F(ServerTest, AClientThatHangsUpEndsItsRequestContext) {
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    const std::string req =
        std::string(method) + " /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";
    ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    ASSERT_TRUE(probe_->Entered.Recv().has_value());
    ::close(fd);
    ASSERT_TRUE(probe_->Ended.Recv().has_value());
  }
  auto r = Client().Get("/ok");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(ServerListenTest, BadAddresses) {
  auto h = std::make_shared<Probe>();
  EXPECT_EQ(Server::Listen("nonsense", h).error().Message(), "invalid listen address \"nonsense\"");
  EXPECT_EQ(Server::Listen("127.0.0.1:99999", h).error().Message(),
            "invalid listen address \"127.0.0.1:99999\"");
  auto first = Server::Listen("127.0.0.1:0", h);
  ASSERT_TRUE(first.has_value());
  auto taken = Server::Listen((*first)->Addr(), h);
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(taken.error().Message().starts_with("listen " + (*first)->Addr() + ": "));
}

// A raw connection to the server, for what no HTTP client library sends.
class Conn {
 public:
  explicit Conn(int port) {
    fd_.Reset(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  bool Ok() const { return ok_; }
  // False once the server has closed or reset the connection.
  bool Send(std::string_view data) {
    return ::send(fd_.Get(), data.data(), data.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(data.size());
  }
  // Everything until the server closes (or 30 s pass).
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{fd_.Get(), POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return out + "<timeout>";
      const ssize_t n = ::recv(fd_.Get(), buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // Whether the server closed the connection within `wait`.
  bool ClosedWithin(std::chrono::milliseconds wait) {
    char buf[4096];
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_.Get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      const ssize_t n = ::recv(fd_.Get(), buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
  }
  int Fd() const { return fd_.Get(); }

 private:
  base::UniqueFd fd_;
  bool ok_ = false;
};

std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST_F(ServerTest, OversizedHeadersAre431AndClosed) {
  struct Case {
    const char* Name;
    std::string Header;
  };
  std::string many;
  for (int i = 0; i < 101; ++i) many += "X-F" + std::to_string(i) + ": v\r\n";
  const std::vector<Case> cases = {
      {"one long field", "X-Big: " + std::string(70 << 10, 'a') + "\r\n"},
      {"many fields", many},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Conn conn(port_);
    ASSERT_TRUE(conn.Ok());
    (void)conn.Send("GET /ok HTTP/1.1\r\nHost: x\r\n" + c.Header + "\r\n");
    const std::string answer = conn.ReadAll();
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 431 Request Header Fields Too Large") << answer;
  }
  // A header that never ends is cut off at the limit, not kept.
  Conn flood(port_);
  ASSERT_TRUE(flood.Ok());
  (void)flood.Send("GET /ok HTTP/1.1\r\nX-Flood: ");
  const std::string chunk(16 << 10, 'f');
  bool refused = false;
  for (int i = 0; i < 1024 && !refused; ++i) refused = !flood.Send(chunk);
  EXPECT_TRUE(refused) << "a 16 MiB header line was taken in";
  // 100 fields are fine.
  std::string hundred;
  for (int i = 0; i < 98; ++i) hundred += "X-F" + std::to_string(i) + ": v\r\n";
  Conn fine(port_);
  (void)fine.Send("GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + hundred + "\r\n");
  EXPECT_EQ(StatusLine(fine.ReadAll()), "HTTP/1.1 200 OK");
  EXPECT_EQ(probe_->Calls.load(), 1);
}

ServeOptions ShortTimes() {
  ServeOptions o;
  o.Limits.HeaderTimeout = std::chrono::milliseconds(300);
  o.Limits.IdleTimeout = std::chrono::milliseconds(300);
  return o;
}

ServeOptions FourConnections() {
  ServeOptions o;
  o.Limits.MaxConnections = 4;
  return o;
}

class ShortTimesTest : public ServerTest {
 protected:
  ShortTimesTest() : ServerTest(ShortTimes()) {}
};

// The header block has a deadline from the request's first byte, however steadily it trickles; an
// idle connection is closed after its own time, a used one too.
TEST_F(ShortTimesTest, SlowHeadersAndIdleConnectionsAreClosed) {
  Conn slow(port_);
  ASSERT_TRUE(slow.Ok());
  const std::string req = "GET /ok HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(200, 's');
  bool cut = false;
  const auto start = std::chrono::steady_clock::now();
  for (char ch : req) {
    if (!slow.Send(std::string(1, ch)) || slow.ClosedWithin(std::chrono::milliseconds(20))) {
      cut = true;
      break;
    }
  }
  EXPECT_TRUE(cut) << "the header trickled for "
                   << std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count()
                   << " ms";

  Conn idle(port_);
  EXPECT_TRUE(idle.ClosedWithin(std::chrono::seconds(30)));
  Conn used(port_);
  ASSERT_TRUE(used.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(used.ClosedWithin(std::chrono::seconds(30)));
  EXPECT_EQ(probe_->Calls.load(), 1);
}

ServeOptions ShortLinger() {
  ServeOptions o;
  o.Limits.LingerTime = std::chrono::milliseconds(300);
  return o;
}

class ShortLingerTest : public ServerTest {
 protected:
  ShortLingerTest() : ServerTest(ShortLinger()) {}
};

// After an answer that leaves a body unread, the linger is one time in all: a client that keeps
// trickling the body it announced is not waited for beyond it.
TEST_F(ShortLingerTest, ALingerEndsInTimeHoweverTheClientTrickles) {
  Conn c(port_);
  ASSERT_TRUE(c.Ok());
  ASSERT_TRUE(c.Send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n"));
  // Each send is far below the body's length; only the linger's end stops them (30 s at most).
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool cut = false;
  while (!cut && std::chrono::steady_clock::now() < end) {
    cut = !c.Send(std::string(16, 'b'));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(cut) << "the connection lingered while the client kept sending";
}

class FourConnectionsTest : public ServerTest {
 protected:
  FourConnectionsTest() : ServerTest(FourConnections()) {}
};

// Beyond the cap the connection idle longest is closed for the new one; one whose request is
// being served is not.
TEST_F(FourConnectionsTest, TheOldestIdleConnectionMakesRoom) {
  JoinedThread waiting([&] {
    Conn c(port_);
    (void)c.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    (void)c.ReadAll();
  });
  ASSERT_TRUE(probe_->Entered.Recv().has_value());
  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<Conn>(port_));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto c = Client();
  auto r = c.Get("/ok");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(idle[0]->ClosedWithin(std::chrono::seconds(30)));
  EXPECT_FALSE(idle[1]->ClosedWithin(std::chrono::milliseconds(50)));
  server_->Stop();
}

// The cap on connections leaves the reserve of the descriptor limit free, within the fixed
// maximum, and never falls below the floor that keeps the API answering.
TEST(ConnectionCapTest, LeavesTheReserveOfTheDescriptorLimitFree) {
  EXPECT_EQ(DescriptorReserveFor(0), DescriptorReserveFor(1));
  EXPECT_EQ(DescriptorReserveFor(10), kDaemonDescriptors + 10 * kDescriptorsPerDispatch);
  const struct {
    const char* Name;
    uint64_t Limit;
    size_t Reserve;
    size_t Max;
    size_t Want;
  } cases[] = {
      {"the usual soft limit, ten slots", 1024, DescriptorReserveFor(10), 1024,
       1024 - DescriptorReserveFor(10)},
      {"a raised limit: the fixed maximum", 1 << 20, DescriptorReserveFor(10), 1024, 1024},
      {"no limit", UINT64_MAX, DescriptorReserveFor(10), 1024, 1024},
      {"just above the reserve", 100, 80, 1024, 20},
      {"room for fewer than the floor", 84, 80, 1024, kMinConnections},
      {"a limit below the reserve", 64, DescriptorReserveFor(1), 1024, kMinConnections},
      {"a limit of nothing", 0, 0, 1024, kMinConnections},
      {"a maximum below the floor", 64, 100, 4, 4},
      {"a maximum of none still takes one", 1024, 0, 0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConnectionCap(c.Limit, c.Reserve, c.Max), c.Want) << c.Name;
  }
}

ServeOptions NoRoomAboveTheReserve() {
  ServeOptions o;
  o.Limits.DescriptorReserve = std::numeric_limits<size_t>::max();
  return o;
}

class NoRoomTest : public ServerTest {
 protected:
  NoRoomTest() : ServerTest(NoRoomAboveTheReserve()) {}
};

// With the descriptor limit all reserved, the cap is the floor; once every connection under it
// has a request being served, a new one is closed at once and none of those is disturbed.
TEST_F(NoRoomTest, ANewConnectionAtTheCapIsClosedAtOnce) {
  std::vector<std::unique_ptr<JoinedThread>> waiting;
  std::atomic<int> answered{0};
  for (size_t i = 0; i < kMinConnections; ++i) {
    waiting.push_back(std::make_unique<JoinedThread>([&] {
      Conn c(port_);
      (void)c.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
      if (StatusLine(c.ReadAll()) == "HTTP/1.1 503 Service Unavailable") ++answered;
    }));
    ASSERT_TRUE(probe_->Entered.Recv().has_value());
  }
  Conn refused(port_);
  ASSERT_TRUE(refused.Ok());
  EXPECT_TRUE(refused.ClosedWithin(std::chrono::seconds(30)));
  EXPECT_EQ(probe_->Calls.load(), static_cast<int>(kMinConnections));
  server_->Stop();
  waiting.clear();
  EXPECT_EQ(answered.load(), static_cast<int>(kMinConnections));
}

// Requests that wait and clients that trickle hold no thread the others need.
TEST_F(ServerTest, WaitingHandlersAndSlowClientsDoNotStarveOthers) {
  std::vector<std::jthread> waiting;
  for (int i = 0; i < 40; ++i) {
    waiting.emplace_back([&] {
      Conn c(port_);
      (void)c.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
      (void)c.ReadAll();
    });
  }
  std::vector<std::unique_ptr<Conn>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<Conn>(port_));
    ASSERT_TRUE(slow.back()->Send("GET /ok HTTP/1.1\r\nX-Slow: "));
  }
  auto c = Client();
  auto r = c.Get("/ok");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  server_->Stop();
}

// The listening socket failing is reported once; Stop is not an error.
TEST(ServerListenTest, AnUnexpectedEndOfServingIsReported) {
  Chan<std::string> failed(1);
  ServeOptions o;
  o.OnServeError = [&](const Error& err) { (void)failed.TrySend(err.Message()); };
  auto s = Server::Listen("127.0.0.1:0", std::make_shared<Probe>(), o);
  ASSERT_TRUE(s.has_value());
  const int port = std::stoi((*s)->Addr().substr((*s)->Addr().rfind(':') + 1));
  int listening = -1;
  for (int fd = 0; fd < 1024 && listening < 0; ++fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int accepting = 0;
    socklen_t alen = sizeof accepting;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &alen) == 0 && accepting) {
      listening = fd;
    }
  }
  ASSERT_GE(listening, 0);
  ASSERT_EQ(::shutdown(listening, SHUT_RD), 0);
  auto err = failed.Recv();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, "accept tcp " + (*s)->Addr() + ": invalid argument");
  (*s)->Stop();

  auto quiet = Server::Listen("127.0.0.1:0", std::make_shared<Probe>(), o);
  ASSERT_TRUE(quiet.has_value());
  (*quiet)->Stop();
  EXPECT_FALSE(failed.TryRecv().has_value());
}

}  // namespace
}  // namespace qv::daemon::localapi
