/*
 * Builds labelled errors and finds the shared home of an agent tool.
 */
#include "task/execenv/sys.h"

#include <cstdlib>

#include "base/fs.h"

namespace qv::task::execenv {

namespace fs = base::fs;

base::Error OpError(std::string_view op, std::string_view path, const base::Error& cause) {
  // Rebuilding from the errno, not the text, keeps the error recognisable to checks such as
  // IsNotExist.
  if (const auto* pe = cause.As<fs::PathError>()) return fs::MakePathError(op, path, pe->Err());
  return base::Wrapf(cause, "{} {}: {}", op, path, cause);
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  // Unset and set-but-empty look alike to callers.
  return v == nullptr ? "" : v;
}

std::string ResolveSharedHome(const char* env_var, std::string_view dir_name) {
  if (std::string configured = Getenv(env_var); !configured.empty()) {
    // The configured path is taken whole, without dir_name; if it cannot be made absolute, the
    // home directory is tried next.
    if (auto abs = fs::Abs(configured)) return *abs;
  }
  if (auto home = fs::HomeDir(); home && !home->empty()) return fs::Join(*home, dir_name);
  return fs::Join(fs::SystemTempDir(), dir_name);
}

}  // namespace qv::task::execenv
