/*
 * Repeats a failing write with growing waits while its errno points to a passing shortage.
 * RetryTransient makes the first try, classifies the error and loops; Wait sleeps on the clock but
 * wakes early when the caller's context or the process-wide stop context ends. The environment
 * settings are parsed once and kept in function statics, and the stop context is shared behind a
 * mutex.
 */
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
  // A PathError in the chain decides alone; a SyscallError counts only when there is none.
  if (const PathError* p = err.As<PathError>()) return IsTransientErrno(p->Err());
  const SyscallError* s = err.As<SyscallError>();
  return s != nullptr && IsTransientErrno(s->Err());
}

Duration DurableRetryWindow() {
  static const Duration kWindow = [] {
    constexpr Duration kDefault = std::chrono::seconds(30);
    const char* v = std::getenv("QV_DURABLE_RETRY_WINDOW");
    if (v == nullptr || *v == '\0') return kDefault;
    auto d = text::ParseDuration(v);
    // Zero is accepted and means no second try.
    return d && *d >= Duration::zero() ? *d : kDefault;
  }();
  return kWindow;
}

std::optional<Duration> DurableRetryMaxDelay() {
  static const std::optional<Duration> kCap = []() -> std::optional<Duration> {
    const char* v = std::getenv("QV_DURABLE_RETRY_MAX_DELAY");
    if (v == nullptr || *v == '\0') return std::nullopt;
    auto d = text::ParseDuration(v);
    // Zero is refused here, since a cap of zero would turn the waits into a busy loop.
    if (!d || *d <= Duration::zero()) return std::nullopt;
    return *d;
  }();
  return kCap;
}

namespace {

std::mutex stop_mu;
Context& StopSlot() {
  static Context stop = Context::Background();
  return stop;
}

// Waits d on clock; false when ctx or stop ended first.
bool Wait(const Context& ctx, const Context& stop, Duration d, Clock& clock) {
  // Owned jointly with the callbacks, so a wake that runs late still finds its mutex. Woken keeps
  // a wake that comes before the wait from being lost.
  struct Shared {
    std::mutex Mu;
    std::condition_variable Cv;
    bool Woken = false;
  };
  auto shared = std::make_shared<Shared>();
  auto wake = [shared] {
    std::lock_guard lk(shared->Mu);
    shared->Woken = true;
    shared->Cv.notify_all();
  };
  std::unique_ptr<ClockTimer> timer = clock.AfterFunc(d, wake);
  ContextCallback on_done = ctx.OnDone(wake);
  ContextCallback on_stop = stop.OnDone(wake);
  {
    std::unique_lock lk(shared->Mu);
    shared->Cv.wait(lk, [&] { return shared->Woken; });
  }
  timer->Stop();
  return !ctx.Done() && !stop.Done();
}

Duration Jittered(Duration d) {
  thread_local std::minstd_rand rng(std::random_device{}());
  const auto quarter = d.count() / 4;
  // Delays under four ticks have no quarter to draw from and stay as they are; 200 ms becomes 200
  // to 250 ms.
  if (quarter <= 0) return d;
  return d + Duration(std::uniform_int_distribution<Duration::rep>(0, quarter)(rng));
}

std::string PathOf(const Error& err) {
  const PathError* p = err.As<PathError>();
  return p != nullptr ? p->Path() : std::string();
}

}  // namespace

void SetStopContext(Context stop) {
  std::lock_guard lk(stop_mu);
  StopSlot() = std::move(stop);
}

Context StopContext() {
  std::lock_guard lk(stop_mu);
  return StopSlot();
}

Status RetryTransient(const Context& ctx, const std::function<Status()>& write,
                      const RetryOptions& opts) {
  // The first try comes before any look at the contexts, so a write that works succeeds even after
  // a stop.
  Status st = write();
  if (st || !IsTransient(st.error()) || ctx.Done()) return st;
  // Copied once: a stop context set later doesn't affect a call already waiting.
  const Context stop = StopContext();
  if (stop.Done()) return st;

  Clock& clock = opts.Clock != nullptr ? *opts.Clock : RealClock();
  const Duration window = opts.Window < Duration::zero() ? DurableRetryWindow() : opts.Window;
  const log::Logger& logger = opts.Logger;
  const TimePoint give_up = clock.Now() + window;
  logger.Warn("durable write waits for resources",
              {{"path", PathOf(st.error())}, {"error", st.error()}, {"retryFor", window}});
  Duration max_delay = opts.MaxDelay;
  if (const std::optional<Duration> cap = DurableRetryMaxDelay()) {
    max_delay = std::min(max_delay, *cap);
  }
  Duration delay = std::min(opts.FirstDelay, max_delay);
  for (;;) {
    const TimePoint now = clock.Now();
    if (now >= give_up) break;
    // The wait is cut to what remains of the window, so a last try follows at its end. When a
    // context ends the wait, the caller gets the write's own error, not the context's.
    if (!Wait(ctx, stop, std::min<Duration>(Jittered(delay), give_up - now), clock)) return st;
    // With the default options the base delays run 50, 100, 200, 400, 800, 1600 and then 2000 ms.
    delay = std::min(delay * 2, max_delay);
    st = write();
    if (st || !IsTransient(st.error())) return st;
  }
  logger.Error("durable write gave up",
               {{"path", PathOf(st.error())}, {"error", st.error()}, {"retryFor", window}});
  return st;
}

Result<std::string> ReadFileWaitingOut(const Context& ctx, std::string_view path) {
  return RetryTransientResult<std::string>(ctx, [&] { return ReadFile(path); });
}

}  // namespace qv::base::fs
