#include "daemon/serversession/result_sender.h"

#include "base/log.h"
#include "daemon/serversession/event_detail.h"
#include "daemon/serversession/redact.h"
#include "daemon/websocket/frames_out.h"
#include "record/events/types.h"

namespace qv::daemon::serversession {

namespace json = base::json;
namespace log = base::log;

namespace {

// The "success" flag of an outcome frame for the log; frames without a boolean one count false.
bool successOf(const json::Value& frame) {
  if (!frame.is_object()) return false;
  auto it = frame.find("success");
  return it != frame.end() && it->is_boolean() && it->get<bool>();
}

void redactTexts(json::Value& v) {
  if (v.is_string()) {
    v = redactSecretAndURLs(v.get_ref<const std::string&>());
  } else if (v.is_structured()) {
    for (auto& child : v) redactTexts(child);
  }
}

}  // namespace

json::Value redactFrame(json::Value frame) {
  redactTexts(frame);
  return frame;
}

taskResultSender::taskResultSender(std::shared_ptr<resultoutbox::Store> outbox)
    : outbox_(std::move(outbox)) {}

Status taskResultSender::SendJSON(const json::Value& frame) {
  std::lock_guard write_lock(writeMu_);
  return writeLocked(frame);
}

Status taskResultSender::writeOutcome(int64_t dispatchID, uint64_t version,
                                      const json::Value& frame) {
  bool acknowledged = false;
  {
    std::lock_guard write_lock(writeMu_);
    {
      std::lock_guard lock(acksMu_);
      writing_ = outcomeWrite{dispatchID, version, ++marks_, false};
    }
    Status st = writeLocked(frame);
    // Still under writeMu_: the writes of one dispatch are remembered in the order they were made.
    std::lock_guard lock(acksMu_);
    if (st) {
      written_[dispatchID] = *writing_;
      acknowledged = writing_->Acknowledged;
    }
    writing_.reset();
    if (!st) return st;
  }
  // An acknowledgement was read while this frame was being written.
  if (acknowledged) {
    if (auto deleted = forget(dispatchID, version); !deleted) {
      log::Printf("ws result ack dispatchId={}: {}", dispatchID, deleted.error().Message());
    }
  }
  return Ok();
}

Status taskResultSender::writeLocked(const json::Value& frame) {
  std::shared_ptr<frameSink> sink;
  std::function<void()> disconnect;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    sink = sink_;
    disconnect = disconnect_;
    generation = generation_;
  }
  if (!sink) return Fail(Error::Of(kErrWebsocketDisconnected));
  Status st = sink->SendJSON(redactFrame(frame));
  if (st) return st;
  {
    std::lock_guard lock(mu_);
    if (generation_ == generation) {
      sink_.reset();
      disconnect_ = nullptr;
    }
  }
  // The failed connection is closed whatever became of the attachment: a superseded one is
  // closed through its own function, and the newer one stays.
  if (disconnect) disconnect();
  return st;
}

std::pair<uint64_t, Status> taskResultSender::attach(std::shared_ptr<frameSink> sink,
                                                     std::function<void()> disconnect) {
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    generation = ++generation_;
    sink_ = std::move(sink);
    disconnect_ = std::move(disconnect);
  }
  pass p = retryPass();
  if (p.Sent) return {generation, Ok()};
  if (!p.WriteFailed) {
    // A broken outbox must not keep the daemon off the server: serve the connection anyway.
    log::Printf("ws pending result retry: {}", p.Sent.error().Message());
    return {generation, Ok()};
  }
  return {generation, p.Sent};
}

void taskResultSender::detach(uint64_t g) {
  std::lock_guard lock(mu_);
  if (g != generation_) return;
  sink_.reset();
  disconnect_ = nullptr;
}

bool taskResultSender::send(int64_t dispatchID, int64_t attempt, json::Value frame) {
  return send(Context::Background(), dispatchID, attempt, std::move(frame));
}

bool taskResultSender::send(const Context& ctx, int64_t dispatchID, int64_t attempt,
                            json::Value frame) {
  frame = redactFrame(std::move(frame));
  uint64_t version = 0;
  if (Status st = outbox_->Put(ctx, dispatchID, attempt, frame, &version); !st) {
    // The outbox keeps a record it could not write in memory and resends it until acknowledged,
    // so the frame still goes out now.
    log::Printf("ws result persist dispatchId={} error={}", dispatchID, st.error().Message());
  }
  if (Status st = writeOutcome(dispatchID, version, frame); !st) {
    log::Printf("ws result send dispatchId={} deferred until reconnect", dispatchID);
    return false;
  }
  log::Printf("ws result sent dispatchId={} success={}", dispatchID, successOf(frame));
  return true;
}

Result<bool> taskResultSender::sendKept(const Context& ctx, int64_t dispatchID, int64_t attempt,
                                        json::Value frame) {
  const uint64_t acks_before = acknowledgements(dispatchID);
  send(ctx, dispatchID, attempt, std::move(frame));
  QV_ASSIGN_OR_RETURN(const bool stored, outbox_->HasStored(dispatchID));
  return stored || acknowledgements(dispatchID) != acks_before;
}

uint64_t taskResultSender::writeMark() const {
  std::lock_guard lock(acksMu_);
  return marks_;
}

Result<bool> taskResultSender::acknowledge(int64_t dispatchID, std::optional<uint64_t> readMark) {
  std::optional<uint64_t> version;
  {
    std::lock_guard lock(acksMu_);
    ++acks_[dispatchID];
    const uint64_t mark = readMark.value_or(marks_);
    if (writing_ && writing_->DispatchID == dispatchID && writing_->Mark <= mark) {
      writing_->Acknowledged = true;  // the write deletes the record once it succeeded
      return true;
    }
    if (auto it = written_.find(dispatchID); it != written_.end() && it->second.Mark <= mark) {
      version = it->second.Version;
    }
  }
  // Without a write begun before the read, the acknowledgement may answer a frame of another
  // process or attempt: a stored record stays and is resent.
  if (!version) {
    QV_ASSIGN_OR_RETURN(const bool stored, outbox_->Has(dispatchID));
    return !stored;
  }
  return forget(dispatchID, *version);
}

Result<bool> taskResultSender::forget(int64_t dispatchID, uint64_t version) {
  QV_ASSIGN_OR_RETURN(const bool deleted, outbox_->DeleteVersion(dispatchID, version));
  if (deleted) {
    std::lock_guard lock(acksMu_);
    auto it = written_.find(dispatchID);
    if (it != written_.end() && it->second.Version == version) written_.erase(it);
  }
  return deleted;
}

uint64_t taskResultSender::acknowledgements(int64_t dispatchID) const {
  std::lock_guard lock(acksMu_);
  auto it = acks_.find(dispatchID);
  return it == acks_.end() ? 0 : it->second;
}

Status taskResultSender::retry() { return retryPass().Sent; }

taskResultSender::pass taskResultSender::retryPass() {
  auto records = outbox_->List();
  if (!records) return {Fail(records.error()), false};
  for (auto& rec : *records) {
    if (websocket::NormalizeResultFrame(rec.Frame)) {
      // A failed rewrite is still held by the outbox in memory; the normalised frame goes out.
      if (Status st = outbox_->Put(rec.DispatchID, rec.Attempt, rec.Frame, &rec.Version); !st) {
        log::Printf("ws result normalize dispatchId={}: {}", rec.DispatchID, st.error().Message());
      } else {
        log::Printf("ws result normalized legacy checkpoint receipt dispatchId={}", rec.DispatchID);
      }
    }
    if (Status st = writeOutcome(rec.DispatchID, rec.Version, rec.Frame); !st) {
      return {Fail(st.error().Wrap(fmt::format("dispatchId={}", rec.DispatchID))), true};
    }
    log::Printf("ws result retry sent dispatchId={} success={}", rec.DispatchID,
                successOf(rec.Frame));
  }
  return {Ok(), false};
}

void wsProgressReporter::ReportRuntimeEvent(const Context& /*ctx*/,
                                            const record::events::RuntimeEvent& event) {
  if (!sink_ || !record::events::IsKnownEventType(event.Type)) return;
  json::Value detail = runtimeEventDetail(event);
  mergeRuntimeEventPayload(detail, event);
  const json::Value frame =
      websocket::ProgressFrameWithRuntimeEvent(dispatchID_, event.Type, detail);
  if (Status st = sink_->SendJSON(frame); !st) {
    log::Printf("ws progress dispatch={}: {}", dispatchID_, st.error().Message());
  }
}

}  // namespace qv::daemon::serversession
