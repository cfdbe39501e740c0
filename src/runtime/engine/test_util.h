// Test helpers for ExecuteDispatch: a small task package served by the fake HTTP server, an agent
// that plays scripted turns and asks for each step's completion through the progress broker, a
// recording uploader, and readers of the attempt's ledger.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/archive.h"
#include "base/fs.h"
#include "base/json.h"
#include "protocol/dispatch/assignment.h"
#include "providers/agent_backend.h"
#include "runtime/capsule/layout.h"
#include "runtime/engine/engine.h"
#include "runtime/engine/interaction_test_util.h"
#include "runtime/ledger/ledger.h"
#include "runtime/progress/broker.h"

namespace qv::runtime::engine::testing {

inline constexpr const char* kTwoStepWorkflow =
    R"({"sdlcId":"sdlc-1","steps":[{"id":"plan","name":"Plan","required":true},)"
    R"({"id":"build","name":"Build","required":true,"dependsOn":["plan"]}]})";

struct packageFiles {
  bool WorkerProfile = true;
  std::string SDLC = kTwoStepWorkflow;
};

// The zip of a task package for dispatch d-1 of t-1/w-1, attempt 1, whose manifest names the
// package "pkg-1".
inline std::string buildTaskPackage(const std::string& path, const packageFiles& files = {}) {
  base::json::Value manifest = {{"schemaVersion", "quorVantel.taskPackage.v1"},
                                {"packageId", "pkg-1"},
                                {"tenantId", "t-1"},
                                {"workitemId", "w-1"},
                                {"dispatchId", "d-1"},
                                {"attempt", 1}};
  std::vector<base::archive::WriteEntry> entries;
  auto file = [&](std::string name, std::string data) {
    entries.push_back(base::archive::WriteEntry{.name = std::move(name), .mode = 0644,
                                                .data = std::move(data)});
  };
  file("manifest.json", manifest.dump());
  file("workitem.md", "# Task\nBuild the thing.\n");
  if (files.WorkerProfile) file("worker-profile.md", "\n# Worker\nYou build things.\n\n");
  if (!files.SDLC.empty()) file("sdlc.json", files.SDLC);
  if (auto st = base::fs::MakeDirs(base::fs::Dir(path)); !st) return st.error().Message();
  if (auto st = base::archive::WriteZip(path, entries); !st) return st.error().Message();
  auto data = base::fs::ReadFile(path);
  return data ? *data : "";
}

// A broker that remembers the step attempt the workflow made active.
class recordingBroker : public progress::Broker {
 public:
  void BeginStepAttempt(const std::string& dispatchID, const std::string& stepID,
                        int64_t attempt) override {
    {
      std::lock_guard lk(mu_);
      step_ = stepID;
      attempt_ = attempt;
    }
    Broker::BeginStepAttempt(dispatchID, stepID, attempt);
  }
  std::pair<std::string, int64_t> Active() const {
    std::lock_guard lk(mu_);
    return {step_, attempt_};
  }

 private:
  mutable std::mutex mu_;
  std::string step_;
  int64_t attempt_ = 0;
};

// One scripted agent run.
struct agentTurn {
  std::string Status = "completed";
  std::string Output;
  std::string FinalResponse;
  std::string Error;
  std::string SessionID = "sess-1";
  // Sent to the run's event sink first; an event without a session gets SessionID.
  std::vector<providers::ProviderEvent> Events;
  // Written below the artifacts output directory.
  std::map<std::string, std::string> Files;
  // Posts completion_requested for the active step attempt.
  bool Complete = true;
  std::function<void()> During;
};

struct agentCall {
  std::string Method;
  std::string Session;
  providers::ExecOptions Options;
};

// A turn's events go to the run's event sink, its files below the output directory, and a turn
// that completes posts completion_requested for the step attempt the broker has active.
class dispatchAgent : public turnAgent<agentTurn, agentCall> {
 public:
  dispatchAgent(std::shared_ptr<recordingBroker> broker, std::string outputDir,
                std::string name = "claude")
      : turnAgent(std::move(name)), broker_(std::move(broker)), outputDir_(std::move(outputDir)) {}

 protected:
  agentCall record(std::string method, std::string session,
                   const providers::ExecOptions& options) const override {
    // Kept without the sink: it refers back to the run that holds this agent.
    providers::ExecOptions kept = options;
    kept.EventSink = nullptr;
    kept.Guidance.reset();
    return {std::move(method), std::move(session), std::move(kept)};
  }
  void act(const agentTurn& turn, const providers::ExecOptions& options) override {
    for (providers::ProviderEvent e : turn.Events) {
      if (e.SessionID.empty()) e.SessionID = turn.SessionID;
      if (options.EventSink) options.EventSink(e);
    }
    for (const auto& [rel, content] : turn.Files) {
      const std::string path = base::fs::Join(outputDir_, rel);
      (void)base::fs::MakeDirs(base::fs::Dir(path));
      (void)base::fs::WriteFile(path, content);
    }
    if (turn.Complete) {
      auto [step, attempt] = broker_->Active();
      protocol::progress::StepEvent ev;
      ev.StepID = step;
      ev.StepAttempt = attempt;
      ev.Type = "completion_requested";
      for (const auto& [rel, content] : turn.Files) ev.EvidenceRefs.push_back(rel);
      (void)broker_->AppendStepEvent(Context::Background(), "d-1", ev);
    }
  }

 private:
  std::shared_ptr<recordingBroker> broker_;
  std::string outputDir_;
};

// Records what it is asked to upload; fails with Fail when set. OnResult runs inside
// UploadResult.
class recordingUploader : public Uploader {
 public:
  Status UploadResult(const Context&, const RuntimeResult& result) override {
    std::lock_guard lk(mu_);
    results.push_back(result);
    if (OnResult) OnResult(result);
    if (FailWith) return base::Fail(*FailWith);
    return base::Ok();
  }
  Status UploadStepAttempt(const Context&, const StepAttemptUpload& upload) override {
    std::lock_guard lk(mu_);
    steps.push_back(upload);
    return base::Ok();
  }
  std::mutex mu_;
  std::vector<RuntimeResult> results;
  std::vector<StepAttemptUpload> steps;
  std::optional<Error> FailWith;
  std::function<void(const RuntimeResult&)> OnResult;
};

inline std::vector<protocol::events::RuntimeEvent> ledgerEvents(const capsule::Layout& layout) {
  auto rebuilt = ledger::Rebuild(layout.StateDir);
  if (!rebuilt) return {};
  return rebuilt->Events;
}

inline std::vector<std::string> ledgerTypes(const capsule::Layout& layout) {
  std::vector<std::string> out;
  for (const auto& e : ledgerEvents(layout)) out.push_back(e.Type);
  return out;
}

inline base::json::Value payloadOf(const protocol::events::RuntimeEvent& e) {
  auto v = base::json::Parse(e.Payload.text);
  return v ? *v : base::json::Value();
}

// The payloads of every event of that type, in ledger order.
inline std::vector<base::json::Value> payloadsOf(const capsule::Layout& layout,
                                                 std::string_view type) {
  std::vector<base::json::Value> out;
  for (const auto& e : ledgerEvents(layout)) {
    if (e.Type == type) out.push_back(payloadOf(e));
  }
  return out;
}

// The regular files below root that hold `needle`, leaving out those named in `skip`; `checked`
// counts the files read.
inline std::vector<std::string> filesHolding(const std::string& root, const std::string& needle,
                                             const std::vector<std::string>& skip, int& checked) {
  std::vector<std::string> found;
  std::function<void(const std::string&)> walk = [&](const std::string& dir) {
    auto entries = base::fs::ReadDir(dir);
    if (!entries) {
      found.push_back(dir + " (unreadable)");
      return;
    }
    for (const auto& entry : *entries) {
      const std::string path = base::fs::Join(dir, entry.name);
      if (entry.type == base::fs::FileType::kDir) {
        walk(path);
        continue;
      }
      if (entry.type != base::fs::FileType::kRegular) continue;
      if (std::find(skip.begin(), skip.end(), entry.name) != skip.end()) continue;
      auto data = base::fs::ReadFile(path);
      if (!data || data->find(needle) != std::string::npos) found.push_back(path);
      ++checked;
    }
  };
  walk(root);
  return found;
}

inline std::string snapshotState(const capsule::Layout& layout) {
  auto rebuilt = ledger::Rebuild(layout.StateDir);
  return rebuilt ? rebuilt->Snapshot.RunState : "<unreadable>";
}

}  // namespace qv::runtime::engine::testing
