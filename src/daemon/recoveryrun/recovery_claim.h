// The recovery claim: before a dispatch interrupted by a stop runs again, the daemon asks the
// coordinating server whether this executor may still run it (the server may have handed it to
// someone else meanwhile).
//
// The request is `POST <http base of the WebSocket URL>/api/daemon/dispatches/<id>/recovery-claim
// ?token=<executor token>` with no body; the answer {"allowed":true} grants it. Without a WebSocket
// URL (polling and queue-only operation) nobody is asked and the claim succeeds.
//
// The claim is retried after 3, 5, 30, 60 and 120 s on refusals, undecodable answers, transport
// errors and HTTP 408, 429 and 5xx; any other HTTP status (401, 403, 404, 409, ...) and the end of
// the caller's context are final. The executor token travels in the query, so no error made here
// holds the URL's query: transport errors carry the redacted URL only.
//
// Thread-safety: every function may run on any number of threads at once.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "daemon/config/config.h"
#include "task/dispatch/assignment.h"

namespace qv::daemon::recoveryrun {

namespace config = qv::daemon::config;
using task::dispatch::DispatchAssignment;

inline constexpr Sentinel kErrRecoveryClaimRejected{"server rejected recovery claim"};

// An answer outside 2xx: "server returned HTTP <status>: <trimmed body>".
class RecoveryClaimHTTPError final : public base::ErrorDetail {
 public:
  RecoveryClaimHTTPError(int status, std::string body)
      : StatusCode(status), Body(std::move(body)) {}
  std::string Message() const override;
  int StatusCode;
  std::string Body;  // trimmed
};

// Asks the server for permission to run `assignment` again; see the file comment.
using RecoveryClaimFunc = std::function<Status(const Context& ctx, const config::Config& cfg,
                                               const DispatchAssignment& assignment)>;

// Waits d unless ctx ends first; true when the whole duration passed.
using RecoveryClaimWait = std::function<bool(const Context& ctx, base::Duration d)>;

// 3 s, 5 s, 30 s, 60 s, 120 s.
std::vector<base::Duration> DefaultRecoveryClaimDelays();

// The recovery claim URL for cfg's WebSocket URL and executor token.
std::string RecoveryClaimURL(const config::Config& cfg, std::string_view dispatch_id);

// ClaimLocalRecoveryWithRetry with the default delays on the real clock.
Status ClaimLocalRecovery(const Context& ctx, const config::Config& cfg,
                          const DispatchAssignment& assignment);

// Succeeds at once without a WebSocket URL. Otherwise makes up to delays.size() + 1 attempts,
// waiting delays[k-1] after the k-th failure that RetryableRecoveryClaim accepts; returns the
// first success, the first final error, the last attempt's error, or ctx's error when ctx ends
// during a wait. `wait` defaults to a wait on the real clock.
Status ClaimLocalRecoveryWithRetry(const Context& ctx, const std::vector<base::Duration>& delays,
                                   const config::Config& cfg, const DispatchAssignment& assignment,
                                   const RecoveryClaimWait& wait = {});

// One request (30 s at most, at most 4096 bytes of the answer read). Errors: the transport's
// (ctx's error when ctx ends), RecoveryClaimHTTPError, "decode recovery claim: <cause>", or
// kErrRecoveryClaimRejected when "allowed" is false or absent.
Status ClaimLocalRecoveryOnce(const Context& ctx, const config::Config& cfg,
                              const DispatchAssignment& assignment);

// False for no error and for the end of a context; for a RecoveryClaimHTTPError true exactly for
// 408, 429 and 500 or above; true for every other error.
bool RetryableRecoveryClaim(const Status& err);

}  // namespace qv::daemon::recoveryrun
