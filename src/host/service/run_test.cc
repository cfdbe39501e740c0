// The subcommands against a scripted manager. The systemd manager itself is driven end to end
// through tests/tools/service_tool.
#include "host/service/run.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/sandbox.h"

namespace qv::host::service {
namespace {

class ScriptedManager : public Manager {
 public:
  bool installed = true;
  std::optional<Error> fail;  // returned by every operation
  ServiceStatus status;
  int installs = 0;

  qv::Status Install(const InstallConfig&) override {
    ++installs;
    return Outcome();
  }
  bool IsInstalled() override { return installed; }
  qv::Status Start() override { return Outcome(); }
  Result<ServiceStatus> Status() override {
    if (fail) return Fail(*fail);
    return status;
  }
  qv::Status Stop() override { return Outcome(); }
  qv::Status Uninstall() override { return Outcome(); }

 private:
  qv::Status Outcome() const {
    if (fail) return Fail(*fail);
    return Ok();
  }
};

struct Printed {
  std::string out, err, error;  // error: "" when Run succeeded
};

Printed RunWith(ScriptedManager& m, std::vector<std::string> args) {
  std::ostringstream out, err;
  auto st = Run(m, args, out, err);
  return {out.str(), err.str(), st ? "" : st.error().Message()};
}

TEST(Run, ManagerFailuresAreReportedOnStandardError) {
  struct Case {
    std::string command, err;
  };
  const Case cases[] = {
      {"uninstall", "Error uninstalling service: boom\n"},
      {"start", "Error starting service: boom\n"},
      {"stop", "Error stopping service: boom\n"},
      {"status", "Error getting service status: boom\n"},
  };
  for (const auto& c : cases) {
    ScriptedManager m;
    m.fail = Error::New("boom");
    const Printed p = RunWith(m, {c.command});
    EXPECT_EQ(p.err, c.err);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.error, "boom");
  }
}

TEST(Run, InstallValidatesBeforeTheManagerIsAsked) {
  testkit::Sandbox sandbox;
  sandbox.env().Unset("QUORVANTEL_EXECUTOR_TOKEN");
  sandbox.env().Unset("QUORVANTEL_EXECUTOR_ID");
  ScriptedManager m;
  m.installed = false;
  const Printed p = RunWith(m, {"install"});
  EXPECT_EQ(p.err,
            "Error: QUORVANTEL_EXECUTOR_TOKEN is not set; configure the executor token before "
            "installing the service\n");
  EXPECT_EQ(m.installs, 0);

  sandbox.env().Set("QUORVANTEL_EXECUTOR_TOKEN", "t");
  sandbox.env().Set("QUORVANTEL_EXECUTOR_ID", "e");
  m.fail = Error::New("boom");
  EXPECT_EQ(RunWith(m, {"install"}).err, "Error installing service: boom\n");
  EXPECT_EQ(m.installs, 1);
}

TEST(Run, StatusLines) {
  struct Case {
    ServiceStatus status;
    std::string out;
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
    m.status = c.status;
    const Printed p = RunWith(m, {"status"});
    EXPECT_EQ(p.out, c.out);
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.error, "");
  }
}

}  // namespace
}  // namespace qv::host::service
