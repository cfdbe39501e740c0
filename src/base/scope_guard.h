// Runs a clean-up when a scope ends, by any way out (a return, an exception), unless dismissed.
//
// Thread-safety: one guard belongs to the scope, and so to the thread, that made it.
#pragma once

#include <utility>

namespace qv::base {

// base::ScopeGuard end([&] { cancel(); });  // cancel() runs when `end` goes out of scope
//
// The clean-up runs at most once, from the destructor, and must not throw.
template <class F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F fn) : fn_(std::move(fn)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() {
    if (active_) fn_();
  }

  // The clean-up will not run: the scope's work succeeded and keeps what it made.
  void Dismiss() noexcept { active_ = false; }

 private:
  F fn_;
  bool active_ = true;
};

}  // namespace qv::base
