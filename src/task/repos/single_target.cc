#include "task/repos/single_target.h"

#include <exception>

namespace qv::task::repos {

Result<std::string> singleTargetGroup::Do(const std::string& target,
                                          const std::function<Result<std::string>()>& fn) {
  std::unique_lock lock(mu_);
  if (auto it = calls_.find(target); it != calls_.end()) {
    std::shared_ptr<singleTargetCall> call = it->second;
    ++call->waiters;
    call->done_cv.wait(lock, [&] { return call->done; });
    return *call->result;
  }
  auto call = std::make_shared<singleTargetCall>();
  calls_.emplace(target, call);
  lock.unlock();

  Result<std::string> result = Fail(Error::New("materialization did not run"));
  try {
    result = fn();
  } catch (const std::exception& e) {
    result = Fail(Errorf("materialize: {}", e.what()));
  } catch (...) {
    result = Fail(Error::New("materialize: unknown exception"));
  }

  lock.lock();
  call->result = result;
  call->done = true;
  calls_.erase(target);
  lock.unlock();
  call->done_cv.notify_all();
  return result;
}

size_t singleTargetGroup::Waiters(const std::string& target) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(target);
  return it == calls_.end() ? 0 : it->second->waiters;
}

singleTargetGroup& processTargetGroup() {
  static singleTargetGroup* group = new singleTargetGroup();  // lives as long as the process
  return *group;
}

}  // namespace qv::task::repos
