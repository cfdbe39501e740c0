// A gate that lets at most one holder at a time work on a key, while holders of different keys
// never wait for each other.
//
// The providers layer keeps one gate for the whole process and takes it for every run that
// resumes an existing agent session (key: provider id, NUL, session id), so that two resumes of
// one session never drive the agent tool at the same time.
//
// Thread-safety: every operation is safe from any thread. A release function refers to its gate:
// the gate must outlive every release function it handed out. The table lock is held only for table
// and counter updates; waiting happens on the key's own one-slot queue.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"

namespace qv::agent::providers {

class KeyedSessionGate {
 public:
  // Frees the key on its first call; later calls do nothing. Safe to call from any thread.
  using ReleaseFunc = std::function<void()>;

  KeyedSessionGate() = default;
  KeyedSessionGate(const KeyedSessionGate&) = delete;
  KeyedSessionGate& operator=(const KeyedSessionGate&) = delete;

  // Returns once the caller holds `key`, or fails with the context's own error ("context
  // canceled", "context deadline exceeded") when ctx ends first. Waiters of one key are let in
  // one at a time; no other fairness is promised.
  base::Result<ReleaseFunc> Acquire(const Context& ctx, const std::string& key);

  // Number of keys with a holder or a waiter (for tests and diagnostics).
  size_t size() const;
  // Holders plus waiters of one key (for tests and diagnostics).
  int Refs(const std::string& key) const;

 private:
  struct SessionGateEntry {
    // Holding the key means having put the one token into this queue.
    base::Chan<std::monostate> Semaphore{1};
    int Refs = 0;
  };

  void ReleaseRef(const std::string& key, const std::shared_ptr<SessionGateEntry>& entry);

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<SessionGateEntry>> entries_;
};

// A gate with an empty table.
std::shared_ptr<KeyedSessionGate> NewKeyedSessionGate();

}  // namespace qv::agent::providers
