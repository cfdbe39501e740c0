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
inline wsFrame parsedFrame(const json::Value& frame) {
  return websocket::ParseFrame(json::Compact(frame)).value();
}

// Hands frame, parsed, to handler as the session's reader does (the handler may take it apart).
inline void handTo(const wsFrameHandler& handler, const wsConnScope& scope,
                   const json::Value& frame) {
  wsFrame parsed = parsedFrame(frame);
  handler(scope, parsed);
}

// Records every frame written; fails (or throws on) the writes it is told to.
class recordingConn final : public wsConnection {
 public:
  Result<std::string> ReadFrame() override { return Fail(Error::New("not read in these tests")); }
  Status SendJSON(const json::Value& frame) override {
    const std::string type = frame.value("type", "");
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      if (auto it = onSend_.find(type); it != onSend_.end()) hook = it->second;
    }
    if (hook) hook();
    std::lock_guard lock(mu_);
    if (throwOnce_ == type) {
      throwOnce_.clear();
      throw std::runtime_error("socket exploded");
    }
    if (failAll_) return Fail(Error::New("write: broken pipe"));
    frames_.push_back(frame);
    return Ok();
  }
  Status Close() override { return Ok(); }
  bool ExecutorReplaced() const override { return false; }

  void failAll() {
    std::lock_guard lock(mu_);
    failAll_ = true;
  }
  // Calls fn whenever a frame of the type is about to be written.
  void onSend(std::string type, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    onSend_[std::move(type)] = std::move(fn);
  }
  void throwOnceOn(std::string type) {
    std::lock_guard lock(mu_);
    throwOnce_ = std::move(type);
  }
  std::vector<json::Value> frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  // The frames of one type.
  std::vector<json::Value> of(std::string_view type) {
    std::vector<json::Value> out;
    for (auto& f : frames()) {
      if (f.value("type", "") == type) out.push_back(f);
    }
    return out;
  }
  std::vector<std::string> types() {
    std::vector<std::string> out;
    for (auto& f : frames()) out.push_back(f.value("type", ""));
    return out;
  }

 private:
  std::mutex mu_;
  bool failAll_ = false;
  std::string throwOnce_;
  std::map<std::string, std::function<void()>> onSend_;
  std::vector<json::Value> frames_;
};

// What the scripted engine was given, and what it answers.
struct engineScript {
  std::function<Result<bridge::RuntimeResult>(const Context&, const DispatchAssignment&)> Run =
      [](const Context&, const DispatchAssignment& a) -> Result<bridge::RuntimeResult> {
    bridge::RuntimeResult r;
    r.DispatchID = a.DispatchID;
    r.State = "completed";
    r.Output = "done";
    return r;
  };
  std::mutex mu;
  std::vector<DispatchAssignment> assignments;
  std::vector<intake::executeExtras> extras;
  size_t runs() {
    std::lock_guard lock(mu);
    return assignments.size();
  }
};

class scriptedEngine final : public bridge::DispatchEngine {
 public:
  explicit scriptedEngine(std::shared_ptr<engineScript> s) : s_(std::move(s)) {}
  Result<bridge::RuntimeResult> ExecuteDispatch(
      const Context& ctx, std::shared_ptr<const DispatchAssignment> shared) override {
    const DispatchAssignment& a = *shared;
    return s_->Run(ctx, a);
  }

 private:
  std::shared_ptr<engineScript> s_;
};

// One connection's scope over fresh tables, with the recovery already finished.
class wsFixture {
 public:
  wsFixture() {
    cfg.ServerWSURL = "wss://server.test:8443/ws/executor";
    cfg.ExecutorID = "5";
    cfg.ExecutorToken = "a b";
    cfg.WorkspaceRoot = tmp.path();
    session.Cfg = cfg;
    session.Provider = "claude";
    session.RuntimeID = "rt_claude_default";
    session.Pauses = std::make_shared<workflow::pause::Broker>();
    session.Guidance = std::make_shared<workflow::guidance::Broker>();
    session.Conversations = std::make_shared<conversation::conversationBackendCache>();
    gate = std::make_shared<host::workgate::Gate>();
    state = std::make_shared<intake::daemonState>(cfg, gate);
    state->finishRecovery();
    pool = *slots::Pool::NewPool(2);
    store = std::make_shared<resultoutbox::Store>(tmp.path());
    sender = std::make_shared<taskResultSender>(store);
    conn = std::make_shared<recordingConn>();
    (void)sender->attach(conn, [] {});
    tasks = std::make_shared<intake::taskGroup>();
  }
  ~wsFixture() { tasks->Wait(); }

  // The engine factory over the script, recording the assignment and extras of each dispatch.
  intake::dispatchEngineFactory engines() {
    return [s = script](
               const DispatchAssignment& a,
               const intake::executeExtras& x) -> Result<std::unique_ptr<bridge::DispatchEngine>> {
      {
        std::lock_guard lock(s->mu);
        s->assignments.push_back(a);
        s->extras.push_back(x);
      }
      return std::unique_ptr<bridge::DispatchEngine>(std::make_unique<scriptedEngine>(s));
    };
  }
  wsConnScope scope() {
    return wsConnScope{ctx, ctx, pool, nullptr, state, conn, sender, &session, turns};
  }
  wsFrameHandlers handlers(mcpConnectionTestFunc mcp = nullptr) {
    return wsDispatchFrameHandlers(
        {.Engines = engines(), .Tasks = tasks, .MCPConnectionTest = std::move(mcp)});
  }
  // Hands one frame to its handler and waits for every task it started.
  void deliver(const json::Value& frame) {
    const std::string type = frame.value("type", "");
    auto table = handlers();
    auto it = table.find(type);
    ASSERT_NE(it, table.end()) << type;
    handTo(it->second, scope(), frame);
    tasks->Wait();
  }

  Context ctx = Context::Background();
  base::fs::TempDir tmp = base::fs::TempDir::New("wsdispatch").value();
  config::Config cfg;
  wsSessionInfo session;
  std::shared_ptr<host::workgate::Gate> gate;
  std::shared_ptr<intake::daemonState> state;
  std::shared_ptr<slots::Pool> pool;
  std::shared_ptr<resultoutbox::Store> store;
  std::shared_ptr<taskResultSender> sender;
  std::shared_ptr<recordingConn> conn;
  std::shared_ptr<intake::taskGroup> tasks;
  std::shared_ptr<conversation::activeConversationTurns> turns =
      std::make_shared<conversation::activeConversationTurns>();
  std::shared_ptr<engineScript> script = std::make_shared<engineScript>();
};

// A "TASK_DISPATCH" frame of tenant 3, workitem 11.
inline json::Value dispatchFrame(int64_t id, int64_t attempt) {
  return json::Value{{"type", "TASK_DISPATCH"}, {"dispatchId", id},   {"tenantId", 3},
                     {"workitemId", 11},        {"attempt", attempt}, {"executorId", 5}};
}

}  // namespace qv::daemon::serversession::testing_ws

namespace qv::daemon::serversession::testing_finished {

// The attempt's ledger gets "dispatch.prepare_started" and then `closing` (with "error" in its
// payload when error is not empty); its result directory gets `result` when given.
inline void finishAttempt(std::string_view root, const task::dispatch::LocalDispatchRef& ref,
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
