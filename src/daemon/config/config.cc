/*
 * Builds the daemon's settings in two layers: Default fills a Config with built-in values, then
 * FromEnv passes its fields through an Overlay that replaces those whose variable holds an
 * acceptable value. The Overlay setters share one pattern: look the name up, treat empty as unset,
 * parse, check the range, and assign last, so a rejected value leaves the default in place.
 * Variables are read through an EnvLookup, so a caller can supply its own source instead of the
 * process environment.
 */
#include "daemon/config/config.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <limits>

#include "base/fs.h"
#include "base/text.h"

namespace qv::daemon::config {

namespace {

using namespace std::chrono_literals;

// A decimal unsigned integer without sign that fits uint64.
std::optional<uint64_t> ParseUint(std::string_view s) {
  // The empty check must come first, since s[0] is read right after it.
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // from_chars stops at the first character it can't use without reporting an error, so "12x"
  // would pass as 12 without the end check.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Only these exact spellings count; "yes" or "tRUE" gives nullopt, which Bool turns into no
// change.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

// The variable's value when it is set and not empty.
std::optional<std::string> NonEmpty(const EnvLookup& env, std::string_view name) {
  std::optional<std::string> v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// Keeps a reference to the lookup, not a copy, so the EnvLookup must outlive the Overlay.
class Overlay {
 public:
  explicit Overlay(const EnvLookup& env) : env_(env) {}

  void String(std::string_view name, std::string& field) const {
    if (auto v = NonEmpty(env_, name)) field = *v;
  }

  void Int(std::string_view name, int64_t& field) const {
    if (auto n = PositiveInt(name)) field = *n;
  }

  // A positive count of `unit`; a count whose duration would not fit int64 nanoseconds is out of
  // range and ignored rather than wrapped into a nonsense (possibly negative) interval.
  void Count(std::string_view name, Duration unit, Duration& field) const {
    auto n = PositiveInt(name);
    if (!n) return;
    // Dividing the limit avoids overflowing in the test itself. With a unit of 1s, or 1000000000
    // ns, the largest count accepted is 9223372036. The unit must be positive, as zero would
    // divide by zero.
    if (*n > std::numeric_limits<int64_t>::max() / unit.count()) return;
    field = Duration(*n * unit.count());
  }

  void Mebibytes(std::string_view name, uint64_t& field) const {
    auto v = NonEmpty(env_, name);
    if (!v) return;
    auto n = ParseUint(*v);
    constexpr uint64_t kMiB = 1048576;
    // Zero is refused like an unparsable value, and the division catches a product beyond 64 bits.
    // An input of 512 passes and stores 512 * 1048576 = 536870912 bytes.
    if (!n || *n == 0 || *n > std::numeric_limits<uint64_t>::max() / kMiB) return;
    field = *n * kMiB;
  }

  void Bool(std::string_view name, bool& field) const {
    auto v = NonEmpty(env_, name);
    if (!v) return;
    if (auto b = ParseBool(*v)) field = *b;
  }

  void Dur(std::string_view name, Duration& field) const {
    auto v = NonEmpty(env_, name);
    if (!v) return;
    auto d = base::text::ParseDuration(*v);
    // Zero and negative durations are ignored, so an interval can't be switched off this way.
    if (d && d->count() > 0) field = *d;
  }

  void MemoryMode(std::string_view name, std::string& field) const {
    auto v = NonEmpty(env_, name);
    // The match is exact, case included; other text leaves the mode as it was.
    if (v && (*v == "platform" || *v == "provider-local" || *v == "none")) field = *v;
  }

 private:
  std::optional<int64_t> PositiveInt(std::string_view name) const {
    auto v = NonEmpty(env_, name);
    if (!v) return std::nullopt;
    auto n = base::text::ParseInt(*v);
    if (!n || *n <= 0) return std::nullopt;
    return n;
  }

  const EnvLookup& env_;
};

}  // namespace

EnvLookup ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view doesn't promise, hence the temporary
    // copy.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

Config Default(const EnvLookup& env) {
  std::string home = env("HOME").value_or("");
  // Covers HOME being unset as well as set but empty, since value_or turns the first case into the
  // second.
  if (home.empty()) home = ".";
  Config c;
  c.WorkspaceRoot = base::fs::Join(home, "quorvantel_workspaces");
  c.LocalAPIAddr = std::string(kDefaultLocalAPIAddr);
  // Derived from the root set just above, so WorkspaceRoot has to be assigned first.
  c.AssignmentQueueDir = base::fs::Join(c.WorkspaceRoot, "assignments");
  c.AssignmentPollInterval = 1s;
  c.MaxConcurrentDispatches = 10;
  // The product is 2147483648, one more than a 32-bit int can hold, so the multiplication is done
  // in uint64_t.
  c.MemoryPerTaskBytes = uint64_t{2048} * 1048576;
  c.RuntimeID = "rt_claude_default";
  c.Provider = "claude";
  c.MemoryMode = "platform";
  c.ServerHeartbeatInterval = 15s;
  c.AgentIdleWatchdog = 1800s;
  c.AgentToolWatchdog = 7200s;
  c.AutoUpdateInterval = 300s;
  c.AutoUpdateInitialDelay = 60s;
  c.AutoUpdateDownloadTimeout = 120s;
  c.NPMRegistry = std::string(kDefaultNPMRegistry);
  return c;
}

Config Default() { return Default(ProcessEnv()); }

Config FromEnv(const EnvLookup& env) {
  // The defaults go in first because the overlay writes nothing for a variable it rejects.
  Config c = Default(env);
  const Overlay o(env);
  o.String("QUORVANTEL_WORKSPACE_ROOT", c.WorkspaceRoot);
  o.String("QUORVANTEL_LOCAL_API_ADDR", c.LocalAPIAddr);
  o.String("QUORVANTEL_DAEMON_INSTANCE_ID", c.InstanceID);
  o.String("QUORVANTEL_ASSIGNMENT_QUEUE_DIR", c.AssignmentQueueDir);
  o.Count("QUORVANTEL_ASSIGNMENT_POLL_INTERVAL_MS", 1ms, c.AssignmentPollInterval);
  o.Int("QUORVANTEL_MAX_CONCURRENT_DISPATCHES", c.MaxConcurrentDispatches);
  o.Bool("QUORVANTEL_ADAPTIVE_CONCURRENCY", c.AdaptiveConcurrency);
  o.Mebibytes("QUORVANTEL_MEMORY_PER_TASK_MB", c.MemoryPerTaskBytes);
  o.String("QUORVANTEL_SERVER_URL", c.ServerBaseURL);
  o.String("QUORVANTEL_SERVER_WS_URL", c.ServerWSURL);
  o.String("QUORVANTEL_EXECUTOR_TOKEN", c.ExecutorToken);
  o.String("QUORVANTEL_DAEMON_ID", c.DaemonID);
  o.String("QUORVANTEL_EXECUTOR_ID", c.ExecutorID);
  o.String("QUORVANTEL_RUNTIME_ID", c.RuntimeID);
  o.String("QUORVANTEL_PROVIDER", c.Provider);
  o.String("QUORVANTEL_MODEL", c.DefaultModel);
  o.String("QUORVANTEL_REASONING_EFFORT", c.DefaultThinkingLevel);
  o.Int("QUORVANTEL_CONTEXT_WINDOW", c.DefaultContextWindow);
  o.String("QUORVANTEL_CLAUDE_SETTINGS", c.ClaudeSettingsPath);
  o.MemoryMode("QUORVANTEL_MEMORY_MODE", c.MemoryMode);
  o.Count("QUORVANTEL_SERVER_HEARTBEAT_INTERVAL_MS", 1ms, c.ServerHeartbeatInterval);
  // The two watchdogs are given in whole seconds, unlike the millisecond counts above: 90 here
  // means 90 s.
  o.Count("QUORVANTEL_AGENT_IDLE_WATCHDOG_SECONDS", 1s, c.AgentIdleWatchdog);
  o.Count("QUORVANTEL_AGENT_TOOL_WATCHDOG_SECONDS", 1s, c.AgentToolWatchdog);
  o.Dur("QUORVANTEL_AUTO_UPDATE_INTERVAL", c.AutoUpdateInterval);
  o.Dur("QUORVANTEL_AUTO_UPDATE_INITIAL_DELAY", c.AutoUpdateInitialDelay);
  o.Dur("QUORVANTEL_UPDATE_DOWNLOAD_TIMEOUT", c.AutoUpdateDownloadTimeout);
  o.String("QUORVANTEL_NPM_REGISTRY", c.NPMRegistry);
  return c;
}

Config FromEnv() { return FromEnv(ProcessEnv()); }

}  // namespace qv::daemon::config
