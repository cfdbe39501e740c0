#include "daemon/mcpprobe/mcp_connection.h"

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "daemon/serversession/redact.h"
#include "tests/support/agent_run.h"
#include "tests/testkit/fake_http_server.h"
#include "tests/support/sandbox.h"

namespace qv::daemon::mcpprobe {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testkit::FakeHttpServer;
using testkit::FakeRequest;
using testkit::FakeResponse;

const std::string kFakeServer =
    std::string(QV_SOURCE_DIR) + "/tests/fixtures/mcp/fake_mcp_server.sh";

// Collects the frames a handler writes.
class RecordingSender final : public conversation::FrameSender {
 public:
  Status SendJSON(const base::json::Value& frame) override {
    std::lock_guard lock(mu_);
    frames_.push_back(frame);
    return {};
  }
  std::vector<base::json::Value> Frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<base::json::Value> frames_;
};

// A probe under a generous guard: none of these should come near it.
std::string Probe(std::string_view transport, const std::string& command,
                  const std::vector<std::string>& args, std::string_view url) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kMCPProbeLimit);
  std::string msg = RunMCPConnectionTest(ctx, transport, command, args, url);
  cancel();
  return msg;
}

TEST(EnvMap, SplitsAtTheFirstEqualsAndLaterEntriesWin) {
  EXPECT_EQ(ParseEnvEntries({"A=1", "B=x=y", "NOEQUALS", "C=", "A=2"}),
            (std::map<std::string, std::string>{{"A", "2"}, {"B", "x=y"}, {"C", ""}}));
  EXPECT_TRUE(ParseEnvEntries({}).empty());
}

TEST(MCPConnectionTest, TransportSelection) {
  FakeHttpServer srv;
  srv.Respond("POST", "/mcp", FakeResponse::Json(200, "{}"));
  srv.Respond("GET", "/mcp", FakeResponse::Text(200, ""));
  struct Case {
    std::string Transport;
    std::string WantMethod;  // "" when no request is made
    std::string Want;
  };
  const Case cases[] = {
      {"http", "POST", ""},
      {" HTTP ", "POST", ""},
      {"sse", "GET", ""},
      {"\tSSE\n", "GET", ""},
      {" WebSocket ", "", "MCP 连接方式不支持: WebSocket"},
      {"grpc", "", "MCP 连接方式不支持: grpc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Transport);
    const size_t before = srv.Requests().size();
    EXPECT_EQ(Probe(c.Transport, "", {}, srv.Url() + "/mcp"), c.Want);
    const auto reqs = srv.Requests();
    if (c.WantMethod.empty()) {
      EXPECT_EQ(reqs.size(), before);
    } else {
      ASSERT_EQ(reqs.size(), before + 1);
      EXPECT_EQ(reqs.back().Method, c.WantMethod);
    }
  }
  // No transport, or "stdio" in any case, runs the command.
  for (std::string t : {"", " Stdio "}) {
    EXPECT_EQ(Probe(t, kFakeServer, {"ok"}, ""), "") << t;
  }
}

TEST(MCPConnectionTest, HTTPProbeRequests) {
  FakeHttpServer srv;
  srv.Respond("POST", "/mcp", FakeResponse::Json(202, ""));
  // An event stream that never ends: only its status may be waited for.
  srv.Handle("GET", "/events", [](const FakeRequest&) {
    FakeResponse r = FakeResponse::Stalled("event: endpoint\n", 60s);
    r.ContentType = "text/event-stream";
    return r;
  });

  ASSERT_EQ(Probe("http", "", {}, "  " + srv.Url() + "/mcp  "), "");
  auto post = srv.Last("/mcp");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->Body, kMCPInitializeRequest);
  EXPECT_EQ(post->Body.size(), 181u);
  EXPECT_EQ(post->Header("Content-Type"), "application/json");
  EXPECT_EQ(post->Header("Accept"), "application/json, text/event-stream");

  ASSERT_EQ(Probe("sse", "", {}, srv.Url() + "/events"), "");
  auto get = srv.Last("/events");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->Header("Accept"), "text/event-stream");
}

TEST(MCPConnectionTest, HTTPProbeFailures) {
  FakeHttpServer srv;
  srv.Respond("", "/moved", FakeResponse::Redirect(302, "/elsewhere"));
  srv.Respond("", "/elsewhere", FakeResponse::Json(200, "{}"));
  srv.Respond("", "/missing", FakeResponse::Text(404, "no"));
  srv.Respond("", "/broken", FakeResponse::Text(503, "down"));
  const std::string hostport = srv.Url().substr(std::string("http://").size());
  struct Case {
    std::string Transport;
    std::string Url;
    std::string Want;
  };
  const Case cases[] = {
      {"http", srv.Url() + "/moved", "HTTP 302 302 Found"},
      {"sse", srv.Url() + "/moved", "HTTP 302 302 Found"},
      {"http", srv.Url() + "/missing", "HTTP 404 404 Not Found"},
      {"sse", srv.Url() + "/broken", "HTTP 503 503 Service Unavailable"},
      {"http", "ftp://" + hostport + "/mcp", std::string(kMCPURLNotHTTP)},
      {"http", hostport + "/mcp", std::string(kMCPURLNotHTTP)},
      {"sse", "localhost:8080/mcp", std::string(kMCPURLNotHTTP)},
      {"http", "/mcp", std::string(kMCPURLNotHTTP)},
      {"http", "", std::string(kMCPURLNotHTTP)},
      {"http", "http:///mcp", std::string(kMCPURLNotHTTP)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Transport + " " + c.Url);
    EXPECT_EQ(Probe(c.Transport, "", {}, c.Url), c.Want);
  }
  EXPECT_EQ(srv.Count("/elsewhere"), 0);  // the redirect was the answer
}

TEST(MCPConnectionTest, HTTPTransportErrorIsReportedWithoutTheQuery) {
  // A port that was free a moment ago: nothing listens there.
  int port = 0;
  {
    FakeHttpServer gone;
    port = gone.Port();
  }
  const std::string msg =
      Probe("http", "", {}, "http://127.0.0.1:" + std::to_string(port) + "/mcp?token=secret");
  EXPECT_THAT(msg, Not(HasSubstr("secret")));
  EXPECT_NE(msg, "");
  EXPECT_NE(msg, kMCPTimedOut);
}

TEST(MCPConnectionTest, StdioProbeAnswers) {
  testkit::TempDir dir;
  struct Case {
    std::string Name;
    std::string Command;
    std::vector<std::string> Args;
    std::string Want;
  };
  const std::string long_stderr(300, 'e');
  const Case cases[] = {
      {"reply to initialize", kFakeServer, {"ok"}, ""},
      {"reply to another id",
       kFakeServer,
       {"wrong-id"},
       R"({"jsonrpc":"2.0","id":"someone-else","result":{}})"},
      {"error reply that mentions result",
       kFakeServer,
       {"error-reply"},
       std::string(
           R"({"jsonrpc":"2.0","id":"quorvantel-connect-test","error":{"code":-32602,"message":"no result for this protocol version"}})")
           .substr(0, 200)},
      {"standard error only",
       kFakeServer,
       {"stderr-only", "cannot open config"},
       "cannot open config"},
      {"standard error cut to 200 bytes",
       kFakeServer,
       {"stderr-only", long_stderr},
       long_stderr.substr(0, 200)},
      {"last non-blank line", kFakeServer, {"last-line"}, "the last line"},
      {"nothing at all", kFakeServer, {"silent"}, std::string(kMCPNoInitializeResponse)},
      {"blank command", "  ", {}, std::string(kMCPCommandEmpty)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Probe("stdio", c.Command, c.Args, ""), c.Want);
  }

  // The server gets the initialize request as one line.
  const std::string got = dir.Join("request");
  ASSERT_EQ(Probe("stdio", kFakeServer, {"echo-request", got}, ""), "");
  EXPECT_EQ(testkit::ReadFile(got), std::string(kMCPInitializeRequest) + "\n");

  const std::string missing = Probe("stdio", dir.Join("no-such-server"), {}, "");
  EXPECT_THAT(missing, HasSubstr("no-such-server"));
  EXPECT_THAT(missing, HasSubstr("no such file or directory"));
}

TEST(MCPConnectionTest, StdioProbeLeavesNoProcessBehind) {
  testkit::TempDir dir;
  const std::string pid_file = dir.Join("server.pid");
  ASSERT_EQ(Probe("stdio", kFakeServer, {"with-child", pid_file}, ""), "");
  // The server leads its own group; its child is in it.
  const int group = std::stoi(testkit::ReadFile(pid_file));
  EXPECT_TRUE(agent::WaitGroupGone(group));
}

TEST(MCPConnectionTest, StdioProbeEnvironmentHasNoDaemonSecrets) {
  testkit::TempDir dir;
  testkit::ScopedEnv env;
  env.Set("QUORVANTEL_EXECUTOR_TOKEN", "tok-secret");
  env.Set("MCP_PROBE_MARK", "kept");
  const std::string dump = dir.Join("env");
  ASSERT_EQ(Probe("stdio", kFakeServer, {"env", dump}, ""), "");
  const std::string seen = testkit::ReadFile(dump);
  EXPECT_THAT(seen, HasSubstr("MCP_PROBE_MARK=kept"));
  EXPECT_THAT(seen, Not(HasSubstr("QUORVANTEL_EXECUTOR_TOKEN")));
  EXPECT_THAT(seen, Not(HasSubstr("tok-secret")));
}

// The handler's answer frame, for a probe that ends by the limit: the time comes from the clock
// the probe was given.
class MCPHandlerTimeout : public ::testing::Test {
 protected:
  base::json::Value RunUntilLimit(const websocket::MCPConnectionTestFrame& frame,
                                  const std::function<void()>& wait_started) {
    FakeClock clock;
    RecordingSender sender;
    std::jthread task(
        [&] { HandleMCPConnectionTest(Context::Background(), sender, frame, {.Clock = &clock}); });
    EXPECT_TRUE(clock.WaitForTimers(1));
    wait_started();
    clock.Advance(kMCPProbeLimit);
    task.join();
    const auto frames = sender.Frames();
    EXPECT_EQ(frames.size(), 1u);
    return frames.empty() ? base::json::Value() : frames.front();
  }
};

TEST_F(MCPHandlerTimeout, HTTPServerThatNeverAnswers) {
  FakeHttpServer srv;
  std::promise<void> arrived;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  srv.Handle("POST", "/hang", [&](const FakeRequest&) {
    arrived.set_value();
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return FakeResponse::Json(200, "{}");
  });
  websocket::MCPConnectionTestFrame frame{
      .TestID = "t-http", .Transport = "http", .URL = srv.Url() + "/hang"};
  const auto answer = RunUntilLimit(frame, [&] { arrived.get_future().wait(); });
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(answer, (base::json::Value{{"type", "MCP_CONNECTION_TEST_RESULT"},
                                       {"testId", "t-http"},
                                       {"success", false},
                                       {"message", "连接超时"},
                                       {"durationMs", 30000}}));
}

TEST_F(MCPHandlerTimeout, StdioServerThatNeverAnswers) {
  testkit::TempDir dir;
  websocket::MCPConnectionTestFrame frame{
      .TestID = "t-stdio", .Transport = "", .Command = kFakeServer, .Args = {"hang"}};
  const auto answer = RunUntilLimit(frame, [] {});
  EXPECT_EQ(answer["success"], false);
  EXPECT_EQ(answer["message"], "连接超时");
  EXPECT_EQ(answer["durationMs"], 30000);
}

TEST(MCPHandler, AnswersSuccessAndRedactsMessages) {
  RecordingSender sender;
  HandleMCPConnectionTest(
      Context::Background(), sender,
      {.TestID = "t-ok", .Transport = "stdio", .Command = kFakeServer, .Args = {"ok"}});
  serversession::SetRedactedSecret("tok-123");
  HandleMCPConnectionTest(Context::Background(), sender,
                          {.TestID = "t-err",
                           .Transport = "stdio",
                           .Command = kFakeServer,
                           .Args = {"stderr-only", "token tok-123 at http://u:p@h/x?k=v"}});
  serversession::SetRedactedSecret("");
  const auto frames = sender.Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["testId"], "t-ok");
  EXPECT_EQ(frames[0]["success"], true);
  EXPECT_EQ(frames[0]["message"], "连接成功");
  EXPECT_GE(frames[0]["durationMs"].get<int64_t>(), 0);
  EXPECT_EQ(frames[1]["success"], false);
  const std::string msg = frames[1]["message"];
  EXPECT_THAT(msg, Not(HasSubstr("tok-123")));
  EXPECT_THAT(msg, Not(HasSubstr("k=v")));
  EXPECT_THAT(msg, Not(HasSubstr("u:p")));
}

TEST(MCPHandler, ConnectionEndStopsTheProbe) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  RecordingSender sender;
  HandleMCPConnectionTest(ctx, sender, {.TestID = "t", .Command = kFakeServer, .Args = {"hang"}});
  const auto frames = sender.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["message"], "连接超时");
}

}  // namespace
}  // namespace qv::daemon::mcpprobe
