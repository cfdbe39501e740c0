// The daemon's side of self-update: whether the running executable lies in the install layout,
// the commit of an update that this start completes, the return to the previous executable when
// a start after an update fails, and the update coordinator with the daemon's hooks.
//
// The install layout is "<home>/.quorvantel/bin/quorvantel-daemon" (any directory named
// ".quorvantel" holding "bin"), with the update transaction in ".update-state.json" beside the
// executable. Only a stable release running from that layout ever commits or rolls back a
// transaction, and a transaction is rolled back from here at most once (its rollbackAttempts must
// still be 0), so a previous executable that fails too is not swapped back and forth.
//
// Automatic update is off by default: then no coordinator is built and nothing contacts a
// registry; the commit and the start-up rollback still settle what an earlier process left.
//
// Thread-safety: the functions are called from the start-up thread; the coordinator's hooks run
// on its own task and only read what they were given.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "daemon/intake/daemon_state.h"
#include "daemon/serversession/result_sender.h"
#include "daemon/config/config.h"
#include "daemon/slots/pool.h"
#include "host/updater/coordinator.h"
#include "host/updater/installer.h"
#include "host/updater/release.h"
#include "host/updater/stager.h"
#include "host/workgate/gate.h"

namespace qv::daemon::main {

namespace slots = qv::daemon::slots;
namespace updater = host::updater;

// What the update wiring needs of the running process. RunningProcess() gives the real one;
// tests put a layout of their own and a recording exec in its place.
struct UpdateProcess {
  // The running release's version (normalised).
  std::string Version;
  // The running executable's path; an error when the system cannot tell.
  std::function<Result<std::string>()> ExecutablePath;
  // The process's own arguments, the program name first.
  std::function<Result<std::vector<std::string>>()> Args;
  // Replaces the running process by the executable at `path` with `argv` and the process's
  // environment. Returns only when that fails.
  std::function<Status(const std::string& path, const std::vector<std::string>& argv)> Exec;
};

// The running daemon: its built-in version, /proc/self/exe, /proc/self/cmdline and
// ReplaceProcess.
UpdateProcess RunningProcess();

// execve of `path` with `argv` and the current environment, after marking every descriptor above
// standard error close-on-exec (libraries open sockets without it, and a listening socket carried
// into the new image would keep it from binding its own port) and clearing the signal mask (the
// daemon blocks its stop signals in every thread). Returns "exec <path>: <reason>" on failure,
// with the mask restored.
Status ReplaceProcess(const std::string& path, const std::vector<std::string>& argv);

// True only when `version` is a stable release and the path's last three elements are
// ".quorvantel", "bin" and "quorvantel-daemon".
bool AutoUpdateSupported(std::string_view version, std::string_view executable_path);

// Whether a failed start tried to roll back to the previous executable (a rollback that works
// does not return) and, when not Succeeded, why it failed or why it could not be tried.
struct StartupRollback {
  bool Attempted = false;
  Status Succeeded;
};

// For a start that cannot listen or create its slot pool: when the transaction beside the
// executable is "swapped" to the running version and was never rolled back, restores the previous
// executable and replaces this process by it, with the same arguments. Returns only when nothing
// was attempted (the error then is that of finding the executable or reading the transaction) or
// when the restore or the exec failed.
StartupRollback AttemptStartupRollback(const UpdateProcess& proc = RunningProcess());

// At every start: commits a transaction "swapped" to the running version. Nothing outside the
// layout, for a development version, without a transaction or for another version. Errors: reading
// the transaction (other than a missing file) or the commit.
Status CommitStartedUpdate(const UpdateProcess& proc = RunningProcess());

// Not idle enough for an update: "<count> dispatches are active" while the pool holds slots
// (conversation turns included); "inspect result outbox: <cause>" when the sender's outbox cannot
// be listed. Outcomes still waiting in the outbox do not hold an update back. `sender` may be null.
Status StrictUpdateIdle(const slots::Pool& pool, serversession::TaskResultSender* sender);

// The candidate check: runs the candidate with "--self-check --expected-version <version>" under
// ctx. Exit status 0 passes; otherwise "candidate self-check: <cause>: <output>" with standard
// output and error together.
Status SelfCheckCandidate(const Context& ctx, const updater::Candidate& candidate);

// The update coordinator with everything it points to. Run it on a task of its own.
struct AutoUpdater {
  updater::RegistrySource Source;
  updater::Stager Stager;
  updater::UnixInstaller Installer;
  std::shared_ptr<host::workgate::Gate> Gate;
  updater::Coordinator Coordinator;

  explicit AutoUpdater(std::string bin_dir) : Installer(std::move(bin_dir)) {}
};

// Builds the coordinator when automatic update is on and the running executable is a stable
// release in the layout; null otherwise. Settles a transaction a crash left half-way first
// ("recover daemon update: <cause>"), and makes `state` report the coordinator's status. Fails
// when the executable's path cannot be found (also with automatic update off) or resolved. The
// drain gate is `gate`, the dispatch table's work gate.
Result<std::shared_ptr<AutoUpdater>> PrepareAutoUpdate(
    intake::DaemonState& state, std::shared_ptr<host::workgate::Gate> gate,
    std::shared_ptr<slots::Pool> pool, std::shared_ptr<serversession::TaskResultSender> sender,
    const config::Config& cfg, const UpdateProcess& proc = RunningProcess());

}  // namespace qv::daemon::main
