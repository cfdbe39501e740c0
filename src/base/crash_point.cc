#include "base/crash_point.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace qv::base {

#ifdef QV_CRASH_POINTS

namespace {

// The armed names, each between commas: ",a,b,".
const std::string& armed() {
  static const std::string names = [] {
    const char* v = std::getenv("QV_TEST_CRASH_AT");
    return v == nullptr || *v == '\0' ? std::string() : "," + std::string(v) + ",";
  }();
  return names;
}

}  // namespace

void CrashPoint(std::string_view point) {
  const std::string& names = armed();
  if (names.empty() || point.empty()) return;
  if (names.find("," + std::string(point) + ",") == std::string::npos) return;
  const std::string line = "crash point " + std::string(point) + "\n";
  // Raw writes only: a crash does not wait for locks or buffers.
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  ::kill(::getpid(), SIGKILL);
  ::pause();
}

#else

void CrashPoint(std::string_view) {}

#endif

}  // namespace qv::base
