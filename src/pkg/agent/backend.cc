/*
 * Derives a run's context from its parent, with a deadline only when timeout is positive.
 */
#include "pkg/agent/backend.h"

namespace qv::pkg::agent {

std::pair<Context, CancelFunc> runContext(const Context& parent, base::Duration timeout) {
  if (timeout > base::Duration::zero()) return Context::WithTimeout(parent, timeout);
  return Context::WithCancel(parent);
}

}  // namespace qv::pkg::agent
