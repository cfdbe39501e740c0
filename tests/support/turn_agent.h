// Test helpers for the comment interaction, shared by its unit tests and the engine_logic tool:
// a scripted agent backend and a clock that moves time forward whenever the code under test waits.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "agent/providers/agent_backend.h"
#include "agent/providers/types.h"

namespace qv::workflow::engine::testing {

// One scripted agent run. Each name in Tools is first sent to the run's event sink as a
// "tool_use" event; During then runs (a pause request, for example). A run whose context has
// ended by then answers "cancelled".
struct ScriptedTurn {
  std::string Status = "completed";
  std::string Output;
  std::string FinalResponse;
  std::string Error;
  std::string SessionID;
  std::vector<std::string> Tools;
  std::function<void()> During;
};

struct ScriptedCall {
  std::string Method;     // "execute" or "resume"
  std::string SessionID;  // the session given to Resume; empty for Execute
  std::string SystemPrompt;
  std::string Prompt;
};

// Plays one queued turn per Execute or Resume call; without one left a call fails with "no
// scripted turn left". Thread-safe. A derived agent says what a call records and what a turn does
// before it answers; the turn's During then runs, and a run whose context has ended by then
// answers "cancelled".
template <class Turn, class Call>
class TurnAgent : public agent::providers::AgentBackend {
 public:
  explicit TurnAgent(std::string name = "claude", std::vector<Turn> turns = {})
      : name_(std::move(name)), turns_(turns.begin(), turns.end()) {}

  void Add(Turn t) {
    std::lock_guard lk(mu_);
    turns_.push_back(std::move(t));
  }
  std::vector<Call> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }

  agent::providers::RuntimeDetection Detect(const Context&) override {
    agent::providers::RuntimeDetection d;
    d.Available = true;
    return d;
  }
  std::string Name() const override { return name_; }
  agent::providers::AgentResult Execute(const Context& ctx,
                                        const agent::providers::ExecOptions& options) override {
    return Play(ctx, "execute", "", options);
  }
  agent::providers::AgentResult Resume(const Context& ctx, const std::string& session_id,
                                       const agent::providers::ExecOptions& options) override {
    return Play(ctx, "resume", session_id, options);
  }

 protected:
  // What a call records; runs under the agent's lock.
  virtual Call Record(std::string method, std::string session,
                      const agent::providers::ExecOptions& options) const = 0;
  // What the turn does before its answer (events, files, step events).
  virtual void Act(const Turn& turn, const agent::providers::ExecOptions& options) = 0;

 private:
  agent::providers::AgentResult Play(const Context& ctx, std::string method, std::string session,
                                     const agent::providers::ExecOptions& options) {
    Turn turn;
    {
      std::lock_guard lk(mu_);
      calls_.push_back(Record(std::move(method), std::move(session), options));
      if (turns_.empty()) {
        agent::providers::AgentResult r;
        r.Status = "failed";
        r.Error = "no scripted turn left";
        return r;
      }
      turn = std::move(turns_.front());
      turns_.pop_front();
    }
    Act(turn, options);
    if (turn.During) turn.During();
    agent::providers::AgentResult r;
    if (ctx.Done()) {
      r.Status = "cancelled";
      r.Error = ctx.Err()->Message();
      return r;
    }
    r.Status = turn.Status;
    r.Output = turn.Output;
    r.FinalResponse = turn.FinalResponse;
    r.Error = turn.Error;
    r.SessionID = turn.SessionID;
    return r;
  }

  const std::string name_;
  mutable std::mutex mu_;
  std::deque<Turn> turns_;
  std::vector<Call> calls_;
};

// Each name in a turn's Tools is sent to the run's event sink as a "tool_use" event.
class ScriptedAgent : public TurnAgent<ScriptedTurn, ScriptedCall> {
 public:
  explicit ScriptedAgent(std::vector<ScriptedTurn> turns = {})
      : TurnAgent("claude", std::move(turns)) {}

 protected:
  ScriptedCall Record(std::string method, std::string session,
                      const agent::providers::ExecOptions& options) const override {
    return {std::move(method), std::move(session), options.SystemPrompt, options.Prompt};
  }
  void Act(const ScriptedTurn& turn, const agent::providers::ExecOptions& options) override {
    for (size_t i = 0; i < turn.Tools.size(); ++i) {
      if (!options.EventSink) break;
      agent::providers::ProviderEvent e;
      e.Type = "tool_use";
      e.Tool = turn.Tools[i];
      e.CallID = "call-" + std::to_string(i + 1);
      options.EventSink({std::move(e)});
    }
  }
};

// A clock for code that arms a timer right before it waits on that timer and on a queue that only
// scenario events feed. Run executes the code on a task of its own; each time the code arms a
// timer while `idle` holds (the queue has nothing for it, so it is about to block), time jumps to
// the earliest pending deadline, of the code's timers or of the events scheduled with At, and
// those that are due fire. So the code sees the timing it would see in real time, without any
// real waiting.
class SteppedClock : public Clock {
 public:
  // `idle` is asked on the code's task as it arms a timer.
  explicit SteppedClock(std::function<bool()> idle = {}) : idle_(std::move(idle)) {}
  void SetIdle(std::function<bool()> idle) { idle_ = std::move(idle); }

  TimePoint Now() const override { return fake_.Now(); }

  std::unique_ptr<base::ClockTimer> AfterFunc(Duration d, std::function<void()> fn) override {
    return Arm(d, std::move(fn), true);
  }

  // Schedules a scenario event `after` from now; it does not count as a wait of the code.
  void At(Duration after, std::function<void()> fn) { (void)Arm(after, std::move(fn), false); }

  // Runs `body` to its end while driving time as described above.
  void Run(const std::function<void()>& body) {
    bool done = false;
    std::jthread task([&] {
      body();
      std::lock_guard lk(mu_);
      done = true;
      cv_.notify_all();
    });
    size_t seen = 0;
    for (;;) {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return done || armed_ > seen; });
      if (done) break;
      seen = armed_;
      if (!last_arm_idle_ || deadlines_.empty()) continue;
      TimePoint next = deadlines_.begin()->second;
      for (const auto& [id, at] : deadlines_) next = std::min(next, at);
      lk.unlock();
      std::lock_guard advancing(advance_mu_);
      fake_.Advance(next - fake_.Now());
    }
  }

 private:
  class Handle : public base::ClockTimer {
   public:
    Handle(SteppedClock* clock, uint64_t id, std::unique_ptr<base::ClockTimer> inner)
        : clock_(clock), id_(id), inner_(std::move(inner)) {}
    bool Stop() override {
      {
        std::lock_guard lk(clock_->mu_);
        clock_->deadlines_.erase(id_);
      }
      return inner_->Stop();
    }

   private:
    SteppedClock* clock_;
    uint64_t id_;
    std::unique_ptr<base::ClockTimer> inner_;
  };

  std::unique_ptr<base::ClockTimer> Arm(Duration d, std::function<void()> fn, bool counts) {
    // Not while time moves: the recorded deadline must be the timer's own.
    std::lock_guard advancing(advance_mu_);
    const bool idle = !counts || !idle_ || idle_();
    uint64_t id = 0;
    {
      std::lock_guard lk(mu_);
      id = ++next_id_;
      deadlines_[id] = fake_.Now() + d;
    }
    auto inner = fake_.AfterFunc(d, [this, id, fn = std::move(fn)] {
      {
        std::lock_guard lk(mu_);
        deadlines_.erase(id);
      }
      fn();
    });
    if (counts) {
      std::lock_guard lk(mu_);
      ++armed_;
      last_arm_idle_ = idle;
      cv_.notify_all();
    }
    return std::make_unique<Handle>(this, id, std::move(inner));
  }

  std::function<bool()> idle_;
  FakeClock fake_;
  std::mutex advance_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_id_ = 0;
  size_t armed_ = 0;
  bool last_arm_idle_ = false;
  std::map<uint64_t, TimePoint> deadlines_;
};

}  // namespace qv::workflow::engine::testing
