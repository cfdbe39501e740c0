/*
 * Derives one run's context from its parent, choosing by the timeout's sign; clock matters only
 * for a deadline.
 */
#include "agent/backend.h"

namespace qv::agent {

std::pair<Context, CancelFunc> RunContext(const Context& parent, base::Duration timeout,
                                          base::Clock& clock) {
  if (timeout > base::Duration::zero()) return Context::WithTimeout(parent, timeout, clock);
  return Context::WithCancel(parent);
}

}  // namespace qv::agent
