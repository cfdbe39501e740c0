// What the engine benchmarks share: a loopback server for the task package, the uploads and a
// stub step-events endpoint, the assignment that points at it, and one dispatch run through a
// real engine against them.
#pragma once

#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "base/fs.h"
#include "daemon/localapi/server.h"
#include "task/dispatch/assignment.h"
#include "agent/providers/agent_backend.h"
#include "workflow/engine/engine.h"
#include "workflow/progress/broker.h"
#include "tests/testkit/step_events_api.h"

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
class LoopbackServer {
 public:
  explicit LoopbackServer(std::string zip) : zip_(std::move(zip)) {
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
  ~LoopbackServer() { srv_.stop(); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string zip_;
  httplib::Server srv_;
  int port_ = 0;
  std::jthread thread_;
};

inline task::dispatch::DispatchAssignment Assignment(const std::string& url) {
  task::dispatch::DispatchAssignment a;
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

// The package server, the completion broker and the local API with the step-events handler that
// a bench dispatch talks to. ok() is false (with a message) when the local API did not start.
struct DispatchBed {
  explicit DispatchBed(std::string zip)
      : Server(std::move(zip)),
        Broker(std::make_shared<workflow::progress::Broker>()),
        Api(daemon::localapi::Server::Listen("127.0.0.1:0", tools::StepEventsHandler(Broker))) {
    if (!Api) std::fprintf(stderr, "local api: %s\n", Api.error().Message().c_str());
  }
  ~DispatchBed() {
    if (Api) (*Api)->Stop();
  }
  bool Ok() const { return Api.has_value(); }
  std::string Endpoint() const { return "http://" + (*Api)->Addr(); }

  // assignment(server.Url()) end to end through a new engine with its workspaces under root;
  // false (with a message) when it did not complete.
  bool RunDispatch(const std::string& root) const {
    auto token = Broker->IssueDispatchToken("d-1");
    auto backend = agent::providers::NewAgentBackend("claude");
    if (!token || !backend) return false;
    workflow::engine::EngineOptions o;
    o.WorkspacesRoot = root;
    o.Backend = *backend;
    const auto a = Assignment(Server.Url());
    o.ArtifactUploadURL = a.UploadPolicy.ArtifactUploadURL;
    o.ObservabilityUploadURL = a.UploadPolicy.ObservabilityUploadURL;
    o.CompletionWaiter = Broker;
    o.RuntimeAPI = {Endpoint(), *token};
    auto e = workflow::engine::New(std::move(o));
    if (!e) return false;
    workflow::engine::DispatchOutcome out = e->ExecuteDispatch(Context::Background(), a);
    if (out.Err || out.Result.State != "completed") {
      std::fprintf(stderr, "dispatch: state %s error %s\n", out.Result.State.c_str(),
                   out.Err ? out.Err->Message().c_str() : "");
      return false;
    }
    return true;
  }

  LoopbackServer Server;
  std::shared_ptr<workflow::progress::Broker> Broker;
  Result<std::unique_ptr<daemon::localapi::Server>> Api;
};

}  // namespace qv::bench
