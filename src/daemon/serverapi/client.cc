/*
 * Turns each operation of the polling mode into one JSON POST, and its answer into a Status or a
 * decoded value. Reports about a dispatch go through PostDispatch, which builds the path, and on
 * to PostJSON; heartbeat, claim and registration call PostJSON directly. PostJSON encodes the
 * body, sets the read limits and makes a StatusError of an answer outside 2xx. IsTransient and
 * RetryAfter later look for that detail in the error, so putting a plain error in its place would
 * change what a caller tries again.
 */
#include "daemon/serverapi/client.h"

#include <fmt/format.h>

#include "base/http.h"
#include "base/json_fields.h"
#include "base/text.h"

namespace qv::daemon::serverapi {

namespace http = base::http;
using OJson = json::OrderedValue;

namespace {

// Error bodies are read only this far: enough to say what went wrong, little enough that a
// server failing on every request does not fill the log.
constexpr int64_t kErrorBodyBytes = 512;
// The largest claim answer taken: one assignment with its inline task package comes nowhere near
// it, and a bigger answer is cut off before it is buffered.
constexpr int64_t kMaxClaimAnswerBytes = int64_t{16} << 20;
// The registration answer holds one id.
constexpr int64_t kMaxRegistrationAnswerBytes = int64_t{1} << 20;
// The answer to a report is not read; this much of it is drained and the rest left unread.
constexpr int64_t kIgnoredAnswerBytes = 4096;

// An id as one path segment. PathEscape keeps "." and "..", which the HTTP client resolves as dot
// segments ("/dispatches/../ack" goes to "/ack"), so those two are escaped in full.
std::string Segment(std::string_view id) {
  // Only an id that is a dot segment as a whole needs this; one that merely contains dots goes
  // through PathEscape.
  if (id == ".") return "%2E";
  if (id == "..") return "%2E%2E";
  return http::PathEscape(id);
}

using json::kOmitEmpty;
using json::Member;

using Reg = RuntimeRegistration;

using Res = DispatchResult;

}  // namespace

// A StatusError means that an answer arrived, so its status alone decides: 503 gives true, 409
// false. The transport is asked only when there is no such detail.
bool IsTransient(const Error& err) {
  if (const auto* status = err.As<StatusError>()) return http::IsTransientStatus(status->Status());
  return http::IsTransportError(err);
}

// The time now matters only for the date form of the header; "60" gives 60 s whatever it is. A
// missing header was stored as empty text and, like text such as "soon", gives zero.
base::Duration RetryAfter(const Error& err, base::TimePoint now) {
  const auto* status = err.As<StatusError>();
  if (status == nullptr) return base::Duration::zero();
  return http::ParseRetryAfter(status->RetryAfter(), now);
}

// The answer pointer chooses how the body is treated: with one, the whole body is needed and an
// oversized one is an error; with null, only the status counts.
Status HTTPClient::PostJSON(const Context& ctx, const std::string& path, const OJson& body,
                            std::optional<std::string>* answer, int64_t max_answer) const {
  // Callers check their ids before they get here, so with both missing the id is what the error
  // names.
  if (BaseURL.empty()) return Fail(Error::New("server base URL is required"));
  std::string encoded;
  try {
    // Callers are promised errors, not exceptions, so a failure to encode is caught here and
    // nothing is sent.
    encoded = body.dump();
  } catch (const std::exception& e) {
    return Fail(Error::New(fmt::format("encode request: {}", e.what())));
  }
  http::Request req;
  req.Method = "POST";
  req.Url = BaseURL + path;
  req.Headers = {{"Content-Type", "application/json"}};
  req.Body = http::BytesBody{std::move(encoded)};
  req.Timeout = Timeout;
  if (answer != nullptr) {
    // Truncation stays off, because a JSON answer cut short could not be decoded.
    req.MaxResponseBytes = max_answer;
  } else {
    req.MaxResponseBytes = kIgnoredAnswerBytes;
    // A report the server has accepted must not fail because its answer is long, or the caller
    // might send it again.
    req.TruncateResponse = true;
  }
  req.MaxErrorResponseBytes = kErrorBodyBytes;
  QV_ASSIGN_OR_RETURN(http::Response resp, http::Do(ctx, req));
  if (resp.Status >= 200 && resp.Status <= 299) {
    if (answer != nullptr) {
      // 204 is kept apart from an empty 200 body: the first clears the optional, the second stores
      // an empty string that the caller then tries to decode.
      if (resp.Status == 204) {
        answer->reset();
      } else {
        *answer = std::move(resp.Body);
      }
    }
    return Ok();
  }
  // The cut comes before the trimming, so leading blanks count towards the 512 bytes.
  std::string_view text = resp.Body;
  if (text.size() > static_cast<size_t>(kErrorBodyBytes)) text = text.substr(0, kErrorBodyBytes);
  // The text names the path and not the whole URL, which keeps anything private in BaseURL out of
  // it.
  return Fail(Error::Make<StatusError>(
      fmt::format("POST {} returned {}: {}", path, resp.Status, base::text::TrimSpace(text)),
      resp.Status, resp.Headers.Get("Retry-After").value_or("")));
}

// An empty id would leave an empty path segment, so it is refused first. The action is inserted
// unescaped and has to be a plain word, as the literals passed below are.
Status HTTPClient::PostDispatch(const Context& ctx, const std::string& dispatch_id,
                                std::string_view action, const OJson& body) const {
  if (dispatch_id.empty()) return Fail(Error::New("dispatchId is required"));
  return PostJSON(ctx, fmt::format("/api/daemon/dispatches/{}/{}", Segment(dispatch_id), action),
                  body, nullptr, 0);
}

// Acknowledge and start send the bare assignment; cancel, complete and fail send a result with the
// assignment inside it.
Status HTTPClient::AckDispatch(const Context& ctx, const DispatchAssignment& a) {
  return PostDispatch(ctx, a.DispatchID, "ack", task::dispatch::EncodeAssignment(a));
}

Status HTTPClient::StartDispatch(const Context& ctx, const DispatchAssignment& a) {
  return PostDispatch(ctx, a.DispatchID, "start", task::dispatch::EncodeAssignment(a));
}

// The path's id comes from the nested assignment, so the result must carry it. Its State is sent
// as given and is not compared with the action.
Status HTTPClient::CancelDispatch(const Context& ctx, const DispatchResult& r) {
  return PostDispatch(ctx, r.Assignment.DispatchID, "cancel", json::ToOrdered(r));
}

Status HTTPClient::CompleteDispatch(const Context& ctx, const DispatchResult& r) {
  return PostDispatch(ctx, r.Assignment.DispatchID, "complete", json::ToOrdered(r));
}

Status HTTPClient::FailDispatch(const Context& ctx, const DispatchResult& r) {
  return PostDispatch(ctx, r.Assignment.DispatchID, "fail", json::ToOrdered(r));
}

Status HTTPClient::ReportDispatchProgress(const Context& ctx, const Progress& p) {
  return PostDispatch(ctx, p.DispatchID, "progress", json::ToOrdered(p));
}

Status HTTPClient::Heartbeat(const Context& ctx, const serverapi::Heartbeat& hb) {
  if (hb.RuntimeID.empty()) return Fail(Error::New("runtimeId is required"));
  return PostJSON(ctx, fmt::format("/api/daemon/runtimes/{}/heartbeat", Segment(hb.RuntimeID)),
                  json::ToOrdered(hb), nullptr, 0);
}

Result<std::optional<DispatchAssignment>> HTTPClient::ClaimDispatch(const Context& ctx,
                                                                    const ClaimRequest& req) {
  if (req.RuntimeID.empty()) return Fail(Error::New("runtimeId is required"));
  std::optional<std::string> answer;
  QV_RETURN_IF_ERROR(
      PostJSON(ctx, fmt::format("/api/daemon/runtimes/{}/dispatches/claim", Segment(req.RuntimeID)),
               json::ToOrdered(req), &answer, kMaxClaimAnswerBytes));
  // No work comes in three forms: a 204, an object without "dispatch", and "dispatch" set to null.
  // All give an empty optional, not an error.
  if (!answer) return std::optional<DispatchAssignment>();
  auto parsed = json::Parse(*answer);
  if (!parsed) return Fail(parsed.error().Wrap("decode response"));
  if (!parsed->is_object()) {
    return Fail(Error::New(fmt::format("decode response: cannot unmarshal {} into a claim answer",
                                       json::internal::JsonTypeName(*parsed))));
  }
  auto it = parsed->find("dispatch");
  if (it == parsed->end() || it->is_null()) return std::optional<DispatchAssignment>();
  DispatchAssignment a;
  // One member of the wrong type fails the whole claim, so a partly filled assignment is not
  // handed out.
  if (Status st = json::internal::DecodeInto(*it, a); !st) {
    return Fail(st.error().Wrap("decode response"));
  }
  return std::optional<DispatchAssignment>(std::move(a));
}

Result<RuntimeRegistrationResult> HTTPClient::RegisterRuntime(const Context& ctx,
                                                              const RuntimeRegistration& reg) {
  std::optional<std::string> answer;
  QV_RETURN_IF_ERROR(PostJSON(ctx, "/api/daemon/runtimes/register", json::ToOrdered(reg), &answer,
                              kMaxRegistrationAnswerBytes));
  RuntimeRegistrationResult out;
  // A 204 succeeds with an empty RuntimeID, and so does an object that lacks the key; success
  // alone does not prove that an id was given.
  if (!answer) return out;
  auto decoded = json::DecodeAs<RuntimeRegistrationResult>(*answer);
  if (!decoded) return Fail(decoded.error().Wrap("decode response"));
  return *decoded;
}

}  // namespace qv::daemon::serverapi
