// The ledger's queue: events queued by AppendNext and AppendQueued, written in groups by one
// flush at a time (the caller's own or the committer's), and settled in queue order.
#include <sched.h>

#include <algorithm>
#include <utility>

#include "record/ledger/ledger_state.h"

namespace qv::record::ledger {

namespace json = base::json;

namespace {

// The most events, and the most bytes their callers announced, queued behind a flush before
// AppendQueued waits.
constexpr size_t kMaxPendingEvents = 65536;
constexpr size_t kMaxPendingBytes = size_t{64} << 20;
// The most events written and flushed as one group. A writer that outruns the disk would
// otherwise have the committer take its whole backlog at once: tens of megabytes of lines and
// outcomes, allocated and given back to the system in pieces that hold the process's
// address-space lock for a millisecond and more (every thread that maps memory or takes a page
// fault in that time waits), with the first event of the group not on disk before the last is
// encoded.
constexpr size_t kMaxGroupEvents = 1024;

}  // namespace

// Stops the committer when the last handle goes, after it wrote what was queued.
Ledger::Owner::~Owner() {
  std::thread committer;
  {
    std::lock_guard lk(State->Mu);
    State->Stop = true;
    committer = std::move(State->Committer);
  }
  State->Cv.notify_all();
  if (!committer.joinable()) return;
  // The last handle can go inside a callback the committer runs; the committer then ends on
  // its own once the queue is empty (it holds the state), so it is let go rather than joined.
  if (committer.get_id() == std::this_thread::get_id()) {
    committer.detach();
  } else {
    committer.join();
  }
}

void Ledger::State::QueueLocked(PendingEvent p, std::shared_ptr<const EventIdentity> id,
                                std::string_view actor) {
  p.Id = std::move(id);
  p.Actor = std::string(actor);
  // Taken in queue order under the lock: times never go back along the file.
  p.Time = Clock->Now();
  Pending.push_back(std::move(p));
}

std::deque<Ledger::State::PendingEvent> Ledger::State::TakeGroupLocked() {
  std::deque<PendingEvent> group;
  // A queue that fits in one group is taken whole, in one step: a thread queuing events (an
  // agent's event pump) waits for this lock, and holding it to move each event one by one kept it
  // waiting as long again.
  if (Pending.size() <= kMaxGroupEvents) {
    group.swap(Pending);
    PendingBytes = 0;
    return group;
  }
  size_t bytes = 0;
  for (size_t i = 0; i < kMaxGroupEvents; ++i) {
    bytes += Pending.front().Bytes;
    group.push_back(std::move(Pending.front()));
    Pending.pop_front();
  }
  PendingBytes -= std::min(PendingBytes, bytes);
  return group;
}

void Ledger::State::FlushLocked(std::unique_lock<std::mutex>& lk) {
  // The AppendNext calls of the group and their outcomes, settled under the lock at the end.
  std::vector<std::pair<Waiter*, Result<RuntimeEvent>>> waiting;
  {
    std::deque<PendingEvent> group = TakeGroupLocked();
    Flushing = true;
    int64_t last = LastSeq;
    lk.unlock();
    Cv.notify_all();  // room for AppendQueued calls waiting for it

    // Each event's outcome, by its place in the group, and the group's lines.
    std::vector<Result<RuntimeEvent>> results;
    results.reserve(group.size());
    std::string data;
    // A large group keeps the committer busy for milliseconds. Every few events it lets a thread
    // that queues events (an agent's event pump, which has a bounded queue of its own behind it)
    // have the processor should it be waiting for this one; with nothing waiting this costs a
    // system call and no time.
    constexpr size_t kYieldEvery = 16;
    for (size_t i = 0; i < group.size(); ++i) {
      if ((i + 1) % kYieldEvery == 0) std::this_thread::yield();
      Result<RuntimeEvent>& ev = results.emplace_back(Encode(group[i], last, data));
      if (ev) last = ev->Seq;
    }
    Status written;
    if (!data.empty()) written = WriteBatch(data);

    lk.lock();
    Flushing = false;
    if (written) LastSeq = last;
    lk.unlock();
    if (!written) {
      for (Result<RuntimeEvent>& ev : results) {
        if (ev) ev = Fail(written.error());
      }
    }
    // Queued appends hear about their group in sequence order, outside the lock, before the
    // AppendNext calls of the same group return: what they report goes out before anything a
    // later event reports. Each one's callbacks go as soon as it has been told.
    for (size_t i = 0; i < group.size(); ++i) {
      if (i % kYieldEvery == kYieldEvery - 1) std::this_thread::yield();
      PendingEvent& p = group[i];
      if (p.Events) p.Events->Done(p.Index, results[i]);
      if (p.Waiter != nullptr) waiting.emplace_back(p.Waiter, std::move(results[i]));
      p = PendingEvent();
    }
  }  // the group's memory is freed here, before the lock is taken again
  lk.lock();
  for (auto& [waiter, ev] : waiting) {
    waiter->Done = true;
    waiter->Ev = std::move(ev);
  }
  Cv.notify_all();
}

void Ledger::State::RunCommitter() {
  // The committer works in groups, so a moment's delay costs it little, while the threads
  // queuing events can least afford one: an agent's event pump has a bounded queue behind it. As a
  // batch thread it never preempts one of them when it wakes up on their processor.
  sched_param batch{};
  (void)::sched_setscheduler(0, SCHED_BATCH, &batch);
  std::unique_lock lk(Mu);
  for (;;) {
    Cv.wait(lk, [&] { return (!Pending.empty() && !Flushing) || (Stop && Pending.empty()); });
    if (Pending.empty()) return;  // stopped and everything written
    FlushLocked(lk);
  }
}

void Ledger::State::StartCommitterLocked(const std::shared_ptr<State>& self) {
  if (HasCommitter) return;
  HasCommitter = true;
  Committer = std::thread([self] { self->RunCommitter(); });
  CommitterId = Committer.get_id();
}

void Ledger::StartCommitter() const {
  if (!state_) return;
  std::lock_guard lk(state_->Mu);
  state_->StartCommitterLocked(state_);
}

Result<RuntimeEvent> Ledger::AppendNext(const EventIdentity& id, std::string_view type,
                                        std::string_view actor,
                                        const std::optional<json::Value>& payload) const {
  if (!state_) return Fail(internal::NilLedger());
  State::PendingEvent p;
  if (payload) {
    QV_RETURN_IF_ERROR(CheckPayload(*payload));
    p.PayloadText = json::CompactSorted(*payload);
  }
  State::Waiter waiter;
  p.Waiter = &waiter;

  State& s = *state_;
  std::unique_lock lk(s.Mu);
  // The caller waits for its event, so its identity is borrowed rather than copied.
  p.Type = std::string(type);
  s.QueueLocked(std::move(p), std::shared_ptr<const EventIdentity>(std::shared_ptr<void>(), &id),
                actor);
  // With a committer running, it writes every group, so that queued events are settled in
  // order; a callback it runs that appends leads its own flush instead of waiting for itself.
  const bool lead = !s.HasCommitter || std::this_thread::get_id() == s.CommitterId;
  if (!lead) s.Cv.notify_all();
  while (!waiter.Done) {
    if (lead && !s.Flushing) {
      s.FlushLocked(lk);
    } else {
      s.Cv.wait(lk);
    }
  }
  return std::move(waiter.Ev);
}

namespace {

// The payload function and outcome callback of one event queued alone, as the batch of one it is
// queued as.
class OneQueued final : public QueuedEvents {
 public:
  OneQueued(Ledger::PayloadFn payload, Ledger::AppendDone done)
      : payload_(std::move(payload)), done_(std::move(done)) {}
  Status WritePayload(size_t, std::string& text) override {
    if (!payload_) return Ok();
    QV_ASSIGN_OR_RETURN(std::shared_ptr<const json::Value> payload, payload_());
    if (payload == nullptr) return Ok();
    QV_RETURN_IF_ERROR(CheckPayload(*payload));
    text = json::CompactSorted(*payload);
    return Ok();
  }
  void Done(size_t, const Result<RuntimeEvent>& ev) override {
    if (done_) done_(ev);
  }

 private:
  Ledger::PayloadFn payload_;
  Ledger::AppendDone done_;
};

}  // namespace

Status Ledger::AppendQueued(EventIdentity id, std::string_view type, std::string_view actor,
                            PayloadFn payload, AppendDone done, size_t size_hint) const {
  if (!state_) return Fail(internal::NilLedger());
  std::vector<QueuedEvent> batch;
  batch.push_back(QueuedEvent{std::make_shared<const EventIdentity>(std::move(id)), EventType(type),
                              size_hint});
  return AppendQueued(std::move(batch), actor,
                      std::make_shared<OneQueued>(std::move(payload), std::move(done)));
}

Status Ledger::AppendQueued(std::vector<QueuedEvent> batch, std::string_view actor,
                            std::shared_ptr<QueuedEvents> events) const {
  if (!state_) return Fail(internal::NilLedger());
  if (batch.empty()) return Ok();
  State& s = *state_;
  size_t bytes = 0;
  for (const QueuedEvent& e : batch) bytes += e.SizeHint;
  std::unique_lock lk(s.Mu);
  // Bounded: a writer that outruns the disk for long waits here rather than holding ever more
  // (never the committer itself, which is what empties the queue).
  if (std::this_thread::get_id() != s.CommitterId) {
    s.Cv.wait(lk, [&] {
      return s.Pending.size() < kMaxPendingEvents && s.PendingBytes < kMaxPendingBytes;
    });
  }
  s.PendingBytes += bytes;
  const bool was_empty = s.Pending.empty();
  for (size_t i = 0; i < batch.size(); ++i) {
    QueuedEvent& e = batch[i];
    State::PendingEvent p;
    p.Events = events;
    p.Index = i;
    p.Bytes = e.SizeHint;
    p.Type = std::move(e.Type);
    s.QueueLocked(std::move(p), std::move(e.Identity), actor);
  }
  s.StartCommitterLocked(state_);
  // The committer waits only for an empty queue to fill (once a flush is done it takes the next
  // group at once while any event is queued), so only the event that fills an empty queue needs
  // to wake it: a fast writer is not woken and stalled against it on every event.
  if (was_empty) s.Cv.notify_all();
  return Ok();
}

}  // namespace qv::record::ledger
