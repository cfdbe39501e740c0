// Which connection the local API closes when it holds as many as its cap allows and another
// arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qv::daemon::localapi {

// Where a connection is in its life: waiting for a request, reading one's header, having one
// served, or closed.
enum class ConnectionPhase { kIdle, kHeader, kServing, kClosed };

// What the choice reads of one connection, taken while the server's connection table is locked.
struct ConnectionState {
  ConnectionPhase Phase = ConnectionPhase::kIdle;
  // A request has been served on it: idle now means kept alive between requests, not just
  // accepted and not yet read.
  bool Served = false;
  // When it entered its phase, on any one monotonic clock.
  int64_t Since = 0;
};

inline constexpr size_t kNoEviction = static_cast<size_t>(-1);

// The index in `conns` of the connection to close for a new one, or kNoEviction. The one kept
// alive idle longest goes first, then the oldest of those still waiting for their request (the
// slowest with its header, or accepted and not yet read): a connection just accepted is read
// before a crowd can push it out. Connections with a request being served stay. Among equally
// old ones the first in `conns` goes. Pure; any thread.
size_t ChooseEviction(std::span<const ConnectionState> conns);

}  // namespace qv::daemon::localapi
