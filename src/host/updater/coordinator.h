// The update coordinator: the daemon's self-update loop.
//
// Every few minutes it asks the release source for the newest release of the daemon's package;
// when that is newer than the running version it has the stager prepare a candidate, lets the
// daemon check it, waits until the daemon is idle behind the work gate, has the installer swap
// the executable inside a recorded transaction, and finally has the daemon restart into it. A
// failed restart rolls a swap that changed the executable back. A small status record reports
// what happened for the health answer.
//
// The daemon builds a coordinator only when automatic update is switched on (off by default);
// without one nothing contacts a registry. A coordinator without a gate stages candidates but
// never applies them.
//
// Thread-safety: CheckOnce admits one cycle at a time (a concurrent call returns at once);
// Snapshot may be called from any thread; Run is one task. The internal lock is held only for
// short copies, never across a call to the source, stager, gate, installer or hooks.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "host/updater/types.h"
#include "host/workgate/drain_gate.h"

namespace qv::host::updater {

inline constexpr base::Duration kDefaultInitialDelay = std::chrono::seconds(60);
inline constexpr base::Duration kDefaultInterval = std::chrono::seconds(300);

// The status record.
struct Snapshot {
  std::string State;                // "state": "", "idle", "staged", "error" or "restarting"
  std::string CurrentVersion;       // "currentVersion"
  std::string TargetVersion;        // "targetVersion", omitted when empty
  base::TimePoint LastCheckedAt{};  // "lastCheckedAt": end of the last release check (UTC)
  std::string LastError;            // "lastError", omitted when empty

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
constexpr auto FieldsOf(const Snapshot*) {
  return base::json::Fields{
      base::json::Member{"state", &Snapshot::State},
      base::json::Member{"currentVersion", &Snapshot::CurrentVersion},
      base::json::Member{"targetVersion", &Snapshot::TargetVersion, base::json::kOmitEmpty},
      base::json::Coded{"lastCheckedAt", &Snapshot::LastCheckedAt, base::json::kTimeText},
      base::json::Member{"lastError", &Snapshot::LastError, base::json::kOmitEmpty},
  };
}

class Coordinator {
 public:
  // The running daemon's version (a stable version; otherwise CheckOnce does nothing).
  std::string CurrentVersion;
  // Required.
  ReleaseSource* Source = nullptr;
  CandidateStager* Stager = nullptr;
  BinaryInstaller* Installer = nullptr;
  // May be null: then nothing is ever applied.
  workgate::DrainGate* Gate = nullptr;
  // The daemon's check of a staged candidate; may be empty.
  std::function<Status(const Context&, const Candidate&)> CheckCandidate;
  // The daemon's last idle test before applying; may be empty.
  std::function<Status()> StrictIdle;
  // Replaces the running daemon by the installed executable; returns only on failure. May be
  // empty ("restart function is not configured").
  std::function<Status()> Restart;
  // Not positive: kDefaultInitialDelay and kDefaultInterval.
  base::Duration InitialDelay{0};
  base::Duration Interval{0};
  // Time and timers; null means the real clock.
  base::Clock* Clock = nullptr;
  // Uniform numbers in [0, 1) for the jitter; empty means a generator of the coordinator's own.
  std::function<double()> Random;

  // The update loop: a first check 0.5 to 1.5 times InitialDelay after the start, then one after
  // each delay of NextUpdateDelay. Returns when ctx ends. Nothing escapes it: a cycle that throws
  // is recorded like any other failure and the loop goes on.
  void Run(const Context& ctx);

  // One check-and-apply cycle. Returns no error when there is nothing to do, when another cycle
  // is under way, and when the drain or the idle test says work is running.
  Status CheckOnce(const Context& ctx);

  // A consistent copy of the status record.
  updater::Snapshot Snapshot() const;

 private:
  std::optional<Candidate> StagedCandidate() const;
  void ClearStaged(const Candidate& c);
  void RecordCheck(const Status& st);
  void RecordError(const Error& err);
  base::Clock& Clk() const;
  double NextRandom();

  mutable std::mutex mu_;
  bool checking_ = false;
  std::optional<Candidate> staged_;
  updater::Snapshot snapshot_;
  std::mt19937_64 rng_{std::random_device{}()};
};

// The wait before the next check after a cycle that ended with `err`, and the new count of
// consecutive retryable failures: 80 % to 120 % of `interval` (300 s when not positive) after a
// success or a plain failure (count reset); exactly the Retry-After of a retryable failure that
// carries one, but never more than the longer of `interval` and 1800 s; otherwise 30 s doubled per
// earlier retryable failure up to 1800 s, ±20 %.
std::pair<base::Duration, int> NextUpdateDelay(const std::optional<Error>& err, int failures,
                                               base::Duration interval, double r);

// The wait before the first check: 0.5 to 1.5 times `initial` (60 s when not positive).
base::Duration FirstUpdateDelay(base::Duration initial, double r);

}  // namespace qv::host::updater
