#include "pkg/agent/backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/agent/cli/antigravity.h"
#include "pkg/agent/stream/claude.h"
#include "pkg/agent/cli/copilot.h"
#include "pkg/agent/cli/cursor.h"
#include "pkg/agent/acpdrivers/hermes.h"
#include "pkg/agent/acpdrivers/kimi.h"
#include "pkg/agent/acpdrivers/kiro.h"
#include "pkg/agent/acpdrivers/traecli.h"
#include "pkg/agent/cli/pi.h"
#include "pkg/agent/cli/vuzodave.h"
#include "pkg/agent/cli/opencode.h"
#include "pkg/agent/codex/codex.h"
#include "pkg/agent/acpdrivers/zelto.h"
#include "tests/support/agent_run.h"

namespace qv::pkg::agent {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view kUnknown =
    " (supported: claude, codebuddy, codex, copilot, opencode, vuzodave, hermes, pi, cursor, "
    "kimi, kiro, antigravity, zelto, traecli)";

TEST(New, BuildsEveryProviderWithItsConfig) {
  const std::vector<std::string> ids = {"claude", "codebuddy", "antigravity", "cursor", "copilot",
                                        "pi",     "vuzodave",  "opencode",    "codex",  "hermes",
                                        "kimi",   "kiro",      "traecli",     "zelto"};
  for (const auto& id : ids) {
    auto b = New(id, "/opt/tools/" + id, {{"K", "V"}});
    ASSERT_TRUE(b) << id << ": " << b.error().Message();
    const Config* cfg = nullptr;
    if (auto* c = dynamic_cast<claudeBackend*>(b->get())) cfg = &c->config();
    if (auto* c = dynamic_cast<codebuddyBackend*>(b->get())) cfg = &c->config();
    if (auto* c = dynamic_cast<zeltoBackend*>(b->get())) cfg = &c->config();
    if (auto* c = dynamic_cast<opencodeBackend*>(b->get())) cfg = &c->config();
    if (auto* c = dynamic_cast<cursorBackend*>(b->get())) cfg = &c->config();
    if (auto* c = dynamic_cast<copilotBackend*>(b->get())) cfg = &c->config();
    if (auto* c = dynamic_cast<piBackend*>(b->get())) cfg = &c->config();
    if (auto* c = dynamic_cast<vuzodaveBackend*>(b->get())) cfg = &c->config();
    if (auto* c = dynamic_cast<antigravityBackend*>(b->get())) cfg = &c->config();
    if (auto* c = dynamic_cast<hermesBackend*>(b->get())) cfg = &c->config();
    if (auto* c = dynamic_cast<kimiBackend*>(b->get())) cfg = &c->config();
    if (auto* c = dynamic_cast<kiroBackend*>(b->get())) cfg = &c->config();
    if (auto* c = dynamic_cast<traecliBackend*>(b->get())) cfg = &c->config();
    if (auto* c = dynamic_cast<codexBackend*>(b->get())) cfg = &c->config();
    ASSERT_NE(cfg, nullptr) << id;
    EXPECT_EQ(cfg->ExecutablePath, "/opt/tools/" + id);
    EXPECT_EQ(cfg->Env, (std::map<std::string, std::string>{{"K", "V"}}));
  }
}

TEST(New, UnknownIdsAreRefusedWithTheSupportedList) {
  for (std::string id : {"Claude", " claude", "codebuddy ", ""}) {
    auto b = New(id, "", {});
    ASSERT_FALSE(b) << id;
    EXPECT_EQ(b.error().Message(), "unknown agent type: \"" + id + "\"" + std::string(kUnknown));
  }
}

TEST(New, WithoutLoggerLogsToTheDefault) {
  testkit::Sandbox sandbox;
  sandbox.env().Unset("IS_SANDBOX");
  base::log::ScopedDefaultRecorder recorder;
  testkit::InstallFakeTool(sandbox.bin(), "codebuddy",
                           FixtureScenario("codebuddy/exit_error.scenario"));
  {
    auto b = New("codebuddy", "", {});
    ASSERT_TRUE(b);
    auto session = (*b)->Execute(Context::Background(), "x", {});
    ASSERT_TRUE(session) << session.error().Message();
    Drain(*session);
  }
  EXPECT_TRUE(recorder.recorder().Has(base::log::Level::kInfo, "codebuddy finished"));
}

TEST(RunContext, DeadlineOnlyForAPositiveTimeout) {
  auto [none, cancel_none] = runContext(Context::Background(), base::Duration(0));
  EXPECT_FALSE(none.Deadline().has_value());
  cancel_none();
  EXPECT_TRUE(none.Done());
  EXPECT_TRUE(none.Err()->Is(base::kErrCanceled));

  auto [negative, cancel_negative] = runContext(Context::Background(), base::Duration(-5));
  EXPECT_FALSE(negative.Deadline().has_value());
  cancel_negative();

  auto [timed, cancel_timed] = runContext(Context::Background(), std::chrono::hours(1));
  EXPECT_TRUE(timed.Deadline().has_value());
  EXPECT_FALSE(timed.Done());
  cancel_timed();
}

TEST(Backend, DestroyingABackendAbortsItsRunsAndStillDeliversTheirResults) {
  testkit::Sandbox sandbox;
  testkit::InstallFakeTool(sandbox.bin(), "codebuddy", FixtureScenario("codebuddy/hang.scenario"));
  Session session;
  {
    auto b = New("codebuddy", "", {});
    ASSERT_TRUE(b);
    auto s = (*b)->Execute(Context::Background(), "x", {});
    ASSERT_TRUE(s);
    session = *s;
    ASSERT_TRUE(session.Messages.Recv());
  }
  auto out = Drain(session);
  EXPECT_EQ(out.results, 1);
  EXPECT_EQ(out.result.Status, "aborted");
}

}  // namespace
}  // namespace qv::pkg::agent
