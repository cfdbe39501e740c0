/*
 * Checks how the daemon configuration is built from environment variables. EnvOf turns a map into
 * the lookup function that Default and FromEnv take, so the tests neither read nor change the real
 * process environment. Default gives the starting values and FromEnv applies overrides to them. A
 * table then sets one variable at a time and checks the resulting field, which falls back to its
 * default when the text is refused.
 */
#include "daemon/config/config.h"

#include <map>

#include <gtest/gtest.h>

namespace qv::daemon::config {
namespace {

using namespace std::chrono_literals;

// The lambda owns the moved map, so the lookup stays valid after the caller's temporary is gone.
// The transparent comparator std::less<> lets find take a string_view without building a
// std::string. A missing name gives nullopt, while a name set to "" gives an empty string, so
// tests can tell unset from empty.
EnvLookup EnvOf(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ConfigTest, DefaultsFromHome) {
  Config c = Default(EnvOf({{"HOME", "/home/u"}}));
  EXPECT_EQ(c.WorkspaceRoot, "/home/u/quorvantel_workspaces");
  EXPECT_EQ(c.AssignmentQueueDir, "/home/u/quorvantel_workspaces/assignments");
  EXPECT_EQ(c.LocalAPIAddr, "127.0.0.1:34989");
  EXPECT_EQ(c.AssignmentPollInterval, 1s);
  EXPECT_EQ(c.MaxConcurrentDispatches, 10);
  // 2048 MiB written in bytes: 2048 * 1048576 = 2147483648. The variable for this field is given
  // in MiB, the field holds bytes.
  EXPECT_EQ(c.MemoryPerTaskBytes, 2147483648u);
  EXPECT_EQ(c.RuntimeID, "rt_claude_default");
  EXPECT_EQ(c.Provider, "claude");
  EXPECT_EQ(c.MemoryMode, "platform");
  EXPECT_EQ(c.ServerHeartbeatInterval, 15s);
  EXPECT_EQ(c.AgentIdleWatchdog, 1800s);
  EXPECT_EQ(c.AgentToolWatchdog, 7200s);
  EXPECT_EQ(c.AutoUpdateInterval, 300s);
  EXPECT_EQ(c.AutoUpdateInitialDelay, 60s);
  EXPECT_EQ(c.AutoUpdateDownloadTimeout, 120s);
  EXPECT_FALSE(c.AutoUpdateEnabled);
  EXPECT_FALSE(c.NPMRegistry.empty());
  // With nothing but HOME set, FromEnv must change nothing. Comparing whole Config values also
  // covers fields that have no expectation of their own above.
  EXPECT_EQ(FromEnv(EnvOf({{"HOME", "/home/u"}})), c);
}

TEST(ConfigTest, WithoutHomeTheRootIsRelative) {
  // An unset HOME and an empty HOME must behave alike. Joining an empty home naively could give
  // "/quorvantel_workspaces", a directory at the file system root.
  for (const auto& env : {EnvOf({}), EnvOf({{"HOME", ""}})}) {
    Config c = FromEnv(env);
    EXPECT_EQ(c.WorkspaceRoot, "quorvantel_workspaces");
    EXPECT_EQ(c.AssignmentQueueDir, "quorvantel_workspaces/assignments");
  }
}

// The queue directory stays under the default root when only the root is moved; a second
// executor needs QUORVANTEL_ASSIGNMENT_QUEUE_DIR as well, and the queue's hold tells it so.
TEST(ConfigTest, WorkspaceRootAloneLeavesTheQueueDirectory) {
  Config c = FromEnv(EnvOf({{"HOME", "/home/u"}, {"QUORVANTEL_WORKSPACE_ROOT", "/data/ws"}}));
  EXPECT_EQ(c.WorkspaceRoot, "/data/ws");
  EXPECT_EQ(c.AssignmentQueueDir, "/home/u/quorvantel_workspaces/assignments");
  // The same variable c is reassigned, so each step starts from a fresh FromEnv result and nothing
  // carries over from the step before.
  c = FromEnv(EnvOf({{"HOME", "/home/u"}, {"QUORVANTEL_ASSIGNMENT_QUEUE_DIR", "/q"}}));
  EXPECT_EQ(c.AssignmentQueueDir, "/q");
  c = FromEnv(EnvOf({{"HOME", "/home/u"},
                     {"QUORVANTEL_WORKSPACE_ROOT", "/data/ws"},
                     {"QUORVANTEL_ASSIGNMENT_QUEUE_DIR", "/q"}}));
  EXPECT_EQ(c.AssignmentQueueDir, "/q");
}

// One variable at a time: the value set and what the field must hold afterwards (the default
// when the value is refused).
TEST(ConfigTest, EachVariableByItsRule) {
  // Check receives the whole Config, so one table can cover fields of different types. Var and
  // Value point at string literals, which outlive the table.
  struct Case {
    const char* Var;
    const char* Value;
    std::function<bool(const Config&)> Check;
  };
  // These helpers build a predicate for one field from the expected value. They capture by value
  // because the predicate runs later, in the loop below.
  auto poll = [](Duration d) {
    return [d](const Config& c) { return c.AssignmentPollInterval == d; };
  };
  // Expected values are bytes although the variable is in MiB: "512" becomes 512 * 1048576 =
  // 536870912. The refused inputs expect 2147483648, the default.
  auto mem = [](uint64_t b) { return [b](const Config& c) { return c.MemoryPerTaskBytes == b; }; };
  auto adaptive = [](bool b) {
    return [b](const Config& c) { return c.AdaptiveConcurrency == b; };
  };
  auto update = [](Duration d) {
    return [d](const Config& c) { return c.AutoUpdateInterval == d; };
  };
  auto mode = [](const char* m) { return [m](const Config& c) { return c.MemoryMode == m; }; };
  auto maxc = [](int64_t n) {
    return [n](const Config& c) { return c.MaxConcurrentDispatches == n; };
  };
  // The number rules differ by field. The heartbeat interval accepts a leading plus ("+2000" is
  // 2s), the memory size refuses it ("+512" keeps the default), and its largest 64-bit input is
  // refused because multiplying by 1048576 would overflow. The update interval needs a unit:
  // "1.5h" is 5400s, but a bare "600" keeps 300s. Booleans accept "True" yet not "tRUE", and an
  // empty runtime id counts as unset.
  const Case cases[] = {
      {"QUORVANTEL_ASSIGNMENT_POLL_INTERVAL_MS", "250", poll(250ms)},
      {"QUORVANTEL_ASSIGNMENT_POLL_INTERVAL_MS", "0", poll(1s)},
      {"QUORVANTEL_ASSIGNMENT_POLL_INTERVAL_MS", "-5", poll(1s)},
      {"QUORVANTEL_ASSIGNMENT_POLL_INTERVAL_MS", "1s", poll(1s)},
      {"QUORVANTEL_ASSIGNMENT_POLL_INTERVAL_MS", "abc", poll(1s)},
      {"QUORVANTEL_ASSIGNMENT_POLL_INTERVAL_MS", " 250", poll(1s)},
      {"QUORVANTEL_ASSIGNMENT_POLL_INTERVAL_MS", "+-5", poll(1s)},
      {"QUORVANTEL_ASSIGNMENT_POLL_INTERVAL_MS", "99999999999999999999", poll(1s)},
      // Fits int64 as milliseconds but not as nanoseconds: ignored, not wrapped.
      {"QUORVANTEL_ASSIGNMENT_POLL_INTERVAL_MS", "9223372036854775807", poll(1s)},
      {"QUORVANTEL_SERVER_HEARTBEAT_INTERVAL_MS", "+2000",
       [](const Config& c) { return c.ServerHeartbeatInterval == 2s; }},
      {"QUORVANTEL_AGENT_IDLE_WATCHDOG_SECONDS", "60",
       [](const Config& c) { return c.AgentIdleWatchdog == 60s; }},
      {"QUORVANTEL_AGENT_TOOL_WATCHDOG_SECONDS", "5",
       [](const Config& c) { return c.AgentToolWatchdog == 5s; }},
      {"QUORVANTEL_MEMORY_PER_TASK_MB", "512", mem(536870912)},
      {"QUORVANTEL_MEMORY_PER_TASK_MB", "0", mem(2147483648)},
      {"QUORVANTEL_MEMORY_PER_TASK_MB", "-1", mem(2147483648)},
      {"QUORVANTEL_MEMORY_PER_TASK_MB", "+512", mem(2147483648)},
      {"QUORVANTEL_MEMORY_PER_TASK_MB", "18446744073709551615", mem(2147483648)},
      {"QUORVANTEL_ADAPTIVE_CONCURRENCY", "yes", adaptive(false)},
      {"QUORVANTEL_ADAPTIVE_CONCURRENCY", "True", adaptive(true)},
      {"QUORVANTEL_ADAPTIVE_CONCURRENCY", "1", adaptive(true)},
      {"QUORVANTEL_ADAPTIVE_CONCURRENCY", "tRUE", adaptive(false)},
      {"QUORVANTEL_AUTO_UPDATE_INTERVAL", "10m", update(600s)},
      {"QUORVANTEL_AUTO_UPDATE_INTERVAL", "1h30m", update(5400s)},
      {"QUORVANTEL_AUTO_UPDATE_INTERVAL", "1.5h", update(5400s)},
      {"QUORVANTEL_AUTO_UPDATE_INTERVAL", "600", update(300s)},
      {"QUORVANTEL_AUTO_UPDATE_INTERVAL", "-1m", update(300s)},
      {"QUORVANTEL_AUTO_UPDATE_INTERVAL", "0", update(300s)},
      {"QUORVANTEL_AUTO_UPDATE_INITIAL_DELAY", "90s",
       [](const Config& c) { return c.AutoUpdateInitialDelay == 90s; }},
      {"QUORVANTEL_UPDATE_DOWNLOAD_TIMEOUT", "1500us",
       [](const Config& c) { return c.AutoUpdateDownloadTimeout == 1500us; }},
      {"QUORVANTEL_MEMORY_MODE", "Platform", mode("platform")},
      {"QUORVANTEL_MEMORY_MODE", "none", mode("none")},
      {"QUORVANTEL_MEMORY_MODE", "provider-local", mode("provider-local")},
      {"QUORVANTEL_MEMORY_MODE", "local", mode("platform")},
      {"QUORVANTEL_MAX_CONCURRENT_DISPATCHES", "3", maxc(3)},
      {"QUORVANTEL_MAX_CONCURRENT_DISPATCHES", "0", maxc(10)},
      {"QUORVANTEL_MAX_CONCURRENT_DISPATCHES", "-2", maxc(10)},
      {"QUORVANTEL_CONTEXT_WINDOW", "200000",
       [](const Config& c) { return c.DefaultContextWindow == 200000; }},
      {"QUORVANTEL_RUNTIME_ID", "",
       [](const Config& c) { return c.RuntimeID == "rt_claude_default"; }},
      {"QUORVANTEL_RUNTIME_ID", "rt_x", [](const Config& c) { return c.RuntimeID == "rt_x"; }},
      {"QUORVANTEL_EXECUTOR_TOKEN", "secret",
       [](const Config& c) { return c.ExecutorToken == "secret"; }},
      {"QUORVANTEL_LOCAL_API_ADDR", "127.0.0.1:0",
       [](const Config& c) { return c.LocalAPIAddr == "127.0.0.1:0"; }},
      {"QUORVANTEL_NPM_REGISTRY", "https://r.example",
       [](const Config& c) { return c.NPMRegistry == "https://r.example"; }},
  };
  for (const Case& tc : cases) {
    // HOME is fixed, so the variable under test is the one thing that differs between rows. The
    // name and value are streamed into the failure message because the predicate alone reports
    // just false.
    Config c = FromEnv(EnvOf({{"HOME", "/h"}, {tc.Var, tc.Value}}));
    EXPECT_TRUE(tc.Check(c)) << tc.Var << "=" << tc.Value;
  }
}

}  // namespace
}  // namespace qv::daemon::config
