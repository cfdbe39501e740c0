// quorvantel-daemon: see main.h for the command line.
#include "daemon/main/main.h"

int main(int argc, char** argv) { return qv::daemon::main::Main(argc, argv); }
