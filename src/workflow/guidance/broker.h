// The guidance broker: carries user guidance from the connection that received it to the engine
// of the dispatch it is meant for.
//
// Items published before a dispatch subscribes wait for it; a subscription receives them, and
// every later item, through a queue of 32 items. An item with an id is delivered at most once per
// dispatch; publishing it again after it was acknowledged replays the stored acknowledgement
// instead. The 4096 most recently acknowledged items are remembered.
//
// The broker never blocks its callers. Items that do not fit into the subscribed queue wait in
// publishing order and move into it as the reader takes items, through one forwarding task per
// subscription; once items wait, new ones queue behind them. At most 4096 items wait per dispatch
// (before or after subscribing); beyond that the oldest is dropped with a WARN line naming the
// dispatch and the guidance id, and its unacknowledged entry is forgotten so that a re-send is
// delivered as new.
//
// Thread-safety: every operation may be called from any thread. Acknowledgements are replayed,
// passed on and logged only after the broker's lock is released. Destroying the broker stops and
// joins every forwarding task; queues and unsubscribe functions may outlive it (unsubscribing
// then does nothing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/chan.h"
#include "base/log.h"
#include "agent/providers/types.h"

namespace qv::workflow::guidance {

using agent::providers::Guidance;

inline constexpr size_t kQueueCapacity = 32;
// Items waiting for a dispatch beyond its queue.
inline constexpr size_t kMaxWaiting = 4096;
// Acknowledged items whose acknowledgement is kept for replay.
inline constexpr size_t kMaxAcknowledged = 4096;

class Broker {
 public:
  explicit Broker(base::log::Logger logger = {});
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Delivers the item to the dispatch's subscription, or keeps it until the dispatch subscribes.
  // An item whose id (not 0) was already published for the dispatch is not delivered again; when
  // its acknowledgement is stored, that is replayed. Never waits.
  void Publish(const std::string& dispatch_id, Guidance item);

  struct Subscription {
    base::Chan<Guidance> Queue;  // receive side; never closed by the broker
    // Ends this subscription (a later subscription of the same dispatch is left alone), stops and
    // joins its forwarding task, and forgets the dispatch's unacknowledged items so that a re-send
    // is delivered again. Items published afterwards wait for a later subscription. Idempotent.
    std::function<void()> Unsubscribe;
  };
  // Subscribes the dispatch, replacing an earlier subscription, and moves the waiting items into
  // the new queue in publishing order. Never waits while holding the broker's lock.
  Subscription Subscribe(const std::string& dispatch_id);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qv::workflow::guidance
