// Test doubles for conversation turns: a sender that records frames and an agent backend that
// records what it was asked and plays a scripted answer.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "daemon/conversation/conversation_turns.h"
#include "agent/providers/agent_backend.h"

namespace qv::daemon::conversation::testing {

class RecordingSender : public FrameSender {
 public:
  Status SendJSON(const base::json::Value& frame) override {
    std::lock_guard lock(mu_);
    if (fail_from_ >= 0 && static_cast<int>(frames_.size()) >= fail_from_) {
      ++refused_;
      return Fail(Error::New("write: broken pipe"));
    }
    frames_.push_back(frame);
    return Ok();
  }
  std::vector<base::json::Value> Frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }
  // Frames of one type, in order.
  std::vector<base::json::Value> OfType(std::string_view type) const {
    std::vector<base::json::Value> out;
    for (auto& f : Frames()) {
      if (f.value("type", "") == type) out.push_back(f);
    }
    return out;
  }
  // Every send from the n-th (0-based) on fails.
  void FailFrom(int n) {
    std::lock_guard lock(mu_);
    fail_from_ = n;
  }
  int Refused() const {
    std::lock_guard lock(mu_);
    return refused_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<base::json::Value> frames_;
  int fail_from_ = -1;
  int refused_ = 0;
};

struct FakeCall {
  bool Resumed = false;
  std::string Session;  // the session resumed
  agent::providers::ExecOptions Options;
};

class FakeAgentBackend : public agent::providers::AgentBackend {
 public:
  explicit FakeAgentBackend(std::string name = "claude") : name_(std::move(name)) {}

  // What every run answers; `play` runs first (on the run's task) with the run's options.
  agent::providers::AgentResult Result{
      .Status = "completed", .Output = "reply", .SessionID = "sess-1"};
  std::function<void(const Context&, const agent::providers::ExecOptions&)> Play;

  agent::providers::RuntimeDetection Detect(const Context&) override { return {}; }
  agent::providers::AgentResult Execute(const Context& ctx,
                                        const agent::providers::ExecOptions& o) override {
    return Run(ctx, FakeCall{.Options = o});
  }
  agent::providers::AgentResult Resume(const Context& ctx, const std::string& session,
                                       const agent::providers::ExecOptions& o) override {
    return Run(ctx, FakeCall{.Resumed = true, .Session = session, .Options = o});
  }
  std::string Name() const override { return name_; }

  std::vector<FakeCall> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  agent::providers::AgentResult Run(const Context& ctx, FakeCall call) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
    }
    if (Play) Play(ctx, call.Options);
    return Result;
  }

  std::string name_;
  mutable std::mutex mu_;
  std::vector<FakeCall> calls_;
};

}  // namespace qv::daemon::conversation::testing
