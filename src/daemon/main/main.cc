/*
 * Two process-wide setup calls run before the arguments are looked at, so they hold for each way
 * of running. The self-check is tried first, then the service subcommand, and the daemon is what
 * remains.
 */
#include "daemon/main/main.h"

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/malloc_policy.h"
#include "daemon/serversession/redact.h"
#include "daemon/main/startup.h"
#include "daemon/intake/task_runner.h"
#include "daemon/intake/version.h"
#include "host/service/run.h"
#include "host/service/systemd.h"

namespace qv::daemon::main {

int Main(int argc, char** argv) {
  base::KeepLargeAllocationsApart();
  serversession::InstallLogRedaction();
  // Skips argv[0]; with an argc of 0 both ends of the range are argv, so the list is empty instead
  // of starting past its end.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  const intake::SelfCheckOutcome check = intake::HandleSelfCheck(args, std::cout);
  if (check.Handled) {
    if (!check.Passed) {
      base::log::Print("self-check failed: " + check.Passed.error().Message());
      return 1;
    }
    return 0;
  }

  if (!args.empty() && args[0] == "service") {
    auto manager = host::service::NewManager();
    if (!manager) {
      std::fprintf(stderr, "Error: %s\n", manager.error().Message().c_str());
      return 1;
    }
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    return host::service::Run(**manager, rest) ? 0 : 1;
  }

  // RunDaemon catches at every task's edge; this is the edge of the main thread.
  int status = 1;
  // An exception that leaves RunDaemon skips the assignment, so status keeps its 1 and the process
  // exits as failed.
  intake::RunTask("daemon", [&] { status = RunDaemon(); });
  return status;
}

}  // namespace qv::daemon::main
