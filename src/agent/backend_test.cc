/*
 * Checks how backends are built from an id, when a run context gets a deadline, and what happens
 * to runs whose backend is destroyed. The construction tests look only at the stored configuration
 * or the error text, while the tests that execute a run first install a scripted fake tool in a
 * sandbox. In those, the backend lives in an inner scope so that its destructor has run before the
 * final checks.
 */
#include "agent/backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/cli/antigravity.h"
#include "agent/stream/claude.h"
#include "agent/cli/copilot.h"
#include "agent/cli/cursor.h"
#include "agent/acpdrivers/hermes.h"
#include "agent/acpdrivers/kimi.h"
#include "agent/acpdrivers/kiro.h"
#include "agent/acpdrivers/traecli.h"
#include "agent/cli/pi.h"
#include "agent/cli/vuzodave.h"
#include "agent/cli/opencode.h"
#include "agent/codex/codex.h"
#include "agent/acpdrivers/zelto.h"
#include "tests/support/agent_run.h"

namespace qv::agent {
namespace {

using ::testing::HasSubstr;

// The refusal text is compared whole, so adding, removing or reordering a provider in that message
// needs the same edit here.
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
    // Stays null when no cast below matches, which fails the test; a new provider therefore needs
    // both its id above and a cast here.
    const Config* cfg = nullptr;
    if (auto* c = dynamic_cast<stream::ClaudeBackend*>(b->get())) cfg = &c->ToolConfig();
    if (auto* c = dynamic_cast<stream::CodebuddyBackend*>(b->get())) cfg = &c->ToolConfig();
    if (auto* c = dynamic_cast<acpdrivers::ZeltoBackend*>(b->get())) cfg = &c->ToolConfig();
    if (auto* c = dynamic_cast<cli::OpencodeBackend*>(b->get())) cfg = &c->ToolConfig();
    if (auto* c = dynamic_cast<cli::CursorBackend*>(b->get())) cfg = &c->ToolConfig();
    if (auto* c = dynamic_cast<cli::CopilotBackend*>(b->get())) cfg = &c->ToolConfig();
    if (auto* c = dynamic_cast<cli::PiBackend*>(b->get())) cfg = &c->ToolConfig();
    if (auto* c = dynamic_cast<cli::VuzodaveBackend*>(b->get())) cfg = &c->ToolConfig();
    if (auto* c = dynamic_cast<cli::AntigravityBackend*>(b->get())) cfg = &c->ToolConfig();
    if (auto* c = dynamic_cast<acpdrivers::HermesBackend*>(b->get())) cfg = &c->ToolConfig();
    if (auto* c = dynamic_cast<acpdrivers::KimiBackend*>(b->get())) cfg = &c->ToolConfig();
    if (auto* c = dynamic_cast<acpdrivers::KiroBackend*>(b->get())) cfg = &c->ToolConfig();
    if (auto* c = dynamic_cast<acpdrivers::TraecliBackend*>(b->get())) cfg = &c->ToolConfig();
    if (auto* c = dynamic_cast<codex::CodexBackend*>(b->get())) cfg = &c->ToolConfig();
    ASSERT_NE(cfg, nullptr) << id;
    EXPECT_EQ(cfg->ExecutablePath, "/opt/tools/" + id);
    EXPECT_EQ(cfg->Env, (std::map<std::string, std::string>{{"K", "V"}}));
  }
}

TEST(New, UnknownIdsAreRefusedWithTheSupportedList) {
  // The first three differ from a known id only in case or by one blank, so a lookup that folded
  // case or trimmed would fail here.
  for (std::string id : {"Claude", " claude", "codebuddy ", ""}) {
    auto b = New(id, "", {});
    ASSERT_FALSE(b) << id;
    EXPECT_EQ(b.error().Message(), "unknown agent type: \"" + id + "\"" + std::string(kUnknown));
  }
}

TEST(New, WithoutLoggerLogsToTheDefault) {
  testkit::Sandbox sandbox;
  sandbox.Env().Unset("IS_SANDBOX");
  base::log::ScopedDefaultRecorder recorder;
  testkit::InstallFakeTool(sandbox.Bin(), "codebuddy",
                           FixtureScenario("codebuddy/exit_error.scenario"));
  {
    // Leaving this scope destroys the backend, which waits for its tasks, so the closing log
    // record is written before the recorder is read.
    auto b = New("codebuddy", "", {});
    ASSERT_TRUE(b);
    auto session = (*b)->Execute(Context::Background(), "x", {});
    ASSERT_TRUE(session) << session.error().Message();
    Drain(*session);
  }
  EXPECT_TRUE(recorder.Records().Has(base::log::Level::kInfo, "codebuddy finished"));
}

TEST(RunContext, DeadlineOnlyForAPositiveTimeout) {
  // Background has no deadline of its own, so one seen on the derived context could only come from
  // RunContext.
  auto [none, cancel_none] = RunContext(Context::Background(), base::Duration(0));
  EXPECT_FALSE(none.Deadline().has_value());
  cancel_none();
  EXPECT_TRUE(none.Done());
  EXPECT_TRUE(none.Err()->Is(base::kErrCanceled));

  auto [negative, cancel_negative] = RunContext(Context::Background(), base::Duration(-5));
  EXPECT_FALSE(negative.Deadline().has_value());
  cancel_negative();

  // An hour is far longer than the test takes, so the context cannot already be done when it is
  // checked.
  auto [timed, cancel_timed] = RunContext(Context::Background(), std::chrono::hours(1));
  EXPECT_TRUE(timed.Deadline().has_value());
  EXPECT_FALSE(timed.Done());
  cancel_timed();
}

TEST(Backend, DestroyingABackendAbortsItsRunsAndStillDeliversTheirResults) {
  testkit::Sandbox sandbox;
  testkit::InstallFakeTool(sandbox.Bin(), "codebuddy", FixtureScenario("codebuddy/hang.scenario"));
  // Declared outside the inner scope so that its queues can still be drained once the backend is
  // gone.
  Session session;
  {
    auto b = New("codebuddy", "", {});
    ASSERT_TRUE(b);
    auto s = (*b)->Execute(Context::Background(), "x", {});
    ASSERT_TRUE(s);
    session = *s;
    // Waiting for one message makes sure the run is under way before the scope ends and destroys
    // the backend.
    ASSERT_TRUE(session.Messages.Recv());
  }
  auto out = Drain(session);
  EXPECT_EQ(out.Results, 1);
  EXPECT_EQ(out.Result.Status, "aborted");
}

}  // namespace
}  // namespace qv::agent
