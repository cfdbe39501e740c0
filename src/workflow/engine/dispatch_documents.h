// The small documents and checks at the start and end of every dispatch: the rework target
// check, the attempt's layout, the assignment envelope ("state/assignment.json", read back by
// start-up recovery and resumed uploads), the runtime result file ("result/runtime-result.json"),
// the delivery helpers, the removal of stale hand-off documents before a comment rework, and
// the telemetry backfill that still uploads the ledger when a dispatch ends without its regular
// observability upload.
//
// Thread-safety: everything runs on the dispatch's own task; reentrant.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "task/dispatch/assignment.h"
#include "task/capsule/layout.h"
#include "workflow/engine/runtime_result.h"
#include "workflow/engine/uploader.h"

namespace qv::workflow::engine {

// "comment rework is missing target SDLC step" for a "COMMENT_REWORK" assignment (any letter
// case) whose sdlcStepId is blank.
Status ValidateCommentReworkTarget(const task::dispatch::DispatchAssignment& assignment);

// NewLayout of the assignment's identity; computed, not created. Its errors unchanged.
Result<task::capsule::Layout> LayoutForAssignment(
    std::string_view workspaces_root, const task::dispatch::DispatchAssignment& assignment);

// Replaces <result dir>/runtime-result.json (mode 0644), creating the directory. Errors: "create
// result dir: ...", "write runtime result: ..." (encoding cannot fail).
Status WriteRuntimeResult(std::string_view result_dir, const RuntimeResult& result);

// Copies the whole source file to target (created or replaced whole through a temporary file,
// mode 0644), creating the target's directory; a passing shortage of disk space or descriptors is
// waited out. The errors of reading, creating and writing, unchanged.
Status CopyFileAtomicRetrying(std::string_view source, std::string_view target);

// Lexically cleaned evidence path to the id of the last step naming it.
std::map<std::string, std::string> ProducerByEvidence(const std::vector<StepResult>& steps);

// "result/<name>" when the name exists in the result directory, else "".
std::string ResultFileRef(std::string_view result_dir, std::string_view name);

// Removes the accepted "handoff" directory and "result/handoff-proposal.json" of the earlier
// attempt (missing ones are fine). The first other failure is returned.
Status InvalidateReworkControlArtifacts(const task::capsule::Layout& layout);

// Copies the ledger into the observability directory and uploads the attempt's observability
// files through uploader (null: nothing), with a "failed" result of the assignment's identity,
// within 15 s of a fresh context. Never fails and never throws: every failure ends it quietly.
void BestEffortTelemetryBackfill(Uploader* uploader, const task::capsule::Layout& layout,
                                 const task::dispatch::DispatchAssignment& assignment);

}  // namespace qv::workflow::engine
