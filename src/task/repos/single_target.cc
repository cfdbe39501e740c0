#include "task/repos/single_target.h"

#include <exception>

namespace qv::task::repos {

Result<std::string> SingleTargetGroup::Do(const std::string& target,
                                          const std::function<Result<std::string>()>& fn) {
  std::unique_lock lock(mu_);
  if (auto it = calls_.find(target); it != calls_.end()) {
    std::shared_ptr<SingleTargetCall> call = it->second;
    ++call->Waiters;
    call->DoneCv.wait(lock, [&] { return call->Done; });
    return *call->Result;
  }
  auto call = std::make_shared<SingleTargetCall>();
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
  call->Result = result;
  call->Done = true;
  calls_.erase(target);
  lock.unlock();
  call->DoneCv.notify_all();
  return result;
}

size_t SingleTargetGroup::Waiters(const std::string& target) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(target);
  return it == calls_.end() ? 0 : it->second->Waiters;
}

SingleTargetGroup& ProcessTargetGroup() {
  static SingleTargetGroup* group = new SingleTargetGroup();  // lives as long as the process
  return *group;
}

}  // namespace qv::task::repos
