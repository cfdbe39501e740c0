// Removal of a workitem's whole workspace tree once the coordinating server releases it.
//
// Every attempt of a workitem lives under <root>/t/<tenant>/workitems/<workitem>. Clean moves that
// tree aside in one rename (so no partly removed tree is ever visible under the workitem's own
// path, and a dispatch that starts meanwhile finds the path free) and then removes it.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error.h"

namespace qv::task::workspacecleanup {

// The outcome of a clean-up.
enum class Result {
  kActive,   // "active": the caller reports the workitem busy; nothing was touched
  kMissing,  // "missing": the workitem has no tree on disk
  kRemoved,  // "removed": the tree is gone
};

// "active", "missing" or "removed".
std::string_view ResultText(Result r);

// Answers whether the workitem (tenant id, workitem id) must not be cleaned now.
using ActivityTest = std::function<bool(int64_t tenant_id, int64_t workitem_id)>;

// Removes the tree of one workitem. `is_active` may be empty.
//
// Errors, in the order checked: "invalid cleanup identity tenantId=<t> workitemId=<w>" (an id of
// 0 or less, before the activity test is asked), "workspace root is required", "invalid
// workspace root: ...", "cleanup target escapes workitems root", the status error of the target
// unchanged, "isolate cleanup target: ..." (the rename failed; the tree stays where it was),
// "remove cleanup target: ..." (the rest stays under ".cleanup-<workitem>-<nanoseconds>" beside
// it). A relative root is taken relative to the working directory.
//
// Trees extracted read-only (directories 0555) are removed too: their owner's permissions are
// restored on each directory as the removal reaches it, so this works without root privileges. Runs
// on the caller's thread and takes no lock; the activity test is the only guard against a running
// dispatch.
base::Result<Result> Clean(std::string_view workspace_root, int64_t tenant_id, int64_t workitem_id,
                           const ActivityTest& is_active);

}  // namespace qv::task::workspacecleanup
