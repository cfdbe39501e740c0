#include "agent/providers/session_gate.h"

#include <atomic>

namespace qv::agent::providers {

base::Result<keyedSessionGate::ReleaseFunc> keyedSessionGate::acquire(const Context& ctx,
                                                                      const std::string& key) {
  std::shared_ptr<sessionGateEntry> entry;
  {
    std::lock_guard lk(mu_);
    auto& slot = entries_[key];
    if (!slot) slot = std::make_shared<sessionGateEntry>();
    ++slot->refs;
    entry = slot;
  }
  auto sent = entry->semaphore.Send(ctx, std::monostate{});
  if (!sent) {
    releaseRef(key, entry);
    return base::Fail(ctx.Err().value_or(sent.error()));
  }
  auto released = std::make_shared<std::atomic<bool>>(false);
  return ReleaseFunc([this, key, entry, released] {
    if (released->exchange(true)) return;
    entry->semaphore.TryRecv();
    releaseRef(key, entry);
  });
}

void keyedSessionGate::releaseRef(const std::string& key,
                                  const std::shared_ptr<sessionGateEntry>& entry) {
  std::lock_guard lk(mu_);
  if (--entry->refs > 0) return;
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second == entry) entries_.erase(it);
}

size_t keyedSessionGate::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

int keyedSessionGate::refs(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  return it == entries_.end() ? 0 : it->second->refs;
}

std::shared_ptr<keyedSessionGate> newKeyedSessionGate() {
  return std::make_shared<keyedSessionGate>();
}

}  // namespace qv::agent::providers
