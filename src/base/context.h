// Cancellation contexts.
//
// A Context is a cheap, copyable handle to shared cancellation state. A context ends when its
// cancel function is called, when its deadline passes or when its parent ends; once ended it stays
// ended, and Err() says why: "context canceled" or "context deadline exceeded" (these texts appear
// inside the daemon's own messages). Every call that may block takes `const Context&` first.
//
// Thread-safety: all operations are safe from any thread. Callbacks registered with OnDone run
// exactly once, without internal locks held, on the thread that ended the context (or at once on
// the registering thread when it has already ended); they must not block.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace qv::base {

inline constexpr Sentinel kErrCanceled{"context canceled"};
inline constexpr Sentinel kErrDeadlineExceeded{"context deadline exceeded"};

// The function that ends a context derived with WithCancel/WithTimeout. Idempotent, thread-safe.
using CancelFunc = std::function<void()>;

class Context;

// Removes its callback from the context when destroyed (or when Reset), so the callback never
// runs afterwards. If the callback is running on another thread, Reset waits for it to return.
class ContextCallback {
 public:
  ContextCallback() = default;
  ContextCallback(ContextCallback&&) noexcept;
  ContextCallback& operator=(ContextCallback&&) noexcept;
  ~ContextCallback();
  void Reset();

 private:
  friend class Context;
  struct State;
  std::shared_ptr<State> state_;
};

class Context {
 public:
  // A context that never ends.
  static Context Background();

  // A child that ends when cancel is called or the parent ends.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // A child that also ends at `deadline` (timers from `clock`) with "context deadline exceeded".
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline,
                                                     Clock& clock = RealClock());
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout,
                                                    Clock& clock = RealClock());

  // True once the context has ended.
  bool Done() const;
  // Why the context ended (kErrCanceled or kErrDeadlineExceeded), or nullopt while it runs.
  std::optional<Error> Err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<TimePoint> Deadline() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `real_timeout` of real time passes; true when it ended.
  bool WaitFor(std::chrono::nanoseconds real_timeout) const;

  // Registers fn to run once when the context ends (at once if it already has).
  [[nodiscard]] ContextCallback OnDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace qv::base

namespace qv {
using base::CancelFunc;
using base::Context;
}  // namespace qv
