#include "daemon/serversession/result_sender.h"

#include <algorithm>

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
bool SuccessOf(const json::Value& frame) {
  if (!frame.is_object()) return false;
  auto it = frame.find("success");
  return it != frame.end() && it->is_boolean() && it->get<bool>();
}

void RedactTexts(json::Value& v) {
  if (v.is_string()) {
    v = RedactSecretAndURLs(v.get_ref<const std::string&>());
  } else if (v.is_structured()) {
    for (auto& child : v) RedactTexts(child);
  }
}

}  // namespace

json::Value RedactFrame(json::Value frame) {
  RedactTexts(frame);
  return frame;
}

TaskResultSender::TaskResultSender(std::shared_ptr<resultoutbox::Store> outbox)
    : outbox_(std::move(outbox)) {}

Status TaskResultSender::SendJSON(const json::Value& frame) {
  std::lock_guard write_lock(write_mu_);
  return WriteLocked(frame);
}

Status TaskResultSender::WriteOutcome(int64_t dispatch_id, uint64_t version,
                                      const json::Value& frame) {
  bool acknowledged = false;
  {
    std::lock_guard write_lock(write_mu_);
    {
      std::lock_guard lock(acks_mu_);
      writing_ = OutcomeWrite{dispatch_id, version, ++marks_, false};
    }
    Status st = WriteLocked(frame);
    // Still under write_mu_: the writes of one dispatch are remembered in the order they were made.
    std::lock_guard lock(acks_mu_);
    if (st) {
      written_[dispatch_id] = *writing_;
      acknowledged = writing_->Acknowledged;
      if (acknowledged) NoteAnsweredLocked(dispatch_id, version);
    }
    writing_.reset();
    if (!st) return st;
  }
  // An acknowledgement was read while this frame was being written.
  if (acknowledged) {
    if (auto deleted = Forget(dispatch_id, version); !deleted) {
      log::Printf("ws result ack dispatchId={}: {}", dispatch_id, deleted.error().Message());
    }
  }
  return Ok();
}

Status TaskResultSender::WriteLocked(const json::Value& frame) {
  std::shared_ptr<FrameSink> sink;
  std::function<void()> disconnect;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    sink = sink_;
    disconnect = disconnect_;
    generation = generation_;
  }
  if (!sink) return Fail(Error::Of(kErrWebsocketDisconnected));
  Status st = sink->SendJSON(RedactFrame(frame));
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

std::pair<uint64_t, Status> TaskResultSender::Attach(std::shared_ptr<FrameSink> sink,
                                                     std::function<void()> disconnect) {
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    generation = ++generation_;
    sink_ = std::move(sink);
    disconnect_ = std::move(disconnect);
  }
  Pass p = RetryPass();
  if (p.Sent) return {generation, Ok()};
  if (!p.WriteFailed) {
    // A broken outbox must not keep the daemon off the server: serve the connection anyway.
    log::Printf("ws pending result retry: {}", p.Sent.error().Message());
    return {generation, Ok()};
  }
  return {generation, p.Sent};
}

void TaskResultSender::Detach(uint64_t g) {
  std::lock_guard lock(mu_);
  if (g != generation_) return;
  sink_.reset();
  disconnect_ = nullptr;
}

bool TaskResultSender::Send(int64_t dispatch_id, int64_t attempt, json::Value frame) {
  return Send(Context::Background(), dispatch_id, attempt, std::move(frame));
}

bool TaskResultSender::Send(const Context& ctx, int64_t dispatch_id, int64_t attempt,
                            json::Value frame) {
  uint64_t version = 0;
  return SendVersion(ctx, dispatch_id, attempt, std::move(frame), &version);
}

bool TaskResultSender::SendVersion(const Context& ctx, int64_t dispatch_id, int64_t attempt,
                                   json::Value frame, uint64_t* version) {
  frame = RedactFrame(std::move(frame));
  if (Status st = outbox_->Put(ctx, dispatch_id, attempt, frame, version); !st) {
    // The outbox keeps a record it could not write in memory and resends it until acknowledged,
    // so the frame still goes out now.
    log::Printf("ws result persist dispatchId={} error={}", dispatch_id, st.error().Message());
  }
  if (Status st = WriteOutcome(dispatch_id, *version, frame); !st) {
    log::Printf("ws result send dispatchId={} deferred until reconnect", dispatch_id);
    return false;
  }
  log::Printf("ws result sent dispatchId={} success={}", dispatch_id, SuccessOf(frame));
  return true;
}

Result<bool> TaskResultSender::SendKept(const Context& ctx, int64_t dispatch_id, int64_t attempt,
                                        json::Value frame) {
  uint64_t version = 0;
  SendVersion(ctx, dispatch_id, attempt, std::move(frame), &version);
  QV_ASSIGN_OR_RETURN(const bool stored, outbox_->HasStored(dispatch_id));
  if (stored) return true;
  // Only an acknowledgement of this very outcome vouches for it: one that answers an earlier frame
  // of the dispatch (another attempt's, another process's) leaves it in memory only.
  if (version == 0) return false;  // refused by the outbox: never stored, never written
  std::lock_guard lock(acks_mu_);
  auto it = answered_.find(dispatch_id);
  return it != answered_.end() && it->second >= version;
}

void TaskResultSender::NoteAnsweredLocked(int64_t dispatch_id, uint64_t version) {
  uint64_t& answered = answered_[dispatch_id];
  answered = std::max(answered, version);
}

uint64_t TaskResultSender::WriteMark() const {
  std::lock_guard lock(acks_mu_);
  return marks_;
}

Result<bool> TaskResultSender::Acknowledge(int64_t dispatch_id, std::optional<uint64_t> read_mark) {
  std::optional<uint64_t> version;
  {
    std::lock_guard lock(acks_mu_);
    ++acks_[dispatch_id];
    const uint64_t mark = read_mark.value_or(marks_);
    if (writing_ && writing_->DispatchID == dispatch_id && writing_->Mark <= mark) {
      writing_->Acknowledged = true;  // the write deletes the record once it succeeded
      return true;
    }
    if (auto it = written_.find(dispatch_id); it != written_.end() && it->second.Mark <= mark) {
      version = it->second.Version;
      NoteAnsweredLocked(dispatch_id, *version);
    }
  }
  // Without a write begun before the read, the acknowledgement may answer a frame of another
  // process or attempt: a stored record stays and is resent.
  if (!version) {
    QV_ASSIGN_OR_RETURN(const bool stored, outbox_->Has(dispatch_id));
    return !stored;
  }
  return Forget(dispatch_id, *version);
}

Result<bool> TaskResultSender::Forget(int64_t dispatch_id, uint64_t version) {
  QV_ASSIGN_OR_RETURN(const bool deleted, outbox_->DeleteVersion(dispatch_id, version));
  if (deleted) {
    std::lock_guard lock(acks_mu_);
    auto it = written_.find(dispatch_id);
    if (it != written_.end() && it->second.Version == version) written_.erase(it);
  }
  return deleted;
}

uint64_t TaskResultSender::Acknowledgements(int64_t dispatch_id) const {
  std::lock_guard lock(acks_mu_);
  auto it = acks_.find(dispatch_id);
  return it == acks_.end() ? 0 : it->second;
}

Status TaskResultSender::Retry() { return RetryPass().Sent; }

TaskResultSender::Pass TaskResultSender::RetryPass() {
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
    if (Status st = WriteOutcome(rec.DispatchID, rec.Version, rec.Frame); !st) {
      return {Fail(st.error().Wrap(fmt::format("dispatchId={}", rec.DispatchID))), true};
    }
    log::Printf("ws result retry sent dispatchId={} success={}", rec.DispatchID,
                SuccessOf(rec.Frame));
  }
  return {Ok(), false};
}

void WsProgressReporter::ReportRuntimeEvent(const Context& /*ctx*/,
                                            const record::events::RuntimeEvent& event) {
  if (!sink_ || !record::events::IsKnownEventType(event.Type)) return;
  json::Value detail = RuntimeEventDetail(event);
  MergeRuntimeEventPayload(detail, event);
  const json::Value frame =
      websocket::ProgressFrameWithRuntimeEvent(dispatch_id_, event.Type, detail);
  if (Status st = sink_->SendJSON(frame); !st) {
    log::Printf("ws progress dispatch={}: {}", dispatch_id_, st.error().Message());
  }
}

}  // namespace qv::daemon::serversession
