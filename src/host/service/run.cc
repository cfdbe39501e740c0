/*
 * Turns the first word of a command line into one operation on a Manager and prints the outcome as
 * text. Run picks the helper for the word; install, uninstall, start and stop ask IsInstalled
 * before they touch the service, while status goes straight to the manager. Manager failures pass
 * through Report, which prints them to err and returns the same error, so Run's result and the
 * printed text agree. Notes about the service's state go to out. Nothing is kept between calls.
 */
#include "host/service/run.h"

#include <fmt/format.h>

#include <string_view>

namespace qv::host::service {

namespace {

void PrintUsage(std::ostream& err) {
  err << "Usage: quorvantel-daemon service <command>\n"
         "\n"
         "Commands:\n"
         "  install    Install the daemon as a system service (auto-start on login)\n"
         "  uninstall  Remove the system service\n"
         "  start      Start the installed service\n"
         "  stop       Stop the installed service\n"
         "  status     Show the current service status\n";
}

// Prints "<what>: <error>" to err and hands the error back.
qv::Status Report(std::ostream& err, std::string_view what, const Error& e) {
  err << what << ": " << e.Message() << "\n";
  return Fail(e);
}

// A service that is already there counts as success and is left untouched, so repeating the
// command is harmless and does not update its configuration.
qv::Status Install(Manager& m, std::ostream& out, std::ostream& err) {
  if (m.IsInstalled()) {
    out << "Service is already installed.\n"
           "To reinstall, run: quorvantel-daemon service uninstall && quorvantel-daemon service "
           "install\n";
    return Ok();
  }
  // Read only after the installed check, so a repeated install succeeds even when the environment
  // holds no valid configuration.
  const InstallConfig config = ConfigFromEnv();
  // Manager::Install relies on its caller for validation, so this check has to stay ahead of the
  // call.
  if (auto valid = config.Validate(); !valid) return Report(err, "Error", valid.error());
  if (auto done = m.Install(config); !done) {
    return Report(err, "Error installing service", done.error());
  }
  out << "Service installed successfully.\n"
         "The daemon will start automatically on login and restart after crashes.\n"
         "Use 'quorvantel-daemon service status' to check the service state.\n";
  return Ok();
}

// A missing service is success here, unlike in Start and Stop: the state asked for already holds.
qv::Status Uninstall(Manager& m, std::ostream& out, std::ostream& err) {
  if (!m.IsInstalled()) {
    out << "Service is not installed.\n";
    return Ok();
  }
  if (auto done = m.Uninstall(); !done) {
    return Report(err, "Error uninstalling service", done.error());
  }
  out << "Service uninstalled successfully.\n"
         "The daemon will no longer start automatically.\n";
  return Ok();
}

qv::Status Start(Manager& m, std::ostream& out, std::ostream& err) {
  if (!m.IsInstalled()) {
    out << "Service is not installed. Run 'quorvantel-daemon service install' first.\n";
    // The hint went to out and nothing goes to err; only this returned error makes the command
    // fail.
    return Fail(Error::New("service not installed"));
  }
  if (auto done = m.Start(); !done) return Report(err, "Error starting service", done.error());
  out << "Service started.\n";
  return Ok();
}

qv::Status Stop(Manager& m, std::ostream& out, std::ostream& err) {
  if (!m.IsInstalled()) {
    out << "Service is not installed.\n";
    return Fail(Error::New("service not installed"));
  }
  if (auto done = m.Stop(); !done) return Report(err, "Error stopping service", done.error());
  out << "Service stopped.\n";
  return Ok();
}

// An absent service arrives as the state "not_installed" rather than as an error, so the result is
// success whatever state is reported.
qv::Status PrintStatus(Manager& m, std::ostream& out, std::ostream& err) {
  auto st = m.Status();
  if (!st) return Report(err, "Error getting service status", st.error());
  if (st->Status == "running") {
    out << fmt::format("Service: running (PID {})\n", st->PID);
  } else if (st->Status == "stopped") {
    out << "Service: stopped\n";
  } else if (st->Status == "not_installed") {
    out << "Service: not installed\n"
           "Run 'quorvantel-daemon service install' to enable auto-start.\n";
  } else {
    // Covers "unknown" and any state without a branch of its own, printed as the manager spelled
    // it.
    out << "Service: " << st->Status << "\n";
  }
  if (!st->Message.empty()) out << st->Message << "\n";
  return Ok();
}

}  // namespace

qv::Status Run(Manager& manager, const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err) {
  // With no arguments the empty string matches no command and falls through to the usage.
  const std::string command = args.empty() ? "" : args.front();
  qv::Status result;
  if (command == "install") {
    result = Install(manager, out, err);
  } else if (command == "uninstall") {
    result = Uninstall(manager, out, err);
  } else if (command == "start") {
    result = Start(manager, out, err);
  } else if (command == "stop") {
    result = Stop(manager, out, err);
  } else if (command == "status") {
    result = PrintStatus(manager, out, err);
  } else {
    // Tests args, not command: {"Start"} is named as unknown before the usage, while an empty list
    // gets the usage alone. Both return the same error.
    if (!args.empty()) err << "unknown service command: " << command << "\n\n";
    PrintUsage(err);
    result = Fail(Error::New("no command specified"));
  }
  // Flushed on every path, so the text is not left in a buffer if the caller ends the process
  // right after.
  out.flush();
  err.flush();
  return result;
}

}  // namespace qv::host::service
