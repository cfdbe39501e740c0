#include "base/crash_point.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace qv::base {

#ifdef QV_CRASH_POINTS

namespace {

// The names armed by `var`, each between commas: ",a,b,".
std::string ArmedNames(const char* var) {
  const char* v = std::getenv(var);
  return v == nullptr || *v == '\0' ? std::string() : "," + std::string(v) + ",";
}

bool Armed(const std::string& names, std::string_view point) {
  if (names.empty() || point.empty()) return false;
  return names.find("," + std::string(point) + ",") != std::string::npos;
}

}  // namespace

void CrashPoint(std::string_view point) {
  static const std::string kNames = ArmedNames("QV_TEST_CRASH_AT");
  if (!Armed(kNames, point)) return;
  const std::string line = "crash point " + std::string(point) + "\n";
  // Raw writes only: a crash does not wait for locks or buffers.
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  ::kill(::getpid(), SIGKILL);
  ::pause();
}

bool FailPoint(std::string_view point) {
  static const std::string kNames = ArmedNames("QV_TEST_FAIL_AT");
  return Armed(kNames, point);
}

#else

void CrashPoint(std::string_view) {}
bool FailPoint(std::string_view) { return false; }

#endif

}  // namespace qv::base
