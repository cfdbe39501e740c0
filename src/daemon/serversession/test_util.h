// Helpers of the session tests: a WebSocket session without a network for the tests of dispatch
// admission and the frame handlers (a connection that records what is written to it, a sender
// attached to it, the process's tables and brokers, and an engine factory whose engine the test
// scripts), and an attempt's tree left as a run that ended leaves it, for the tests of offers made
// again.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "daemon/serversession/ws_dispatch.h"
#include "daemon/serversession/ws_handlers.h"
#include "daemon/serversession/ws_session.h"
#include "task/dispatch/assignment.h"
#include "task/capsule/layout.h"
#include "workflow/engine/runtime_result.h"
#include "record/ledger/ledger.h"

namespace qv::daemon::serversession::testing_ws {

namespace json = base::json;

// The frame as the session's reader hands it to a handler.
inline WsFrame ParsedFrame(const json::Value& frame) {
  return websocket::ParseFrame(json::Compact(frame)).value();
}

// Hands frame, parsed, to handler as the session's reader does (the handler may take it apart).
inline void HandTo(const WsFrameHandler& handler, const WsConnScope& scope,
                   const json::Value& frame) {
  WsFrame parsed = ParsedFrame(frame);
  handler(scope, parsed);
}

// Records every frame written; fails (or throws on) the writes it is told to.
class RecordingConn final : public WsConnection {
 public:
  Result<std::string> ReadFrame() override { return Fail(Error::New("not read in these tests")); }
  Status SendJSON(const json::Value& frame) override {
    const std::string type = frame.value("type", "");
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      if (auto it = on_send_.find(type); it != on_send_.end()) hook = it->second;
    }
    if (hook) hook();
    std::lock_guard lock(mu_);
    if (throw_once_ == type) {
      throw_once_.clear();
      throw std::runtime_error("socket exploded");
    }
    if (fail_all_) return Fail(Error::New("write: broken pipe"));
    frames_.push_back(frame);
    return Ok();
  }
  Status Close() override { return Ok(); }
  bool ExecutorReplaced() const override { return false; }

  void FailAll() {
    std::lock_guard lock(mu_);
    fail_all_ = true;
  }
  // Calls fn whenever a frame of the type is about to be written.
  void OnSend(std::string type, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    on_send_[std::move(type)] = std::move(fn);
  }
  void ThrowOnceOn(std::string type) {
    std::lock_guard lock(mu_);
    throw_once_ = std::move(type);
  }
  std::vector<json::Value> Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  // The frames of one type.
  std::vector<json::Value> Of(std::string_view type) {
    std::vector<json::Value> out;
    for (auto& f : Frames()) {
      if (f.value("type", "") == type) out.push_back(f);
    }
    return out;
  }
  std::vector<std::string> Types() {
    std::vector<std::string> out;
    for (auto& f : Frames()) out.push_back(f.value("type", ""));
    return out;
  }

 private:
  std::mutex mu_;
  bool fail_all_ = false;
  std::string throw_once_;
  std::map<std::string, std::function<void()>> on_send_;
  std::vector<json::Value> frames_;
};

// What the scripted engine was given, and what it answers.
struct EngineScript {
  std::function<Result<bridge::RuntimeResult>(const Context&, const DispatchAssignment&)> Run =
      [](const Context&, const DispatchAssignment& a) -> Result<bridge::RuntimeResult> {
    bridge::RuntimeResult r;
    r.DispatchID = a.DispatchID;
    r.State = "completed";
    r.Output = "done";
    return r;
  };
  std::mutex Mu;
  std::vector<DispatchAssignment> Assignments;
  std::vector<intake::ExecuteExtras> Extras;
  size_t Runs() {
    std::lock_guard lock(Mu);
    return Assignments.size();
  }
};

class ScriptedEngine final : public bridge::DispatchEngine {
 public:
  explicit ScriptedEngine(std::shared_ptr<EngineScript> s) : s_(std::move(s)) {}
  Result<bridge::RuntimeResult> ExecuteDispatch(
      const Context& ctx, std::shared_ptr<const DispatchAssignment> shared) override {
    const DispatchAssignment& a = *shared;
    return s_->Run(ctx, a);
  }

 private:
  std::shared_ptr<EngineScript> s_;
};

// One connection's scope over fresh tables, with the recovery already finished.
class WsFixture {
 public:
  WsFixture() {
    Cfg.ServerWSURL = "wss://server.test:8443/ws/executor";
    Cfg.ExecutorID = "5";
    Cfg.ExecutorToken = "a b";
    Cfg.WorkspaceRoot = Tmp.Path();
    Session.Cfg = Cfg;
    Session.Provider = "claude";
    Session.RuntimeID = "rt_claude_default";
    Session.Pauses = std::make_shared<workflow::pause::Broker>();
    Session.Guidance = std::make_shared<workflow::guidance::Broker>();
    Session.Conversations = std::make_shared<conversation::ConversationBackendCache>();
    Gate = std::make_shared<host::workgate::Gate>();
    State = std::make_shared<intake::DaemonState>(Cfg, Gate);
    State->FinishRecovery();
    Pool = *slots::Pool::NewPool(2);
    Store = std::make_shared<resultoutbox::Store>(Tmp.Path());
    Sender = std::make_shared<TaskResultSender>(Store);
    Conn = std::make_shared<RecordingConn>();
    (void)Sender->Attach(Conn, [] {});
    Tasks = std::make_shared<intake::TaskGroup>();
  }
  ~WsFixture() { Tasks->Wait(); }

  // The engine factory over the script, recording the assignment and extras of each dispatch.
  intake::DispatchEngineFactory Engines() {
    return [s = Script](
               const DispatchAssignment& a,
               const intake::ExecuteExtras& x) -> Result<std::unique_ptr<bridge::DispatchEngine>> {
      {
        std::lock_guard lock(s->Mu);
        s->Assignments.push_back(a);
        s->Extras.push_back(x);
      }
      return std::unique_ptr<bridge::DispatchEngine>(std::make_unique<ScriptedEngine>(s));
    };
  }
  WsConnScope Scope() {
    return WsConnScope{Ctx, Ctx, Pool, nullptr, State, Conn, Sender, &Session, Turns};
  }
  WsFrameHandlers Handlers(McpConnectionTestFunc mcp = nullptr) {
    return WsDispatchFrameHandlers(
        {.Engines = Engines(), .Tasks = Tasks, .MCPConnectionTest = std::move(mcp)});
  }
  // Hands one frame to its handler and waits for every task it started.
  void Deliver(const json::Value& frame) {
    const std::string type = frame.value("type", "");
    auto table = Handlers();
    auto it = table.find(type);
    ASSERT_NE(it, table.end()) << type;
    HandTo(it->second, Scope(), frame);
    Tasks->Wait();
  }

  Context Ctx = Context::Background();
  base::fs::TempDir Tmp = base::fs::TempDir::New("wsdispatch").value();
  config::Config Cfg;
  WsSessionInfo Session;
  std::shared_ptr<host::workgate::Gate> Gate;
  std::shared_ptr<intake::DaemonState> State;
  std::shared_ptr<slots::Pool> Pool;
  std::shared_ptr<resultoutbox::Store> Store;
  std::shared_ptr<TaskResultSender> Sender;
  std::shared_ptr<RecordingConn> Conn;
  std::shared_ptr<intake::TaskGroup> Tasks;
  std::shared_ptr<conversation::ActiveConversationTurns> Turns =
      std::make_shared<conversation::ActiveConversationTurns>();
  std::shared_ptr<EngineScript> Script = std::make_shared<EngineScript>();
};

// A "TASK_DISPATCH" frame of tenant 3, workitem 11.
inline json::Value DispatchFrame(int64_t id, int64_t attempt) {
  return json::Value{{"type", "TASK_DISPATCH"}, {"dispatchId", id},   {"tenantId", 3},
                     {"workitemId", 11},        {"attempt", attempt}, {"executorId", 5}};
}

}  // namespace qv::daemon::serversession::testing_ws

namespace qv::daemon::serversession::testing_finished {

// The attempt's ledger gets "dispatch.prepare_started" and then `closing` (with "error" in its
// payload when error is not empty); its result directory gets `result` when given.
inline void FinishAttempt(std::string_view root, const task::dispatch::LocalDispatchRef& ref,
                          std::string_view closing, const std::string& error,
                          const std::optional<workflow::engine::RuntimeResult>& result) {
  auto layout =
      task::capsule::NewLayout(root, ref.TenantID, ref.WorkitemID, ref.DispatchID, ref.Attempt);
  ASSERT_TRUE(layout);
  auto ledger = record::ledger::Open(layout->StateDir);
  ASSERT_TRUE(ledger);
  const record::ledger::EventIdentity id{.TenantID = ref.TenantID,
                                         .WorkitemID = ref.WorkitemID,
                                         .DispatchID = ref.DispatchID,
                                         .Attempt = ref.Attempt};
  ASSERT_TRUE(
      ledger->AppendNext(id, "dispatch.prepare_started", "runtime", base::json::Value::object()));
  base::json::Value payload = base::json::Value::object();
  if (!error.empty()) payload["error"] = error;
  ASSERT_TRUE(ledger->AppendNext(id, closing, "runtime", payload));
  if (result) {
    ASSERT_TRUE(base::fs::MakeDirs(layout->ResultDir));
    ASSERT_TRUE(base::fs::WriteFile(base::fs::Join(layout->ResultDir, "runtime-result.json"),
                                    workflow::engine::MarshalRuntimeResult(*result)));
  }
}

}  // namespace qv::daemon::serversession::testing_finished
