// Ownership of the tasks of a backend's runs.
//
// Execute returns while the run goes on, so the run's reading task must belong to something that
// outlives the call: the backend. A RunGroup holds one thread per run; finished threads are joined
// when the next run is added, and the destructor cancels every run still going and joins them all
// (their results are still delivered, as "aborted").
//
// Thread-safety: Spawn may be called from any thread; the destructor must not run on a run thread.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace qv::agent {

class RunGroup {
 public:
  RunGroup() = default;
  RunGroup(const RunGroup&) = delete;
  RunGroup& operator=(const RunGroup&) = delete;
  ~RunGroup();

  // Runs body on a new thread owned by the group; cancel ends the run early. Never throws past
  // its boundary: a body that throws is ended quietly.
  void Spawn(CancelFunc cancel, std::function<void()> body);

 private:
  struct Entry {
    CancelFunc Cancel;
    std::atomic<bool> Done{false};
    std::jthread Thread;
  };
  void ReapLocked();

  std::mutex mu_;
  std::list<std::unique_ptr<Entry>> entries_;
};

}  // namespace qv::agent
