// Runs several functions on tasks of their own, released at the same moment, and returns when
// all have finished: the way tests and probes provoke races between two calls.
#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace qv::testkit {

inline void RunAtOnce(const std::vector<std::function<void()>>& fns) {
  std::atomic<bool> go{false};
  std::vector<std::jthread> tasks;
  tasks.reserve(fns.size());
  for (const auto& fn : fns) {
    tasks.emplace_back([&go, &fn] {
      while (!go.load()) std::this_thread::yield();
      fn();
    });
  }
  go = true;
}  // the tasks are joined here

}  // namespace qv::testkit
