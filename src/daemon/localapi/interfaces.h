// What the local HTTP API reaches the daemon through.
//
// The handler calls these collaborators from the HTTP server's request threads, concurrently:
// every implementation must be thread-safe. Each method receives the request's context (ended
// when the server stops) and, where it has one, the dispatch id taken from the path. An error is
// answered 500 unless the route says otherwise. Implementations must not throw; if one does, the
// request is answered 500 with a fixed message.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "daemon/localapi/records.h"
#include "record/events/event.h"
#include "workflow/stepevent/step_event.h"

namespace qv::daemon::localapi {

using record::events::RuntimeEvent;
using workflow::stepevent::StepEvent;

// The daemon takes no new work (an update is being applied, or start-up recovery is pending). A
// starter returns it alone or inside a chain; the handler finds it anywhere in the chain.
inline constexpr Sentinel kErrDraining{"daemon is draining for update"};
// The daemon takes no new work because the directory at its workspace root's path is not the one
// it holds (removed or replaced) until it holds the one there. Found anywhere in the chain.
inline constexpr Sentinel kErrWorkspaceRootNotHeld{
    "workspace root is no longer held by this daemon; it takes no new work until it holds the "
    "directory at that path"};

// A hand-off target the sink refuses; answered 400 with the cause's message.
class HandoffValidationError : public base::ErrorDetail {
 public:
  explicit HandoffValidationError(Error err) : Err(std::move(err)) {}
  std::string Message() const override { return Err.Message(); }
  const Error* Unwrap() const override { return &Err; }

  Error Err;
};

Error NewHandoffValidationError(const Error& cause);

// A dispatch id that is already running in this process: the new work is refused before anything
// of the running dispatch is touched. Answered 409.
class DispatchRunningError : public base::ErrorDetail {
 public:
  explicit DispatchRunningError(std::string id) : ID(std::move(id)) {}
  std::string Message() const override { return "dispatch " + ID + " is already running"; }

  std::string ID;
};

// A local start whose dispatch the daemon's own stop cut short, while it ran or waited for its
// slot: its outcome is not known, and the next start carries it on. Answered 503.
class DispatchLeftForNextStartError : public base::ErrorDetail {
 public:
  explicit DispatchLeftForNextStartError(std::string id) : ID(std::move(id)) {}
  std::string Message() const override {
    return "daemon stopping: dispatch " + ID + " is left for the next start";
  }

  std::string ID;
};

class StateProvider {
 public:
  virtual ~StateProvider() = default;
  virtual Result<DispatchDetail> GetDispatch(const Context& ctx, const std::string& id) = 0;
  virtual Result<localapi::Health> Health(const Context& ctx) = 0;
  virtual Result<std::vector<DispatchSummary>> ListDispatches(const Context& ctx) = 0;
  virtual Result<std::vector<RuntimeInfo>> ListRuntimes(const Context& ctx) = 0;
};

// Besides these two methods, the object may implement any of the optional sinks below; the
// handler looks for each on this same object.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual Status AppendAgentEvent(const Context& ctx, const std::string& id,
                                  const AgentEvent& event) = 0;
  virtual Status AppendStepEvent(const Context& ctx, const std::string& id,
                                 const StepEvent& event) = 0;
};

using StartDone = std::function<void(Status)>;

class LocalDispatchStarter {
 public:
  virtual ~LocalDispatchStarter() = default;
  // Runs the assignment in `body` (raw JSON) to its end and only then returns. kErrDraining when
  // the daemon takes no new work, kErrWorkspaceRootNotHeld when it takes none for want of its
  // root, DispatchLeftForNextStartError when its stop cut the run short.
  virtual Status StartLocalDispatch(const Context& ctx, std::string_view body) = 0;
  // The same outcome given to done, called exactly once; done must not block. A starter that can
  // wait for its dispatch without holding the calling thread does so; this form calls the one
  // above and done on the calling thread.
  virtual void StartLocalDispatchAsync(const Context& ctx, std::string_view body, StartDone done) {
    done(StartLocalDispatch(ctx, body));
  }
};

class TokenVerifier {
 public:
  virtual ~TokenVerifier() = default;
  // No error when `token` is the current bearer token of dispatch `id`.
  virtual Status VerifyDispatchToken(const Context& ctx, const std::string& id,
                                     const std::string& token) = 0;
};

// ---- Optional sinks, found on the EventSink object ----

class ArtifactProvider {
 public:
  virtual ~ArtifactProvider() = default;
  virtual Result<std::vector<ArtifactSummary>> ListDispatchArtifacts(const Context& ctx,
                                                                     const std::string& id) = 0;
};

class CancelSink {
 public:
  virtual ~CancelSink() = default;
  virtual Status CancelDispatch(const Context& ctx, const std::string& id,
                                const CancelRequest& req) = 0;
};

class DispatchEventProvider {
 public:
  virtual ~DispatchEventProvider() = default;
  virtual Result<std::vector<RuntimeEvent>> ListDispatchEvents(const Context& ctx,
                                                               const std::string& id) = 0;
};

class HandoffSink {
 public:
  virtual ~HandoffSink() = default;
  virtual Status SubmitHandoff(const Context& ctx, const std::string& id,
                               const HandoffRequest& req) = 0;
};

class RepoCheckoutSink {
 public:
  virtual ~RepoCheckoutSink() = default;
  virtual Result<RepoCheckoutResult> CheckoutRepo(const Context& ctx, const std::string& id,
                                                  const RepoCheckoutRequest& req) = 0;
};

class SubagentEventSink {
 public:
  virtual ~SubagentEventSink() = default;
  virtual Status AppendSubagentEvent(const Context& ctx, const std::string& id,
                                     const SubagentEvent& event) = 0;
};

class WorkitemActionSink {
 public:
  virtual ~WorkitemActionSink() = default;
  virtual Status PostWorkitemComment(const Context& ctx, const std::string& id,
                                     const CommentRequest& req) = 0;
  virtual Status SetWorkitemStatus(const Context& ctx, const std::string& id,
                                   const WorkitemStatusRequest& req) = 0;
};

}  // namespace qv::daemon::localapi
