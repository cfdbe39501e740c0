// The queue directory: local processes hand the daemon work by dropping a JSON file holding a
// dispatch assignment into it.
//
// A file's suffix is its state: "x.json" waits, "x.claimed" is being run, "x.done" and
// "x.failed" are finished. The rename from ".json" to ".claimed" is the claim, so two claimers
// racing for one file cannot both win: the loser finds the file gone and moves on. A file that
// cannot be read or decoded, or whose ids are missing or unsafe, goes to ".failed" at once.
//
// Thread-safety: a LocalQueue holds only its paths; its operations may run on any thread, and
// concurrent claimers (threads or processes) are safe by the rename. RecoverClaims is meant to run
// once at start, before the first Claim.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "task/dispatch/assignment.h"

namespace qv::daemon::assignment {

using task::dispatch::DispatchAssignment;

// The file was claimed by someone else first (it no longer exists under its ".json" name).
inline constexpr Sentinel kErrAssignmentAlreadyClaimed{"assignment already claimed"};

// One claimed queue file.
struct Claim {
  std::string Path;  // after claiming; ends in ".claimed"
  DispatchAssignment Assignment;
};

// What start-up recovery did with one ".claimed" file.
struct RecoveredClaim {
  enum class Outcome {
    kRequeued,  // renamed back to ".json"; it will be claimed again
    kLeft,      // its attempt tree exists: start-up recovery resumes it
    kFailed,    // unreadable, undecodable or without a safe dispatch id: moved to ".failed"
  };
  std::string Path;  // the ".claimed" file as found
  Outcome Result = Outcome::kFailed;
  std::string DispatchID;    // when the file could be decoded
  std::optional<Error> Err;  // why it failed
};

// "requeued", "left", "failed".
std::string_view OutcomeName(RecoveredClaim::Outcome o);

class LocalQueue {
 public:
  // A queue over `dir`; an empty dir is a queue that never yields anything.
  explicit LocalQueue(std::string dir) : dir_(std::move(dir)) {}

  const std::string& Dir() const { return dir_; }

  // Claims the first waiting file in byte order of the names. Never makes the directory: a missing
  // one has nothing to claim (whoever holds the queue made it, and one removed under its holder is
  // not made again unheld). A file claimed by someone else meanwhile is skipped; any other failure
  // ends the scan and is returned ("scan assignment queue: <cause>", or ClaimPath's error, the bad
  // file having gone to ".failed"). nullopt: nothing to claim. Fails with the context's error when
  // ctx has ended. The scan waits out a passing shortage of descriptors within ctx
  // (fs::RetryTransient) before it fails.
  Result<std::optional<assignment::Claim>> Claim(const Context& ctx) const;

  // Claims one ".json" file (see the file comment). Errors: kErrAssignmentAlreadyClaimed when it
  // is gone, "claim assignment <path>: <cause>", "read claimed assignment: <cause>",
  // "decode claimed assignment: <cause>", "dispatchId is required", `unsafe <key> "<id>"`; every
  // error after the rename leaves the file as ".failed". A passing shortage of descriptors while
  // the file is read is waited out within ctx first.
  Result<assignment::Claim> ClaimPath(const Context& ctx, std::string_view path) const;

  // The ".claimed" files that can be read and decoded and carry safe ids, in byte order of their
  // names; the others are passed over (RecoverClaims moves them aside). A missing directory has
  // none. Errors: "scan assignment queue: <cause>".
  Result<std::vector<assignment::Claim>> Claimed() const;

  // Rename the claimed file to ".done" / ".failed" ("rename assignment marker: <cause>").
  Status MarkDone(const assignment::Claim& claim) const;
  Status MarkFailed(const assignment::Claim& claim) const;

  // Puts ".claimed" files that a stopped daemon left behind back to work, so a claimed file is
  // never stranded. Only the daemon that holds the directory may call it: any other would take a
  // live daemon's running claims for leftovers. A file that is gone by the time it is read
  // (start-up recovery settled it meanwhile) is passed over. A file whose dispatch has no attempt
  // tree under `workspace_root` (its ids do not give a layout, or the attempt directory does not
  // exist) goes back to ".json"; one whose tree exists is left for start-up recovery; one that
  // cannot be read, decoded or lacks a safe dispatch id goes to ".failed". Going back never
  // replaces a ".json" of the same name (the claim then goes to ".failed" instead). Each decision
  // is logged. Fails only when the directory cannot be listed; a missing directory has nothing to
  // recover.
  Result<std::vector<RecoveredClaim>> RecoverClaims(std::string_view workspace_root) const;

 private:
  std::string dir_;
};

// Replaces the path's extension (from the last "." after the last "/", "." included) with
// `suffix`, or appends `suffix` when there is none, and renames the file. Errors:
// "claim path is required", "rename assignment marker: <cause>".
Status RenameClaim(std::string_view path, std::string_view suffix);

}  // namespace qv::daemon::assignment
