// The one path of the daemon's frames to the server in WebSocket mode, and the durable delivery of
// dispatch outcomes.
//
// TaskResultSender knows the one connection that is current. Frames written while none is attached
// fail at once with "websocket is disconnected" instead of waiting; every attachment gets a new
// generation, so that a connection that a newer one has superseded can never detach its successor.
// Outcome frames ("TASK_RESULT", "TASK_PAUSED", "TASK_PAUSE_FAILED") go through send: stored in the
// result outbox, then written; they are written again on every attach and every retry until the
// server's "TASK_RESULT_ACK" deletes the record. A record the outbox could not write to disk is
// still held by the outbox in memory, so the outcome is written and resent all the same.
//
// An acknowledgement names the dispatch only, not the attempt, so it may answer an older frame
// than the one stored now: an acknowledgement deletes a record only when the record's current
// version is the one last written to the server, in a write begun before the acknowledgement was
// read (one still under way then deletes it when it succeeds). An outcome stored or replaced
// after that write stays and goes out again (its own send, the next retry or the next attach),
// until an acknowledgement read after it was written deletes it.
//
// Every frame written passes the daemon's redaction (its texts lose the executor token and URL
// credentials) before it is stored or written.
//
// Locks: write_mu_ is held for a whole write, and taken before mu_; mu_ guards the attachment and
// is never held across a write, an outbox operation or a disconnect call.
//
// WsProgressReporter turns a dispatch's runtime events into "TASK_PROGRESS" frames through the
// sender; they are never stored or retried.
//
// Thread-safety: every operation may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "daemon/conversation/conversation_turns.h"
#include "daemon/resultoutbox/store.h"
#include "workflow/engine/emitter.h"

namespace qv::daemon::serversession {

namespace resultoutbox = qv::daemon::resultoutbox;

// The error of a write while no connection is attached. Callers recognise it by its text.
inline constexpr Sentinel kErrWebsocketDisconnected{"websocket is disconnected"};

// Where one JSON frame is written: a connection, or the sender itself.
using FrameSink = conversation::FrameSender;

class TaskResultSender final : public FrameSink {
 public:
  explicit TaskResultSender(std::shared_ptr<resultoutbox::Store> outbox);

  // Writes one frame (redacted) on the attached connection, one write at a time. Fails with
  // kErrWebsocketDisconnected when none is attached, else with the connection's write error; a
  // failed write detaches that connection (unless a newer one was attached meanwhile) and calls
  // its disconnect function.
  Status SendJSON(const base::json::Value& frame) override;

  // Makes sink the current connection (disconnect closes it) and replays the outbox on it. Returns
  // the new generation, and an error only when a write of the replay failed; an outbox that cannot
  // be read is logged ("ws pending result retry: <cause>") and does not fail the attachment.
  std::pair<uint64_t, Status> Attach(std::shared_ptr<FrameSink> sink,
                                     std::function<void()> disconnect);
  // Forgets the connection of generation g; nothing when a newer one is attached. Never closes.
  void Detach(uint64_t g);

  // Stores the outcome frame of the dispatch's attempt and writes it. True when it went out now. A
  // failed store is logged and the frame still written (the outbox holds it in memory and it is
  // resent until acknowledged); a failed write leaves it for the next attach or retry.
  // The outbox's wait for a passing shortage ends with ctx (and with the daemon's stop).
  bool Send(const Context& ctx, int64_t dispatch_id, int64_t attempt, base::json::Value frame);
  bool Send(int64_t dispatch_id, int64_t attempt, base::json::Value frame);
  // send, then whether the outcome outlives this process: its record is on disk in the outbox, or
  // the server acknowledged this outcome meanwhile (an acknowledgement may delete the record
  // between the send and the look), in a frame read after a write of this outcome had begun. An
  // acknowledgement of the dispatch read before that answers another frame and vouches for
  // nothing. False while the outbox holds it in memory only. Errors: the outbox's.
  Result<bool> SendKept(const Context& ctx, int64_t dispatch_id, int64_t attempt,
                        base::json::Value frame);

  // Writes every stored outcome, by ascending dispatch id, stopping at the first failed write
  // ("dispatchId=<id>: <cause>"). Returns the outbox's error when it cannot be listed. A stored
  // successful result with an incomplete checkpoint receipt is normalised and stored again first.
  Status Retry();

  resultoutbox::Store& Outbox() { return *outbox_; }

  // A number that grows as every outcome frame's write begins: taken when a frame is read, it
  // tells the writes begun before that read from those begun after it.
  uint64_t WriteMark() const;

  // The server acknowledged the dispatch's outcome, in a frame read at `ReadMark` (nullopt: now):
  // counts the acknowledgement, then deletes the stored record when its current version was the
  // last one written in a write begun before the read; when that write is still under way, its
  // success deletes the record. Returns false when a record stays (a newer one, or one this
  // process has not written yet), true when none is stored any more or the write under way will
  // delete it, or the outbox's error (the count stands).
  Result<bool> Acknowledge(int64_t dispatch_id, std::optional<uint64_t> read_mark = std::nullopt);
  // How many acknowledgements of the dispatch this process has seen, whatever frame they answered.
  uint64_t Acknowledgements(int64_t dispatch_id) const;

 private:
  struct Pass {
    Status Sent;
    bool WriteFailed = false;  // Sent failed on a write, not on the outbox
  };
  Pass RetryPass();
  // Send, giving the version the outbox gave the record (untouched when it refused the id).
  bool SendVersion(const Context& ctx, int64_t dispatch_id, int64_t attempt,
                   base::json::Value frame, uint64_t* version);
  // An acknowledgement answered a write of the dispatch's record `version` (acks_mu_ held).
  void NoteAnsweredLocked(int64_t dispatch_id, uint64_t version);
  // Writes one outcome frame of the record version given, remembering the write, and deletes the
  // record when an acknowledgement came while it was under way.
  Status WriteOutcome(int64_t dispatch_id, uint64_t version, const base::json::Value& frame);
  Status WriteLocked(const base::json::Value& frame);  // write_mu_ held
  // Deletes the record while it is of `version` (see Store::DeleteVersion).
  Result<bool> Forget(int64_t dispatch_id, uint64_t version);

  // One write of an outcome frame.
  struct OutcomeWrite {
    int64_t DispatchID = 0;
    uint64_t Version = 0;       // the outbox record's version
    uint64_t Mark = 0;          // WriteMark() as it began
    bool Acknowledged = false;  // an acknowledgement came while it was under way
  };

  std::mutex mu_;        // guards sink_, disconnect_, generation_
  std::mutex write_mu_;  // held for one whole write; taken before mu_
  std::shared_ptr<FrameSink> sink_;
  std::function<void()> disconnect_;
  uint64_t generation_ = 0;
  const std::shared_ptr<resultoutbox::Store> outbox_;

  // Guards acks_, answered_, written_, writing_, marks_; never held while calling out.
  mutable std::mutex acks_mu_;
  std::map<int64_t, uint64_t> acks_;
  // The highest record version of each dispatch that an acknowledgement answered: one read after
  // a write of that version had begun (and, for a write under way, once it succeeded).
  std::map<int64_t, uint64_t> answered_;
  std::map<int64_t, OutcomeWrite> written_;  // the last successful write of each dispatch
  std::optional<OutcomeWrite> writing_;      // the write under way (writes go one at a time)
  uint64_t marks_ = 0;
};

// The live progress reporter of one WebSocket dispatch: each event of a known type becomes one
// "TASK_PROGRESS" frame written through sink; failures are logged ("ws progress dispatch=<id>:
// <cause>") and the frame dropped.
class WsProgressReporter final : public workflow::engine::RuntimeEventReporter {
 public:
  WsProgressReporter(std::shared_ptr<FrameSink> sink, int64_t dispatch_id)
      : sink_(std::move(sink)), dispatch_id_(dispatch_id) {}
  void ReportRuntimeEvent(const Context& ctx, const record::events::RuntimeEvent& event) override;

 private:
  std::shared_ptr<FrameSink> sink_;
  int64_t dispatch_id_;
};

// frame with every text value passed through the daemon's redaction (keys unchanged).
base::json::Value RedactFrame(base::json::Value frame);

}  // namespace qv::daemon::serversession
