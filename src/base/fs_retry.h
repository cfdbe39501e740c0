// Waiting out a passing shortage of resources on a durable write.
//
// A full disk, an exhausted quota, a descriptor or memory shortage usually pass: a log is
// rotated, a burst of clients goes away. A write that must survive (a ledger append, a snapshot,
// a stored assignment) is then better repeated for a while than given up, which would fail the
// work it belongs to for good. RetryTransient repeats such a write with back-off while its
// failure is one of these, up to a window (30 s unless the environment variable
// QV_DURABLE_RETRY_WINDOW gives another duration, such as "2s" or "500ms"), and logs the first
// failure once at WARN with the path and the error. QV_DURABLE_RETRY_MAX_DELAY, when set, caps
// every wait between two tries (tests and tools that must not sit out the real schedule).
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <functional>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace qv::base::fs {

// ENOSPC, EDQUOT, EMFILE, ENFILE, ENOMEM and EAGAIN: failures that can pass without anything
// changing in the write itself.
bool IsTransientErrno(int err);
// True when the chain holds a PathError or a SyscallError whose errno IsTransientErrno.
bool IsTransient(const Error& err);

// The window of DefaultRetry: QV_DURABLE_RETRY_WINDOW when it holds a valid non-negative duration,
// else 30 s. Read once.
Duration DurableRetryWindow();

// The cap QV_DURABLE_RETRY_MAX_DELAY puts on every wait between two tries when it holds a valid
// positive duration, else nullopt (each caller's own schedule). Read once.
std::optional<Duration> DurableRetryMaxDelay();

struct RetryOptions {
  // How long after the first failure the write is tried again; negative: DurableRetryWindow().
  Duration Window{-1};
  // The first wait; each next one doubles, up to MaxDelay, with up to a quarter added at random.
  // DurableRetryMaxDelay, when set, caps both.
  Duration FirstDelay = std::chrono::milliseconds(50);
  Duration MaxDelay = std::chrono::seconds(2);
  // Times the window and the waits; RealClock() when null. Must outlive the call.
  base::Clock* Clock = nullptr;
  // Where the one warning goes (the process default when empty).
  log::Logger Logger;
};

// The daemon's own stop. Once it has ended, every wait on a passing shortage gives up at once,
// whatever context its caller passed: a stop never sits out a window, and work that has no
// context of its own (a ledger append, the outbox) needs none for that. The daemon sets it once
// at start; until then it is a context that never ends. Thread-safe.
void SetStopContext(Context stop);
Context StopContext();

// Runs `write` until it succeeds, fails in a way that is not IsTransient, the window has passed
// since its first failure, or ctx or StopContext() ends; returns its last result. The first
// transient failure is logged at WARN as "durable write waits for resources" with "path" (the
// PathError's path) and "error"; giving up after the window as "durable write gave up" at ERROR.
// Runs `write` on the calling thread; blocks between tries.
Status RetryTransient(const Context& ctx, const std::function<Status()>& write,
                      const RetryOptions& opts = {});

// RetryTransient for a step whose value is needed, such as a read that decides an outcome: runs
// `step` the same way and returns its last result.
template <class T, class F>
Result<T> RetryTransientResult(const Context& ctx, F&& step, const RetryOptions& opts = {}) {
  std::optional<Result<T>> last;
  (void)RetryTransient(
      ctx,
      [&]() -> Status {
        last.emplace(step());
        if (!*last) return Fail(last->error());
        return Ok();
      },
      opts);
  return std::move(*last);
}

// ReadFile with a passing shortage waited out, for a read whose content decides an outcome.
Result<std::string> ReadFileWaitingOut(const Context& ctx, std::string_view path);

// A walk over a tree that collects what it finds into a T (a list of files, a table read from
// them), with a passing shortage waited out as RetryTransient does: `walk(T&)` returns a Status,
// and a walk cut short by a shortage starts over on a fresh T, so that nothing is found twice or
// left out for it. Returns the T of the walk that ended well, or the last walk's error.
template <class T, class F>
Result<T> WalkWaitingOut(const Context& ctx, F&& walk, const RetryOptions& opts = {}) {
  return RetryTransientResult<T>(
      ctx,
      [&]() -> Result<T> {
        T found{};
        if (Status st = walk(found); !st) return std::unexpected(st.error());
        return found;
      },
      opts);
}

}  // namespace qv::base::fs
