/*
 * Builds a Manager only once both objects and both limits have passed their checks.
 */
#include "workflow/subagents/manager.h"

#include <algorithm>

namespace qv::workflow::subagents {

Result<std::shared_ptr<Manager>> NewManager(std::shared_ptr<agent::providers::AgentBackend> backend,
                                            std::shared_ptr<EventSink> sink, int64_t maximum,
                                            int64_t concurrency) {
  if (!backend) return Fail(Error::New("backend is required"));
  if (!sink) return Fail(Error::New("event sink is required"));
  if (maximum <= 0) return Fail(Error::New("max subagents must be positive"));
  if (concurrency <= 0) return Fail(Error::New("max concurrent must be positive"));
  // Both limits are positive here, so the cast cannot wrap a negative number; 2 and 9 give a
  // capacity of 2.
  const auto capacity = static_cast<size_t>(std::min(maximum, concurrency));
  // The constructor is private, so make_shared could not call it; this friend function can.
  return std::shared_ptr<Manager>(
      new Manager(std::move(backend), std::move(sink), maximum, capacity));
}

}  // namespace qv::workflow::subagents
