#include "base/fs_retry.h"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>

#include "base/fs.h"
#include "base/text.h"

namespace qv::base::fs {

bool IsTransientErrno(int err) {
  switch (err) {
    case ENOSPC:
    case EDQUOT:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EAGAIN: return true;
    default: return false;
  }
}

bool IsTransient(const Error& err) {
  if (const PathError* p = err.As<PathError>()) return IsTransientErrno(p->err());
  const SyscallError* s = err.As<SyscallError>();
  return s != nullptr && IsTransientErrno(s->err());
}

Duration DurableRetryWindow() {
  static const Duration window = [] {
    constexpr Duration kDefault = std::chrono::seconds(30);
    const char* v = std::getenv("QV_DURABLE_RETRY_WINDOW");
    if (v == nullptr || *v == '\0') return kDefault;
    auto d = text::ParseDuration(v);
    return d && *d >= Duration::zero() ? *d : kDefault;
  }();
  return window;
}

namespace {

std::mutex stop_mu;
Context& stopSlot() {
  static Context stop = Context::Background();
  return stop;
}

// Waits d on clock; false when ctx or stop ended first.
bool wait(const Context& ctx, const Context& stop, Duration d, Clock& clock) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  };
  auto shared = std::make_shared<Shared>();
  auto wake = [shared] {
    std::lock_guard lk(shared->mu);
    shared->woken = true;
    shared->cv.notify_all();
  };
  std::unique_ptr<ClockTimer> timer = clock.AfterFunc(d, wake);
  ContextCallback on_done = ctx.OnDone(wake);
  ContextCallback on_stop = stop.OnDone(wake);
  {
    std::unique_lock lk(shared->mu);
    shared->cv.wait(lk, [&] { return shared->woken; });
  }
  timer->Stop();
  return !ctx.Done() && !stop.Done();
}

Duration jittered(Duration d) {
  thread_local std::minstd_rand rng(std::random_device{}());
  const auto quarter = d.count() / 4;
  if (quarter <= 0) return d;
  return d + Duration(std::uniform_int_distribution<Duration::rep>(0, quarter)(rng));
}

std::string pathOf(const Error& err) {
  const PathError* p = err.As<PathError>();
  return p != nullptr ? p->path() : std::string();
}

}  // namespace

void SetStopContext(Context stop) {
  std::lock_guard lk(stop_mu);
  stopSlot() = std::move(stop);
}

Context StopContext() {
  std::lock_guard lk(stop_mu);
  return stopSlot();
}

Status RetryTransient(const Context& ctx, const std::function<Status()>& write,
                      const RetryOptions& opts) {
  Status st = write();
  if (st || !IsTransient(st.error()) || ctx.Done()) return st;
  const Context stop = StopContext();
  if (stop.Done()) return st;

  Clock& clock = opts.clock != nullptr ? *opts.clock : RealClock();
  const Duration window = opts.window < Duration::zero() ? DurableRetryWindow() : opts.window;
  const log::Logger& logger = opts.logger;
  const TimePoint give_up = clock.Now() + window;
  logger.Warn("durable write waits for resources",
              {{"path", pathOf(st.error())}, {"error", st.error()}, {"retryFor", window}});
  Duration delay = opts.firstDelay;
  for (;;) {
    const TimePoint now = clock.Now();
    if (now >= give_up) break;
    if (!wait(ctx, stop, std::min<Duration>(jittered(delay), give_up - now), clock)) return st;
    delay = std::min(delay * 2, opts.maxDelay);
    st = write();
    if (st || !IsTransient(st.error())) return st;
  }
  logger.Error("durable write gave up",
               {{"path", pathOf(st.error())}, {"error", st.error()}, {"retryFor", window}});
  return st;
}

Result<std::string> ReadFileWaitingOut(const Context& ctx, std::string_view path) {
  return RetryTransientResult<std::string>(ctx, [&] { return ReadFile(path); });
}

}  // namespace qv::base::fs
