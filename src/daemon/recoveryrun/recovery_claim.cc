/*
 * Asks the server over HTTP whether an interrupted dispatch may run again, and repeats the
 * question while the failure looks temporary. ClaimLocalRecovery supplies the default schedule to
 * ClaimLocalRecoveryWithRetry, whose loop calls ClaimLocalRecoveryOnce and lets
 * RetryableRecoveryClaim decide whether another wait is worthwhile. No state is kept between
 * calls.
 */
#include "daemon/recoveryrun/recovery_claim.h"

#include <chrono>

#include "base/http.h"
#include "base/json.h"
#include "base/text.h"
#include "daemon/serversession/ws_session.h"
#include "daemon/websocket/conn.h"

namespace qv::daemon::recoveryrun {

namespace http = base::http;
namespace json = base::json;

namespace {

using namespace std::chrono_literals;

// Applies to one request, not to the series. With the default delays, six requests of up to 30 s
// and 218 s of waiting can add up to 398 s.
constexpr base::Duration kClaimRequestLimit = 30s;
constexpr int64_t kClaimAnswerLimit = 4096;

// The "allowed" member of the answer: true, false (also for null or when absent), or the reason
// the answer does not decode.
Result<bool> DecodeClaimAnswer(std::string_view body) {
  auto v = json::ParseStrict(body);
  if (!v) return Fail(v.error());
  if (v->is_null()) return false;
  if (!v->is_object()) return Fail(Error::New("recovery claim answer is not a JSON object"));
  // An exact "allowed" wins wherever it stands; otherwise the first key that differs only in case
  // is used. {"Allowed":false,"allowed":true} therefore gives true, and {"ALLOWED":true} does too.
  auto member = v->end();
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it.key() == "allowed") {
      member = it;
      break;
    }
    if (member == v->end() && base::text::EqualFold(it.key(), "allowed")) member = it;
  }
  if (member == v->end() || member->is_null()) return false;
  if (!member->is_boolean()) return Fail(Error::New("recovery claim \"allowed\" is not a boolean"));
  return member->get<bool>();
}

}  // namespace

std::string RecoveryClaimHTTPError::Message() const {
  return fmt::format("server returned HTTP {}: {}", StatusCode, Body);
}

std::vector<base::Duration> DefaultRecoveryClaimDelays() { return {3s, 5s, 30s, 60s, 120s}; }

std::string RecoveryClaimURL(const config::Config& cfg, std::string_view dispatch_id) {
  // Escaping the id keeps it a single path segment, so "4/2" becomes "4%2F2" and does not change
  // the route.
  return websocket::HttpBaseFromWS(cfg.ServerWSURL) + "/api/daemon/dispatches/" +
         http::PathEscape(dispatch_id) +
         "/recovery-claim?token=" + http::QueryEscape(cfg.ExecutorToken);
}

Status ClaimLocalRecovery(const Context& ctx, const config::Config& cfg,
                          const DispatchAssignment& assignment) {
  return ClaimLocalRecoveryWithRetry(ctx, DefaultRecoveryClaimDelays(), cfg, assignment);
}

Status ClaimLocalRecoveryWithRetry(const Context& ctx, const std::vector<base::Duration>& delays,
                                   const config::Config& cfg, const DispatchAssignment& assignment,
                                   const RecoveryClaimWait& wait) {
  if (cfg.ServerWSURL.empty()) return Ok();
  for (size_t k = 0;; ++k) {
    Status st = ClaimLocalRecoveryOnce(ctx, cfg, assignment);
    // k is the number of failures before this one. Testing it against the size comes before
    // delays[k] is read, so the index stays in range: five delays give requests at k = 0 to 5, and
    // an empty list gives a single request.
    if (st || k == delays.size() || !RetryableRecoveryClaim(st)) return st;
    const bool waited = wait ? wait(ctx, delays[k]) : serversession::SleepCtx(ctx, delays[k]);
    // The context's error replaces the last claim error, so the caller sees a stop and not a
    // refusal. The fallback covers a wait that reports false while the context holds no error.
    if (!waited) return Fail(ctx.Err().value_or(Error::Of(base::kErrCanceled)));
  }
}

Status ClaimLocalRecoveryOnce(const Context& ctx, const config::Config& cfg,
                              const DispatchAssignment& assignment) {
  http::Request req;
  req.Method = "POST";
  req.Url = RecoveryClaimURL(cfg, assignment.DispatchID);
  req.Timeout = kClaimRequestLimit;
  req.MaxResponseBytes = kClaimAnswerLimit;
  req.TruncateResponse = true;
  req.MaxErrorResponseBytes = kClaimAnswerLimit;
  QV_ASSIGN_OR_RETURN(http::Response resp, http::Do(ctx, req));
  // The status is checked before the body is decoded, so an error page that is not JSON is
  // reported with its status and not as a decoding failure.
  if (resp.Status < 200 || resp.Status > 299) {
    return Fail(Error::Make<RecoveryClaimHTTPError>(resp.Status,
                                                    std::string(base::text::TrimSpace(resp.Body))));
  }
  auto allowed = DecodeClaimAnswer(resp.Body);
  if (!allowed) return Fail(allowed.error().Wrap("decode recovery claim"));
  if (!*allowed) return Fail(kErrRecoveryClaimRejected);
  return Ok();
}

bool RetryableRecoveryClaim(const Status& err) {
  if (err) return false;
  const Error& e = err.error();
  // Is also finds the cancellation beneath added context, as in an error wrapped by the transport.
  if (e.Is(base::kErrCanceled)) return false;
  if (const auto* h = e.As<RecoveryClaimHTTPError>()) {
    return h->StatusCode == 408 || h->StatusCode == 429 || h->StatusCode >= 500;
  }
  // Refusals, undecodable answers, transport errors and an exceeded deadline arrive here, so a
  // request that ran into its own time limit is tried again.
  return true;
}

}  // namespace qv::daemon::recoveryrun
