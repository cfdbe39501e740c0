// The records and interfaces of the self-update path: what the release source announces, what
// the stager prepares, what the installer records, and the interfaces through which the update
// coordinator drives them (so that tests can put fakes in their place).
#pragma once

#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace qv::host::updater {

// One release as the registry announces it.
struct Release {
  std::string Package;    // equal to the name that was asked for
  std::string Version;    // a stable version, white space and one leading "v" removed
  std::string Tarball;    // absolute https URL (http only when the source allows it)
  std::string Integrity;  // the registry's integrity string, accepted by ParseIntegrity
};

// A candidate executable prepared by the stager.
struct Candidate {
  std::string Version;  // the release's version
  std::string Path;     // <staging directory>/candidate
  std::string SHA256;   // of that file, 64 lower-case hex digits

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// How far an update transaction has come.
inline constexpr std::string_view kPhasePrepared = "prepared";
inline constexpr std::string_view kPhaseSwapping = "swapping";
inline constexpr std::string_view kPhaseSwapped = "swapped";
inline constexpr std::string_view kPhaseCommitted = "committed";
inline constexpr std::string_view kPhaseRolledBack = "rolled_back";

// The update state file's record (".update-state.json").
struct Transaction {
  std::string Id;               // the coordinator uses its start time in Unix nanoseconds
  std::string SourceVersion;    // the version running when the update began
  std::string TargetVersion;    // the candidate's version
  std::string CandidateSHA256;  // 64 hex digits, no prefix (written lower case, read in either)
  std::string Phase;            // one of the kPhase values; empty only when handed to Swap
  base::TimePoint StartedAt{};
  int64_t RollbackAttempts = 0;

  friend bool operator==(const Transaction&, const Transaction&) = default;
};

struct SwapResult {
  bool Changed = false;  // the installed executable was replaced
};

// Where releases are announced. Latest may be called from any thread.
class ReleaseSource {
 public:
  virtual ~ReleaseSource() = default;
  virtual Result<Release> Latest(const Context& ctx) = 0;
};

// Prepares a candidate executable for a release.
class CandidateStager {
 public:
  virtual ~CandidateStager() = default;
  virtual Result<Candidate> Stage(const Context& ctx, const Release& release) = 0;
};

// Swaps the installed executable inside a recorded transaction, and rolls a swap back.
class BinaryInstaller {
 public:
  virtual ~BinaryInstaller() = default;
  virtual Status Rollback(const std::string& transaction_id) = 0;
  virtual Result<SwapResult> Swap(const std::string& candidate_path, Transaction transaction) = 0;
};

}  // namespace qv::host::updater
