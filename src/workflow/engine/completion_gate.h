// The step completion gate: when the agent of a running workflow step asks for completion, the
// gate judges whether the step's work is really delivered.
//
// It checks, in this order, and the first failing check decides:
//   1. the structured hand-off, when one was written or the last step requires it;
//   2. on the last step, the workflow's success artifacts;
//   3. the delivery evidence document;
//   4. the git delivery of the step's repositories (git_delivery.h);
//   5. the step's verification commands.
// The verdict is "completed" ("agent requested completion") or "failed" with a reason written
// for the agent, which the workflow loop hands back to it as fix feedback.
//
// Apart from what the verification commands do, the gate changes nothing, with one exception: a
// repository that a verification command needs as its working directory and that was not yet
// checked out is materialised, and stays for later steps.
//
// Verification commands come from the task package. They run with the environment an agent run
// gets (never the daemon's secret settings), in the workspace, below it, or in a prepared
// repository (never elsewhere), each in a process group of its own that is killed at the
// command's time limit; only the part of their output that the reason can show is kept.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "task/repos/materializer.h"
#include "task/repos/prepare.h"
#include "workflow/sdlc/gate_policy.h"

namespace qv::workflow::engine {

// The verdicts of the gate; a step attempt judged with the first is accepted.
inline constexpr std::string_view kGateVerdictCompleted = "completed";
inline constexpr std::string_view kGateVerdictFailed = "failed";
inline constexpr std::string_view kGateReasonCompleted = "agent requested completion";

// The agent's delivery evidence, relative to the artifacts output directory.
inline constexpr std::string_view kDeliveryEvidencePath = "deliverables/delivery-evidence.json";

// A verification command without a positive limit of its own gets this one.
inline constexpr base::Duration kVerificationDefaultTimeout = std::chrono::seconds(60);
// The part of a failed command's output that its reason shows.
inline constexpr size_t kVerificationOutputLimit = 2048;

// What Evaluate decided.
struct GateDecision {
  std::string Verdict;                    // kGateVerdictCompleted or kGateVerdictFailed
  std::string Reason;                     // for the agent
  std::vector<std::string> EvidenceRefs;  // the completion request's, unchanged
};

// The gate of one completion request, filled by the workflow loop from the workflow progress,
// the current step's gate policy, the attempt's layout and the prepared repositories. A plain
// value without state between evaluations. Evaluate runs on the dispatch's workflow task, one
// evaluation at a time; it waits for every child process it starts.
struct StepCompletionGate {
  // Paths relative to the artifact directories that must exist when the last step completes.
  std::vector<std::string> SuccessArtifacts;
  std::vector<sdlc::EvidenceRequirement> RequiredEvidence;
  // Where the agent writes this step's outputs.
  std::string ArtifactsOutputDir;
  // The outputs of steps completed earlier.
  std::string ArtifactsAcceptedDir;
  bool FinalStep = false;
  // FinalStep and the output contract's reviewerHandoffRequired.
  bool HandoffRequired = false;
  // Absent: no git check.
  std::optional<sdlc::GitDeliveryPolicy> GitDelivery;
  std::vector<sdlc::VerificationCommand> VerificationCommands;
  // The agent's working directory; default working directory of verification commands and the
  // tree every other working directory but a prepared repository must stay in.
  std::string WorkspaceDir;
  std::vector<task::repos::PreparedRepo> Repos;
  // The dispatch continues earlier delivered work (the package names a source dispatch).
  bool ReworkDispatch = false;
  // Checks out a repository a verification command needs; not owned, must outlive the gate.
  // nullptr: a git materializer without a shared object cache.
  const task::repos::Materializer* Materializer = nullptr;

  // Judges the completion request. Never fails and never throws: every problem becomes a
  // "failed" verdict whose reason is the problem's text. The end of ctx stops the running git or
  // verification command, which then fails the gate with its own failure text.
  GateDecision Evaluate(const base::Context& ctx, std::vector<std::string> evidence_refs) const;

  // Runs the verification commands in order (empty ones skipped); the first failure ends the
  // run and is returned as the reason.
  Status RunVerificationCommands(const base::Context& ctx) const;

  // The directory a verification command runs in: the workspace for "", the prepared
  // repository's target directory for "repo://<name or path>" (checked out first when missing),
  // else the value taken relative to the workspace, which it must not leave. Errors:
  // "repo cwd is missing repo id", `unknown repo cwd "<cwd>"`, `repo cwd "<cwd>" has no target
  // dir`, `verification cwd "<cwd>" is outside the workspace`, and those of
  // EnsureVerificationRepo.
  Result<std::string> ResolveVerificationCWD(std::string_view cwd) const;

  // Makes sure the repository's target directory exists, materialising it when it does not.
  // Errors: "repo target is not a directory: <path>", "materialize repo <name> for verification
  // cwd: <cause>", "stat repo target <path>: <cause>".
  Status EnsureVerificationRepo(const task::repos::PreparedRepo& repo) const;
};

// Whether "handoff/metadata.json" exists under the output directory. Error:
// "stat handoff metadata: <cause>" for a look-up failure other than absence.
Result<bool> HandoffOutputPresent(std::string_view output_dir);

// The required paths found in none of the non-empty directories, in their given order. A path
// that is absolute or leaves its directory ("..", "../x", "a/../../x") counts as missing without
// a look at the disk.
std::vector<std::string> MissingRequiredArtifacts(const std::vector<std::string>& dirs,
                                                  const std::vector<std::string>& required);

// Checks the delivery evidence document under the output directory against the requirements;
// returns the first problem. Without requirements the document is not read.
Status ValidateRequiredDeliveryEvidence(std::string_view output_dir,
                                        const std::vector<sdlc::EvidenceRequirement>& required);

// Whether some element equals value, both without surrounding white space, ignoring case.
bool ContainsFold(const std::vector<std::string>& list, std::string_view value);

}  // namespace qv::workflow::engine
