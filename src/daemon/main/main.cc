#include "cmd/quorvantel-daemon/main.h"

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/malloc_policy.h"
#include "daemon/session/redact.h"
#include "cmd/quorvantel-daemon/startup.h"
#include "daemon/intake/task_runner.h"
#include "daemon/intake/version.h"
#include "daemon/service/run.h"
#include "daemon/service/systemd.h"

namespace qv::cmd::daemon {

int Main(int argc, char** argv) {
  base::KeepLargeAllocationsApart();
  installLogRedaction();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  const SelfCheckOutcome check = handleSelfCheck(args, std::cout);
  if (check.Handled) {
    if (!check.Passed) {
      base::log::Print("self-check failed: " + check.Passed.error().Message());
      return 1;
    }
    return 0;
  }

  if (!args.empty() && args[0] == "service") {
    auto manager = qv::daemon::service::NewManager();
    if (!manager) {
      std::fprintf(stderr, "Error: %s\n", manager.error().Message().c_str());
      return 1;
    }
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    return qv::daemon::service::Run(**manager, rest) ? 0 : 1;
  }

  // runDaemon catches at every task's edge; this is the edge of the main thread.
  int status = 1;
  runTask("daemon", [&] { status = runDaemon(); });
  return status;
}

}  // namespace qv::cmd::daemon
