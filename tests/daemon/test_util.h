// The daemon executable in a test's sandbox, for the tests that drive the built binary: start it
// with a private HOME, read its log, talk to its local API; the task packages its dispatches
// download; and the scenario of the tests that give it work through its local intakes (a loopback
// server with the task packages and upload endpoints, and a fake claude first on PATH that reports
// its start to that server, then works its step or stays in a long tool call when told to hold).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/archive.h"
#include "base/context.h"
#include "base/fs.h"
#include "base/line_reader.h"
#include "base/process.h"
#include "base/text.h"
#include "tests/support/sandbox.h"
#include "tests/testkit/fake_http_server.h"
#include "tests/testkit/fake_ws_server.h"

namespace qv::tests::daemon {

namespace process = qv::base::process;

// Bounds that only keep a broken daemon from hanging the suite.
inline constexpr auto kLineTimeout = std::chrono::seconds(120);

inline constexpr std::string_view kListening = "quorvantel daemon local api listening on ";
inline const std::string kExecutorToken = "exec-tok+en1";

// One daemon process in a sandbox's HOME.
class Daemon {
 public:
  Daemon(const qv::testkit::Sandbox& sb, std::vector<std::string> env = {},
         std::vector<std::string> args = {}) {
    process::Command cmd;
    cmd.Argv = {QV_DAEMON_BIN};
    cmd.Argv.insert(cmd.Argv.end(), args.begin(), args.end());
    std::vector<std::string> e = {"HOME=" + sb.Home(), "PATH=" + sb.Bin() + ":/usr/bin:/bin",
                                  "QUORVANTEL_LOCAL_API_ADDR=127.0.0.1:0",
                                  "QUORVANTEL_EXECUTOR_ID=exec-1",
                                  "QUORVANTEL_ASSIGNMENT_POLL_INTERVAL_MS=50"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) e.push_back(std::string(name) + "=" + v);
    }
    e.insert(e.end(), env.begin(), env.end());
    cmd.Env = std::move(e);
    cmd.StdOut = process::Stdio::MakePipe();
    cmd.StdErr = process::Stdio::MakePipe();
    auto p = process::Start(std::move(cmd));
    if (!p) throw std::runtime_error(p.error().Message());
    proc_ = std::move(*p);
    lines_ = std::make_unique<qv::base::LineReader>(proc_->Stderr());
  }

  // Reads log lines until one contains `what`; false at the end of the log.
  bool WaitFor(std::string_view what) {
    for (;;) {
      auto [ctx, cancel] = qv::Context::WithTimeout(qv::Context::Background(), kLineTimeout);
      auto line = lines_->Next(ctx);
      cancel();
      if (!line || !*line) return false;
      std::lock_guard lk(mu_);
      log_ += **line + "\n";
      if (qv::base::text::Contains(**line, what)) {
        last_ = **line;
        return true;
      }
    }
  }

  // WaitFor, unless a line read already contained `what` (the assignment loop starts before the
  // listening line is logged, so its first lines may have been read while waiting for that).
  bool SawOrWaitFor(std::string_view what) {
    if (qv::base::text::Contains(Log(), what)) return true;
    return WaitFor(what);
  }

  // Waits for the listening line; the bound "127.0.0.1:<port>".
  std::string Listening() {
    if (!WaitFor(kListening)) return "";
    std::string rest = last_.substr(last_.find(kListening) + kListening.size());
    addr_ = rest.substr(0, rest.find(';'));
    port_ = std::stoi(addr_.substr(addr_.rfind(':') + 1));
    return addr_;
  }

  // The rest of the log and the exit status.
  process::ExitStatus Wait() {
    while (WaitFor("\x01")) {
    }
    return proc_->Wait();
  }

  void Signal(int sig) { ASSERT_TRUE(proc_->Signal(sig)); }
  pid_t Pid() const { return proc_->Pid(); }
  std::string Log() {
    std::lock_guard lk(mu_);
    return log_;
  }
  const std::string& Last() const { return last_; }
  // The bound port, once Listening returned it.
  int Port() const { return port_; }

  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(120, 0);
    return c;
  }

 private:
  std::unique_ptr<process::Process> proc_;
  std::unique_ptr<qv::base::LineReader> lines_;
  std::mutex mu_;
  std::string log_;
  std::string last_;
  std::string addr_;
  int port_ = 0;
};

inline std::string ControlToken(const qv::testkit::Sandbox& sb) {
  std::string t = qv::testkit::ReadFile(sb.Home() + "/.quorvantel/run/local-api-exec-1.token");
  if (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

inline httplib::Headers Bearer(const std::string& token) {
  return {{"Authorization", "Bearer " + token}};
}

// A port on 127.0.0.1 where nothing listens.
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The workflow of one step, "plan".
inline constexpr std::string_view kOneStepSDLC =
    R"({"sdlcId":"sdlc-1","steps":[{"id":"plan","name":"Plan","required":true}]})";

// A task package for dispatch `dispatch_id` (attempt 1) of t-1/<workitem> with the workflow
// `sdlc`, written as a zip to path; its bytes. With an origin it declares the repository "api" at
// that origin (ref main) and the reviewer role.
inline std::string TaskPackage(const std::string& path, const std::string& dispatch_id,
                               const std::string& origin = "", std::string_view sdlc = kOneStepSDLC,
                               const std::string& workitem = "w-1") {
  using nlohmann::json;
  const json manifest = {{"schemaVersion", "quorVantel.taskPackage.v1"},
                         {"packageId", "pkg-1"},
                         {"tenantId", "t-1"},
                         {"workitemId", workitem},
                         {"dispatchId", dispatch_id},
                         {"attempt", 1}};
  std::vector<std::pair<std::string, std::string>> files = {
      {"manifest.json", manifest.dump()},
      {"workitem.md", "# Task\nBuild the thing.\n"},
      {"worker-profile.md", "# Worker\nYou build things.\n"},
      {"sdlc.json", std::string(sdlc)},
  };
  if (!origin.empty()) {
    const json repos = {
        {"repos", {{{"name", "api"}, {"url", origin}, {"ref", "main"}, {"path", "api"}}}}};
    files.emplace_back("repos.json", repos.dump());
    files.emplace_back(
        "roster.json",
        R"({"digitalTeammates":[{"roleCode":"reviewer","roleName":"Code Reviewer"}]})");
  }
  std::vector<qv::base::archive::WriteEntry> entries;
  for (auto& [name, data] : files) entries.push_back({.Name = name, .Data = data});
  if (auto st = qv::base::archive::WriteZip(path, entries); !st) {
    throw std::runtime_error(st.error().Message());
  }
  return qv::testkit::ReadFile(path);
}

// The zip of a one-step task package for dispatch 5 of tenant 3, workitem 11, attempt 1.
inline std::string OneStepPackage(const std::string& path) {
  const nlohmann::json manifest = {{"schemaVersion", "quorVantel.taskPackage.v1"},
                                   {"packageId", "pkg-5"},
                                   {"tenantId", "3"},
                                   {"workitemId", "11"},
                                   {"dispatchId", "5"},
                                   {"attempt", 1}};
  std::vector<qv::base::archive::WriteEntry> entries;
  for (auto [name, data] : std::vector<std::pair<std::string, std::string>>{
           {"manifest.json", manifest.dump()},
           {"workitem.md", "# Task\nBuild the thing.\n"},
           {"worker-profile.md", "\n# Worker\nYou build things.\n\n"},
           {"sdlc.json",
            R"({"sdlcId":"sdlc-1","steps":[{"id":"build","name":"Build","required":true}]})"}}) {
    entries.push_back({.Name = name, .Mode = 0644, .Data = data});
  }
  EXPECT_TRUE(qv::base::fs::MakeDirs(qv::base::fs::Dir(path)));
  EXPECT_TRUE(qv::base::archive::WriteZip(path, entries));
  return qv::base::fs::ReadFile(path).value_or("");
}

// Serves the one-step package on `packages` and returns the "TASK_DISPATCH" frame offering it.
inline nlohmann::json ServeOneStepDispatch(qv::testkit::FakeHttpServer& packages,
                                           const qv::testkit::Sandbox& sb) {
  packages.Respond(
      "GET", "/pkg/task.zip",
      qv::testkit::FakeResponse{
          200, {}, "application/zip", OneStepPackage(sb.Home() + "/pkg/task.zip"), {}, false});
  return nlohmann::json{
      {"type", "TASK_DISPATCH"}, {"dispatchId", 5},
      {"executorId", 7},         {"tenantId", 3},
      {"workitemId", 11},        {"attempt", 1},
      {"packageId", "pkg-5"},    {"downloadUrl", packages.Url() + "/pkg/task.zip"}};
}

// The environment of a daemon served by `server`: the executor the offers of
// ServeOneStepDispatch are meant for, and the token.
inline std::vector<std::string> WebSocketEnv(const qv::testkit::FakeWsServer& server) {
  return {"QUORVANTEL_SERVER_WS_URL=" + server.Url(), "QUORVANTEL_EXECUTOR_TOKEN=" + kExecutorToken,
          "QUORVANTEL_EXECUTOR_ID=7"};
}

// The fake claude of the engine's tests first on PATH, allowed to skip its permission prompts. It
// asks for its step's completion through the daemon's local API.
inline std::vector<std::string> FakeClaude(const qv::testkit::Sandbox& sb) {
  auto fake = qv::base::fs::ReadFile(std::string(QV_SOURCE_DIR) + "/tests/fixtures/engine/claude");
  EXPECT_TRUE(fake);
  qv::testkit::WriteFile(sb.Bin() + "/claude", fake.value_or(""), 0755);
  return {"IS_SANDBOX=1"};
}

// The scenario of the tests that give the binary work through its local intakes.
using nlohmann::json;
using qv::testkit::FakeRequest;
using qv::testkit::FakeResponse;

// The dispatch tree of attempt 1 of `id` under the sandbox's workspace root.
inline std::string AttemptDir(const qv::testkit::Sandbox& sb, const std::string& id) {
  return sb.Home() + "/quorvantel_workspaces/t/t-1/workitems/w-1/dispatches/" + id + "/attempt-1";
}

// The test's server and the agents that reported their start to it.
class Scenario {
 public:
  Scenario() {
    qv::testkit::WriteFile(
        Sb.Bin() + "/claude",
        qv::testkit::ReadFile(std::string(QV_SOURCE_DIR) + "/tests/fixtures/daemon/claude"), 0755);
    for (const char* path : {"/up", "/obs"}) {
      Server.Respond("POST", path, FakeResponse::Json(200, R"({"remoteRef":"r"})"));
    }
    Server.Handle("POST", "/agent-started", [this](const FakeRequest& r) {
      std::unique_lock lk(mu_);
      started_.push_back(json::parse(r.Body));
      cv_.notify_all();
      // A gated agent waits here for the test's word.
      gate_cv_.wait(lk, [&] { return !gated_; });
      return FakeResponse::Text(200, hold_ ? "hold" : "work");
    });
    // A gated agent whose completion request was answered waits here for the test's word.
    Server.Handle("GET", "/posted", [this](const FakeRequest&) {
      std::unique_lock lk(mu_);
      ++posted_;
      cv_.notify_all();
      gate_cv_.wait(lk, [&] { return !gated_after_post_; });
      return FakeResponse::Text(200, "");
    });
    // Ends when the server goes away.
    Server.Respond("GET", "/hold", FakeResponse::Stalled("", std::chrono::minutes(10)));
  }

  // A test that ends early leaves no agent waiting at a gate, which would hold up the server's
  // stop.
  ~Scenario() {
    Gate(false);
    GateAfterPost(false);
  }

  // What every daemon of the scenario gets besides the sandbox's defaults.
  std::vector<std::string> Env() const {
    return {// The claude backend refuses its permission bypass to root outside a sandbox.
            "IS_SANDBOX=1", "FAKE_CLAUDE_SERVER=" + Server.Url(),
            "FAKE_CLAUDE_WORK=" + std::string(QV_SOURCE_DIR) + "/tests/fixtures/engine/claude",
            // Set so that a test can see it never reaches an agent.
            "QUORVANTEL_EXECUTOR_TOKEN=" + kExecutorToken};
  }

  // Serves the task package of dispatch id (of workitem w-1 unless told otherwise); its
  // assignment, with the upload URLs of the test's server or, as a dispatch given by hand usually
  // is, without any.
  json Dispatch(const std::string& id, bool uploads = true, std::string_view sdlc = kOneStepSDLC,
                const std::string& workitem = "w-1") {
    Server.Respond("GET", "/pkg/" + id + ".zip",
                   FakeResponse{200,
                                {},
                                "application/zip",
                                TaskPackage(Sb.Join(id + ".zip"), id, "", sdlc, workitem),
                                {},
                                false});
    json a = {{"dispatchId", id},
              {"attempt", 1},
              {"tenantId", "t-1"},
              {"workitemId", workitem},
              {"workType", "sdlc"},
              {"taskPackageRef",
               {{"packageId", "pkg-1"}, {"downloadUrl", Server.Url() + "/pkg/" + id + ".zip"}}},
              {"agentSelection", {{"provider", "claude"}}}};
    if (uploads) {
      a["uploadPolicy"] = {{"artifactUploadUrl", Server.Url() + "/up"},
                           {"observabilityUploadUrl", Server.Url() + "/obs"}};
    }
    return a;
  }

  // Agents started from now on stay in their tool call (true) or work their step (false).
  void Hold(bool hold) {
    std::lock_guard lk(mu_);
    hold_ = hold;
  }

  // Agents reporting their start from now on wait for Gate(false) before they go on.
  void Gate(bool gated) {
    std::lock_guard lk(mu_);
    gated_ = gated;
    gate_cv_.notify_all();
  }

  // Agents whose completion request was answered wait from now on, before they report their
  // result and end, for GateAfterPost(false). Only agents given the environment of
  // EnvGatedAfterPost stop there.
  void GateAfterPost(bool gated) {
    std::lock_guard lk(mu_);
    gated_after_post_ = gated;
    gate_cv_.notify_all();
  }
  std::vector<std::string> EnvGatedAfterPost() const {
    std::vector<std::string> env = Env();
    env.push_back("FAKE_CLAUDE_POSTED=" + Server.Url() + "/posted");
    return env;
  }

  // Waits until n agents have reported their start; false after the suite's line timeout.
  bool WaitForStarts(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kLineTimeout, [&] { return started_.size() >= n; });
  }

  // Waits until n agents have had their completion request answered (agents of
  // EnvGatedAfterPost only); false after the suite's line timeout.
  bool WaitForPosts(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kLineTimeout, [&] { return posted_ >= n; });
  }

  std::vector<json> Started() const {
    std::lock_guard lk(mu_);
    return started_;
  }

  std::string QueueDir() const { return Sb.Home() + "/quorvantel_workspaces/assignments"; }

  qv::testkit::Sandbox Sb;
  qv::testkit::FakeHttpServer Server;  // destroyed first: a held agent ends with it

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable gate_cv_;
  std::vector<json> started_;
  bool hold_ = false;
  bool gated_ = false;
  bool gated_after_post_ = false;
  size_t posted_ = 0;
};

// The state GET /dispatches shows for each dispatch.
inline std::map<std::string, std::string> States(Daemon& d, const qv::testkit::Sandbox& sb) {
  auto res = d.Client().Get("/dispatches", Bearer(ControlToken(sb)));
  std::map<std::string, std::string> out;
  if (!res || res->status != 200) return out;
  for (const json& item : json::parse(res->body)) out[item["dispatchId"]] = item["state"];
  return out;
}

inline std::string ResultState(const qv::testkit::Sandbox& sb, const std::string& id) {
  const std::string path = AttemptDir(sb, id) + "/result/runtime-result.json";
  if (!qv::base::fs::Exists(path)) return "<no result>";
  return json::parse(qv::testkit::ReadFile(path))["state"];
}

// An HTTP/1.1 POST /dispatches/local with the control token on a socket of its own, so that the
// test can hang up while the dispatch runs; the socket, or -1.
// A loopback connection to port, or -1.
inline int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline int SendLocalStart(int port, const std::string& token, const std::string& body) {
  const int fd = Connect(port);
  if (fd < 0) return -1;
  const std::string req =
      "POST /dispatches/local HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Authorization: Bearer " +
      token +
      "\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace qv::tests::daemon
