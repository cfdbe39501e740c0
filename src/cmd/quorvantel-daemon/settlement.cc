/*
 * Start-up recovery finishes immediately by delegating to the daemon state.
 */
#include "cmd/quorvantel-daemon/settlement.h"

namespace qv::cmd::daemon {

void prepareRecoveryOnce(daemonState& state) { state.finishRecovery(); }

}  // namespace qv::cmd::daemon
