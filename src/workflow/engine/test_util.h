// Helpers of the engine tests: an agent that plays scripted turns and asks for each step's
// completion through the progress broker, a recording uploader, and checkouts of a local bare
// "origin" as the completion gate's prepared repositories. The task package and the ledger readers
// the benchmarks share are in tests/testkit/engine_dispatch.h.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "task/dispatch/assignment.h"
#include "agent/providers/agent_backend.h"
#include "workflow/engine/engine.h"
#include "workflow/progress/broker.h"
#include "task/repos/prepare.h"
#include "tests/support/git_repos.h"
#include "tests/support/turn_agent.h"
#include "tests/testkit/engine_dispatch.h"

namespace qv::workflow::engine::testing {

// A broker that remembers the step attempt the workflow made active.
class RecordingBroker : public progress::Broker {
 public:
  void BeginStepAttempt(const std::string& dispatch_id, const std::string& step_id,
                        int64_t attempt) override {
    {
      std::lock_guard lk(mu_);
      step_ = step_id;
      attempt_ = attempt;
    }
    Broker::BeginStepAttempt(dispatch_id, step_id, attempt);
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
struct AgentTurn {
  std::string Status = "completed";
  std::string Output;
  std::string FinalResponse;
  std::string Error;
  std::string SessionID = "sess-1";
  // Sent to the run's event sink first; an event without a session gets SessionID.
  std::vector<agent::providers::ProviderEvent> Events;
  // Written below the artifacts output directory.
  std::map<std::string, std::string> Files;
  // Posts completion_requested for the active step attempt.
  bool Complete = true;
  std::function<void()> During;
};

struct AgentCall {
  std::string Method;
  std::string Session;
  agent::providers::ExecOptions Options;
};

// A turn's events go to the run's event sink, its files below the output directory, and a turn
// that completes posts completion_requested for the step attempt the broker has active.
class DispatchAgent : public TurnAgent<AgentTurn, AgentCall> {
 public:
  DispatchAgent(std::shared_ptr<RecordingBroker> broker, std::string output_dir,
                std::string name = "claude")
      : TurnAgent(std::move(name)),
        broker_(std::move(broker)),
        output_dir_(std::move(output_dir)) {}

 protected:
  AgentCall Record(std::string method, std::string session,
                   const agent::providers::ExecOptions& options) const override {
    // Kept without the sink: it refers back to the run that holds this agent.
    agent::providers::ExecOptions kept = options;
    kept.EventSink = nullptr;
    kept.Guidance.reset();
    return {std::move(method), std::move(session), std::move(kept)};
  }
  void Act(const AgentTurn& turn, const agent::providers::ExecOptions& options) override {
    for (agent::providers::ProviderEvent e : turn.Events) {
      if (e.SessionID.empty()) e.SessionID = turn.SessionID;
      if (options.EventSink) options.EventSink({std::move(e)});
    }
    for (const auto& [rel, content] : turn.Files) {
      const std::string path = base::fs::Join(output_dir_, rel);
      (void)base::fs::MakeDirs(base::fs::Dir(path));
      (void)base::fs::WriteFile(path, content);
    }
    if (turn.Complete) {
      auto [step, attempt] = broker_->Active();
      stepevent::StepEvent ev;
      ev.StepID = step;
      ev.StepAttempt = attempt;
      ev.Type = "completion_requested";
      for (const auto& [rel, content] : turn.Files) ev.EvidenceRefs.push_back(rel);
      (void)broker_->AppendStepEvent(Context::Background(), "d-1", ev);
    }
  }

 private:
  std::shared_ptr<RecordingBroker> broker_;
  std::string output_dir_;
};

// Records what it is asked to upload; fails with Fail when set. OnResult runs inside
// UploadResult.
class RecordingUploader : public Uploader {
 public:
  Status UploadResult(const Context&, const RuntimeResult& result) override {
    std::lock_guard lk(Mu);
    Results.push_back(result);
    if (OnResult) OnResult(result);
    if (FailWith) return base::Fail(*FailWith);
    return base::Ok();
  }
  Status UploadStepAttempt(const Context&, const StepAttemptUpload& upload) override {
    std::lock_guard lk(Mu);
    Steps.push_back(upload);
    return base::Ok();
  }
  std::mutex Mu;
  std::vector<RuntimeResult> Results;
  std::vector<StepAttemptUpload> Steps;
  std::optional<Error> FailWith;
  std::function<void(const RuntimeResult&)> OnResult;
};

// The completion gate.
// A clone of the sandbox's origin under "work/<name>" with `branch` checked out at origin's main,
// recorded as prepared at that commit.
inline task::repos::PreparedRepo CloneAsPrepared(task::repos::testing::GitSandbox& sb,
                                                 const std::string& name,
                                                 const std::string& branch) {
  const std::string dir = sb.Path("work/" + name);
  sb.Git("", {"clone", "-q", sb.Path("origin.git"), dir});
  sb.Git(dir, {"checkout", "-q", "-B", branch});
  task::repos::PreparedRepo r;
  r.Name = name;
  r.URL = sb.Path("origin.git");
  r.Path = name;
  r.TargetDir = dir;
  r.Mode = "eager";
  r.Commit = sb.Git(dir, {"rev-parse", "HEAD"});
  r.Branch = branch;
  return r;
}

// Commits a new file in the checkout; returns the new HEAD.
inline std::string CommitIn(task::repos::testing::GitSandbox& sb, const std::string& dir,
                            const std::string& file) {
  EXPECT_TRUE(base::fs::WriteFile(base::fs::Join(dir, file), file + "\n"));
  sb.Git(dir, {"add", "--", file});
  sb.Git(dir, {"commit", "-q", "-m", "add " + file});
  return sb.Git(dir, {"rev-parse", "HEAD"});
}

}  // namespace qv::workflow::engine::testing
