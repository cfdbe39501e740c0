// What the engine benchmarks share: a loopback server for the task package, the uploads and a
// stub step-events endpoint, and the assignment that points at it.
#pragma once

#include <httplib.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "base/fs.h"
#include "protocol/dispatch/assignment.h"

namespace qv::bench {

// A private home under tmp, `fake` first on PATH as "claude", and the sandbox flag the claude
// backend wants of a root process.
inline void UseFakeClaude(const base::fs::TempDir& tmp, const std::string& fake) {
  const std::string bin = tmp.Sub("bin");
  (void)base::fs::MakeDirs(bin);
  (void)base::fs::MakeDirs(tmp.Sub("home"));
  (void)base::fs::Symlink(fake, base::fs::Join(bin, "claude"));
  ::setenv("HOME", tmp.Sub("home").c_str(), 1);
  ::setenv("IS_SANDBOX", "1", 1);
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (bin + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
}

// Serves the package, the uploads and the stub step-events endpoint of the reference runs.
class loopbackServer {
 public:
  explicit loopbackServer(std::string zip) : zip_(std::move(zip)) {
    srv_.Get("/pkg/task.zip", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(zip_, "application/zip");
    });
    for (const char* path : {"/up", "/obs"}) {
      srv_.Post(path, [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"remoteRef":"ref"})", "application/json");
      });
    }
    srv_.Post(R"(/stub/dispatches/[^/]+/step-events)",
              [](const httplib::Request&, httplib::Response& res) {
                res.status = 202;
                res.set_content(R"({"status":"accepted"})", "application/json");
              });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::yield();
  }
  ~loopbackServer() { srv_.stop(); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string zip_;
  httplib::Server srv_;
  int port_ = 0;
  std::jthread thread_;
};

inline qv::protocol::dispatch::DispatchAssignment assignment(const std::string& url) {
  qv::protocol::dispatch::DispatchAssignment a;
  a.TenantID = "t-1";
  a.WorkitemID = "w-1";
  a.DispatchID = "d-1";
  a.Attempt = 1;
  a.TaskPackageRef.PackageID = "pkg-1";
  a.TaskPackageRef.DownloadURL = url + "/pkg/task.zip";
  a.AgentSelection.Provider = "claude";
  a.UploadPolicy.ArtifactUploadURL = url + "/up";
  a.UploadPolicy.ObservabilityUploadURL = url + "/obs";
  return a;
}

}  // namespace qv::bench
