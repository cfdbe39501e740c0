// At most one materialization per target directory at a time within the process.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/error.h"

namespace qv::task::repos {

// Concurrent calls of Do for one target directory (compared as the exact string) run fn once and
// all receive its outcome. The lock is held only for table look-ups and updates, never while fn
// runs; finished calls leave the table, so a later call runs fn again. Thread-safe.
class SingleTargetGroup {
 public:
  // fn's exceptions become errors (every waiter is woken either way).
  Result<std::string> Do(const std::string& target, const std::function<Result<std::string>()>& fn);

  // How many callers are waiting for the call in progress for target (for tests).
  size_t Waiters(const std::string& target) const;

 private:
  struct SingleTargetCall {
    std::condition_variable DoneCv;
    bool Done = false;
    size_t Waiters = 0;
    std::optional<base::Result<std::string>> Result;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<SingleTargetCall>> calls_;
};

// The process-wide group used by Prepare.
SingleTargetGroup& ProcessTargetGroup();

}  // namespace qv::task::repos
