/*
 * Picks the connection to close when the server is full, and works out how many it may hold from a
 * descriptor-style limit, a reserve and a configured maximum.
 */
#include "daemon/localapi/eviction.h"

#include <algorithm>
#include <functional>

#include "daemon/localapi/server.h"

namespace qv::daemon::localapi {

size_t ChooseEviction(std::span<const ConnectionState> conns) {
  auto kept_alive = [](const ConnectionState& c) {
    return c.Phase == ConnectionPhase::kIdle && c.Served;
  };
  auto waiting = [](const ConnectionState& c) {
    return c.Phase == ConnectionPhase::kHeader || (c.Phase == ConnectionPhase::kIdle && !c.Served);
  };
  // A full pass per class, so a kept-alive connection goes before any waiting one, however old.
  for (const auto& candidate : {std::function<bool(const ConnectionState&)>(kept_alive),
                                std::function<bool(const ConnectionState&)>(waiting)}) {
    size_t evict = kNoEviction;
    for (size_t i = 0; i < conns.size(); ++i) {
      if (!candidate(conns[i])) continue;
      if (evict == kNoEviction || conns[i].Since < conns[evict].Since) evict = i;
    }
    if (evict != kNoEviction) return evict;
  }
  return kNoEviction;
}

size_t ConnectionCap(uint64_t limit, size_t reserve, size_t max_connections) {
  // Unsigned subtraction would wrap when the reserve exceeds the limit, so that case gives no room
  // and the floor applies.
  const uint64_t room = limit > reserve ? limit - reserve : 0;
  const size_t floor = std::min(kMinConnections, std::max<size_t>(max_connections, 1));
  return std::max<size_t>(floor, std::min<uint64_t>(room, max_connections));
}

}  // namespace qv::daemon::localapi
