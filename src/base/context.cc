/*
 * Carries the end of a context, by cancel, deadline or parent, to its waiters and callbacks. Each
 * such end goes through State::Cancel, which records the reason once, wakes the waiters and runs
 * the registered callbacks. A child hooks its own Cancel into its parent through OnDone, so an end
 * passes down the tree and not up. Callbacks, timers and cancel functions made here refer to a
 * context by weak pointer, so none of them keeps it alive.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/saturating_time.h"

namespace qv::base {

struct ContextCallback::State {
  std::mutex Mu;
  std::condition_variable Cv;
  std::function<void()> Fn;
  bool Finished = false;  // ran or removed
  bool Running = false;
  std::thread::id Runner;
  std::weak_ptr<Context::State> Ctx;
  uint64_t Id = 0;

  // Fn is moved out and called without Mu, so the callback may reset its own handle. If Reset came
  // first, Finished is set and nothing runs.
  void Run() {
    std::function<void()> f;
    {
      std::lock_guard lk(Mu);
      if (Finished) return;
      Running = true;
      Runner = std::this_thread::get_id();
      f = std::move(Fn);
    }
    if (f) f();
    {
      std::lock_guard lk(Mu);
      Running = false;
      Finished = true;
    }
    Cv.notify_all();
  }
};

struct Context::State {
  std::mutex Mu;
  std::condition_variable Cv;
  bool NeverDone = false;
  bool Done = false;
  const Sentinel* Why = nullptr;
  std::optional<TimePoint> Deadline;
  uint64_t NextId = 0;
  std::map<uint64_t, std::shared_ptr<ContextCallback::State>> Callbacks;
  ContextCallback ParentLink;
  std::unique_ptr<ClockTimer> Timer;

  void Cancel(const Sentinel& reason) {
    std::map<uint64_t, std::shared_ptr<ContextCallback::State>> cbs;
    std::unique_ptr<ClockTimer> t;
    {
      std::lock_guard lk(Mu);
      if (Done) return;
      Done = true;
      Why = &reason;
      // Only the first call gets past the Done check. Taking the callbacks and the timer out under
      // Mu lets them be handled after it is released, since a callback may call Done or Err on
      // this context, which lock Mu again.
      cbs.swap(Callbacks);
      t = std::move(Timer);
    }
    Cv.notify_all();
    if (t) t->Stop();
    for (auto& [id, cb] : cbs) cb->Run();
    // Detach from the parent; safe from inside the parent's callback (no self-wait).
    ParentLink.Reset();
  }
};

ContextCallback::ContextCallback(ContextCallback&& o) noexcept : state_(std::move(o.state_)) {}

ContextCallback& ContextCallback::operator=(ContextCallback&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
  }
  return *this;
}

// Unlike a timer handle, dropping this one unregisters the callback, so it must be kept for as
// long as the callback is wanted.
ContextCallback::~ContextCallback() { Reset(); }

// Once this returns, the callback is not running on another thread and will not start. The caller
// must therefore not hold a lock the callback needs, or the wait below never ends. Called from the
// callback itself, it skips that wait, which would be for its own thread.
void ContextCallback::Reset() {
  auto s = std::move(state_);
  if (!s) return;
  if (auto ctx = s->Ctx.lock()) {
    std::lock_guard lk(ctx->Mu);
    ctx->Callbacks.erase(s->Id);
  }
  std::unique_lock lk(s->Mu);
  if (s->Running && s->Runner != std::this_thread::get_id()) {
    s->Cv.wait(lk, [&] { return !s->Running; });
  }
  s->Finished = true;
  s->Fn = nullptr;
}

Context Context::Background() {
  static const std::shared_ptr<State> kBackground = [] {
    auto s = std::make_shared<State>();
    s->NeverDone = true;
    return s;
  }();
  return Context(kBackground);
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->Deadline = parent.Deadline();
  std::weak_ptr<State> weak = s;
  std::weak_ptr<State> weak_parent = parent.state_;
  s->ParentLink = parent.OnDone([weak, weak_parent] {
    auto child = weak.lock();
    auto p = weak_parent.lock();
    if (!child) return;
    // The child takes over its parent's reason, so a deadline missed above is not reported below
    // as a cancel.
    const Sentinel* why = &kErrCanceled;
    if (p) {
      std::lock_guard lk(p->Mu);
      if (p->Why) why = p->Why;
    }
    child->Cancel(*why);
  });
  CancelFunc cancel = [weak] {
    if (auto child = weak.lock()) child->Cancel(kErrCanceled);
  };
  return {Context(s), std::move(cancel)};
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, TimePoint deadline,
                                                     Clock& clock) {
  auto parent_deadline = parent.Deadline();
  // The parent ends no later and takes the child with it, so no second timer is needed: a 10s
  // deadline under a 5s parent stays 5s.
  if (parent_deadline && *parent_deadline <= deadline) return WithCancel(parent);
  auto [ctx, cancel] = WithCancel(parent);
  auto s = ctx.state_;
  {
    std::lock_guard lk(s->Mu);
    s->Deadline = deadline;
  }
  // Compared before subtracting: a deadline saturated at the smallest time would wrap.
  const TimePoint now = clock.Now();
  if (deadline <= now) {
    s->Cancel(kErrDeadlineExceeded);
    return {ctx, cancel};
  }
  const Duration left = deadline - now;
  std::weak_ptr<State> weak = s;
  auto timer = clock.AfterFunc(left, [weak] {
    if (auto st = weak.lock()) st->Cancel(kErrDeadlineExceeded);
  });
  // The context may have ended since AfterFunc armed the timer. Cancel then found no Timer to
  // stop, so it is stopped here; storing it would leave it armed.
  bool already_done;
  {
    std::lock_guard lk(s->Mu);
    already_done = s->Done;
    if (!already_done) s->Timer = std::move(timer);
  }
  if (already_done) timer->Stop();
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Duration timeout,
                                                    Clock& clock) {
  return WithDeadline(parent, AddSaturating(clock.Now(), timeout), clock);
}

bool Context::Done() const {
  std::lock_guard lk(state_->Mu);
  return state_->Done;
}

std::optional<Error> Context::Err() const {
  std::lock_guard lk(state_->Mu);
  if (!state_->Done) return std::nullopt;
  return Error::Of(*state_->Why);
}

std::optional<TimePoint> Context::Deadline() const {
  std::lock_guard lk(state_->Mu);
  return state_->Deadline;
}

void Context::Wait() const {
  std::unique_lock lk(state_->Mu);
  state_->Cv.wait(lk, [&] { return state_->Done; });
}

bool Context::WaitFor(std::chrono::nanoseconds real_timeout) const {
  std::unique_lock lk(state_->Mu);
  // wait_for adds the timeout to the steady clock's present itself, which would wrap.
  return state_->Cv.wait_until(lk, AddSaturating(std::chrono::steady_clock::now(), real_timeout),
                               [&] { return state_->Done; });
}

ContextCallback Context::OnDone(std::function<void()> fn) const {
  ContextCallback handle;
  // The background context does not end, so fn is dropped and resetting the empty handle does
  // nothing.
  if (state_->NeverDone) return handle;
  auto cb = std::make_shared<ContextCallback::State>();
  cb->Fn = std::move(fn);
  cb->Ctx = state_;
  bool run_now = false;
  {
    std::lock_guard lk(state_->Mu);
    if (state_->Done) {
      run_now = true;
    } else {
      cb->Id = state_->NextId++;
      state_->Callbacks.emplace(cb->Id, cb);
    }
  }
  // On a context already done, fn runs on the calling thread before OnDone returns, so the caller
  // must not hold a lock that fn takes.
  if (run_now) cb->Run();
  handle.state_ = std::move(cb);
  return handle;
}

}  // namespace qv::base
