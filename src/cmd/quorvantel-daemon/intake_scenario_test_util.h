// The scenario of the tests that give the daemon binary work through its local intakes: a
// sandbox, a loopback server with the task packages and upload endpoints, and a fake claude first
// on PATH that reports its start to that server, then works its step (asking for the step's
// completion through the daemon's local API) or stays in a long tool call when told to hold.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "cmd/quorvantel-daemon/daemon_process_test_util.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/sandbox.h"

namespace qv::cmd::testing {

using nlohmann::json;
using qv::testkit::FakeRequest;
using qv::testkit::FakeResponse;

// The dispatch tree of attempt 1 of `id` under the sandbox's workspace root.
inline std::string AttemptDir(const qv::testkit::Sandbox& sb, const std::string& id) {
  return sb.home() + "/quorvantel_workspaces/t/t-1/workitems/w-1/dispatches/" + id + "/attempt-1";
}

// The test's server and the agents that reported their start to it.
class Scenario {
 public:
  Scenario() {
    qv::testkit::WriteFile(sb.bin() + "/claude",
                           qv::testkit::ReadFile(std::string(QV_SOURCE_DIR) +
                                                 "/tests/fixtures/daemon/claude"),
                           0755);
    for (const char* path : {"/up", "/obs"}) {
      server.Respond("POST", path, FakeResponse::Json(200, R"({"remoteRef":"r"})"));
    }
    server.Handle("POST", "/agent-started", [this](const FakeRequest& r) {
      std::unique_lock lk(mu_);
      started_.push_back(json::parse(r.body));
      cv_.notify_all();
      // A gated agent waits here for the test's word.
      gate_cv_.wait(lk, [&] { return !gated_; });
      return FakeResponse::Text(200, hold_ ? "hold" : "work");
    });
    // A gated agent whose completion request was answered waits here for the test's word.
    server.Handle("GET", "/posted", [this](const FakeRequest&) {
      std::unique_lock lk(mu_);
      ++posted_;
      cv_.notify_all();
      gate_cv_.wait(lk, [&] { return !gated_after_post_; });
      return FakeResponse::Text(200, "");
    });
    // Ends when the server goes away.
    server.Respond("GET", "/hold", FakeResponse::Stalled("", std::chrono::minutes(10)));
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
            "IS_SANDBOX=1", "FAKE_CLAUDE_SERVER=" + server.Url(),
            "FAKE_CLAUDE_WORK=" + std::string(QV_SOURCE_DIR) + "/tests/fixtures/engine/claude",
            // Set so that a test can see it never reaches an agent.
            "QUORVANTEL_EXECUTOR_TOKEN=" + kExecutorToken};
  }

  // Serves the task package of dispatch id; its assignment, with the upload URLs of the test's
  // server or, as a dispatch given by hand usually is, without any.
  json Dispatch(const std::string& id, bool uploads = true, std::string_view sdlc = kOneStepSDLC) {
    server.Respond("GET", "/pkg/" + id + ".zip",
                   FakeResponse{200, {}, "application/zip",
                                TaskPackage(sb.Join(id + ".zip"), id, "", sdlc), {}, false});
    json a = {{"dispatchId", id},
              {"attempt", 1},
              {"tenantId", "t-1"},
              {"workitemId", "w-1"},
              {"workType", "sdlc"},
              {"taskPackageRef",
               {{"packageId", "pkg-1"}, {"downloadUrl", server.Url() + "/pkg/" + id + ".zip"}}},
              {"agentSelection", {{"provider", "claude"}}}};
    if (uploads) {
      a["uploadPolicy"] = {{"artifactUploadUrl", server.Url() + "/up"},
                           {"observabilityUploadUrl", server.Url() + "/obs"}};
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
    env.push_back("FAKE_CLAUDE_POSTED=" + server.Url() + "/posted");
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

  std::string QueueDir() const { return sb.home() + "/quorvantel_workspaces/assignments"; }

  qv::testkit::Sandbox sb;
  qv::testkit::FakeHttpServer server;  // destroyed first: a held agent ends with it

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
  const std::string req = "POST /dispatches/local HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Authorization: Bearer " + token + "\r\n"
                          "Content-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace qv::cmd::testing
