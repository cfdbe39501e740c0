#include "cmd/quorvantel-daemon/settlement.h"

namespace qv::cmd::daemon {

startupRollback attemptStartupRollback() { return {}; }

}  // namespace qv::cmd::daemon
