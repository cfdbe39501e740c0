// STAND-IN for ValidateHandoffOutput of the artifacts package, which is being written alongside
// the completion gate. The gate calls it at one place (completion_gate.cc); once the artifacts
// package lands, include its header there, link it, and delete this file and its .cc.
#pragma once

#include <string_view>

#include "base/error.h"

namespace qv::runtime::engine::handoff_standin {

// Nothing when "handoff/metadata.json" under the artifacts output directory names an owner
// ("nextOwner", a string or unsigned integer, else "nextRole") and a role ("nextRole"), and the
// first paragraph of "handoff/summary.md" (else "handoff/README.md") is not blank. Otherwise the
// first of "handoff: nextOwner is required", "handoff: nextRole is required",
// "handoff: reason is required"; a missing metadata file reads as empty. Other failures:
// "read handoff metadata: ...", "decode handoff metadata: ...",
// "decode handoff metadata nextOwner: ...".
Status ValidateHandoffOutput(std::string_view artifacts_output_dir);

}  // namespace qv::runtime::engine::handoff_standin
