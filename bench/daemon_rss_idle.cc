// The reference for daemon_rss_bench: a program linked against the same libraries as
// quorvantel-daemon that only announces itself and pauses until a signal ends it.
#include <unistd.h>

#include <cstdio>

#include "daemon/main/main.h"

int main(int argc, char** argv) {
  // Never true when run by the benchmark; keeps the daemon's code in the image.
  if (argc > 1000) return qv::daemon::main::Main(argc, argv);
  std::fputs("idle ready\n", stderr);
  std::fflush(stderr);
  for (;;) ::pause();
}
