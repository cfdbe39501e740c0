// The program's mode selection.
#pragma once

namespace qv::daemon::main {

// Picks one of three ways to run from the arguments (argv[0] is the program's own name):
//   - "--self-check" anywhere (with "--expected-version <v>"): prints the release identity as JSON
//     and returns 0, or logs "self-check failed: <cause>" and returns 1;
//   - a first argument "service": the service subcommand with the rest ("Error: <cause>" on
//     standard error and 1 when the manager cannot be made; 1 when the subcommand fails);
//   - otherwise the daemon (RunDaemon); further arguments are ignored.
// Returns the process's exit status.
int Main(int argc, char** argv);

}  // namespace qv::daemon::main
