// An in-process Backend that plays scripted turns, for tests of the providers layer.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "agent/backend.h"

namespace qv::agent::providers::testing {

struct ScriptedTurn {
  std::optional<std::string> start_error;  // Execute fails with this text
  std::vector<agent::Message> messages;    // sent before the result
  std::function<void()> before_result;     // e.g. queue guidance while the turn "runs"
  agent::Result result;
  // Hold the turn until its context ends; then wait for `late` (when set) to be closed, send
  // `late_messages`, and end "aborted".
  bool hold = false;
  std::optional<base::Chan<int>> late;
  std::vector<agent::Message> late_messages;
};

struct ScriptedCall {
  std::string prompt;
  agent::ExecOptions opts;
};

class ScriptedBackend : public agent::Backend {
 public:
  ~ScriptedBackend() override {
    std::vector<std::jthread> runs;
    {
      std::lock_guard lk(mu_);
      runs.swap(runs_);
    }
  }

  void Add(ScriptedTurn t) {
    std::lock_guard lk(mu_);
    turns_.push_back(std::move(t));
  }

  std::vector<ScriptedCall> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }

  // Receives one value per Execute call, as it happens.
  base::Chan<int> started{64};

  base::Result<agent::Session> Execute(const Context& ctx, const std::string& prompt,
                                       const agent::ExecOptions& opts) override {
    ScriptedTurn turn;
    {
      std::lock_guard lk(mu_);
      calls_.push_back({prompt, opts});
      if (turns_.empty()) {
        turn.result = {.Status = "failed", .Error = "no scripted turn left"};
      } else {
        turn = std::move(turns_.front());
        turns_.pop_front();
      }
    }
    started.TrySend(1);
    if (turn.start_error) return base::Fail(Error::New(*turn.start_error));
    agent::Session s;
    std::jthread run([s, ctx, turn = std::move(turn)]() mutable {
      for (auto& m : turn.messages) s.Messages.TrySend(m);
      if (turn.before_result) turn.before_result();
      if (turn.hold) {
        ctx.Wait();
        if (turn.late) turn.late->Recv();
        for (auto& m : turn.late_messages) s.Messages.TrySend(m);
        s.Result.TrySend(agent::Result{.Status = "aborted", .Error = "execution cancelled"});
      } else {
        s.Result.TrySend(turn.result);
      }
      s.Result.Close();
      s.Messages.Close();
    });
    std::lock_guard lk(mu_);
    runs_.push_back(std::move(run));
    return s;
  }

 private:
  mutable std::mutex mu_;
  std::deque<ScriptedTurn> turns_;
  std::vector<ScriptedCall> calls_;
  std::vector<std::jthread> runs_;
};

inline agent::Message Text(std::string s) { return {.Type = "text", .Content = std::move(s)}; }

}  // namespace qv::agent::providers::testing
