#include "daemon/localapi/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/chan.h"

namespace qv::daemon::localapi {
namespace {

// Echoes what it saw; the behaviour of one request is chosen by its path.
class Probe : public HttpHandler {
 public:
  HttpResponse ServeHTTP(const HttpRequest& r) override {
    ++calls;
    if (r.Path == "/throw") throw std::runtime_error("secret text");
    if (r.Path == "/wait") {
      (void)entered.TrySend(1);
      r.Ctx.Wait();
      (void)ended.TrySend(1);
      return ErrorResponse(503, "stopping");
    }
    if (r.Path == "/small") {
      auto body = r.ReadBody(10);
      if (!body)
        return ErrorResponse(body.error().Is(kErrBodyTooLarge) ? 413 : 400, body.error().Message());
      return HttpResponse{200, "text/plain", *body};
    }
    if (r.Path == "/ignore") return HttpResponse{200, "text/plain", "ignored"};
    std::string body;
    if (r.ReadBody) {
      auto b = r.ReadBody(kMaxBodyBytes);
      if (!b) return ErrorResponse(b.error().Is(kErrBodyTooLarge) ? 413 : 400, b.error().Message());
      body = *b;
    }
    return HttpResponse{200, "text/plain",
                        r.Method + " " + r.Path + " [" + r.Authorization + "] " +
                            std::to_string(body.size())};
  }
  std::atomic<int> calls{0};
  Chan<int> entered{1};
  Chan<int> ended{1};
};

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    auto s = Server::Listen("127.0.0.1:0", probe_);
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

TEST_F(ServerTest, BodiesAboveTheCapAre413) {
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
  ASSERT_TRUE(probe_->entered.Recv().has_value());
  server_->Stop();
  EXPECT_EQ(*answered.Recv(), 503);
  server_->Stop();  // idempotent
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
    const std::string req = std::string(method) +
                            " /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";
    ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    ASSERT_TRUE(probe_->entered.Recv().has_value());
    ::close(fd);
    ASSERT_TRUE(probe_->ended.Recv().has_value());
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

}  // namespace
}  // namespace qv::daemon::localapi
