// Recording the workitems whose every attempt a start has found settled and carried through.
//
// A start looks at the attempts of every workitem the settled record does not vouch for. When it
// finds all of a workitem's attempts settled (at rest, nothing left over by a crash, their stored
// assignments readable), it watches them while recovery carries their decisions out; once the
// last one has been carried out without a fault (its outcome published, its queue claim settled,
// its dispatch shown in a final state), the workitem is recorded, and later starts pass it over.
//
// Thread-safety: done may be called from every recovery worker at once.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "record/recoveryplan/settled.h"

namespace qv::daemon::recoveryrun {

class SettledTracker {
 public:
  // `delivered`: this start hands recovered outcomes to the result outbox.
  SettledTracker(std::string workspaces_root, bool delivered);

  // Watches the workitem whose attempts are those of `entry` (their states are filled in by
  // done), except its first `recorded` ones, which the record vouches for already with their
  // states. A workitem with no attempt to wait for is not watched.
  void Watch(record::recoveryplan::SettledWorkitem entry, size_t recorded = 0);

  // The decision of ref was carried out; ok false when anything about it failed. `state` is the
  // state the dispatch table shows for it now. The workitem is recorded when this was its last
  // attempt and none failed. Unwatched attempts are ignored.
  void Done(const record::recoveryplan::LocalDispatchRef& ref, bool ok, const std::string& state);

 private:
  struct Pending {
    record::recoveryplan::SettledWorkitem Entry;
    size_t Recorded = 0;  // the first attempts of entry, vouched for already
    size_t Left = 0;
    bool Failed = false;
  };

  const bool delivered_;
  record::recoveryplan::SettledWriter writer_;
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Pending> pending_;
};

}  // namespace qv::daemon::recoveryrun
