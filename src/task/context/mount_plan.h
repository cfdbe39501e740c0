// The context mount plan: which package files the agent sees, and where.
//
// Documents of the task go to the attempt's context directory, files produced by teammates and
// by earlier dispatches to its input-artifacts directory. The plan lists every file with its
// digest; materialising copies them, checking each digest again, and writes the plan itself as
// "index.json" in the context directory, the input manifest the agent reads first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "task/context/normalize.h"

namespace qv::task::context {

inline constexpr std::string_view kScopeContext = "context";
inline constexpr std::string_view kScopeArtifactsInput = "artifacts_input";
// Source of a worker profile rendered in memory from "identity.json".
inline constexpr std::string_view kRenderedIdentitySource = "__rendered_identity__";

// One file of the plan.
struct MountRecord {
  std::string Kind;
  // "/"-separated path relative to the package directory, or kRenderedIdentitySource.
  std::string Source;
  // "/"-separated path relative to the attempt's tree, beginning with "context/" or
  // "artifacts/input/" as the scope says.
  std::string Target;
  std::string SHA256;  // 64 lower-case hex digits of the content
  bool ReadOnly = true;
  std::string Scope;
  // The rendered worker profile, for kRenderedIdentitySource only; never written to "index.json".
  std::string RenderedContent;

  bool operator==(const MountRecord&) const = default;
};

struct MountIndex {
  std::string Version = "1";
  std::vector<MountRecord> Records;  // ordered by target

  bool operator==(const MountIndex&) const = default;
};

// The plan as "index.json" holds it: two-space indentation, no final newline, "records" null when
// there are none.
std::string MarshalIndex(const MountIndex& index);

// Lists the package files to mount. Single files that cannot be read are skipped; a directory
// that exists but cannot be listed or walked, or a file inside one that cannot be read, fails the
// plan ("plan requirement documents: ...", "plan memory: ...", "plan teammates: ...", "plan
// previous deliverables: ..."). Memory files are planned only when `include_memory` is true (the
// memory mode is "platform"). A symbolic link is never followed out of the package. Reads only.
Result<MountIndex> BuildMountPlanWithOptions(std::string_view package_dir, bool include_memory,
                                             const NormalizedContext& nc);

// Copies every record of the plan, in order, checking that its target stays inside its scope's
// root and that the source still has the recorded digest, then writes "index.json" into
// `context_dir`. The first failure is returned; files copied before it stay, and "index.json" is
// written only when every record was copied. Nothing is written through a symbolic link.
Status MaterializeMountPlan(const MountIndex& index, std::string_view package_dir,
                            std::string_view context_dir, std::string_view artifacts_input_dir);

}  // namespace qv::task::context
