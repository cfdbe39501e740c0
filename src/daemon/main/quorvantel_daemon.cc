// quorvantel-daemon: see main.h for the command line.
#include "cmd/quorvantel-daemon/main.h"

int main(int argc, char** argv) { return qv::cmd::daemon::Main(argc, argv); }
