// The subcommands against a scripted manager. The systemd manager itself is driven end to end
// through tests/tools/service_tool.
#include "host/service/run.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/sandbox.h"

namespace qv::host::service {
namespace {

// A Manager without any real service behind it. By default it is installed and every operation
// succeeds, so a test sets only what it needs to differ. FailWith does not affect IsInstalled,
// which lets a failure get past the installed check.
class ScriptedManager : public Manager {
 public:
  bool Installed = true;
  std::optional<Error> FailWith;  // returned by every operation
  ServiceStatus Reported;
  int Installs = 0;

  qv::Status Install(const InstallConfig&) override {
    // Counted before the outcome is chosen, so a failed install counts too.
    ++Installs;
    return Outcome();
  }
  bool IsInstalled() override { return Installed; }
  qv::Status Start() override { return Outcome(); }
  Result<ServiceStatus> Status() override {
    // FailWith takes precedence over Reported.
    if (FailWith) return Fail(*FailWith);
    return Reported;
  }
  qv::Status Stop() override { return Outcome(); }
  qv::Status Uninstall() override { return Outcome(); }

 private:
  qv::Status Outcome() const {
    if (FailWith) return Fail(*FailWith);
    return Ok();
  }
};

struct Printed {
  std::string Out, Err, Error;  // error: "" when Run succeeded
};

// Gives Run string streams in place of the standard ones and gathers all it produced. An error
// with an empty message would look like success here.
Printed RunWith(ScriptedManager& m, std::vector<std::string> args) {
  std::ostringstream out, err;
  auto st = Run(m, args, out, err);
  return {out.str(), err.str(), st ? "" : st.error().Message()};
}

// Install is not in the table because Installed stays true, and Install would then return before
// reaching the manager.
TEST(Run, ManagerFailuresAreReportedOnStandardError) {
  struct Case {
    std::string Command, Err;
  };
  const Case cases[] = {
      {"uninstall", "Error uninstalling service: boom\n"},
      {"start", "Error starting service: boom\n"},
      {"stop", "Error stopping service: boom\n"},
      {"status", "Error getting service status: boom\n"},
  };
  for (const auto& c : cases) {
    ScriptedManager m;
    m.FailWith = Error::New("boom");
    const Printed p = RunWith(m, {c.Command});
    EXPECT_EQ(p.Err, c.Err);
    EXPECT_EQ(p.Out, "");
    // Report hands back the manager's own error, so the "Error starting service: " prefix appears
    // in Err but not here.
    EXPECT_EQ(p.Error, "boom");
  }
}

TEST(Run, InstallValidatesBeforeTheManagerIsAsked) {
  testkit::Sandbox sandbox;
  // Cleared so that values from the environment the tests run in cannot make the configuration
  // valid.
  sandbox.Env().Unset("QUORVANTEL_EXECUTOR_TOKEN");
  sandbox.Env().Unset("QUORVANTEL_EXECUTOR_ID");
  ScriptedManager m;
  // Without this, Install would stop at "already installed" and never read the configuration.
  m.Installed = false;
  const Printed p = RunWith(m, {"install"});
  EXPECT_EQ(p.Err,
            "Error: QUORVANTEL_EXECUTOR_TOKEN is not set; configure the executor token before "
            "installing the service\n");
  EXPECT_EQ(m.Installs, 0);

  // With both variables set, validation passes and the same manager is reached: Installs goes from
  // 0 to 1 although the install itself fails.
  sandbox.Env().Set("QUORVANTEL_EXECUTOR_TOKEN", "t");
  sandbox.Env().Set("QUORVANTEL_EXECUTOR_ID", "e");
  m.FailWith = Error::New("boom");
  EXPECT_EQ(RunWith(m, {"install"}).Err, "Error installing service: boom\n");
  EXPECT_EQ(m.Installs, 1);
}

// The message follows on a line of its own when there is one: "unknown" with "activating" gives
// two lines, with an empty message just one. Each state, "not_installed" included, leaves Err and
// Error empty.
TEST(Run, StatusLines) {
  struct Case {
    ServiceStatus Status;
    std::string Out;
  };
  const Case cases[] = {
      {{"running", 42, ""}, "Service: running (PID 42)\n"},
      {{"stopped", 0, "unit state: failed"}, "Service: stopped\nunit state: failed\n"},
      {{"not_installed", 0, ""},
       "Service: not installed\nRun 'quorvantel-daemon service install' to enable auto-start.\n"},
      {{"unknown", 0, "activating"}, "Service: unknown\nactivating\n"},
      {{"unknown", 0, ""}, "Service: unknown\n"},
  };
  for (const auto& c : cases) {
    ScriptedManager m;
    m.Reported = c.Status;
    const Printed p = RunWith(m, {"status"});
    EXPECT_EQ(p.Out, c.Out);
    EXPECT_EQ(p.Err, "");
    EXPECT_EQ(p.Error, "");
  }
}

}  // namespace
}  // namespace qv::host::service
