#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/saturating_time.h"

namespace qv::base {

struct ContextCallback::State {
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> fn;
  bool finished = false;  // ran or removed
  bool running = false;
  std::thread::id runner;
  std::weak_ptr<Context::State> ctx;
  uint64_t id = 0;

  void Run() {
    std::function<void()> f;
    {
      std::lock_guard lk(mu);
      if (finished) return;
      running = true;
      runner = std::this_thread::get_id();
      f = std::move(fn);
    }
    if (f) f();
    {
      std::lock_guard lk(mu);
      running = false;
      finished = true;
    }
    cv.notify_all();
  }
};

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool never_done = false;
  bool done = false;
  const Sentinel* why = nullptr;
  std::optional<TimePoint> deadline;
  uint64_t next_id = 0;
  std::map<uint64_t, std::shared_ptr<ContextCallback::State>> callbacks;
  ContextCallback parent_link;
  std::unique_ptr<ClockTimer> timer;

  void Cancel(const Sentinel& reason) {
    std::map<uint64_t, std::shared_ptr<ContextCallback::State>> cbs;
    std::unique_ptr<ClockTimer> t;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      why = &reason;
      cbs.swap(callbacks);
      t = std::move(timer);
    }
    cv.notify_all();
    if (t) t->Stop();
    for (auto& [id, cb] : cbs) cb->Run();
    // Detach from the parent; safe from inside the parent's callback (no self-wait).
    parent_link.Reset();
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

ContextCallback::~ContextCallback() { Reset(); }

void ContextCallback::Reset() {
  auto s = std::move(state_);
  if (!s) return;
  if (auto ctx = s->ctx.lock()) {
    std::lock_guard lk(ctx->mu);
    ctx->callbacks.erase(s->id);
  }
  std::unique_lock lk(s->mu);
  if (s->running && s->runner != std::this_thread::get_id()) {
    s->cv.wait(lk, [&] { return !s->running; });
  }
  s->finished = true;
  s->fn = nullptr;
}

Context Context::Background() {
  static const std::shared_ptr<State> background = [] {
    auto s = std::make_shared<State>();
    s->never_done = true;
    return s;
  }();
  return Context(background);
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->deadline = parent.Deadline();
  std::weak_ptr<State> weak = s;
  std::weak_ptr<State> weak_parent = parent.state_;
  s->parent_link = parent.OnDone([weak, weak_parent] {
    auto child = weak.lock();
    auto p = weak_parent.lock();
    if (!child) return;
    const Sentinel* why = &kErrCanceled;
    if (p) {
      std::lock_guard lk(p->mu);
      if (p->why) why = p->why;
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
  if (parent_deadline && *parent_deadline <= deadline) return WithCancel(parent);
  auto [ctx, cancel] = WithCancel(parent);
  auto s = ctx.state_;
  {
    std::lock_guard lk(s->mu);
    s->deadline = deadline;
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
  bool already_done;
  {
    std::lock_guard lk(s->mu);
    already_done = s->done;
    if (!already_done) s->timer = std::move(timer);
  }
  if (already_done) timer->Stop();
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Duration timeout,
                                                    Clock& clock) {
  return WithDeadline(parent, AddSaturating(clock.Now(), timeout), clock);
}

bool Context::Done() const {
  std::lock_guard lk(state_->mu);
  return state_->done;
}

std::optional<Error> Context::Err() const {
  std::lock_guard lk(state_->mu);
  if (!state_->done) return std::nullopt;
  return Error::Of(*state_->why);
}

std::optional<TimePoint> Context::Deadline() const {
  std::lock_guard lk(state_->mu);
  return state_->deadline;
}

void Context::Wait() const {
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->done; });
}

bool Context::WaitFor(std::chrono::nanoseconds real_timeout) const {
  std::unique_lock lk(state_->mu);
  // wait_for adds the timeout to the steady clock's present itself, which would wrap.
  return state_->cv.wait_until(lk, AddSaturating(std::chrono::steady_clock::now(), real_timeout),
                               [&] { return state_->done; });
}

ContextCallback Context::OnDone(std::function<void()> fn) const {
  ContextCallback handle;
  if (state_->never_done) return handle;
  auto cb = std::make_shared<ContextCallback::State>();
  cb->fn = std::move(fn);
  cb->ctx = state_;
  bool run_now = false;
  {
    std::lock_guard lk(state_->mu);
    if (state_->done) {
      run_now = true;
    } else {
      cb->id = state_->next_id++;
      state_->callbacks.emplace(cb->id, cb);
    }
  }
  if (run_now) cb->Run();
  handle.state_ = std::move(cb);
  return handle;
}

}  // namespace qv::base
