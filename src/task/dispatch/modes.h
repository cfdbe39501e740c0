// Dispatch modes, memory modes and the run-state vocabulary.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::task::dispatch {

// Dispatch modes (RecoveryPolicy::Mode); compared ignoring case. The empty mode is an ordinary
// workflow dispatch.
inline constexpr std::string_view kModeRecovery = "RECOVERY";
inline constexpr std::string_view kModeCommentRework = "COMMENT_REWORK";
inline constexpr std::string_view kModeCommentInteraction = "COMMENT_INTERACTION";
inline constexpr std::string_view kModeSideInteraction = "SIDE_INTERACTION";
inline constexpr std::string_view kModeCanonicalInteraction = "CANONICAL_INTERACTION";
inline constexpr std::string_view kModeLocalRecovery = "LOCAL_RECOVERY";

// RecoveryPolicy::SessionBehavior that keeps a side interaction in the canonical session.
inline constexpr std::string_view kSessionBehaviorCanonical = "CANONICAL";

// True for the three interaction modes, ignoring case under Unicode simple case folding (so the
// long s and the Kelvin sign fold like "s" and "k"); false for every other mode and for "".
bool IsInteractionMode(std::string_view mode);

// Memory modes.
inline constexpr std::string_view kMemoryModePlatform = "platform";
inline constexpr std::string_view kMemoryModeProviderLocal = "provider-local";
inline constexpr std::string_view kMemoryModeNone = "none";

// "none" and "provider-local" (exact, case-sensitive) stay; everything else is "platform".
std::string NormalizeMemoryMode(std::string_view mode);

// RunState is the state of one attempt as the dispatch table, the runtime result, the ledger
// snapshot and start-up recovery name it.
using RunState = std::string;

inline constexpr std::string_view kRunStateAssigned = "assigned";
inline constexpr std::string_view kRunStatePreparing = "preparing";
inline constexpr std::string_view kRunStatePackageReady = "package_ready";
inline constexpr std::string_view kRunStateWorkspaceReady = "workspace_ready";
inline constexpr std::string_view kRunStateRunning = "running";
inline constexpr std::string_view kRunStatePaused = "paused";
inline constexpr std::string_view kRunStateBlocked = "blocked";
inline constexpr std::string_view kRunStateCollecting = "collecting";
inline constexpr std::string_view kRunStateUploading = "uploading";
inline constexpr std::string_view kRunStateRecovering = "recovering";
inline constexpr std::string_view kRunStateCompleted = "completed";
inline constexpr std::string_view kRunStateFailed = "failed";
inline constexpr std::string_view kRunStateCancelled = "cancelled";
inline constexpr std::string_view kRunStateTimedOut = "timed_out";
inline constexpr std::string_view kRunStateCleaned = "cleaned";

// True for the finished states: completed, failed, cancelled, timed_out and cleaned.
bool IsFinishedRunState(std::string_view state);

// Names one attempt's directory tree on disk. In memory only.
struct LocalDispatchRef {
  std::string TenantID;
  std::string WorkitemID;
  std::string DispatchID;
  int64_t Attempt = 0;

  bool operator==(const LocalDispatchRef&) const = default;
};

}  // namespace qv::task::dispatch
