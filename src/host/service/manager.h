// The service manager contract behind the `service` subcommands, and the state it reports.
#pragma once

#include <string>

#include "base/error.h"
#include "host/service/install_config.h"

namespace qv::host::service {

struct ServiceStatus {
  // "running", "stopped", "unknown" or "not_installed".
  std::string Status;
  // The main process id while running, else 0.
  int PID = 0;
  // An explanation, possibly empty.
  std::string Message;
};

// One operating-system service for this user's executor. Operations run on the caller's thread
// and may block while the service manager's tool runs.
class Manager {
 public:
  virtual ~Manager() = default;
  // Writes and activates the service; `config` has been validated by the caller.
  virtual qv::Status Install(const InstallConfig& config) = 0;
  virtual bool IsInstalled() = 0;
  virtual qv::Status Start() = 0;
  virtual Result<ServiceStatus> Status() = 0;
  virtual qv::Status Stop() = 0;
  virtual qv::Status Uninstall() = 0;
};

}  // namespace qv::host::service
