#include "daemon/recovery/crash_leftovers.h"

#include <functional>

#include "base/fs.h"
#include "base/log.h"
#include "base/process_group.h"
#include "daemon/session/redact.h"
#include "runtime/capsule/agent_groups.h"
#include "runtime/capsule/layout.h"
#include "runtime/recovery/leftovers.h"
#include "runtime/recovery/recovery.h"

namespace qv::cmd::daemon {

namespace fs = base::fs;
namespace log = base::log;
namespace process = base::process;

namespace {

std::vector<std::string> subdirs(const std::string& dir) {
  std::vector<std::string> out;
  auto entries = fs::ReadDir(dir);
  if (!entries) return out;
  for (const fs::DirEntry& e : *entries) {
    if (e.type == fs::FileType::kDir) out.push_back(e.name);
  }
  return out;
}

// Calls fn with the layout of every attempt tree under root, as far as its names make one, and
// staged with the path of every attempt tree that was staged and never put in place.
void eachAttempt(const std::string& root,
                 const std::function<void(const runtime::recovery::LocalDispatchRef&,
                                          const runtime::capsule::Layout&)>& fn,
                 const std::function<void(const std::string&)>& staged) {
  const std::string t = fs::Join(root, "t");
  for (const std::string& tenant : subdirs(t)) {
    const std::string workitems = fs::Join(t, tenant, "workitems");
    for (const std::string& workitem : subdirs(workitems)) {
      const std::string dispatches = fs::Join(workitems, workitem, "dispatches");
      for (const std::string& dispatch : subdirs(dispatches)) {
        for (const std::string& element : subdirs(fs::Join(dispatches, dispatch))) {
          if (runtime::recovery::IsAttemptStagingName(element)) {
            staged(fs::Join(dispatches, dispatch, element));
            continue;
          }
          if (!element.starts_with("attempt-")) continue;
          int64_t attempt = 0;
          try {
            attempt = std::stoll(element.substr(8));
          } catch (const std::exception&) {
            continue;
          }
          if (fmt::format("attempt-{}", attempt) != element) continue;
          runtime::recovery::LocalDispatchRef ref{tenant, workitem, dispatch, attempt};
          auto layout = runtime::capsule::NewLayout(root, tenant, workitem, dispatch, attempt);
          if (layout) fn(ref, *layout);
        }
      }
    }
  }
}

// Adds what was removed to out; false when something could not be removed (logged).
bool noteRemoved(const Result<std::vector<std::string>>& removed, crashLeftovers& out) {
  if (!removed) {
    log::Print(redactSecrets("remove temporary files left by an earlier daemon: " +
                             removed.error().Message()));
    return false;
  }
  out.RemovedFiles.insert(out.RemovedFiles.end(), removed->begin(), removed->end());
  return true;
}

// An attempt tree as the sweep finds it.
struct attemptTree {
  runtime::recovery::LocalDispatchRef ref;
  runtime::capsule::Layout layout;
};

}  // namespace

crashLeftovers settleCrashLeftovers(const config::Config& cfg) {
  crashLeftovers out;
  if (cfg.WorkspaceRoot.empty()) return out;
  // Attempts found at rest and clean at an earlier start, untouched since, are passed over: what
  // a crash leaves lies in the attempts that were being worked on.
  std::vector<attemptTree> attempts;
  std::vector<std::string> staged;
  eachAttempt(
      cfg.WorkspaceRoot,
      [&](const runtime::recovery::LocalDispatchRef& ref, const runtime::capsule::Layout& l) {
        if (!runtime::recovery::LeftoversChecked(l)) attempts.push_back({ref, l});
      },
      [&](const std::string& path) { staged.push_back(path); });

  for (const auto& [ref, l] : attempts) {
    auto ended = process::EndRecordedGroups(runtime::capsule::AgentGroupsDir(l));
    if (!ended) {
      log::Print(redactSecrets("end agent process groups left by an earlier daemon: " +
                               ended.error().Message()));
      continue;
    }
    for (const process::EndedGroup& g : *ended) {
      if (g.Fate != process::GroupFate::kKilled) continue;
      log::Printf("ended agent process group {} left by an earlier daemon", g.Record.Pgid);
      out.EndedGroups.push_back(g.Record.Pgid);
    }
  }

  // A tree that died staged was never seen by anyone: its assignment (a secret) and whatever
  // half-written file is in it go with it.
  for (const std::string& path : staged) {
    if (Status st = fs::RemoveAll(path); !st) {
      log::Print(redactSecrets("remove attempt tree staged by an earlier daemon: " +
                               st.error().Message()));
      continue;
    }
    out.RemovedStagedTrees.push_back(path);
  }
  if (!out.RemovedStagedTrees.empty()) {
    log::Printf("removed {} attempt trees staged by an earlier daemon",
                out.RemovedStagedTrees.size());
  }
  for (const auto& [ref, l] : attempts) {
    const size_t before = out.RemovedFiles.size();
    const bool removed_all = noteRemoved(runtime::recovery::RemoveAttemptLeftovers(l), out);
    // Recorded only once a start finds nothing left: a removal that a power loss could undo is
    // looked at again.
    if (removed_all && out.RemovedFiles.size() == before &&
        runtime::recovery::AtRest(cfg.WorkspaceRoot, ref)) {
      runtime::recovery::MarkLeftoversChecked(l);
    }
  }
  for (const char* dir : {".outbox", ".server-assignments", ".local-api-assignments"}) {
    noteRemoved(runtime::recovery::RemoveWriterTemps(fs::Join(cfg.WorkspaceRoot, dir)), out);
  }
  if (!cfg.AssignmentQueueDir.empty()) {
    noteRemoved(runtime::recovery::RemoveWriterTemps(cfg.AssignmentQueueDir), out);
  }
  if (!out.RemovedFiles.empty()) {
    log::Printf("removed {} temporary files left by an earlier daemon", out.RemovedFiles.size());
  }
  return out;
}

}  // namespace qv::cmd::daemon
