#include "workflow/guidance/broker.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace qv::workflow::guidance {

namespace {

using Key = std::pair<std::string, int64_t>;  // (dispatch id, guidance id)

struct GuidanceState {
  std::function<void()> replayAck;  // empty while the item is unacknowledged
};

// One subscription: its queue and the task that feeds it with the dispatch's waiting items.
struct Sub {
  base::Chan<Guidance> queue{kQueueCapacity};
  std::pair<Context, CancelFunc> handle = Context::WithCancel(Context::Background());
  const Context& ctx = handle.first;
  const CancelFunc& cancel = handle.second;
  bool stopped = false;  // under State::mu
  std::mutex join_mu;
  std::jthread forwarder;
};

struct Dispatch {
  std::deque<Guidance> waiting;      // in publishing order
  std::optional<Guidance> inflight;  // taken by a forwarder, on its way into the queue
  std::shared_ptr<Sub> current;
  bool Idle() const { return waiting.empty() && !inflight && !current; }
};

struct Dropped {
  std::string dispatchID;
  int64_t guidanceID;
};

}  // namespace

struct Broker::State {
  base::log::Logger logger;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Dispatch> dispatches;
  std::map<Key, GuidanceState> seen;
  std::deque<Key> order;  // keys with a stored acknowledgement, oldest first
  std::vector<std::shared_ptr<Sub>> subs;

  void storeAckReplay(const std::string& dispatchID, int64_t id, std::function<void()> replay) {
    std::lock_guard lk(mu);
    auto it = seen.find(Key{dispatchID, id});
    if (it == seen.end()) return;
    if (!it->second.replayAck) {
      if (order.size() >= kMaxAcknowledged) {
        seen.erase(order.front());
        order.pop_front();
      }
      order.push_back(it->first);
    }
    it->second.replayAck = std::move(replay);
  }

  // Wraps the item's callbacks so that each acknowledgement is passed on at once and stored for
  // replay; an Ack and an AckWorkflow of the item share the one stored place.
  static void withAckReplay(const std::shared_ptr<State>& state, const std::string& dispatchID,
                            Guidance& item) {
    std::weak_ptr<State> weak = state;
    const int64_t id = item.ID;
    if (item.Ack) {
      item.Ack = [weak, dispatchID, id, ack = std::move(item.Ack)](const std::string& status,
                                                                   const std::string& error,
                                                                   const std::string& reply) {
        std::function<void()> replay = [ack, status, error, reply] { ack(status, error, reply); };
        if (auto s = weak.lock()) s->storeAckReplay(dispatchID, id, replay);
        replay();
      };
    }
    if (item.AckWorkflow) {
      item.AckWorkflow = [weak, dispatchID, id, ack = std::move(item.AckWorkflow)](
                             const std::string& status, const std::string& error,
                             const std::string& reply,
                             const agent::providers::WorkflowEffect& effect) {
        std::function<void()> replay = [ack, status, error, reply, effect] {
          ack(status, error, reply, effect);
        };
        if (auto s = weak.lock()) s->storeAckReplay(dispatchID, id, replay);
        replay();
      };
    }
  }

  // Called with mu held: drops the oldest waiting items beyond the limit.
  void enforceLimitLocked(const std::string& dispatchID, Dispatch& d,
                          std::vector<Dropped>& dropped) {
    while (!d.waiting.empty() && d.waiting.size() + (d.inflight ? 1 : 0) > kMaxWaiting) {
      const int64_t id = d.waiting.front().ID;
      d.waiting.pop_front();
      if (id != 0) {
        auto it = seen.find(Key{dispatchID, id});
        if (it != seen.end() && !it->second.replayAck) seen.erase(it);
      }
      dropped.push_back({dispatchID, id});
    }
  }

  void forward(const std::string& dispatchID, const std::shared_ptr<Sub>& sub) {
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] {
        if (sub->stopped) return true;
        auto it = dispatches.find(dispatchID);
        return it != dispatches.end() && it->second.current == sub && !it->second.waiting.empty() &&
               !it->second.inflight;
      });
      if (sub->stopped) return;
      Dispatch& d = dispatches[dispatchID];
      d.inflight = std::move(d.waiting.front());
      d.waiting.pop_front();
      Guidance item = *d.inflight;
      lk.unlock();
      Status sent = sub->queue.Send(sub->ctx, std::move(item));
      lk.lock();
      // The entry stays while an item is in flight, so this finds the same one.
      Dispatch& again = dispatches[dispatchID];
      if (!sent) again.waiting.push_front(std::move(*again.inflight));
      again.inflight.reset();
      cv.notify_all();
    }
  }

  void logDropped(const std::vector<Dropped>& dropped) {
    for (const Dropped& d : dropped) {
      logger.Warn("guidance queue full, dropping oldest item",
                  {{"dispatch", d.dispatchID}, {"guidanceId", d.guidanceID}});
    }
  }
};

Broker::Broker(base::log::Logger logger) : state_(std::make_shared<State>()) {
  state_->logger = std::move(logger);
}

Broker::~Broker() {
  std::vector<std::shared_ptr<Sub>> subs;
  {
    std::lock_guard lk(state_->mu);
    subs = state_->subs;
    for (auto& s : subs) s->stopped = true;
    state_->cv.notify_all();
  }
  for (auto& s : subs) {
    s->cancel();
    std::lock_guard jl(s->join_mu);
    if (s->forwarder.joinable()) s->forwarder.join();
  }
}

void Broker::Publish(const std::string& dispatchID, Guidance item) {
  std::vector<Dropped> dropped;
  {
    std::unique_lock lk(state_->mu);
    if (item.ID != 0) {
      auto it = state_->seen.find(Key{dispatchID, item.ID});
      if (it != state_->seen.end()) {
        std::function<void()> replay = it->second.replayAck;
        lk.unlock();
        if (replay) replay();
        return;
      }
      state_->seen.emplace(Key{dispatchID, item.ID}, GuidanceState{});
      State::withAckReplay(state_, dispatchID, item);
    }
    Dispatch& d = state_->dispatches[dispatchID];
    // Straight into the queue only when nothing waits ahead of the item; TrySend never waits.
    if (d.current && d.waiting.empty() && !d.inflight && d.current->queue.TrySend(item)) return;
    d.waiting.push_back(std::move(item));
    state_->enforceLimitLocked(dispatchID, d, dropped);
    state_->cv.notify_all();
  }
  state_->logDropped(dropped);
}

Broker::Subscription Broker::Subscribe(const std::string& dispatchID) {
  auto sub = std::make_shared<Sub>();
  std::shared_ptr<State> state = state_;
  {
    std::unique_lock lk(state->mu);
    // Detach the earlier subscription and take back an item its task is still handing over, so
    // that the waiting items move into the new queue in their order.
    for (;;) {
      std::shared_ptr<Sub> old = std::exchange(state->dispatches[dispatchID].current, nullptr);
      if (!old) break;
      lk.unlock();
      old->cancel();
      lk.lock();
    }
    state->cv.wait(lk, [&] { return !state->dispatches[dispatchID].inflight; });
    Dispatch& d = state->dispatches[dispatchID];
    d.current = sub;
    while (!d.waiting.empty() && sub->queue.TrySend(d.waiting.front())) d.waiting.pop_front();
    state->subs.push_back(sub);
    sub->forwarder = std::jthread([state, dispatchID, sub] {
      try {
        state->forward(dispatchID, sub);
      } catch (const std::exception& e) {
        state->logger.Error("guidance forwarding failed",
                            {{"dispatch", dispatchID}, {"error", e.what()}});
      } catch (...) {
        state->logger.Error("guidance forwarding failed", {{"dispatch", dispatchID}});
      }
    });
  }

  std::weak_ptr<State> weak = state;
  auto unsubscribe = [weak, dispatchID, sub] {
    auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard lk(s->mu);
      sub->stopped = true;
      auto it = s->dispatches.find(dispatchID);
      if (it != s->dispatches.end() && it->second.current == sub) it->second.current = nullptr;
      // Items delivered but never acknowledged are delivered again when they are re-sent.
      for (auto e = s->seen.lower_bound(Key{dispatchID, INT64_MIN});
           e != s->seen.end() && e->first.first == dispatchID;) {
        e = e->second.replayAck ? std::next(e) : s->seen.erase(e);
      }
      s->cv.notify_all();
    }
    sub->cancel();
    {
      std::lock_guard jl(sub->join_mu);
      if (sub->forwarder.joinable()) sub->forwarder.join();
    }
    std::lock_guard lk(s->mu);
    std::erase(s->subs, sub);
    auto it = s->dispatches.find(dispatchID);
    if (it != s->dispatches.end() && it->second.Idle()) s->dispatches.erase(it);
  };
  return Subscription{sub->queue, std::move(unsubscribe)};
}

}  // namespace qv::workflow::guidance
