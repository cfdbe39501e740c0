// The subagent manager of a dispatch: the agent backend subagents would run on, where their
// events would go, and the limits on how many may be requested and run at once.
//
// The engine keeps one per dispatch when the runtime policy allows subagents. It starts none:
// subagent reports that reach the local API are only logged.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <variant>

#include "base/chan.h"
#include "base/error.h"
#include "agent/providers/agent_backend.h"

namespace qv::workflow::subagents {

// Receives the events of a dispatch's subagents.
class EventSink {
 public:
  virtual ~EventSink() = default;
};

class Manager {
 public:
  const std::shared_ptr<agent::providers::AgentBackend>& Backend() const { return backend_; }
  const std::shared_ptr<EventSink>& Sink() const { return sink_; }
  int64_t MaxSubagents() const { return max_; }
  // How many subagents may run at once: the semaphore's capacity.
  size_t SemaphoreCapacity() const { return slots_.Capacity(); }

 private:
  friend Result<std::shared_ptr<Manager>> NewManager(
      std::shared_ptr<agent::providers::AgentBackend>, std::shared_ptr<EventSink>, int64_t,
      int64_t);
  Manager(std::shared_ptr<agent::providers::AgentBackend> backend, std::shared_ptr<EventSink> sink,
          int64_t max, size_t capacity)
      : backend_(std::move(backend)), sink_(std::move(sink)), max_(max), slots_(capacity) {}

  std::shared_ptr<agent::providers::AgentBackend> backend_;
  std::shared_ptr<EventSink> sink_;
  int64_t max_ = 0;
  // A counting semaphore: one token per running subagent.
  base::Chan<std::monostate> slots_;
  std::mutex mu_;
  int64_t requested_ = 0;  // guarded by mu_
};

// Checks, in order: "backend is required", "event sink is required", "max subagents must be
// positive", "max concurrent must be positive". The semaphore holds min(maximum, concurrency).
Result<std::shared_ptr<Manager>> NewManager(std::shared_ptr<agent::providers::AgentBackend> backend,
                                            std::shared_ptr<EventSink> sink, int64_t maximum,
                                            int64_t concurrency);

}  // namespace qv::workflow::subagents
