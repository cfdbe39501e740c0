/*
 * Acquire counts the caller into the key's entry under the table lock, then waits on that entry's
 * one-slot queue with the lock free. A failed wait and a first release both go through ReleaseRef,
 * which erases the entry once its count reaches zero.
 */
#include "agent/providers/session_gate.h"

#include <atomic>

namespace qv::agent::providers {

base::Result<KeyedSessionGate::ReleaseFunc> KeyedSessionGate::Acquire(const Context& ctx,
                                                                      const std::string& key) {
  std::shared_ptr<SessionGateEntry> entry;
  {
    std::lock_guard lk(mu_);
    auto& slot = entries_[key];
    if (!slot) slot = std::make_shared<SessionGateEntry>();
    // Counted before the wait: otherwise a release could erase the entry under a waiter, and a
    // later caller would get a second queue for the same key.
    ++slot->Refs;
    entry = slot;
  }
  auto sent = entry->Semaphore.Send(ctx, std::monostate{});
  if (!sent) {
    ReleaseRef(key, entry);
    return base::Fail(ctx.Err().value_or(sent.error()));
  }
  auto released = std::make_shared<std::atomic<bool>>(false);
  return ReleaseFunc([this, key, entry, released] {
    // Copies of the function share this flag, so one call alone gets past it.
    if (released->exchange(true)) return;
    entry->Semaphore.TryRecv();
    ReleaseRef(key, entry);
  });
}

void KeyedSessionGate::ReleaseRef(const std::string& key,
                                  const std::shared_ptr<SessionGateEntry>& entry) {
  std::lock_guard lk(mu_);
  if (--entry->Refs > 0) return;
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second == entry) entries_.erase(it);
}

size_t KeyedSessionGate::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

int KeyedSessionGate::Refs(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  return it == entries_.end() ? 0 : it->second->Refs;
}

std::shared_ptr<KeyedSessionGate> NewKeyedSessionGate() {
  return std::make_shared<KeyedSessionGate>();
}

}  // namespace qv::agent::providers
