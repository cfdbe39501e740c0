// What the daemon does for the per-dispatch requests of the local API.
//
// One DaemonSink is built by the entry point and handed to the local API handler as its event
// sink; the handler finds every optional sink interface on it. The handler has already checked
// who is calling (the dispatch's bearer token for the agent callbacks, the control token for the
// listings and cancel), that the dispatch id is a safe path segment and that the required fields
// are present; the sink relies on those checks and adds no way around them.
//
// A dispatch is "known locally" when the dispatch table holds an assignment for its id: every
// dispatch recorded since the process started, running or finished, and every attempt start-up
// recovery recorded. Operations that need the attempt's directory tree (events, artifacts,
// cancel, repository checkout, hand-off) fail with "dispatch <id> is not known locally"
// otherwise; agent and subagent events are only logged, and the workitem actions are forwarded to
// the server without that check.
//
// Thread-safety: the sink holds no mutable state; every operation may run on any request thread,
// concurrently with others and with the dispatch it concerns. Nothing throws.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "daemon/intake/daemon_state.h"
#include "daemon/config/config.h"
#include "daemon/localapi/interfaces.h"
#include "task/capsule/layout.h"
#include "workflow/progress/broker.h"

namespace qv::daemon::sink {

// The longest part of a refusing server answer that goes into the error text.
inline constexpr int64_t kWorkitemErrorBodyBytes = 4096;

class DaemonSink final : public localapi::EventSink,
                         public localapi::SubagentEventSink,
                         public localapi::DispatchEventProvider,
                         public localapi::ArtifactProvider,
                         public localapi::CancelSink,
                         public localapi::RepoCheckoutSink,
                         public localapi::WorkitemActionSink,
                         public localapi::HandoffSink {
 public:
  // Reads WorkspaceRoot, ServerWSURL and ExecutorToken of cfg. state and progress must not be
  // null and outlive the sink's use.
  DaemonSink(config::Config cfg, std::shared_ptr<intake::DaemonState> state,
             std::shared_ptr<workflow::progress::Broker> progress);

  // Logged only ("agent event dispatch=<id> type=<type> message=<quoted>"); always succeeds.
  Status AppendAgentEvent(const Context& ctx, const std::string& id,
                          const localapi::AgentEvent& event) override;
  // Logged, then handed unchanged to the progress broker, whose refusal is returned as it is.
  // This is the only way an agent's step progress and completion requests reach the engine.
  Status AppendStepEvent(const Context& ctx, const std::string& id,
                         const localapi::StepEvent& event) override;
  // Logged only (the prompt is not); always succeeds.
  Status AppendSubagentEvent(const Context& ctx, const std::string& id,
                             const localapi::SubagentEvent& event) override;

  // The attempt's ledger events in ledger order; empty when no ledger exists yet.
  Result<std::vector<localapi::RuntimeEvent>> ListDispatchEvents(const Context& ctx,
                                                                 const std::string& id) override;
  // The entries of the attempt's artifact manifest: the accepted one the engine writes
  // ("artifacts/accepted/artifact-manifest.json"), else one in the output directory, else an
  // empty list. Errors: other read errors unchanged, "decode artifact manifest: <cause>".
  Result<std::vector<localapi::ArtifactSummary>> ListDispatchArtifacts(
      const Context& ctx, const std::string& id) override;
  // Cancels a running dispatch: it reads "cancelling" until its own execution records how it
  // really ended. A dispatch in a final state keeps it; either way the call succeeds. The server
  // is not told.
  Status CancelDispatch(const Context& ctx, const std::string& id,
                        const localapi::CancelRequest& req) override;
  // Checks out one repository the task package declares (matched by exact name) into the
  // attempt's repositories directory, on the requested ref (else the declared one), as a worktree
  // when the mode is "worktree" (which needs a branch). Errors: "read repos.json: <cause>",
  // "repo <id> is not declared in package", "checkout.branch is required for worktree mode",
  // "repo checkout did not return a repo", the preparation's errors unchanged.
  Result<localapi::RepoCheckoutResult> CheckoutRepo(
      const Context& ctx, const std::string& id, const localapi::RepoCheckoutRequest& req) override;
  // PostWorkitemAction with "comments" and {"contentMd": ...}.
  Status PostWorkitemComment(const Context& ctx, const std::string& id,
                             const localapi::CommentRequest& req) override;
  // PostWorkitemAction with "workitem-status" and {"status": ...}.
  Status SetWorkitemStatus(const Context& ctx, const std::string& id,
                           const localapi::WorkitemStatusRequest& req) override;
  // Resolves the requested role against the package's "roster.json" and writes
  // "handoff/metadata.json" ({"nextOwner":..,"nextRole":..}, compact, no newline) and
  // "handoff/summary.md" (the reason and one newline) in the attempt's output directory, each
  // replaced whole. An unknown or ambiguous target is a HandoffValidationError (answered 400).
  // Errors: "handoff is disabled for interaction dispatch <id>", "read handoff roster: <cause>",
  // "persist handoff metadata: <cause>", "persist handoff reason: <cause>" (the metadata file
  // then stays written).
  Status SubmitHandoff(const Context& ctx, const std::string& id,
                       const localapi::HandoffRequest& req) override;

  // The layout of the dispatch's attempt; nothing is created on disk. Errors: "dispatch <id> is
  // not known locally", NewLayout's errors unchanged.
  Result<task::capsule::Layout> LayoutForDispatch(const std::string& id) const;

  // Forwards one workitem action ("comments" or "workitem-status") with body as compact JSON to
  // <server base>/api/daemon/dispatches/<id>/<action>?token=<executor token>, bounded only by
  // ctx; no retry. Errors: "<action> is disabled for interaction dispatch <id>; return the reply
  // through TASK_GUIDANCE_ACK" for a known interaction dispatch, "server base URL is required"
  // without a usable WebSocket URL, transport errors (which never carry the URL's query), and
  // "POST <action> returned <status>: <first 4096 bytes of the answer, trimmed>".
  Status PostWorkitemAction(const Context& ctx, const std::string& id, std::string_view action,
                            const base::json::OrderedValue& body) const;

 private:
  const config::Config cfg_;
  const std::shared_ptr<intake::DaemonState> state_;
  const std::shared_ptr<workflow::progress::Broker> progress_;
};

// Replaces the file at path whole with bytes: its directory and missing parents are created
// (0755), and fs::WriteFileAtomic replaces it (mode 0644), so that a crash never leaves a torn
// file and the start-up sweep recognises its temporary file. On failure the temporary file is
// removed, the target keeps its earlier content and the first error is returned unchanged.
Status WriteAtomicLocalFile(const std::string& path, std::string_view bytes);

}  // namespace qv::daemon::sink
