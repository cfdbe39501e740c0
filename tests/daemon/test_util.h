// The daemon executable in a test's sandbox: start it with a private HOME, read its log, talk to
// its local API; and the task packages its dispatches download. For the tests that drive the
// built binary.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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
#include "tests/support/fake_http_server.h"
#include "tests/support/fake_ws_server.h"
#include "tests/support/sandbox.h"

namespace qv::cmd::testing {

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
    cmd.argv = {QV_DAEMON_BIN};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    std::vector<std::string> e = {"HOME=" + sb.home(), "PATH=" + sb.bin() + ":/usr/bin:/bin",
                                  "QUORVANTEL_LOCAL_API_ADDR=127.0.0.1:0",
                                  "QUORVANTEL_EXECUTOR_ID=exec-1",
                                  "QUORVANTEL_ASSIGNMENT_POLL_INTERVAL_MS=50"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) e.push_back(std::string(name) + "=" + v);
    }
    e.insert(e.end(), env.begin(), env.end());
    cmd.env = std::move(e);
    cmd.std_out = process::Stdio::MakePipe();
    cmd.std_err = process::Stdio::MakePipe();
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
  const std::string& last() const { return last_; }
  // The bound port, once Listening returned it.
  int port() const { return port_; }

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
  std::string t = qv::testkit::ReadFile(sb.home() + "/.quorvantel/run/local-api-exec-1.token");
  if (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

inline httplib::Headers Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }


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

// A task package for dispatch `dispatch_id` (attempt 1) of t-1/w-1 with the workflow `sdlc`,
// written as a zip to path; its bytes. With an origin it declares the repository "api" at that
// origin (ref main) and the reviewer role.
inline std::string TaskPackage(const std::string& path, const std::string& dispatch_id,
                               const std::string& origin = "",
                               std::string_view sdlc = kOneStepSDLC) {
  using nlohmann::json;
  const json manifest = {{"schemaVersion", "quorVantel.taskPackage.v1"}, {"packageId", "pkg-1"},
                         {"tenantId", "t-1"}, {"workitemId", "w-1"},
                         {"dispatchId", dispatch_id}, {"attempt", 1}};
  std::vector<std::pair<std::string, std::string>> files = {
      {"manifest.json", manifest.dump()},
      {"workitem.md", "# Task\nBuild the thing.\n"},
      {"worker-profile.md", "# Worker\nYou build things.\n"},
      {"sdlc.json", std::string(sdlc)},
  };
  if (!origin.empty()) {
    const json repos = {{"repos", {{{"name", "api"}, {"url", origin}, {"ref", "main"},
                                    {"path", "api"}}}}};
    files.emplace_back("repos.json", repos.dump());
    files.emplace_back("roster.json",
                       R"({"digitalTeammates":[{"roleCode":"reviewer","roleName":"Code Reviewer"}]})");
  }
  std::vector<qv::base::archive::WriteEntry> entries;
  for (auto& [name, data] : files) entries.push_back({.name = name, .data = data});
  if (auto st = qv::base::archive::WriteZip(path, entries); !st) {
    throw std::runtime_error(st.error().Message());
  }
  return qv::testkit::ReadFile(path);
}

// The zip of a one-step task package for dispatch 5 of tenant 3, workitem 11, attempt 1.
inline std::string OneStepPackage(const std::string& path) {
  const nlohmann::json manifest = {{"schemaVersion", "quorVantel.taskPackage.v1"},
                                   {"packageId", "pkg-5"}, {"tenantId", "3"},
                                   {"workitemId", "11"}, {"dispatchId", "5"}, {"attempt", 1}};
  std::vector<qv::base::archive::WriteEntry> entries;
  for (auto [name, data] : std::vector<std::pair<std::string, std::string>>{
           {"manifest.json", manifest.dump()},
           {"workitem.md", "# Task\nBuild the thing.\n"},
           {"worker-profile.md", "\n# Worker\nYou build things.\n\n"},
           {"sdlc.json", R"({"sdlcId":"sdlc-1","steps":[{"id":"build","name":"Build","required":true}]})"}}) {
    entries.push_back({.name = name, .mode = 0644, .data = data});
  }
  EXPECT_TRUE(qv::base::fs::MakeDirs(qv::base::fs::Dir(path)));
  EXPECT_TRUE(qv::base::archive::WriteZip(path, entries));
  return qv::base::fs::ReadFile(path).value_or("");
}

// Serves the one-step package on `packages` and returns the "TASK_DISPATCH" frame offering it.
inline nlohmann::json ServeOneStepDispatch(qv::testkit::FakeHttpServer& packages,
                                           const qv::testkit::Sandbox& sb) {
  packages.Respond("GET", "/pkg/task.zip",
                   qv::testkit::FakeResponse{200, {}, "application/zip",
                                             OneStepPackage(sb.home() + "/pkg/task.zip"), {}, false});
  return nlohmann::json{{"type", "TASK_DISPATCH"}, {"dispatchId", 5}, {"executorId", 7},
                        {"tenantId", 3}, {"workitemId", 11}, {"attempt", 1},
                        {"packageId", "pkg-5"}, {"downloadUrl", packages.Url() + "/pkg/task.zip"}};
}

// The environment of a daemon served by `server`: the executor the offers of
// ServeOneStepDispatch are meant for, and the token.
inline std::vector<std::string> WebSocketEnv(const qv::testkit::FakeWsServer& server) {
  return {"QUORVANTEL_SERVER_WS_URL=" + server.Url(),
          "QUORVANTEL_EXECUTOR_TOKEN=" + kExecutorToken, "QUORVANTEL_EXECUTOR_ID=7"};
}

// The fake claude of the engine's tests first on PATH, allowed to skip its permission prompts. It
// asks for its step's completion through the daemon's local API.
inline std::vector<std::string> FakeClaude(const qv::testkit::Sandbox& sb) {
  auto fake = qv::base::fs::ReadFile(std::string(QV_SOURCE_DIR) + "/tests/fixtures/engine/claude");
  EXPECT_TRUE(fake);
  qv::testkit::WriteFile(sb.bin() + "/claude", fake.value_or(""), 0755);
  return {"IS_SANDBOX=1"};
}

}  // namespace qv::cmd::testing
