// Recording, during a run, the workitems whose every attempt has settled, so that the next start
// has nothing of them to read.
//
// A start records a workitem in the settled record once it has found all of its attempts at rest
// and carried their outcomes through (settled_tracker.h). Without more, a dispatch finished during
// a run would be read by the next start first: after a long run that start would cost what the run
// did. So each intake tells this recorder when the outcome of one of its dispatches is settled for
// good (intake::SettledAttempts), and the recorder looks at the workitem's tree with a start's
// rules, or stricter ones:
//  - the workitem's dispatch directories hold attempt directories alone, none staged;
//  - every attempt is at rest (recoveryplan::DecideAtRest: its ledger closed and its snapshot at
//    its end), holds no leftover a start would settle (recoveryplan::HasAttemptLeftovers), has a
//    readable stored assignment, a readable result when it completed, and a final state;
//  - every attempt's outcome was told settled in this process since the attempt was last worked
//    in (the recorder is told of every forget, recoveryplan::SettledForgets, and a forget of an
//    attempt is what working in its tree again begins with): on a daemon with a WebSocket URL,
//    only outcomes that outlive it count (on disk in the result outbox, or acknowledged), as a
//    start delivers every other one itself.
// Then it appends the workitem's entry, marked delivered on such a daemon. The entry is written
// after everything it vouches for is on disk, so that a crash before it leaves what any start
// settles; a failed append only leaves the workitem to the next start. A workitem whose attempts
// are not all known here (some finished before this process started, or were told settled when
// the process could not keep their outcome) is left to the next start, which reads only the
// attempts the record does not vouch for already.
//
// A look that cannot record its workitem (another attempt of it is running or being put in
// place, or was not told of yet) costs nothing later: the attempts told of stay known until they
// are worked in again, and the next attempt of the workitem told settled records it whole. Only
// the attempt forgotten loses its standing, never its neighbours.
//
// What is known is kept for the most recently told workitems only (kKeptWorkitems), so that a
// daemon running for months keeps a bounded table; a workitem dropped from it is left to the next
// start like any other not known whole.
//
// Thread-safety: settled may be called from every intake's task at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/config/config.h"
#include "daemon/intake/dispatch_run.h"
#include "record/recoveryplan/settled.h"

namespace qv::daemon::recoveryrun {

// How many workitems the recorder keeps what it was told of.
inline constexpr size_t kKeptWorkitems = 4096;

class RunSettledRecorder final : public intake::SettledAttempts,
                                 private record::recoveryplan::SettledForgets {
 public:
  // Records under cfg's workspace root; outcomes count as delivered with a WebSocket URL.
  explicit RunSettledRecorder(const config::Config& cfg);
  ~RunSettledRecorder();
  RunSettledRecorder(const RunSettledRecorder&) = delete;
  RunSettledRecorder& operator=(const RunSettledRecorder&) = delete;

  // See the file comment. Looks at the attempt's workitem on the caller's thread.
  void Settled(const task::dispatch::LocalDispatchRef& ref, bool delivered) override;
  // From then on, a tell of the attempt counts only if the attempt is not worked in again before
  // it arrives.
  void Ended(const task::dispatch::LocalDispatchRef& ref) override;

 private:
  struct KnownAttempt {
    task::dispatch::LocalDispatchRef Ref;
    bool WorkedInAgain = false;  // forgotten since it was told settled (or its run ended)
    bool Told = false;           // told settled; false while only its run's end is known
  };
  struct Workitem {
    std::vector<KnownAttempt> Attempts;
    uint64_t Told = 0;  // when it was last told of, in tells
  };
  // Remembers the attempt as told settled and records its workitem when it can.
  void Look(const task::dispatch::LocalDispatchRef& ref);
  // The attempt (or every attempt of its workitem, `whole`) no longer counts as told settled.
  // Called under the record's lock; takes mu_, which is never held while calling into the record.
  void Forgot(std::string_view workspaces_root, const task::dispatch::LocalDispatchRef& ref,
              bool whole) override;
  // Drops the workitems told of longest ago once there are more than kKeptWorkitems. mu_ held.
  void TrimLocked();

  const config::Config cfg_;
  const bool delivered_;
  std::mutex mu_;  // guards workitems_ and tells_
  std::map<std::pair<std::string, std::string>, Workitem> workitems_;
  uint64_t tells_ = 0;
};

}  // namespace qv::daemon::recoveryrun
