/*
 * Keeps one heap-allocated entry per run, used by both the list and the run's thread. The thread
 * sets Done as its last act, Spawn joins the entries so marked, and the destructor handles the
 * rest.
 */
#include "agent/run_group.h"

#include <utility>

namespace qv::agent {

RunGroup::~RunGroup() {
  std::list<std::unique_ptr<Entry>> entries;
  {
    std::lock_guard lk(mu_);
    entries.swap(entries_);
  }
  // All are cancelled before the first join, so the runs wind down side by side.
  for (auto& e : entries) {
    if (e->Cancel) e->Cancel();
  }
  for (auto& e : entries) {
    if (e->Thread.joinable()) e->Thread.join();
  }
}

void RunGroup::ReapLocked() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if ((*it)->Done.load()) {
      if ((*it)->Thread.joinable()) (*it)->Thread.join();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void RunGroup::Spawn(CancelFunc cancel, std::function<void()> body) {
  auto entry = std::make_unique<Entry>();
  entry->Cancel = std::move(cancel);
  Entry* raw = entry.get();
  std::lock_guard lk(mu_);
  ReapLocked();
  raw->Thread = std::jthread([raw, body = std::move(body)] {
    try {
      body();
    } catch (...) {
      // A run must never take the daemon down; its body reports its own failures.
    }
    // Reached after a throw as well; otherwise the entry would stay unjoined until the destructor.
    raw->Done.store(true);
  });
  entries_.push_back(std::move(entry));
}

}  // namespace qv::agent
