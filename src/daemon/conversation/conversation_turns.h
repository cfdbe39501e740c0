// Conversation turns: a chat between a user and an agent on this executor, outside any dispatch.
//
// Each "CONVERSATION_TURN" frame runs one agent turn in the conversation's own directory
// (<workspace root>/conversations/conv_<id>), holding a slot of the daemon's pool. The agent's
// events stream back as "CONVERSATION_TURN_EVENT" frames and the turn ends with one
// "CONVERSATION_TURN_ACK". Turns resume the agent's session named by the server while the
// conversation's system prompt is unchanged; a changed prompt starts a fresh session primed with
// the recent history.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "daemon/config/config.h"
#include "daemon/slots/pool.h"
#include "daemon/websocket/frames_in.h"
#include "agent/providers/agent_backend.h"
#include "task/packagesource/source.h"

namespace qv::daemon::conversation {

// Where a turn's frames go: the WebSocket connection, whose SendJSON writes one frame under its
// write lock. Implementations must accept calls from any thread.
class FrameSender {
 public:
  virtual ~FrameSender() = default;
  virtual Status SendJSON(const base::json::Value& frame) = 0;
};

// A FrameSender over anything with SendJSON (the connection). The target must outlive every turn
// that holds this sender.
template <class T>
class FrameSenderFor : public FrameSender {
 public:
  explicit FrameSenderFor(T& target) : target_(target) {}
  Status SendJSON(const base::json::Value& frame) override { return target_.SendJSON(frame); }

 private:
  T& target_;
};

// The turns running on one connection, by turn id. Thread-safe.
class ActiveConversationTurns {
 public:
  // Adds id; false (and no change) for an id of 0 or less or one already present.
  bool Start(int64_t turn_id);
  // Removes id; ignored for an id of 0 or less.
  void Done(int64_t turn_id);
  // The ids present, ascending.
  std::vector<int64_t> Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::set<int64_t> turn_i_ds_;
};

// One agent backend per provider name, kept for the life of the WebSocket loop. Thread-safe; a
// provider's backend is created at most once.
class ConversationBackendCache {
 public:
  // The backend of the trimmed provider name, created on first use with no executable path,
  // extra environment or logger. Errors: "conversation provider is required" for a blank name,
  // or the creation's error (nothing is stored then).
  Result<std::shared_ptr<agent::providers::AgentBackend>> Get(std::string_view provider);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<agent::providers::AgentBackend>, std::less<>> backends_;
};

// Seams of a turn; the defaults are the production ones.
struct ConversationTurnOptions {
  // Runs the capability budget and measures its elapsed time. Null: the real clock.
  base::Clock* Clock = nullptr;
  // Downloads capability snapshots.
  task::packagesource::HTTPSource CapabilitySource;
};

// How long a turn's capabilities may take.
inline constexpr base::Duration kConversationCapabilityBudget = std::chrono::seconds(10);
// Idle lifetime of a reused zelto process.
inline constexpr base::Duration kConversationProcessReuseTTL = std::chrono::hours(6);

// The guard and slot around one turn, run under the connection's context ctx. A turn id that is
// not positive or is already running is logged and ignored (no acknowledgement). Otherwise the
// turn waits for the slot "conversation:<turnId>"; a failed wait answers "FAILED" with
// "conversation capacity wait: <cause>". The active-turn entry and the slot are released on every
// way out, also when the turn throws (it then answers "FAILED" with "unexpected exception: ...").
// Blocks until the turn has ended; call it on a task of its own.
void HandleAdmittedConversationTurn(const Context& ctx,
                                    const std::shared_ptr<::qv::daemon::slots::Pool>& pool,
                                    const std::shared_ptr<ActiveConversationTurns>& active,
                                    const std::shared_ptr<FrameSender>& sender,
                                    const std::shared_ptr<agent::providers::AgentBackend>& backend,
                                    const ::qv::daemon::config::Config& cfg,
                                    const ::qv::daemon::websocket::ConversationTurnFrame& frame,
                                    const ConversationTurnOptions& options = {});

// One turn: conversation directory, system prompt, capabilities, the agent run, history and the
// acknowledgement. Every failure is answered with a "FAILED" acknowledgement; errors of sending
// are ignored. May throw only what the backend throws.
void HandleConversationTurn(const Context& ctx, const std::shared_ptr<FrameSender>& sender,
                            const std::shared_ptr<agent::providers::AgentBackend>& backend,
                            const ::qv::daemon::config::Config& cfg,
                            const ::qv::daemon::websocket::ConversationTurnFrame& frame,
                            const ConversationTurnOptions& options = {});

// The conversation directory of a frame under the workspace root.
std::string ConversationDir(std::string_view workspace_root, int64_t conversation_id);

// The event sink of one turn: numbers every event from 1 and sends it as one or more
// "CONVERSATION_TURN_EVENT" frames. Holds the sender by shared ownership, since an agent run that
// was cancelled may report events after the turn has returned. Never throws.
agent::providers::EventSink ConversationEventSink(
    std::shared_ptr<FrameSender> sender,
    const ::qv::daemon::websocket::ConversationTurnFrame& frame);

}  // namespace qv::daemon::conversation
