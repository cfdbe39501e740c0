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
  std::optional<std::string> StartError;  // Execute fails with this text
  std::vector<agent::Message> Messages;   // sent before the result
  std::function<void()> BeforeResult;     // e.g. queue guidance while the turn "runs"
  agent::Result Result;
  // Hold the turn until its context ends; then wait for `late` (when set) to be closed, send
  // `LateMessages`, and end "aborted".
  bool Hold = false;
  std::optional<base::Chan<int>> Late;
  std::vector<agent::Message> LateMessages;
};

struct ScriptedCall {
  std::string Prompt;
  agent::ExecOptions Opts;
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
  base::Chan<int> Started{64};

  base::Result<agent::Session> Execute(const Context& ctx, const std::string& prompt,
                                       const agent::ExecOptions& opts) override {
    ScriptedTurn turn;
    {
      std::lock_guard lk(mu_);
      calls_.push_back({prompt, opts});
      if (turns_.empty()) {
        turn.Result = {.Status = "failed", .Error = "no scripted turn left"};
      } else {
        turn = std::move(turns_.front());
        turns_.pop_front();
      }
    }
    Started.TrySend(1);
    if (turn.StartError) return base::Fail(Error::New(*turn.StartError));
    agent::Session s;
    std::jthread run([s, ctx, turn = std::move(turn)]() mutable {
      for (auto& m : turn.Messages) s.Messages.TrySend(m);
      if (turn.BeforeResult) turn.BeforeResult();
      if (turn.Hold) {
        ctx.Wait();
        if (turn.Late) turn.Late->Recv();
        for (auto& m : turn.LateMessages) s.Messages.TrySend(m);
        s.Result.TrySend(agent::Result{.Status = "aborted", .Error = "execution cancelled"});
      } else {
        s.Result.TrySend(turn.Result);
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
