// Drives localapi_tool end to end: configuration, the local API with its control token, the
// agent callback that completes a dispatch, the queue directory and the recovery of stranded
// claims.
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/line_reader.h"
#include "base/process.h"
#include "base/text.h"
#include "tests/support/sandbox.h"

namespace {

using nlohmann::json;
namespace process = qv::base::process;
using namespace std::chrono_literals;

// A generous bound that only keeps a broken tool from hanging the suite.
constexpr auto kLineTimeout = 120s;

TEST(LocalapiToolConfigTest, PrintsTheConfigurationFromTheEnvironment) {
  process::Command cmd;
  cmd.Argv = {QV_LOCALAPI_TOOL, "config"};
  cmd.Env = std::vector<std::string>{"HOME=/h",
                                     "QUORVANTEL_ASSIGNMENT_POLL_INTERVAL_MS=250",
                                     "QUORVANTEL_EXECUTOR_TOKEN=secret-token",
                                     "QUORVANTEL_ADAPTIVE_CONCURRENCY=True",
                                     "QUORVANTEL_MAX_CONCURRENT_DISPATCHES=-3",
                                     "QUORVANTEL_WORKSPACE_ROOT=/data/ws"};
  auto out = process::Output(qv::Context::Background(), std::move(cmd));
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_EQ(out->Status.Code, 0) << out->Err;
  EXPECT_EQ(out->Out.find("secret-token"), std::string::npos);
  json c = json::parse(out->Out);
  EXPECT_EQ(c["AssignmentPollInterval"], 250000000);
  EXPECT_EQ(c["ServerHeartbeatInterval"], 15000000000LL);
  EXPECT_EQ(c["MaxConcurrentDispatches"], 10);
  EXPECT_EQ(c["MemoryPerTaskBytes"], 2147483648ULL);
  EXPECT_EQ(c["AdaptiveConcurrency"], true);
  EXPECT_EQ(c["AutoUpdateEnabled"], false);
  EXPECT_EQ(c["ExecutorToken"], "[REDACTED]");
  EXPECT_EQ(c["WorkspaceRoot"], "/data/ws");
  EXPECT_EQ(c["AssignmentQueueDir"], "/h/quorvantel_workspaces/assignments");
  EXPECT_EQ(c.size(), 28u);
}

// One running `localapi_tool serve`.
class Served {
 public:
  Served(qv::testkit::Sandbox& sb, std::vector<std::string> extra = {}) : sb_(sb) {
    process::Command cmd;
    cmd.Argv = {QV_LOCALAPI_TOOL, "serve",      "--workspace-root", sb.Join("ws"),
                "--queue-dir",    sb.Join("q"), "--executor-id",    "exec 1"};
    cmd.Argv.insert(cmd.Argv.end(), extra.begin(), extra.end());
    cmd.StdIn = process::Stdio::MakePipe();
    cmd.StdOut = process::Stdio::MakePipe();
    cmd.StdErr = process::Stdio::Inherit();
    auto p = process::Start(std::move(cmd));
    EXPECT_TRUE(p) << p.error().Message();
    proc_ = std::move(*p);
    lines_ = std::make_unique<qv::base::LineReader>(proc_->Stdout());
    json first = Next();
    addr_ = first.value("listening", "");
    token_file_ = first.value("controlTokenFile", "");
    const size_t colon = addr_.rfind(':');
    port_ = colon == std::string::npos ? 0 : std::stoi(addr_.substr(colon + 1));
  }

  json Next() {
    auto [ctx, cancel] = qv::Context::WithTimeout(qv::Context::Background(), kLineTimeout);
    auto line = lines_->Next(ctx);
    cancel();
    if (!line || !*line) {
      ADD_FAILURE() << "no line from the tool";
      return json::object();
    }
    return json::parse(**line);
  }

  // Closes standard input and waits for a clean exit.
  int Stop() {
    proc_->Stdin()->Close();
    return proc_->Wait().Code;
  }

  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(120, 0);
    c.set_write_timeout(120, 0);
    return c;
  }
  httplib::Headers Control() const {
    std::string token = qv::testkit::ReadFile(token_file_);
    token.pop_back();
    return {{"Authorization", "Bearer " + token}};
  }
  // Posts the agent's completion request for step s1 of a dispatch with its token.
  int Complete(const std::string& id, const std::string& token) const {
    auto r = Client().Post(
        "/dispatches/" + id + "/step-events", {{"Authorization", "Bearer " + token}},
        R"({"stepId":"s1","stepAttempt":1,"type":"completion_requested"})", "application/json");
    return r ? r->status : -1;
  }

  // SIGKILL, then reaps the tool.
  void Kill() {
    (void)proc_->Signal(SIGKILL);
    proc_->Wait();
  }

  const std::string& Addr() const { return addr_; }
  const std::string& TokenFile() const { return token_file_; }
  pid_t Pid() const { return proc_->Pid(); }

 private:
  qv::testkit::Sandbox& sb_;
  std::unique_ptr<process::Process> proc_;
  std::unique_ptr<qv::base::LineReader> lines_;
  std::string addr_;
  std::string token_file_;
  int port_ = 0;
};

TEST(LocalapiToolServeTest, LocalStartRunsUntilTheAgentAsksForCompletion) {
  qv::testkit::Sandbox sb;
  Served tool(sb);
  EXPECT_TRUE(tool.Addr().starts_with("127.0.0.1:"));
  EXPECT_EQ(tool.TokenFile(), sb.Home() + "/.quorvantel/run/local-api-exec-1.token");
  struct stat st {};
  ASSERT_EQ(::stat(tool.TokenFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto c = tool.Client();
  auto health = c.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(json::parse(health->body)["status"], "ok");
  auto refused = c.Get("/dispatches");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);

  // The local start answers only once its dispatch has ended.
  int start_status = 0;
  std::string start_body;
  std::jthread starter([&] {
    auto r = tool.Client().Post(
        "/dispatches/local", tool.Control(),
        R"({"dispatchId":"21","tenantId":"t","workitemId":"w","attempt":1})", "application/json");
    start_status = r ? r->status : -1;
    start_body = r ? r->body : "";
  });
  json issued = tool.Next();
  ASSERT_EQ(issued.value("dispatch", ""), "21");
  const std::string token = issued.value("token", "");
  ASSERT_EQ(token.size(), 64u);
  auto running = c.Get("/dispatches/21", tool.Control());
  ASSERT_TRUE(running);
  EXPECT_EQ(json::parse(running->body)["state"], "running");
  // The dispatch's own token opens its callbacks only.
  EXPECT_EQ(c.Get("/dispatches", {{"Authorization", "Bearer " + token}})->status, 401);
  EXPECT_EQ(tool.Complete("22", token), 401);
  EXPECT_EQ(tool.Complete("21", token), 202);
  EXPECT_EQ(tool.Next(), json({{"dispatch", "21"}, {"state", "completed"}}));
  starter.join();
  EXPECT_EQ(start_status, 202);
  EXPECT_EQ(start_body, "{\"status\":\"accepted\"}\n");
  EXPECT_TRUE(qv::base::fs::Exists(sb.Join("ws/.local-api-assignments/21.json")));
  auto listed = c.Get("/dispatches", tool.Control());
  ASSERT_TRUE(listed);
  EXPECT_EQ(json::parse(listed->body)[0]["state"], "completed");

  // Unsafe ids are refused before anything is stored or run; oversized bodies are refused.
  auto unsafe =
      c.Post("/dispatches/local", tool.Control(), R"({"dispatchId":"../x"})", "application/json");
  ASSERT_TRUE(unsafe);
  EXPECT_EQ(unsafe->status, 400);
  EXPECT_EQ(unsafe->body, "{\"error\":\"unsafe dispatchId \\\"../x\\\"\"}\n");
  EXPECT_FALSE(qv::base::fs::Exists(sb.Join("ws/.local-api-assignments/x.json")));
  auto big = c.Post("/dispatches/local", tool.Control(), std::string(size_t{17} << 20, ' '),
                    "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(big->body, "{\"error\":\"request body exceeds 16777216 bytes\"}\n");

  EXPECT_EQ(tool.Stop(), 0);
}

TEST(LocalapiToolServeTest, QueueFilesAndStrandedClaims) {
  qv::testkit::Sandbox sb;
  // Left behind by a stopped daemon: one without an attempt tree, one with.
  qv::testkit::WriteFile(sb.Join("q/a.claimed"),
                         R"({"dispatchId":"31","tenantId":"t","workitemId":"w","attempt":1})");
  qv::testkit::WriteFile(sb.Join("q/b.claimed"),
                         R"({"dispatchId":"32","tenantId":"t","workitemId":"w","attempt":1})");
  qv::testkit::MakeDirs(sb.Join("ws/t/t/workitems/w/dispatches/32/attempt-1"));
  qv::testkit::WriteFile(sb.Join("q/c.claimed"), "{");

  Served tool(sb, {"--hold-ms", "200"});
  EXPECT_EQ(tool.Next(), json({{"queue", "requeued"}, {"path", sb.Join("q/a.claimed")}}));
  EXPECT_EQ(tool.Next(), json({{"queue", "left"}, {"path", sb.Join("q/b.claimed")}}));
  EXPECT_EQ(tool.Next(), json({{"queue", "failed"}, {"path", sb.Join("q/c.claimed")}}));

  // The requeued file is claimed again and completes.
  EXPECT_EQ(tool.Next(), json({{"queue", "claimed"}, {"path", sb.Join("q/a.claimed")}}));
  json issued = tool.Next();
  ASSERT_EQ(issued.value("dispatch", ""), "31");
  EXPECT_EQ(tool.Complete("31", issued.value("token", "")), 202);
  EXPECT_EQ(tool.Next(), json({{"dispatch", "31"}, {"state", "completed"}}));
  EXPECT_EQ(tool.Next(), json({{"queue", "done"}, {"path", sb.Join("q/a.claimed")}}));
  EXPECT_TRUE(qv::base::fs::Exists(sb.Join("q/a.done")));
  EXPECT_TRUE(qv::base::fs::Exists(sb.Join("q/b.claimed")));

  // Without a completion request the dispatch fails once the hold is over.
  qv::testkit::WriteFile(sb.Join("q/d.json"), R"({"dispatchId":"33"})");
  EXPECT_EQ(tool.Next(), json({{"queue", "claimed"}, {"path", sb.Join("q/d.claimed")}}));
  EXPECT_EQ(tool.Next().value("dispatch", ""), "33");
  json failed = tool.Next();
  EXPECT_EQ(failed.value("state", ""), "failed");
  EXPECT_TRUE(failed.contains("error"));
  json marked = tool.Next();
  EXPECT_EQ(marked.value("queue", ""), "failed");
  EXPECT_TRUE(qv::base::text::HasPrefix(marked.value("error", ""), "execute dispatch: "));
  EXPECT_TRUE(qv::base::fs::Exists(sb.Join("q/d.failed")));

  // A file with an unsafe id is refused by the claim.
  qv::testkit::WriteFile(sb.Join("q/e.json"), R"({"dispatchId":"a/b"})");
  json refused = tool.Next();
  EXPECT_EQ(refused.value("queue", ""), "error");
  EXPECT_EQ(refused.value("error", ""), "unsafe dispatchId \"a/b\"");
  EXPECT_TRUE(qv::base::fs::Exists(sb.Join("q/e.failed")));

  EXPECT_EQ(tool.Stop(), 0);
}

TEST(LocalapiToolServeTest, StopsOnSigterm) {
  qv::testkit::Sandbox sb;
  Served tool(sb);
  ASSERT_EQ(::kill(tool.Pid(), SIGTERM), 0);
  EXPECT_EQ(tool.Stop(), 0);
}

// The queue under a daemon killed at random moments: every file stays exactly once in the
// directory, under one of its four names, and every file is finished in the end.
TEST(LocalapiToolServeTest, QueueFilesSurviveSigkill) {
  qv::testkit::Sandbox sb;
  constexpr int kFiles = 24;
  for (int i = 0; i < kFiles; ++i) {
    qv::testkit::WriteFile(sb.Join("q/" + std::to_string(100 + i) + ".json"),
                           R"({"dispatchId":")" + std::to_string(100 + i) + R"("})");
  }
  // The states of every file, by dispatch; fails the test when one is missing or doubled.
  auto states = [&] {
    std::map<std::string, int> names;
    auto entries = qv::base::fs::ReadDir(sb.Join("q"));
    for (const auto& e : *entries) ++names[e.Name.substr(0, e.Name.find('.'))];
    EXPECT_EQ(names.size(), size_t{kFiles});
    for (const auto& [id, n] : names) EXPECT_EQ(n, 1) << id;
    int unfinished = 0;
    for (const auto& e : *entries) {
      if (e.Name.ends_with(".json") || e.Name.ends_with(".claimed")) ++unfinished;
    }
    return unfinished;
  };
  std::mt19937 rng(20261214);
  for (int cycle = 0; cycle < 6 && states() > 0; ++cycle) {
    Served tool(sb, {"--hold-ms", "1"});
    // Kill after a random number of lines: between a claim and its mark, or between two files.
    const int lines = std::uniform_int_distribution<int>(1, 9)(rng);
    for (int i = 0; i < lines; ++i) tool.Next();
    tool.Kill();
  }
  int unfinished = states();
  Served tool(sb, {"--hold-ms", "1"});
  while (unfinished > 0) {
    const std::string q = tool.Next().value("queue", "");
    if (q == "done" || q == "failed") --unfinished;
  }
  EXPECT_EQ(tool.Stop(), 0);
  EXPECT_EQ(states(), 0);
}

}  // namespace
