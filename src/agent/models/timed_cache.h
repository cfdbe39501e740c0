// A table of values that go stale a fixed time after they were stored: what the catalogue keeps of
// a tool's help text, model listing and thinking levels, so that a burst of lookups runs the tool
// once.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "agent/models/models.h"

namespace qv::agent::models {

// Whether an entry read at the very instant it expires is still served.
enum class AtExpiry { kStale, kFresh };

// Timed by CatalogueClock(). Thread-safe; Get returns a copy, so no caller holds the lock.
template <class K, class V>
class TimedCache {
 public:
  TimedCache(base::Duration ttl, AtExpiry at_expiry) : ttl_(ttl), at_expiry_(at_expiry) {}

  // The value stored under key, unless there is none or it has gone stale.
  std::optional<V> Get(const K& key) const {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    const base::TimePoint now = CatalogueClock().Now();
    const bool fresh =
        at_expiry_ == AtExpiry::kFresh ? now <= it->second.ExpiresAt : now < it->second.ExpiresAt;
    if (!fresh) return std::nullopt;
    return it->second.Value;
  }

  // Stores value under key, fresh for the table's time from now.
  void Put(const K& key, V value) {
    std::lock_guard lk(mu_);
    entries_[key] = Entry{std::move(value), CatalogueClock().Now() + ttl_};
  }

  void Clear() {
    std::lock_guard lk(mu_);
    entries_.clear();
  }

 private:
  struct Entry {
    V Value;
    base::TimePoint ExpiresAt;
  };

  const base::Duration ttl_;
  const AtExpiry at_expiry_;
  mutable std::mutex mu_;
  std::map<K, Entry> entries_;  // guarded by mu_
};

}  // namespace qv::agent::models
