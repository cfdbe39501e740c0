#include "agent/run_group.h"

#include <utility>

namespace qv::agent {

RunGroup::~RunGroup() {
  std::list<std::unique_ptr<Entry>> entries;
  {
    std::lock_guard lk(mu_);
    entries.swap(entries_);
  }
  for (auto& e : entries) {
    if (e->cancel) e->cancel();
  }
  for (auto& e : entries) {
    if (e->thread.joinable()) e->thread.join();
  }
}

void RunGroup::ReapLocked() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if ((*it)->done.load()) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void RunGroup::Spawn(CancelFunc cancel, std::function<void()> body) {
  auto entry = std::make_unique<Entry>();
  entry->cancel = std::move(cancel);
  Entry* raw = entry.get();
  std::lock_guard lk(mu_);
  ReapLocked();
  raw->thread = std::jthread([raw, body = std::move(body)] {
    try {
      body();
    } catch (...) {
      // A run must never take the daemon down; its body reports its own failures.
    }
    raw->done.store(true);
  });
  entries_.push_back(std::move(entry));
}

}  // namespace qv::agent
