// The `service` subcommands: install, uninstall, start, stop and status of the daemon's
// operating-system service.
#pragma once

#include <iostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "host/service/manager.h"

namespace qv::host::service {

// Runs the subcommand named by args[0] (exact, case-sensitive match; further arguments are
// ignored) against `manager`, printing every message itself to `out` and `err`. Returns the
// error that ends the process with exit status 1; success means exit status 0. No argument or an
// unknown word prints the usage and returns "no command specified"; "start" and "stop" on a
// service that is not installed return "service not installed".
qv::Status Run(Manager& manager, const std::vector<std::string>& args,
               std::ostream& out = std::cout, std::ostream& err = std::cerr);

}  // namespace qv::host::service
