// The daemon's settings.
//
// The entry point reads them once at start with FromEnv: the built-in defaults of Default
// overlaid with the QUORVANTEL_* environment variables. Reading never fails: a variable that is
// empty, does not parse or is out of range leaves its field at the default, so a typo in one
// setting cannot keep the daemon from starting. Components take their own copy by value and
// check what they need further (the slot pool refuses a limit that is not positive, for one).
//
// The record holds the executor token: never log or print it whole. Everything here is pure
// (apart from reading the environment) and safe to call from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace qv::daemon::config {

using qv::base::Duration;

struct Config {
  // Root of all daemon data: attempt trees, stored assignments, the result outbox,
  // conversations.
  std::string WorkspaceRoot;
  // host:port of the local HTTP API; replaced at start by the address actually bound.
  std::string LocalAPIAddr;
  std::string InstanceID;
  // The queue directory of assignment files.
  std::string AssignmentQueueDir;
  Duration AssignmentPollInterval{0};
  int64_t MaxConcurrentDispatches = 0;
  bool AdaptiveConcurrency = false;
  uint64_t MemoryPerTaskBytes = 0;
  std::string ServerBaseURL;
  std::string ServerWSURL;
  std::string ExecutorToken;  // a credential: never logged
  std::string DaemonID;
  std::string ExecutorID;
  std::string RuntimeID;
  std::string Provider;
  std::string DefaultModel;
  std::string DefaultThinkingLevel;
  int64_t DefaultContextWindow = 0;
  std::string ClaudeSettingsPath;
  std::string MemoryMode;
  Duration ServerHeartbeatInterval{0};
  Duration AgentIdleWatchdog{0};
  Duration AgentToolWatchdog{0};
  // No variable sets this; it stays false unless the entry point turns it on.
  bool AutoUpdateEnabled = false;
  Duration AutoUpdateInterval{0};
  Duration AutoUpdateInitialDelay{0};
  Duration AutoUpdateDownloadTimeout{0};
  std::string NPMRegistry;

  bool operator==(const Config&) const = default;
};

inline constexpr std::string_view kDefaultLocalAPIAddr = "127.0.0.1:34989";
inline constexpr std::string_view kDefaultNPMRegistry = "https://registry.npmjs.org";

// Looks up one environment variable: nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment (getenv).
EnvLookup ProcessEnv();

// The built-in defaults. The workspace root is $HOME joined with "quorvantel_workspaces" (the
// relative "quorvantel_workspaces" when HOME is unset or empty) and the queue directory is
// "assignments" inside it.
Config Default(const EnvLookup& env);
Config Default();

// Default overlaid with the environment. The queue directory's default comes from the default
// workspace root, so QUORVANTEL_WORKSPACE_ROOT alone does not move it; only
// QUORVANTEL_ASSIGNMENT_QUEUE_DIR does.
Config FromEnv(const EnvLookup& env);
Config FromEnv();

}  // namespace qv::daemon::config
