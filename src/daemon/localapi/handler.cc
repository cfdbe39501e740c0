/*
 * Routes the requests of the local HTTP API and turns the outcome into an answer. A request comes
 * in synchronously or, for a local start, with a callback; both ways run inside a guard that turns
 * exceptions into a fixed 500. Routing settles path and method first, then the route's token is
 * checked (GET /health has none), then the dispatch id in the path, and after that a body is read
 * and decoded where the route takes one. Collaborators report through Status or Result, which is
 * mapped to an HTTP status here. The handler's options are set once at construction and only read
 * afterwards.
 */
#include "daemon/localapi/handler.h"

#include <atomic>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/hash.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "task/dispatch/assignment.h"
#include "task/dispatch/safe_id.h"
#include "record/telemetry/telemetry.h"

namespace qv::daemon::localapi {

namespace text = base::text;
using OJson = json::OrderedValue;

// Marks a hand-off failure as the caller's mistake. Handoff looks for this type through any
// wrapping and answers 400 instead of 500.
Error NewHandoffValidationError(const Error& cause) {
  return Error::Make<HandoffValidationError>(cause);
}

// The length test comes first, so "Bearer" (6 characters) yields "" at once. "Bearerabc" is long
// enough, but its first 7 characters are "Bearera" and do not match. "bearer   abc  " matches and
// is trimmed to "abc", while spaces inside the token are kept.
std::string BearerToken(std::string_view authorization) {
  if (authorization.size() <= 7 || !text::EqualFold(authorization.substr(0, 7), "bearer ")) {
    return "";
  }
  return std::string(text::TrimSpace(authorization.substr(7)));
}

HttpResponse JSONResponse(int status, const OJson& v) {
  return HttpResponse{status, "application/json", json::Compact(v) + "\n"};
}

HttpResponse ErrorResponse(int status, std::string_view message) {
  OJson o = OJson::object();
  o["error"] = message;
  return JSONResponse(status, o);
}

HttpResponse GuardedServe(const HttpRequest& r, const std::function<HttpResponse()>& serve) {
  try {
    return serve();
  } catch (const std::exception& e) {
    // The path is the caller's text, so it is quoted before it enters the log line.
    base::log::Printf("local api: {} {} failed: {}", r.Method, text::Quote(r.Path),
                      record::telemetry::RedactText(e.what()));
  } catch (...) {
    // A thrown value that is not a std::exception has no text to report, so only the method and
    // path are logged.
    base::log::Printf("local api: {} {} failed", r.Method, text::Quote(r.Path));
  }
  return ErrorResponse(500, "internal error");
}

namespace {

// The trailing slash matters: "/dispatches" alone does not match and stays the listing route, and
// cutting off the prefix leaves the id at the very start.
constexpr std::string_view kDispatchesPrefix = "/dispatches/";

// Plain text, unlike the JSON errors of the routes themselves. It also answers a known path with
// the wrong method, so there is no 405.
HttpResponse NotFound() {
  return HttpResponse{404, "text/plain; charset=utf-8", "404 page not found\n"};
}

HttpResponse Accepted() {
  OJson o = OJson::object();
  o["status"] = "accepted";
  return JSONResponse(202, o);
}

HttpResponse ErrorOf(int status, const Error& err) { return ErrorResponse(status, err.Message()); }

template <class T>
OJson EncodeList(const std::vector<T>& items) {
  // Starting from an array makes an empty vector encode as [] and not as null.
  OJson list = OJson::array();
  for (const T& item : items) list.push_back(json::ToOrdered(item));
  return list;
}

// Constant time in the length of the tokens, so a caller cannot find the token byte by byte.
bool SameToken(std::string_view a, std::string_view b) {
  return base::hash::ConstantTimeEqual(a, b);
}

// Who may use a route.
enum class Access { kControl, kDispatch };

// One value per row of kDispatchRoutes. A new one needs both a row there, which fixes its method
// and token, and a case in RunAction; without the case the route answers 404.
enum class Action {
  kEvents,
  kArtifacts,
  kCancel,
  kComment,
  kWorkitemStatus,
  kHandoff,
  kSubagents,
  kStepEvents,
  kAgentEvents,
  kRepoCheckout,
};

// The last two types are written with localapi:: because the members have the same names as their
// types.
struct RouteInfo {
  std::string_view Name;
  std::string_view Method;
  localapi::Action Action;
  localapi::Access Access;
};

// DispatchRoute looks a row up by name alone and compares the method afterwards, so each name may
// appear only once: a second row for the same name with another method would hide the first.
constexpr RouteInfo kDispatchRoutes[] = {
    {"events", "GET", Action::kEvents, Access::kControl},
    {"artifacts", "GET", Action::kArtifacts, Access::kControl},
    {"cancel", "POST", Action::kCancel, Access::kControl},
    {"comment", "POST", Action::kComment, Access::kDispatch},
    {"workitem-status", "POST", Action::kWorkitemStatus, Access::kDispatch},
    {"handoff", "POST", Action::kHandoff, Access::kDispatch},
    {"subagents", "POST", Action::kSubagents, Access::kDispatch},
    {"step-events", "POST", Action::kStepEvents, Access::kDispatch},
    {"agent-events", "POST", Action::kAgentEvents, Access::kDispatch},
    {"repo-checkout", "POST", Action::kRepoCheckout, Access::kDispatch},
};

Status ValidateStepEvent(const StepEvent& ev) {
  if (ev.StepID.empty()) return Fail(Error::New("stepId is required"));
  // Checked before the type, so {"stepId":"s1","state":"completed"} is told about
  // completion_requested and not merely that its type is missing. With type completion_requested
  // the same state passes.
  if (ev.State == "completed" && ev.Type != workflow::stepevent::kStepEventCompletionRequested) {
    return Fail(Error::New(
        "agent cannot directly mark a step completed; send completion_requested evidence"));
  }
  if (ev.Type.empty()) return Fail(Error::New("type is required"));
  if (ev.Type != workflow::stepevent::kStepEventProgress &&
      ev.Type != workflow::stepevent::kStepEventChecklistUpdated &&
      ev.Type != workflow::stepevent::kStepEventCompletionRequested) {
    return Fail(Errorf("unsupported step event type: {}", ev.Type));
  }
  return Ok();
}

// The body, read with the size cap; the refusal answer when it cannot be had.
Result<std::string> ReadBody(const HttpRequest& r, std::optional<HttpResponse>& refusal) {
  // Calling an empty std::function throws, which would turn a request without a body into a 500.
  if (!r.ReadBody) {
    refusal = ErrorResponse(400, "request body is required");
    return Fail(Error::New("request body is required"));
  }
  auto body = r.ReadBody(kMaxBodyBytes);
  if (!body) {
    // Too many bytes gives 413; any other read failure gives 400 with its own text.
    refusal = ErrorOf(body.error().Is(kErrBodyTooLarge) ? 413 : 400, body.error());
    return body;
  }
  return body;
}

// Holds the collaborators and the control token. Route picks the method that answers; the Check
// methods return a refusal, or nullopt to go on, so each caller has to return the refusal at once.
class Handler final : public HttpHandler {
 public:
  explicit Handler(ServerOptions opts) : options_(std::move(opts)) {}

  HttpResponse ServeHTTP(const HttpRequest& r) override {
    return GuardedServe(r, [&] { return Route(r); });
  }

  void ServeHTTPAsync(const HttpRequest& r, Respond respond) override {
    // Only the local start can be answered later. Every other request is answered before this call
    // returns.
    if (r.Method != "POST" || r.Path != "/dispatches/local") return respond(ServeHTTP(r));
    // Answered once: by the start, or with the fixed 500 when an exception leaves it first.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    // The starter may keep this callback beyond the call, so it owns a copy of respond and shares
    // the flag. The exchange lets the first answer through and drops later ones, for instance when
    // the starter answers and then throws.
    Respond once = [answered, respond](HttpResponse out) {
      if (!answered->exchange(true)) respond(std::move(out));
    };
    // The guard needs a response to return, so a default one with status 200 stands for "nothing
    // failed here". Refusals and the start's own answer go out through `once`, not through this
    // value.
    HttpResponse failed = GuardedServe(r, [&] {
      LocalDispatchAsync(r, once);
      return HttpResponse{};
    });
    // Anything but the 200 above is the guard's 500, sent unless an answer has already gone out.
    if (failed.Status != 200) once(std::move(failed));
  }

  bool ServesInline(const HttpRequest& r) const override {
    // Reads the state under a short lock and answers; never waits for anything.
    return r.Method == "GET" && r.Path == "/health";
  }

 private:
  HttpResponse Route(const HttpRequest& r) {
    if (r.Method == "GET" && r.Path == "/health") return Health(r);
    if (r.Method == "GET" && r.Path == "/runtimes") {
      // The token is checked before the provider is looked at, so a caller without it gets 401
      // whether or not state is configured.
      if (auto refused = CheckControl(r)) return *refused;
      // NoState returns an error of the same Result type, so a missing provider takes Listing's
      // ordinary 500 path.
      return Listing(State() ? State()->ListRuntimes(r.Ctx) : NoState<RuntimeInfo>());
    }
    if (r.Method == "GET" && r.Path == "/dispatches") {
      if (auto refused = CheckControl(r)) return *refused;
      return Listing(State() ? State()->ListDispatches(r.Ctx) : NoState<DispatchSummary>());
    }
    // Must stand before the prefix test. DispatchRoute would read "local" as a dispatch id, and a
    // bare id answers only GET, so the start would become a 404.
    if (r.Method == "POST" && r.Path == "/dispatches/local") return LocalDispatch(r);
    if (text::HasPrefix(r.Path, kDispatchesPrefix)) return DispatchRoute(r);
    return NotFound();
  }

  StateProvider* State() const { return options_.State.get(); }

  template <class T>
  static Result<std::vector<T>> NoState() {
    return Fail(Error::New("state provider is not configured"));
  }

  template <class T>
  static HttpResponse Listing(const Result<std::vector<T>>& items) {
    if (!items) return ErrorOf(500, items.error());
    return JSONResponse(200, EncodeList(*items));
  }

  HttpResponse Health(const HttpRequest& r) {
    if (!State()) return ErrorResponse(500, "state provider is not configured");
    auto h = State()->Health(r.Ctx);
    if (!h) return ErrorOf(500, h.error());
    return JSONResponse(200, json::ToOrdered(*h));
  }

  // The control token check; nullopt when the request carries the daemon's token.
  std::optional<HttpResponse> CheckControl(const HttpRequest& r) const {
    // An absent header, another scheme and an empty token all come back as "" and get the
    // "required" message. A token that was sent but does not match gets the "invalid" one, as does
    // any token while no control token is configured.
    const std::string token = BearerToken(r.Authorization);
    if (token.empty()) return ErrorResponse(401, "local API control token is required");
    if (options_.ControlToken.empty() || !SameToken(token, options_.ControlToken)) {
      return ErrorResponse(401, "invalid local API control token");
    }
    return std::nullopt;
  }

  // The dispatch bearer token check of the agent callbacks.
  std::optional<HttpResponse> CheckDispatchToken(const HttpRequest& r, const std::string& id) {
    // The id is still the raw path segment here; CheckSafeID runs after this check. The verifier
    // gets id and token together, so a token is judged for this one dispatch.
    const std::string token = BearerToken(r.Authorization);
    if (token.empty()) return ErrorResponse(401, "dispatch bearer token is required");
    if (!options_.Verifier) return ErrorResponse(401, "invalid dispatch token");
    if (Status st = options_.Verifier->VerifyDispatchToken(r.Ctx, id, token); !st) {
      return ErrorOf(401, st.error());
    }
    return std::nullopt;
  }

  HttpResponse LocalDispatch(const HttpRequest& r) {
    std::string body;
    if (auto refused = LocalDispatchChecks(r, &body)) return *refused;
    // The checks have already refused a missing starter, so the pointer is set here. This form
    // keeps its thread until the starter returns.
    return StartAnswer(options_.Starter->StartLocalDispatch(r.Ctx, body));
  }

  // The local start without a thread while its dispatch runs: answered when it ends.
  void LocalDispatchAsync(const HttpRequest& r, const Respond& respond) {
    std::string body;
    if (auto refused = LocalDispatchChecks(r, &body)) return respond(std::move(*refused));
    // Captures respond by value, because the callback may run after this method has returned.
    options_.Starter->StartLocalDispatchAsync(r.Ctx, body,
                                              [respond](Status st) { respond(StartAnswer(st)); });
  }

  // The refusal of a local start, or nullopt with its body.
  std::optional<HttpResponse> LocalDispatchChecks(const HttpRequest& r, std::string* out) {
    // The order decides which error a caller sees: token (401), missing starter (501), body (413
    // or 400), JSON syntax (400), ids (400). No body is read for a caller without the token.
    if (auto refused = CheckControl(r)) return *refused;
    if (!options_.Starter) return ErrorResponse(501, "local dispatch starter is not configured");
    std::optional<HttpResponse> refusal;
    auto body = ReadBody(r, refusal);
    if (!body) return *refusal;
    // Strict parsing refuses anything after the first value, so "{} {}" is a 400 here, while the
    // callbacks' DecodeRequestBody would accept it.
    auto value = json::ParseStrict(*body);
    if (!value) return ErrorResponse(400, "request body must be valid JSON");
    // The ids become directory and file names: refuse unsafe ones before anything is stored.
    // A body that does not decode is left to the starter, which reports why.
    if (auto a = task::dispatch::DecodeAssignmentJSON(*value)) {
      if (Status st = task::dispatch::CheckAssignmentIDs(*a); !st) {
        return ErrorOf(400, st.error());
      }
    }
    *out = std::move(*body);
    return std::nullopt;
  }

  // Maps a start's result: already running is 409, a daemon that cannot take the work now is 503,
  // any other failure is 500. The error is recognised through its wrapping, and the answer carries
  // the whole wrapped message. Both the waiting and the callback form use this, so they answer
  // alike.
  static HttpResponse StartAnswer(const Status& st) {
    if (!st) {
      if (st.error().As<DispatchRunningError>() != nullptr) return ErrorOf(409, st.error());
      const bool unavailable = st.error().Is(kErrDraining) ||
                               st.error().Is(kErrWorkspaceRootNotHeld) ||
                               st.error().As<DispatchLeftForNextStartError>() != nullptr;
      return ErrorOf(unavailable ? 503 : 500, st.error());
    }
    return Accepted();
  }

  HttpResponse DispatchRoute(const HttpRequest& r) {
    // "/dispatches/7/events" gives "7" and "events"; "/dispatches/7/" gives "7" and "", which
    // matches no route name and ends as 404.
    const std::vector<std::string> parts =
        text::Split(std::string_view(r.Path).substr(kDispatchesPrefix.size()), "/");
    if (parts[0].empty() || parts.size() > 2) return NotFound();
    const std::string& id = parts[0];
    if (parts.size() == 1) {
      // Method and shape are settled before the token, so an unknown route is 404 with or without
      // one.
      if (r.Method != "GET") return NotFound();
      if (auto refused = CheckControl(r)) return *refused;
      if (Status st = task::dispatch::CheckSafeID("dispatch id", id); !st) {
        return ErrorOf(400, st.error());
      }
      if (!State()) return ErrorResponse(500, "state provider is not configured");
      auto detail = State()->GetDispatch(r.Ctx, id);
      if (!detail) return ErrorOf(500, detail.error());
      return JSONResponse(200, json::ToOrdered(*detail));
    }
    const RouteInfo* info = nullptr;
    for (const RouteInfo& ri : kDispatchRoutes) {
      if (ri.Name == parts[1]) info = &ri;
    }
    if (info == nullptr || info->Method != r.Method) return NotFound();
    if (auto refused =
            info->Access == Access::kControl ? CheckControl(r) : CheckDispatchToken(r, id)) {
      return *refused;
    }
    // Past this point the id may be handed to sinks, which receive it unchanged. It comes after
    // the token check, so a caller without a valid token gets 401 even for a malformed id.
    if (Status st = task::dispatch::CheckSafeID("dispatch id", id); !st) {
      return ErrorOf(400, st.error());
    }
    return RunAction(r, id, info->Action);
  }

  // Reads and decodes the body into a route's record; the refusal answer on failure.
  template <class T>
  std::optional<HttpResponse> DecodeRequestBody(const HttpRequest& r, T& out) {
    std::optional<HttpResponse> refusal;
    auto body = ReadBody(r, refusal);
    if (!body) return refusal;
    // Only the first JSON value is looked at, as a stream decoder would.
    auto value = json::Parse(*body);
    if (!value) return ErrorOf(400, value.error());
    // `out` is assigned only when the whole record decodes. Required fields are not checked here:
    // a body of null can decode to an empty record, so each route tests the fields it needs.
    auto record = json::FromValue<T>(*value);
    if (!record) return ErrorOf(400, record.error());
    out = std::move(*record);
    return std::nullopt;
  }

  template <class S>
  S* Optional() const {
    // The cast gives null both when the sink lacks the interface and when there is no sink at all,
    // so either case ends in the route's 501.
    return dynamic_cast<S*>(options_.Sink.get());
  }

  // Any error of the sink is a 500 with its message, including a refusal such as a step that is
  // not active. A sink whose refusals should be 400 needs a type of its own, as Handoff has.
  static HttpResponse Outcome(const Status& st) {
    if (!st) return ErrorOf(500, st.error());
    return Accepted();
  }

  // Expects the token and id to be checked already. Routes with a body decode it first, then test
  // their fields, then look for the sink, so a bad body is a 400 even where the sink is missing.
  HttpResponse RunAction(const HttpRequest& r, const std::string& id, Action a) {
    switch (a) {
      case Action::kEvents: {
        auto* p = Optional<DispatchEventProvider>();
        if (p == nullptr) return ErrorResponse(501, "dispatch event provider is not configured");
        auto events = p->ListDispatchEvents(r.Ctx, id);
        if (!events) return ErrorOf(500, events.error());
        // EncodeEvent already yields JSON text, so the array is joined by hand: two events a and b
        // give "[a,b]", none gives "[]". One event that fails to encode turns the whole answer
        // into a 500, as nothing has been sent yet.
        std::string body = "[";
        for (size_t i = 0; i < events->size(); ++i) {
          auto line = record::events::EncodeEvent((*events)[i]);
          if (!line) return ErrorOf(500, line.error());
          if (i > 0) body += ",";
          body += *line;
        }
        body += "]\n";
        return HttpResponse{200, "application/json", std::move(body)};
      }
      case Action::kArtifacts: {
        auto* p = Optional<ArtifactProvider>();
        if (p == nullptr) return ErrorResponse(501, "artifact provider is not configured");
        return Listing(p->ListDispatchArtifacts(r.Ctx, id));
      }
      case Action::kCancel: {
        CancelRequest req;
        if (auto refused = DecodeRequestBody(r, req)) return *refused;
        auto* p = Optional<CancelSink>();
        if (p == nullptr) return ErrorResponse(501, "cancel sink is not configured");
        return Outcome(p->CancelDispatch(r.Ctx, id, req));
      }
      case Action::kComment: {
        CommentRequest req;
        if (auto refused = DecodeRequestBody(r, req)) return *refused;
        // Trimming serves the test only; the sink receives the text with its white space.
        if (text::TrimSpace(req.ContentMd).empty()) {
          return ErrorResponse(400, "contentMd is required");
        }
        auto* p = Optional<WorkitemActionSink>();
        if (p == nullptr) return ErrorResponse(501, "workitem action sink is not configured");
        return Outcome(p->PostWorkitemComment(r.Ctx, id, req));
      }
      case Action::kWorkitemStatus: {
        WorkitemStatusRequest req;
        if (auto refused = DecodeRequestBody(r, req)) return *refused;
        if (text::TrimSpace(req.Status).empty()) return ErrorResponse(400, "status is required");
        auto* p = Optional<WorkitemActionSink>();
        if (p == nullptr) return ErrorResponse(501, "workitem action sink is not configured");
        return Outcome(p->SetWorkitemStatus(r.Ctx, id, req));
      }
      case Action::kHandoff: return Handoff(r, id);
      case Action::kSubagents: {
        SubagentEvent ev;
        if (auto refused = DecodeRequestBody(r, ev)) return *refused;
        if (ev.SubagentID.empty()) return ErrorResponse(400, "subagentId is required");
        auto* p = Optional<SubagentEventSink>();
        if (p == nullptr) return ErrorResponse(501, "subagent event sink is not configured");
        return Outcome(p->AppendSubagentEvent(r.Ctx, id, ev));
      }
      case Action::kStepEvents: {
        StepEvent ev;
        if (auto refused = DecodeRequestBody(r, ev)) return *refused;
        if (Status st = ValidateStepEvent(ev); !st) return ErrorOf(400, st.error());
        // Appending step events belongs to EventSink itself and needs no cast, so a missing sink
        // is reported as 500 here and not as the 501 of an optional interface.
        if (!options_.Sink) return ErrorResponse(500, "event sink is not configured");
        return Outcome(options_.Sink->AppendStepEvent(r.Ctx, id, ev));
      }
      case Action::kAgentEvents: {
        AgentEvent ev;
        if (auto refused = DecodeRequestBody(r, ev)) return *refused;
        if (!options_.Sink) return ErrorResponse(500, "event sink is not configured");
        return Outcome(options_.Sink->AppendAgentEvent(r.Ctx, id, ev));
      }
      case Action::kRepoCheckout: {
        RepoCheckoutRequest req;
        if (auto refused = DecodeRequestBody(r, req)) return *refused;
        if (req.RepoID.empty()) return ErrorResponse(400, "repoId is required");
        auto* p = Optional<RepoCheckoutSink>();
        if (p == nullptr) return ErrorResponse(501, "repo checkout sink is not configured");
        auto result = p->CheckoutRepo(r.Ctx, id, req);
        if (!result) return ErrorOf(500, result.error());
        // Answers 202 like the other actions, but with the checkout's result in place of the fixed
        // "accepted" object.
        return JSONResponse(202, json::ToOrdered(*result));
      }
    }
    return NotFound();
  }

  HttpResponse Handoff(const HttpRequest& r, const std::string& id) {
    HandoffRequest req;
    if (auto refused = DecodeRequestBody(r, req)) return *refused;
    // The trimmed values are stored back, so the sink gets "qa" for " qa ". Comments and statuses
    // are passed on untrimmed.
    req.NextRole = std::string(text::TrimSpace(req.NextRole));
    req.Reason = std::string(text::TrimSpace(req.Reason));
    if (req.NextRole.empty()) return ErrorResponse(400, "nextRole is required");
    if (req.Reason.empty()) return ErrorResponse(400, "reason is required");
    auto* p = Optional<HandoffSink>();
    if (p == nullptr) return ErrorResponse(501, "handoff sink is not configured");
    if (Status st = p->SubmitHandoff(r.Ctx, id, req); !st) {
      if (const auto* invalid = st.error().As<HandoffValidationError>()) {
        // Sends the validation error's own message, without the context wrapped around it:
        // "unknown role ghost" and not a text starting with "resolve".
        return ErrorResponse(400, invalid->Message());
      }
      return ErrorOf(500, st.error());
    }
    return Accepted();
  }

  ServerOptions options_;
};

}  // namespace

std::shared_ptr<HttpHandler> NewServerWithOptions(ServerOptions opts) {
  return std::make_shared<Handler>(std::move(opts));
}

}  // namespace qv::daemon::localapi
