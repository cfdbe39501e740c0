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
  std::function<void()> ReplayAck;  // empty while the item is unacknowledged
};

// One subscription: its queue and the task that feeds it with the dispatch's waiting items.
struct Sub {
  base::Chan<Guidance> Queue{kQueueCapacity};
  std::pair<Context, CancelFunc> Handle = Context::WithCancel(Context::Background());
  const Context& Ctx = Handle.first;
  const CancelFunc& Cancel = Handle.second;
  bool Stopped = false;  // under State::mu
  std::mutex JoinMu;
  std::jthread Forwarder;
};

struct Dispatch {
  std::deque<Guidance> Waiting;      // in publishing order
  std::optional<Guidance> Inflight;  // taken by a forwarder, on its way into the queue
  std::shared_ptr<Sub> Current;
  bool Idle() const { return Waiting.empty() && !Inflight && !Current; }
};

struct Dropped {
  std::string DispatchID;
  int64_t GuidanceID;
};

}  // namespace

struct Broker::State {
  base::log::Logger Logger;
  std::mutex Mu;
  std::condition_variable Cv;
  std::map<std::string, Dispatch> Dispatches;
  std::map<Key, GuidanceState> Seen;
  std::deque<Key> Order;  // keys with a stored acknowledgement, oldest first
  std::vector<std::shared_ptr<Sub>> Subs;

  void StoreAckReplay(const std::string& dispatch_id, int64_t id, std::function<void()> replay) {
    std::lock_guard lk(Mu);
    auto it = Seen.find(Key{dispatch_id, id});
    if (it == Seen.end()) return;
    if (!it->second.ReplayAck) {
      if (Order.size() >= kMaxAcknowledged) {
        Seen.erase(Order.front());
        Order.pop_front();
      }
      Order.push_back(it->first);
    }
    it->second.ReplayAck = std::move(replay);
  }

  // Wraps the item's callbacks so that each acknowledgement is passed on at once and stored for
  // replay; an Ack and an AckWorkflow of the item share the one stored place.
  static void WithAckReplay(const std::shared_ptr<State>& state, const std::string& dispatch_id,
                            Guidance& item) {
    std::weak_ptr<State> weak = state;
    const int64_t id = item.ID;
    if (item.Ack) {
      item.Ack = [weak, dispatch_id, id, ack = std::move(item.Ack)](const std::string& status,
                                                                    const std::string& error,
                                                                    const std::string& reply) {
        std::function<void()> replay = [ack, status, error, reply] { ack(status, error, reply); };
        if (auto s = weak.lock()) s->StoreAckReplay(dispatch_id, id, replay);
        replay();
      };
    }
    if (item.AckWorkflow) {
      item.AckWorkflow = [weak, dispatch_id, id, ack = std::move(item.AckWorkflow)](
                             const std::string& status, const std::string& error,
                             const std::string& reply,
                             const agent::providers::WorkflowEffect& effect) {
        std::function<void()> replay = [ack, status, error, reply, effect] {
          ack(status, error, reply, effect);
        };
        if (auto s = weak.lock()) s->StoreAckReplay(dispatch_id, id, replay);
        replay();
      };
    }
  }

  // Called with mu held: drops the oldest waiting items beyond the limit.
  void EnforceLimitLocked(const std::string& dispatch_id, Dispatch& d,
                          std::vector<Dropped>& dropped) {
    while (!d.Waiting.empty() && d.Waiting.size() + (d.Inflight ? 1 : 0) > kMaxWaiting) {
      const int64_t id = d.Waiting.front().ID;
      d.Waiting.pop_front();
      if (id != 0) {
        auto it = Seen.find(Key{dispatch_id, id});
        if (it != Seen.end() && !it->second.ReplayAck) Seen.erase(it);
      }
      dropped.push_back({dispatch_id, id});
    }
  }

  void Forward(const std::string& dispatch_id, const std::shared_ptr<Sub>& sub) {
    std::unique_lock lk(Mu);
    for (;;) {
      Cv.wait(lk, [&] {
        if (sub->Stopped) return true;
        auto it = Dispatches.find(dispatch_id);
        return it != Dispatches.end() && it->second.Current == sub && !it->second.Waiting.empty() &&
               !it->second.Inflight;
      });
      if (sub->Stopped) return;
      Dispatch& d = Dispatches[dispatch_id];
      d.Inflight = std::move(d.Waiting.front());
      d.Waiting.pop_front();
      Guidance item = *d.Inflight;
      lk.unlock();
      Status sent = sub->Queue.Send(sub->Ctx, std::move(item));
      lk.lock();
      // The entry stays while an item is in flight, so this finds the same one.
      Dispatch& again = Dispatches[dispatch_id];
      if (!sent) again.Waiting.push_front(std::move(*again.Inflight));
      again.Inflight.reset();
      Cv.notify_all();
    }
  }

  void LogDropped(const std::vector<Dropped>& dropped) {
    for (const Dropped& d : dropped) {
      Logger.Warn("guidance queue full, dropping oldest item",
                  {{"dispatch", d.DispatchID}, {"guidanceId", d.GuidanceID}});
    }
  }
};

Broker::Broker(base::log::Logger logger) : state_(std::make_shared<State>()) {
  state_->Logger = std::move(logger);
}

Broker::~Broker() {
  std::vector<std::shared_ptr<Sub>> subs;
  {
    std::lock_guard lk(state_->Mu);
    subs = state_->Subs;
    for (auto& s : subs) s->Stopped = true;
    state_->Cv.notify_all();
  }
  for (auto& s : subs) {
    s->Cancel();
    std::lock_guard jl(s->JoinMu);
    if (s->Forwarder.joinable()) s->Forwarder.join();
  }
}

void Broker::Publish(const std::string& dispatch_id, Guidance item) {
  std::vector<Dropped> dropped;
  {
    std::unique_lock lk(state_->Mu);
    if (item.ID != 0) {
      auto it = state_->Seen.find(Key{dispatch_id, item.ID});
      if (it != state_->Seen.end()) {
        std::function<void()> replay = it->second.ReplayAck;
        lk.unlock();
        if (replay) replay();
        return;
      }
      state_->Seen.emplace(Key{dispatch_id, item.ID}, GuidanceState{});
      State::WithAckReplay(state_, dispatch_id, item);
    }
    Dispatch& d = state_->Dispatches[dispatch_id];
    // Straight into the queue only when nothing waits ahead of the item; TrySend never waits.
    if (d.Current && d.Waiting.empty() && !d.Inflight && d.Current->Queue.TrySend(item)) return;
    d.Waiting.push_back(std::move(item));
    state_->EnforceLimitLocked(dispatch_id, d, dropped);
    state_->Cv.notify_all();
  }
  state_->LogDropped(dropped);
}

Broker::Subscription Broker::Subscribe(const std::string& dispatch_id) {
  auto sub = std::make_shared<Sub>();
  std::shared_ptr<State> state = state_;
  {
    std::unique_lock lk(state->Mu);
    // Detach the earlier subscription and take back an item its task is still handing over, so
    // that the waiting items move into the new queue in their order.
    for (;;) {
      std::shared_ptr<Sub> old = std::exchange(state->Dispatches[dispatch_id].Current, nullptr);
      if (!old) break;
      lk.unlock();
      old->Cancel();
      lk.lock();
    }
    state->Cv.wait(lk, [&] { return !state->Dispatches[dispatch_id].Inflight; });
    Dispatch& d = state->Dispatches[dispatch_id];
    d.Current = sub;
    while (!d.Waiting.empty() && sub->Queue.TrySend(d.Waiting.front())) d.Waiting.pop_front();
    state->Subs.push_back(sub);
    sub->Forwarder = std::jthread([state, dispatch_id, sub] {
      try {
        state->Forward(dispatch_id, sub);
      } catch (const std::exception& e) {
        state->Logger.Error("guidance forwarding failed",
                            {{"dispatch", dispatch_id}, {"error", e.what()}});
      } catch (...) {
        state->Logger.Error("guidance forwarding failed", {{"dispatch", dispatch_id}});
      }
    });
  }

  std::weak_ptr<State> weak = state;
  auto unsubscribe = [weak, dispatch_id, sub] {
    auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard lk(s->Mu);
      sub->Stopped = true;
      auto it = s->Dispatches.find(dispatch_id);
      if (it != s->Dispatches.end() && it->second.Current == sub) it->second.Current = nullptr;
      // Items delivered but never acknowledged are delivered again when they are re-sent.
      for (auto e = s->Seen.lower_bound(Key{dispatch_id, INT64_MIN});
           e != s->Seen.end() && e->first.first == dispatch_id;) {
        e = e->second.ReplayAck ? std::next(e) : s->Seen.erase(e);
      }
      s->Cv.notify_all();
    }
    sub->Cancel();
    {
      std::lock_guard jl(sub->JoinMu);
      if (sub->Forwarder.joinable()) sub->Forwarder.join();
    }
    std::lock_guard lk(s->Mu);
    std::erase(s->Subs, sub);
    auto it = s->Dispatches.find(dispatch_id);
    if (it != s->Dispatches.end() && it->second.Idle()) s->Dispatches.erase(it);
  };
  return Subscription{sub->Queue, std::move(unsubscribe)};
}

}  // namespace qv::workflow::guidance
