/*
 * Runs the daemon as a systemd user service: an install configuration becomes unit text, which is
 * written below the home directory and then driven with systemctl. Install has the values checked
 * before the text is generated, because GenerateUnit itself refuses nothing. The manager's
 * systemctl calls go through RunCommand, which returns output and outcome together, so an error
 * can carry what the tool printed. Whether the service is installed is read from the unit file
 * alone; whether it runs is asked of systemd.
 */
#include "host/service/systemd.h"

#include <signal.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "base/context.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "host/service/suffix.h"

namespace qv::host::service {

namespace fs = qv::base::fs;
namespace process = qv::base::process;
namespace text = qv::base::text;

namespace {

constexpr std::string_view kStdoutLog = "daemon-stdout.log";
constexpr std::string_view kStderrLog = "daemon-stderr.log";

// A "%" starts a specifier in a unit file, so a literal one is doubled: "50%" is written as
// "50%%".
std::string DoublePercent(std::string_view s) { return text::ReplaceAll(s, "%", "%%"); }

// "<what>: <output>: <error>", keeping the run's error as the cause.
Error CommandError(std::string_view what, const CommandResult& r) {
  return Wrapf(r.Status.error(), "{}: {}: {}", what, r.Output, r.Status.error());
}

// The leading decimal integer of s, 0 when there is none or it does not fit.
int LeadingInt(std::string_view s) {
  int v = 0;
  // Parsing stops at the first character that is no digit, so "812 x" gives 812; error text
  // printed in place of a number gives 0.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() ? v : 0;
}

}  // namespace

// ---- RunCommand ----

CommandResult RunCommand(const std::vector<std::string>& argv, Duration timeout, Clock& clock) {
  // Both streams feed one text; each has its own copying thread, hence the lock.
  struct Sink {
    std::mutex Mu;
    std::string Text;
    void Add(std::string_view chunk) {
      std::lock_guard lock(Mu);
      Text.append(chunk);
    }
  };
  // Both writer callbacks hold a share of the sink, so it lives for as long as either of them can
  // still be called.
  auto sink = std::make_shared<Sink>();
  auto collected = [&] {
    std::lock_guard lock(sink->Mu);
    return std::string(text::TrimSpace(sink->Text));
  };

  process::Command cmd;
  cmd.Argv = argv;
  // With a group of its own, the tool and the children that stay in that group can be killed
  // together without hitting this process.
  cmd.NewProcessGroup = true;
  cmd.StdOut = process::Stdio::Writer([sink](std::string_view c) { sink->Add(c); });
  cmd.StdErr = process::Stdio::Writer([sink](std::string_view c) { sink->Add(c); });
  auto started = process::Start(std::move(cmd));
  if (!started) return {"", Fail(started.error())};
  auto& proc = *started;

  // The limit covers the whole run, the output included: a grandchild may hold the pipe after the
  // tool itself has exited, so the group is killed even when the child has been reaped already.
  auto deadline = Context::WithTimeout(Context::Background(), timeout, clock);
  std::atomic<bool> timed_out{false};
  auto on_deadline = deadline.first.OnDone([&] {
    // Set before the kill, so that a Wait ended by that kill finds the flag already true.
    timed_out = true;
    (void)proc->SignalGroup(SIGKILL);
  });
  const process::ExitStatus status = proc->Wait();
  on_deadline.Reset();  // before the cancel below, which must not count as the deadline
  deadline.second();
  proc.reset();

  CommandResult r{collected(), Ok()};
  // The timeout is tested first, since a killed run also has a failing status and would be
  // reported as that. A tool that exited with 0 while a grandchild held the pipe until the limit
  // counts as timed out too.
  if (timed_out) {
    r.Status = Fail(Errorf("timed out after {}", text::FormatDuration(timeout)));
  } else if (!status.Success()) {
    r.Status = Fail(Error::New(status.WaitError.empty() ? status.Text() : status.WaitError));
  }
  return r;
}

// ---- the unit ----

std::string SystemdQuote(std::string_view value) {
  // Backslashes go first: the next step adds its own before each quote, and these must not be
  // doubled. The value a"b\c becomes "a\"b\\c" with the outer quotes.
  std::string s = text::ReplaceAll(value, "\\", "\\\\");
  s = text::ReplaceAll(s, "\"", "\\\"");
  s = DoublePercent(s);
  return "\"" + s + "\"";
}

std::string GenerateUnit(const InstallConfig& config) {
  std::string u;
  u += "[Unit]\n";
  u += "Description=QuorVantel Client Daemon\n";
  u += "After=network-online.target\n";
  u += "Wants=network-online.target\n";
  u += "\n";
  u += "[Service]\n";
  u += "ExecStart=" + SystemdQuote(config.BinaryPath) + "\n";
  u += "Restart=on-failure\n";
  u += "RestartSec=5\n";
  for (const auto& [name, value] : config.EnvMap()) {  // std::map: sorted by name, byte order
    // Name and value share one pair of quotes, so a value with spaces stays a single assignment,
    // as in "NAME=a b".
    u += "Environment=" + SystemdQuote(name + "=" + value) + "\n";
  }
  if (!config.WorkspaceRoot.empty()) {
    // The path is taken to the end of the line and needs no quotes, so only "%" is escaped here
    // and in the log settings below.
    u += "WorkingDirectory=" + DoublePercent(config.WorkspaceRoot) + "\n";
  }
  if (!config.LogDir.empty()) {
    u += "StandardOutput=append:" + DoublePercent(fs::Join(config.LogDir, kStdoutLog)) + "\n";
    u += "StandardError=append:" + DoublePercent(fs::Join(config.LogDir, kStderrLog)) + "\n";
  }
  u += "\n";
  u += "[Install]\n";
  u += "WantedBy=default.target\n";
  return u;
}

qv::Status CheckUnitValues(const InstallConfig& config) {
  auto ends_line = [](std::string_view v) {
    // The length is given because a view made from the bare literal would end at the NUL and leave
    // it out of the search.
    return v.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos;
  };
  auto refuse = [](std::string_view name, std::string_view why) {
    return Fail(Errorf("{} {}; it cannot be written into the service unit", name, why));
  };
  if (ends_line(config.BinaryPath)) return refuse("the daemon binary path", "holds a line break");
  for (const auto& [name, value] : config.EnvMap()) {
    // The refusal gives the variable's name without its value, which may be the executor token.
    if (ends_line(value)) return refuse(name, "holds a line break");
  }
  // The log directory derives from the home directory.
  if (ends_line(config.LogDir)) return refuse("HOME", "holds a line break");
  // A backslash at the end of a line joins the next line to it, so WorkingDirectory would swallow
  // the setting that follows. The other values end in a closing quote or a file name.
  if (config.WorkspaceRoot.ends_with('\\')) {
    return refuse("QUORVANTEL_WORKSPACE_ROOT", "ends with a backslash");
  }
  return Ok();
}

// ---- the manager ----

SystemdManager::SystemdManager(std::string name) : name_(std::move(name)) {}

Result<std::unique_ptr<SystemdManager>> NewManager() {
  const char* id = std::getenv("QUORVANTEL_EXECUTOR_ID");
  // An unset variable and an empty one both give "quorvantel-daemon-default".
  return std::make_unique<SystemdManager>("quorvantel-daemon-" +
                                          ServiceInstanceSuffix(id == nullptr ? "" : id));
}

Result<std::string> SystemdManager::UnitPath() const {
  QV_ASSIGN_OR_RETURN(const std::string home, fs::HomeDir());
  return fs::Join(home, ".config", "systemd", "user", UnitName());
}

CommandResult SystemdManager::Systemctl(std::vector<std::string> args) const {
  args.insert(args.begin(), {"systemctl", "--user"});
  return RunCommand(args, command_timeout_);
}

bool SystemdManager::IsInstalled() {
  auto path = UnitPath();
  // A home directory that cannot be found counts as not installed.
  return path && fs::Stat(*path).has_value();
}

qv::Status SystemdManager::Install(const InstallConfig& config) {
  QV_RETURN_IF_ERROR(CheckUnitValues(config));
  if (!config.LogDir.empty()) {
    QV_RETURN_IF_ERROR(fs::MakeDirs(config.LogDir, fs::kDirMode), "create log directory");
  }
  QV_ASSIGN_OR_RETURN(const std::string path, UnitPath(), "create systemd user unit directory");
  QV_RETURN_IF_ERROR(fs::MakeDirs(fs::Dir(path), fs::kDirMode),
                     "create systemd user unit directory");
  // The unit carries the executor token: private from the first byte, and never half written.
  QV_RETURN_IF_ERROR(fs::WriteFileAtomic(path, GenerateUnit(config), fs::kSecretMode),
                     "write unit file");

  // systemd must read the new file before it can enable the unit. If either step fails the file is
  // removed, so that IsInstalled does not report an installation that never finished.
  if (auto r = Systemctl({"daemon-reload"}); !r.Status) {
    (void)fs::Remove(path);
    return Fail(CommandError("systemctl daemon-reload", r));
  }
  if (auto r = Systemctl({"enable", UnitName()}); !r.Status) {
    (void)fs::Remove(path);
    return Fail(CommandError("enable service", r));
  }
  // A failed start leaves the installation standing: "start" may be retried.
  if (auto r = Systemctl({"start", UnitName()}); !r.Status) {
    return Fail(CommandError("start service", r));
  }
  return Ok();
}

qv::Status SystemdManager::Uninstall() {
  // With no unit file there is nothing to undo, so a repeated uninstall succeeds.
  if (!IsInstalled()) return Ok();
  (void)Systemctl({"stop", UnitName()});
  (void)Systemctl({"disable", UnitName()});
  QV_ASSIGN_OR_RETURN(const std::string path, UnitPath(), "remove unit file");
  // The results of stop and disable are ignored, so a unit that is already stopped does not block
  // the removal. A file that has vanished since the check is fine as well.
  if (auto removed = fs::Remove(path); !removed && !fs::IsNotExist(removed.error())) {
    return Fail(removed.error().Wrap("remove unit file"));
  }
  (void)Systemctl({"daemon-reload"});
  return Ok();
}

qv::Status SystemdManager::Start() {
  if (auto r = Systemctl({"start", UnitName()}); !r.Status) {
    return Fail(CommandError("start service", r));
  }
  return Ok();
}

qv::Status SystemdManager::Stop() {
  if (auto r = Systemctl({"stop", UnitName()}); !r.Status) {
    return Fail(CommandError("stop service", r));
  }
  return Ok();
}

Result<ServiceStatus> SystemdManager::Status() {
  if (!IsInstalled()) return ServiceStatus{"not_installed", 0, ""};
  // Only the printed state counts: is-active exits non-zero for every state but "active".
  const std::string state = Systemctl({"is-active", UnitName()}).Output;
  if (state == "active") {
    // The unit may stop between the two calls; the state is then still "running", with pid 0.
    const auto show = Systemctl({"show", UnitName(), "--property=MainPID", "--value"});
    return ServiceStatus{"running", LeadingInt(show.Output), ""};
  }
  if (state == "inactive" || state == "failed") {
    return ServiceStatus{"stopped", 0, "unit state: " + state};
  }
  // Other states end here with the printed text as detail, such as "activating" while systemd
  // waits to restart a failed daemon, or empty output when systemctl could not be run.
  return ServiceStatus{"unknown", 0, state};
}

}  // namespace qv::host::service
