#include "daemon/recoveryrun/crash_leftovers.h"

#include <functional>

#include "base/fs.h"
#include "base/log.h"
#include "base/process_group.h"
#include "daemon/intake/dispatch_run.h"
#include "daemon/serversession/redact.h"
#include "task/capsule/agent_groups.h"
#include "task/capsule/layout.h"
#include "record/recoveryplan/attempt_trees.h"
#include "record/recoveryplan/leftovers.h"
#include "record/recoveryplan/recovery.h"

namespace qv::daemon::recoveryrun {

namespace fs = base::fs;
namespace log = base::log;
namespace process = base::process;

namespace {

// Adds what was removed to out; false when something could not be removed (logged).
bool NoteRemoved(const Result<std::vector<std::string>>& removed, CrashLeftovers& out) {
  if (!removed) {
    log::Print(serversession::RedactSecretAndURLs(
        "remove temporary files left by an earlier daemon: " + removed.error().Message()));
    return false;
  }
  out.RemovedFiles.insert(out.RemovedFiles.end(), removed->begin(), removed->end());
  return true;
}

}  // namespace

CrashLeftovers SettleCrashLeftovers(const config::Config& cfg) {
  if (cfg.WorkspaceRoot.empty()) return {};
  const auto record = record::recoveryplan::SettledRecord::Load(cfg.WorkspaceRoot);
  return SettleCrashLeftovers(cfg, record::recoveryplan::ListAttemptTrees(
                                       cfg.WorkspaceRoot, &record, !cfg.ServerWSURL.empty()));
}

CrashLeftovers SettleCrashLeftovers(const config::Config& cfg,
                                    const record::recoveryplan::AttemptTrees& trees) {
  CrashLeftovers out;
  if (cfg.WorkspaceRoot.empty()) return out;
  // Attempts found at rest and clean at an earlier start, untouched since, are passed over: what
  // a crash leaves lies in the attempts that were being worked on. The workitems the settled
  // record vouches for are not even listed.
  struct AttemptTree {
    task::capsule::Layout Layout;
    bool Clean = true;  // no agent group was left running in it
  };
  std::vector<AttemptTree> attempts;
  std::vector<std::string> staged;
  for (const record::recoveryplan::WorkitemTree& w : trees.Unsettled) {
    staged.insert(staged.end(), w.Staged.begin(), w.Staged.end());
    for (const record::recoveryplan::AttemptDir& a : w.Attempts) {
      if (!a.Canonical) continue;
      auto l = task::capsule::NewLayout(cfg.WorkspaceRoot, a.Ref.TenantID, a.Ref.WorkitemID,
                                        a.Ref.DispatchID, a.Ref.Attempt);
      if (!l) continue;
      if (record::recoveryplan::LeftoversChecked(*l)) {
        out.AtRest.insert(l->Root);
        continue;
      }
      attempts.push_back({std::move(*l)});
    }
  }

  for (AttemptTree& a : attempts) {
    auto ended = process::EndRecordedGroups(task::capsule::AgentGroupsDir(a.Layout));
    if (!ended) {
      log::Print(serversession::RedactSecretAndURLs(
          "end agent process groups left by an earlier daemon: " + ended.error().Message()));
      a.Clean = false;
      continue;
    }
    for (const process::EndedGroup& g : *ended) {
      if (g.Fate != process::GroupFate::kKilled) continue;
      log::Printf("ended agent process group {} left by an earlier daemon", g.Record.Pgid);
      out.EndedGroups.push_back(g.Record.Pgid);
      a.Clean = false;
    }
  }

  // A tree that died staged was never seen by anyone: its assignment (a secret) and whatever
  // half-written file is in it go with it.
  for (const std::string& path : staged) {
    if (Status st = fs::RemoveAll(path); !st) {
      log::Print(serversession::RedactSecretAndURLs(
          "remove attempt tree staged by an earlier daemon: " + st.error().Message()));
      continue;
    }
    out.RemovedStagedTrees.push_back(path);
  }
  if (!out.RemovedStagedTrees.empty()) {
    log::Printf("removed {} attempt trees staged by an earlier daemon",
                out.RemovedStagedTrees.size());
  }
  for (const AttemptTree& a : attempts) {
    const task::capsule::Layout& l = a.Layout;
    const size_t before = out.RemovedFiles.size();
    const bool removed_all = NoteRemoved(record::recoveryplan::RemoveAttemptLeftovers(l), out);
    // Recorded only once a start finds nothing left: a removal that a power loss could undo is
    // looked at again.
    if (removed_all && out.RemovedFiles.size() == before &&
        record::recoveryplan::AtRest(cfg.WorkspaceRoot, {l.Ref.TenantID, l.Ref.WorkitemID,
                                                         l.Ref.DispatchID, l.Ref.Attempt})) {
      record::recoveryplan::MarkLeftoversChecked(l);
      if (a.Clean) out.AtRest.insert(l.Root);
    }
  }
  // The stored assignment copies are replaced through a temporary file beside them as well.
  for (std::string_view dir : {std::string_view(".outbox"), record::recoveryplan::kSettledDir,
                               intake::kServerAssignmentsDir, intake::kLocalAssignmentsDir}) {
    NoteRemoved(record::recoveryplan::RemoveWriterTemps(fs::Join(cfg.WorkspaceRoot, dir)), out);
  }
  if (!cfg.AssignmentQueueDir.empty()) {
    NoteRemoved(record::recoveryplan::RemoveWriterTemps(cfg.AssignmentQueueDir), out);
  }
  if (!out.RemovedFiles.empty()) {
    log::Printf("removed {} temporary files left by an earlier daemon", out.RemovedFiles.size());
  }
  return out;
}

}  // namespace qv::daemon::recoveryrun
