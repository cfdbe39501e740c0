// The warm pool's bookkeeping (entries without processes) and the fingerprint.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "agent/acpdrivers/zelto_warm.h"

namespace qv::agent::acpdrivers {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::shared_ptr<ZeltoWarmEntry> Acquire(ZeltoWarmPool& pool, const std::string& key) {
  auto a = pool.Acquire(key);
  EXPECT_TRUE(a) << a.error().Message();
  return a ? a->Entry : nullptr;
}

TEST(ZeltoWarmPool, IdleTimerIsGuardedByGenerations) {
  FakeClock clock;
  ZeltoWarmPool pool(10, &clock);
  auto e = Acquire(pool, "k");
  pool.Release(e, 1s, true);
  const uint64_t first = pool.GenerationOf(e);
  EXPECT_EQ(clock.PendingTimers(), 1u);

  // Taken again before the timer ran: the same entry, the timer disarmed.
  EXPECT_EQ(Acquire(pool, "k"), e);
  EXPECT_EQ(clock.PendingTimers(), 0u);
  pool.Release(e, 1s, true);
  // The first timer's action, arriving late (its stop came too late), leaves the entry alone
  // even though the entry is idle again with a newer timer.
  pool.Expire(e, first);
  EXPECT_EQ(pool.Find("k"), e);

  clock.Advance(1s);
  EXPECT_EQ(pool.Find("k"), nullptr);
  // The next run of the key gets a new entry.
  EXPECT_NE(Acquire(pool, "k"), e);
}

// Runs of one key share its entry: only the last keeping release arms the idle timer, and a
// release without keep removes the entry for every user.
TEST(ZeltoWarmPool, SeveralUsersOfAnEntry) {
  FakeClock clock;
  ZeltoWarmPool pool(10, &clock);
  auto e = Acquire(pool, "k");
  EXPECT_EQ(Acquire(pool, "k"), e);
  pool.Release(e, 1s, true);
  EXPECT_EQ(clock.PendingTimers(), 0u);
  pool.Release(e, 1s, true);
  EXPECT_EQ(clock.PendingTimers(), 1u);

  EXPECT_EQ(Acquire(pool, "k"), e);
  EXPECT_EQ(Acquire(pool, "k"), e);
  pool.Release(e, 1s, false);
  EXPECT_EQ(pool.size(), 0u);
  // The other user's release changes nothing and arms no timer.
  pool.Release(e, 1s, true);
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(ZeltoWarmPool, IdleLifetimeDefaultsToSixHours) {
  for (base::Duration ttl : {base::Duration::zero(), base::Duration(-1s)}) {
    FakeClock clock;
    ZeltoWarmPool pool(10, &clock);
    auto e = Acquire(pool, "k");
    pool.Release(e, ttl, true);
    clock.Advance(6h - 1ms);
    EXPECT_EQ(pool.Find("k"), e);
    clock.Advance(1ms);
    EXPECT_EQ(pool.Find("k"), nullptr);
  }
}

TEST(ZeltoWarmPool, EvictsOnlyTheLeastRecentlyReleasedIdleEntry) {
  FakeClock clock;
  ZeltoWarmPool pool(10, &clock);
  std::vector<std::shared_ptr<ZeltoWarmEntry>> entries;
  for (int i = 0; i < 10; ++i) entries.push_back(Acquire(pool, "k" + std::to_string(i)));
  // Released in reverse order: k9 has waited longest.
  for (int i = 9; i >= 0; --i) {
    pool.Release(entries[i], 1h, true);
    clock.Advance(1s);
  }
  Acquire(pool, "new");
  EXPECT_EQ(pool.size(), 10u);
  EXPECT_EQ(pool.Find("k9"), nullptr);
  EXPECT_NE(pool.Find("k8"), nullptr);

  // With every entry busy the table grows past the limit; then each new key evicts one idle
  // entry only.
  for (int i = 0; i < 9; ++i) Acquire(pool, "k" + std::to_string(i));
  Acquire(pool, "more");
  EXPECT_EQ(pool.size(), 11u);
  pool.Release(entries[3], 1h, true);
  Acquire(pool, "again");
  EXPECT_EQ(pool.size(), 11u);
  EXPECT_EQ(pool.Find("k3"), nullptr);
}

TEST(ZeltoWarmPool, ClosedPoolRefusesRunsAndStopsTimers) {
  FakeClock clock;
  ZeltoWarmPool pool(10, &clock);
  auto e = Acquire(pool, "k");
  pool.Release(e, 1s, true);
  pool.CloseAll();
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(clock.PendingTimers(), 0u);
  auto again = pool.Acquire("k");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "zelto warm pool is closed");
  pool.CloseAll();  // idempotent
}

TEST(ZeltoWarmFingerprint, WhatDecidesReuse) {
  const std::map<std::string, std::string> env = {
      {"QUORVANTEL_PLUGIN_ROOT", "/p"}, {"ZELTO_CONFIG_DIR", "/c"}, {"TOKEN", "a"}};
  const std::string mcp = R"({"mcpServers":{"x":{"command":"run"}}})";
  auto fp = [&](std::string version, auto change) {
    std::string exec = "zeltocli", cwd = "/w", mcp_config = mcp;
    std::vector<std::string> args = {"--yolo", "--acp"};
    auto e = env;
    change(exec, args, cwd, e, mcp_config);
    auto r = ZeltoWarmFingerprint(exec, args, cwd, e, mcp_config, version);
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or("");
  };
  using Edit = std::function<void(std::string&, std::vector<std::string>&, std::string&,
                                  std::map<std::string, std::string>&, std::string&)>;
  struct Case {
    std::string Name;
    Edit Change;
    bool DiffersWithStableVersion;
    bool DiffersWithout;
  };
  const std::vector<Case> cases = {
      {"nothing", [](auto&, auto&, auto&, auto&, auto&) {}, false, false},
      {"another env value", [](auto&, auto&, auto&, auto& e, auto&) { e["TOKEN"] = "b"; }, false,
       true},
      {"another mcp config",
       [](auto&, auto&, auto&, auto&, auto& m) { m = R"({"mcpServers":{}})"; }, false, true},
      {"another plugin root",
       [](auto&, auto&, auto&, auto& e, auto&) { e["QUORVANTEL_PLUGIN_ROOT"] = "/q"; }, true, true},
      {"another system prompt in the args",
       [](auto&, auto& a, auto&, auto&, auto&) {
         a.insert(a.end(), {"--append-system-prompt", "x"});
       },
       true, true},
      {"another cwd", [](auto&, auto&, auto& c, auto&, auto&) { c = "/v"; }, true, true},
      {"another executable", [](auto& x, auto&, auto&, auto&, auto&) { x = "/bin/zeltocli"; }, true,
       true},
  };
  const std::string base = fp("v1", [](auto&, auto&, auto&, auto&, auto&) {});
  const std::string base_no_version = fp(" ", [](auto&, auto&, auto&, auto&, auto&) {});
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(fp("v1", c.Change) != base, c.DiffersWithStableVersion);
    EXPECT_EQ(fp(" ", c.Change) != base_no_version, c.DiffersWithout);
  }
  EXPECT_NE(fp("v2", [](auto&, auto&, auto&, auto&, auto&) {}), base);
  // An empty executable stands for the default command.
  EXPECT_EQ(fp("v1", [](auto& x, auto&, auto&, auto&, auto&) { x = ""; }), base);

  auto bad = ZeltoWarmFingerprint("zeltocli", {}, "", {}, "{not json", "");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("fingerprint zelto warm process: "));
}

}  // namespace
}  // namespace qv::agent::acpdrivers
