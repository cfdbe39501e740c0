// The service manager on the systemd user manager: one user unit per executor,
// ~/.config/systemd/user/quorvantel-daemon-<instance suffix>.service, driven with
// `systemctl --user`. The unit runs the daemon executable without arguments in the environment the
// installation captured, restarts it on failure and appends its output to two log files.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "host/service/manager.h"

namespace qv::host::service {

struct CommandResult {
  std::string Output;  // standard output and standard error together, trimmed
  qv::Status Status;
};

// Runs `argv` (argv[0] searched on PATH) with no input and the caller's environment, in a process
// group of its own, capturing standard output and standard error together. A run longer than
// `timeout` has its group killed (grandchildren holding the output included) and fails with
// "timed out after <d>"; a non-zero exit fails with "exit status N", a program that cannot be
// started with the start error. The output collected so far comes back in every case.
CommandResult RunCommand(const std::vector<std::string>& argv, Duration timeout,
                         Clock& clock = RealClock());

// The time a `systemctl` run may take before its process group is killed.
inline constexpr Duration kSystemctlTimeout = std::chrono::seconds(60);

// Not thread-safe: one subcommand drives it from one thread.
class SystemdManager final : public Manager {
 public:
  // `name` is the unit name without ".service".
  explicit SystemdManager(std::string name);

  qv::Status Install(const InstallConfig& config) override;
  bool IsInstalled() override;
  qv::Status Start() override;
  Result<ServiceStatus> Status() override;
  qv::Status Stop() override;
  qv::Status Uninstall() override;

  // "quorvantel-daemon-<suffix>".
  const std::string& Name() const { return name_; }
  // The unit file name that every systemctl command line carries.
  std::string UnitName() const { return name_ + ".service"; }
  // <home>/.config/systemd/user/<unit file name>.
  Result<std::string> UnitPath() const;

  // How long one systemctl run may take (kSystemctlTimeout unless lowered, as tests do).
  void SetCommandTimeout(Duration d) { command_timeout_ = d; }

 private:
  // systemctl --user <args...>; see RunCommand.
  CommandResult Systemctl(std::vector<std::string> args) const;

  std::string name_;
  Duration command_timeout_ = kSystemctlTimeout;
};

// The manager for the executor named by QUORVANTEL_EXECUTOR_ID in the process environment (an
// empty or blank one gives the instance "default"). Never fails today; the error is part of the
// contract so that a future manager may.
Result<std::unique_ptr<SystemdManager>> NewManager();

// The unit text for `config`; every line ends with "\n". Environment lines are sorted by name.
// Values must have passed CheckUnitValues: this function does not refuse line breaks.
std::string GenerateUnit(const InstallConfig& config);

// A value for ExecStart= or Environment=: backslashes doubled, then double quotes escaped, then
// "%" doubled, and the whole surrounded with double quotes.
std::string SystemdQuote(std::string_view value);

// Refuses values that would change the unit's lines: a line break (or a carriage return or NUL,
// which end a line for systemd too) in any value or path, and a workspace root ending in a
// backslash (written bare, it would join the next line). The error names the variable, never the
// value.
qv::Status CheckUnitValues(const InstallConfig& config);

}  // namespace qv::host::service
