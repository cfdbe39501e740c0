#include "agent/group_record_dir.h"

#include <memory>
#include <mutex>

namespace qv::agent {

namespace {

std::mutex mu;
std::shared_ptr<const GroupRecordDirFunc> current;  // guarded by mu

}  // namespace

void SetGroupRecordDirFunc(GroupRecordDirFunc f) {
  auto next = f ? std::make_shared<const GroupRecordDirFunc>(std::move(f)) : nullptr;
  std::lock_guard lock(mu);
  current = std::move(next);
}

std::string GroupRecordDirOf(std::string_view cwd) {
  std::shared_ptr<const GroupRecordDirFunc> f;
  {
    std::lock_guard lock(mu);
    f = current;
  }
  return f ? (*f)(cwd) : std::string();
}

}  // namespace qv::agent
