/*
 * Keeps one constant table of type names and derives two read-only containers from it: a hash set
 * that answers membership and a vector that preserves the table's order. Each is built on its
 * first use and then shared by later callers, so the table is the single place to edit when a type
 * is added or removed.
 */
#include "record/events/types.h"

#include <algorithm>
#include <unordered_set>

namespace qv::record::events {
namespace {

constexpr std::string_view kKnown[] = {
    // runtime
    "runtime.started",
    "runtime.stopping",
    "runtime.restarted",
    "runtime.connected",
    "runtime.disconnected",
    "runtime.reconnected",
    "runtime.checkpoint_saved",
    "runtime.recovery_started",
    "runtime.recovery_completed",
    "runtime.recovery_failed",
    // session
    "session.started",
    "session.interrupted",
    "session.resumed",
    "session.forked",
    "session.completed",
    "session.failed",
    "session.cancelled",
    // turn
    "turn.started",
    "turn.completed",
    "turn.failed",
    "turn.interrupted",
    // llm
    "llm.started",
    "llm.completed",
    "llm.failed",
    "llm.thinking_started",
    "llm.thinking_completed",
    "llm.usage",
    // dispatch preparation
    "dispatch.assigned",
    "dispatch.prepare_started",
    // package
    "package.download_started",
    "package.verified",
    "package.failed",
    // workspace, bootstrap, repo
    "workspace.created",
    "bootstrap.generated",
    "repo.prepared",
    // skill
    "skill.loaded",
    "skill.invoked",
    // guidance
    "guidance.received",
    "guidance.applied",
    "guidance.failed",
    // plugin, mcp
    "plugin.loaded",
    "mcp.loaded",
    "mcp.call",
    "mcp.result",
    // cli, bash
    "cli.call",
    "cli.result",
    "bash.call",
    "bash.result",
    // agent
    "agent.started",
    "agent.message",
    "agent.tool_use",
    "agent.tool_result",
    "agent.progress",
    "agent.session_pinned",
    // step
    "step.started",
    "step.checklist_updated",
    "step.completion_requested",
    "step.gate_started",
    "step.gate_finished",
    "step.gate_failed",
    "step.fix_required",
    "step.completed",
    "step.failed",
    "step.blocked",
    "step.skipped",
    "step.cancelled",
    "step.reused",
    "step.stale",
    // workflow
    "workflow.plan_applied",
    // subagent
    "subagent.requested",
    "subagent.started",
    "subagent.completed",
    "subagent.failed",
    "subagent.cancelled",
    // artifact
    "artifact.discovered",
    "artifact.hashed",
    // upload
    "upload.started",
    "upload.completed",
    "upload.failed",
    // dispatch outcome
    "dispatch.completed",
    "dispatch.failed",
    "dispatch.cancelled",
    "dispatch.recovered",
};

const std::unordered_set<std::string_view>& KnownSet() {
  // Initialisation of a local static is thread-safe, so concurrent first calls build the set once;
  // later calls only read it.
  static const std::unordered_set<std::string_view> kSet(std::begin(kKnown), std::end(kKnown));
  return kSet;
}

}  // namespace

// Hashing and equality cover the whole view, so "step.started" matches but "step.started " with a
// trailing space does not, and an empty view gives false.
bool IsKnownEventType(std::string_view type) { return KnownSet().contains(type); }

const std::vector<std::string_view>& KnownEventTypes() {
  // Built from the array, not from the set, whose iteration order is unspecified. The caller gets
  // a reference to this shared vector, which stays valid until static objects are destroyed at
  // exit.
  static const std::vector<std::string_view> kList(std::begin(kKnown), std::end(kKnown));
  return kList;
}

}  // namespace qv::record::events
