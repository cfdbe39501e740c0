/*
 * Drives the handler directly with built requests and no socket. The fixture joins fakes for
 * state, sink, starter and token verifier; helpers send a request with the control token or a
 * dispatch's token, and tests compare the status and usually the exact body. The fakes record what
 * reached them, so a test can also show that a refused request got no further. Several tests send
 * requests that are wrong in more than one way, which pins the order of the checks. Tests change a
 * fake's fields between requests, or build another handler with fewer abilities.
 */
#include "daemon/localapi/handler.h"

#include <map>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/json.h"

namespace qv::daemon::localapi {
namespace {

const std::string kControl(64, 'c');

class FakeState : public StateProvider {
 public:
  Result<DispatchDetail> GetDispatch(const Context&, const std::string& id) override {
    // The text must not show up in the answer; AThrowingCollaboratorGetsAFixed500 relies on that.
    if (Throws) throw std::runtime_error("secret detail");
    // Echoes the id, so a test sees which one the route extracted. In the JSON the attempt 0 is
    // kept while the empty last field is left out.
    return DispatchDetail{id, "assigned", 0, ""};
  }
  // The result type is written with localapi:: because inside this class Health names the method.
  Result<localapi::Health> Health(const Context&) override {
    return localapi::Health{"ok", "inst-1", "", "disabled", "", ""};
  }
  Result<std::vector<DispatchSummary>> ListDispatches(const Context&) override {
    return std::vector<DispatchSummary>{{"7", "running", 1, "rt"}};
  }
  Result<std::vector<RuntimeInfo>> ListRuntimes(const Context&) override {
    return std::vector<RuntimeInfo>{{"rt_claude_default", "claude", true, "", ""}};
  }
  bool Throws = false;
};

// The two required methods only.
class BareSink : public EventSink {
 public:
  Status AppendAgentEvent(const Context&, const std::string& id, const AgentEvent& ev) override {
    std::lock_guard lk(Mu);
    Calls.push_back("agent " + id + " " + ev.Type);
    return Ok();
  }
  Status AppendStepEvent(const Context&, const std::string& id, const StepEvent& ev) override {
    std::lock_guard lk(Mu);
    Calls.push_back("step " + id + " " + ev.StepID + " " + ev.Type);
    // The call is recorded before it is refused, so a refused step still appears in Calls.
    if (!StepRefusal.empty()) return Fail(Error::New(StepRefusal));
    return Ok();
  }
  std::mutex Mu;
  std::vector<std::string> Calls;
  // When not empty, AppendStepEvent fails with this text.
  std::string StepRefusal;
};

// Every optional sink as well.
class FullSink : public BareSink,
                 public ArtifactProvider,
                 public CancelSink,
                 public DispatchEventProvider,
                 public HandoffSink,
                 public RepoCheckoutSink,
                 public SubagentEventSink,
                 public WorkitemActionSink {
 public:
  Result<std::vector<ArtifactSummary>> ListDispatchArtifacts(const Context&,
                                                             const std::string&) override {
    return std::vector<ArtifactSummary>{{"out/a.md", "report", "", 12}};
  }
  Status CancelDispatch(const Context&, const std::string& id, const CancelRequest& r) override {
    Calls.push_back("cancel " + id + " " + r.Reason);
    return Ok();
  }
  Result<std::vector<RuntimeEvent>> ListDispatchEvents(const Context&,
                                                       const std::string& id) override {
    RuntimeEvent e;
    // Built from the id, so the events answer for dispatch 7 begins with "7:1".
    e.EventID = id + ":1";
    e.Seq = 1;
    e.DispatchID = id;
    e.Type = "dispatch.started";
    return std::vector<RuntimeEvent>{e};
  }
  Status SubmitHandoff(const Context&, const std::string& id, const HandoffRequest& r) override {
    // The brackets make leading and trailing spaces visible, so tests can tell trimmed values from
    // untrimmed ones.
    Calls.push_back("handoff " + id + " [" + r.NextRole + "] [" + r.Reason + "]");
    if (r.NextRole == "ghost") {
      // Wrapped on purpose: the handler has to find the validation error beneath the added
      // context. The role "broken" below gives an ordinary error for comparison.
      return Fail(NewHandoffValidationError(Error::New("unknown role ghost")).Wrap("resolve"));
    }
    if (r.NextRole == "broken") return Fail(Error::New("disk full"));
    return Ok();
  }
  Result<RepoCheckoutResult> CheckoutRepo(const Context&, const std::string&,
                                          const RepoCheckoutRequest& r) override {
    return RepoCheckoutResult{r.RepoID, "/ws/repos/" + r.RepoID, "abc", ""};
  }
  Status AppendSubagentEvent(const Context&, const std::string& id,
                             const SubagentEvent& ev) override {
    Calls.push_back("subagent " + id + " " + ev.SubagentID);
    return Ok();
  }
  Status PostWorkitemComment(const Context&, const std::string& id,
                             const CommentRequest& r) override {
    Calls.push_back("comment " + id + " [" + r.ContentMd + "]");
    return Ok();
  }
  Status SetWorkitemStatus(const Context&, const std::string& id,
                           const WorkitemStatusRequest& r) override {
    Calls.push_back("status " + id + " [" + r.Status + "]");
    return Ok();
  }
};

// Accepts a token only for the dispatch it is listed under; an unknown id and a wrong token fail
// with the same message.
class FakeVerifier : public TokenVerifier {
 public:
  Status VerifyDispatchToken(const Context&, const std::string& id,
                             const std::string& token) override {
    auto it = Tokens.find(id);
    if (it == Tokens.end() || it->second != token)
      return Fail(Error::New("invalid dispatch token"));
    return Ok();
  }
  // "a b" is an id the handler refuses as unsafe. Having a valid token for it lets a request pass
  // the token check and reach the id check.
  std::map<std::string, std::string> Tokens{{"7", "tok7"}, {"8", "tok8"}, {"a b", "tokab"}};
};

// Implements the synchronous start, which is the one ServeHTTP uses. It returns whatever Outcome
// holds and keeps each body it was given.
class FakeStarter : public LocalDispatchStarter {
 public:
  Status StartLocalDispatch(const Context&, std::string_view body) override {
    // The view is copied into a string, because it refers to a body owned by the request being
    // served.
    Bodies.emplace_back(body);
    return Outcome;
  }
  std::vector<std::string> Bodies;
  // A default Status is success, so a start is accepted until a test sets an error.
  Status Outcome;
};

class HandlerTest : public ::testing::Test {
 protected:
  // The fakes are declared further down but have initializers, so they exist before this
  // constructor body runs.
  HandlerTest() { Build(full_); }

  void Build(std::shared_ptr<EventSink> sink) {
    // The order follows the fields of ServerOptions: state, sink, starter, verifier, control
    // token. Only the sink varies; the other fakes stay the same objects, so changes made to them
    // reach the new handler too.
    handler_ = NewServerWithOptions({state_, std::move(sink), starter_, verifier_, kControl});
  }

  HttpResponse Do(std::string method, std::string path, std::string auth = "",
                  std::optional<std::string> body = std::nullopt) {
    HttpRequest r;
    r.Method = std::move(method);
    r.Path = std::move(path);
    r.Authorization = std::move(auth);
    std::string b = body.value_or("");
    // Always set, so a request without a body reads as an empty string and not as a missing
    // reader. It keeps the contract of HttpRequest: more than `limit` bytes fail with
    // kErrBodyTooLarge, and exactly `limit` bytes pass.
    r.ReadBody = [b](size_t limit) -> Result<std::string> {
      if (b.size() > limit) return Fail(kErrBodyTooLarge);
      return b;
    };
    return handler_->ServeHTTP(r);
  }
  HttpResponse Control(std::string method, std::string path, std::string body = "") {
    return Do(std::move(method), std::move(path), "Bearer " + kControl, std::move(body));
  }
  // The default token belongs to dispatch 7, so a path with another id needs its own token as the
  // third argument.
  HttpResponse Callback(std::string path, std::string body, std::string token = "tok7") {
    return Do("POST", std::move(path), "Bearer " + token, std::move(body));
  }

  // Encodes the message as JSON, so quotes in it are escaped as in the real answer; the unsafe id
  // messages contain some.
  static std::string Err(std::string_view message) {
    base::json::OrderedValue o = {{"error", message}};
    return base::json::Compact(o) + "\n";
  }

  std::shared_ptr<FakeState> state_ = std::make_shared<FakeState>();
  std::shared_ptr<FullSink> full_ = std::make_shared<FullSink>();
  std::shared_ptr<FakeStarter> starter_ = std::make_shared<FakeStarter>();
  std::shared_ptr<FakeVerifier> verifier_ = std::make_shared<FakeVerifier>();
  std::shared_ptr<HttpHandler> handler_;
};

// Stores the answer in r_, so the request is sent once although status and body are both checked.
// Being a macro, it reports a failure at the line of the test, and the do/while makes it a single
// statement.
#define EXPECT_ANSWER(resp, status, body)    \
  do {                                       \
    HttpResponse r_ = (resp);                \
    EXPECT_EQ(r_.Status, status) << r_.Body; \
    EXPECT_EQ(r_.Body, body);                \
  } while (0)

// The edges are the 7 characters of the scheme with its space, compared in any case, and the
// trimming after them. "Bearer" and "Bearer    " hold no token, "Bearerabc" lacks the space, and
// "a b" keeps its inner space.
TEST(BearerTokenTest, Parsing) {
  const std::pair<const char*, const char*> cases[] = {
      {"Bearer abc", "abc"}, {"bearer   abc  ", "abc"}, {"BeArEr x", "x"}, {"Bearer", ""},
      {"Bearer    ", ""},    {"Basic abc", ""},         {"Bearerabc", ""}, {"", ""},
      {"Bearer a b", "a b"},
  };
  for (const auto& [header, want] : cases) EXPECT_EQ(BearerToken(header), want) << header;
}

// Pins the exact JSON: the order of the members, empty optional strings left out, and one newline
// at the end.
TEST_F(HandlerTest, StatusRoutes) {
  EXPECT_ANSWER(Do("GET", "/health"), 200,
                R"({"status":"ok","instanceId":"inst-1","updateState":"disabled"})"
                "\n");
  EXPECT_EQ(Do("GET", "/health").ContentType, "application/json");
  EXPECT_ANSWER(Control("GET", "/runtimes"), 200,
                R"([{"id":"rt_claude_default","provider":"claude","available":true}])"
                "\n");
  EXPECT_ANSWER(Control("GET", "/dispatches"), 200,
                R"([{"dispatchId":"7","state":"running","attempt":1,"runtimeId":"rt"}])"
                "\n");
  EXPECT_ANSWER(Control("GET", "/dispatches/7"), 200,
                R"({"dispatchId":"7","state":"assigned","attempt":0})"
                "\n");
  EXPECT_ANSWER(Control("GET", "/dispatches/7/artifacts"), 200,
                R"([{"path":"out/a.md","kind":"report","sizeBytes":12}])"
                "\n");
  HttpResponse events = Control("GET", "/dispatches/7/events");
  EXPECT_EQ(events.Status, 200);
  // Only the start and end of the events answer are compared, which leaves the remaining members
  // of an event open here.
  EXPECT_TRUE(events.Body.starts_with(R"([{"eventId":"7:1","seq":1,)")) << events.Body;
  EXPECT_TRUE(events.Body.ends_with("}]\n"));
}

TEST_F(HandlerTest, RoutingCorners) {
  // "local" is a dispatch id under GET.
  EXPECT_ANSWER(Control("GET", "/dispatches/local"), 200,
                R"({"dispatchId":"local","state":"assigned","attempt":0})"
                "\n");
  // The ways to miss a route: an empty second segment, an empty id, a third segment, a known route
  // with the wrong method, and an unknown path. HEAD is not treated as GET.
  const std::pair<const char*, const char*> not_found[] = {
      {"POST", "/dispatches/local/"},
      {"GET", "/dispatches/7/"},
      {"GET", "/dispatches//events"},
      {"GET", "/dispatches/7/cancel"},
      {"POST", "/dispatches/7/events"},
      {"GET", "/dispatches/"},
      {"GET", "/dispatches/7/events/x"},
      {"HEAD", "/health"},
      {"POST", "/health"},
      {"GET", "/nothing"},
      {"POST", "/dispatches/7"},
      {"GET", "/dispatches/7/step-events"},
  };
  for (const auto& [method, path] : not_found) {
    // Unknown routes are 404 with or without a token: routing comes first.
    for (const std::string& auth : {std::string(), "Bearer " + kControl}) {
      HttpResponse r = Do(method, path, auth);
      EXPECT_EQ(r.Status, 404) << method << " " << path;
      EXPECT_EQ(r.Body, "404 page not found\n");
    }
  }
}

TEST_F(HandlerTest, ControlRoutesNeedTheControlToken) {
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/runtimes"},
      {"GET", "/dispatches"},
      {"POST", "/dispatches/local"},
      {"GET", "/dispatches/7"},
      {"GET", "/dispatches/7/events"},
      {"GET", "/dispatches/7/artifacts"},
      {"POST", "/dispatches/7/cancel"},
  };
  for (const auto& [method, path] : routes) {
    // The body "{}" is valid JSON, so bad syntax cannot be the reason for any of these refusals.
    EXPECT_ANSWER(Do(method, path, "", "{}"), 401, Err("local API control token is required"));
    // A scheme without a token counts as no token, hence "required" and not "invalid".
    EXPECT_ANSWER(Do(method, path, "Bearer", "{}"), 401,
                  Err("local API control token is required"));
    EXPECT_ANSWER(Do(method, path, "Bearer " + std::string(64, 'd'), "{}"), 401,
                  Err("invalid local API control token"));
    // A dispatch's own token opens nothing here.
    EXPECT_ANSWER(Do(method, path, "Bearer tok7", "{}"), 401,
                  Err("invalid local API control token"));
  }
  // The control token does not open an agent callback.
  EXPECT_ANSWER(
      Callback("/dispatches/7/step-events", R"({"stepId":"s1","type":"progress"})", kControl), 401,
      Err("invalid dispatch token"));
  // Neither a sink nor the starter was called by any of the refused requests.
  EXPECT_TRUE(full_->Calls.empty());
  EXPECT_TRUE(starter_->Bodies.empty());
}

// Every agent callback takes only the bearer token of its own dispatch: neither the control token
// nor another dispatch's token opens it.
TEST_F(HandlerTest, CallbackRoutesTakeOnlyTheirDispatchToken) {
  for (const char* route : {"step-events", "agent-events", "subagents", "comment",
                            "workitem-status", "handoff", "repo-checkout"}) {
    const std::string path = std::string("/dispatches/7/") + route;
    // With a good token, "{}" would fail the field check of step-events with 400. The 401 shows
    // that the token is judged before the fields.
    EXPECT_ANSWER(Do("POST", path, "", "{}"), 401, Err("dispatch bearer token is required"));
    EXPECT_ANSWER(Callback(path, "{}", kControl), 401, Err("invalid dispatch token"));
    // "tok8" is a good token, but for dispatch 8.
    EXPECT_ANSWER(Callback(path, "{}", "tok8"), 401, Err("invalid dispatch token"));
    EXPECT_ANSWER(Callback(path, "{}", "wrong"), 401, Err("invalid dispatch token"));
  }
  EXPECT_TRUE(full_->Calls.empty());
}

TEST_F(HandlerTest, TheTokenIsCheckedBeforeAnythingElseOfTheRoute) {
  // This sink cannot cancel and the body below is not JSON, so the request could also have ended
  // in 501 or 400. Without a token it must be 401.
  Build(std::make_shared<BareSink>());
  EXPECT_ANSWER(Do("POST", "/dispatches/7/cancel", "", "not json"), 401,
                Err("local API control token is required"));
  EXPECT_ANSWER(Do("GET", "/dispatches/a%20b", ""), 401,
                Err("local API control token is required"));
  EXPECT_ANSWER(Do("GET", "/dispatches/7/events", ""), 401,
                Err("local API control token is required"));
  // Made directly, because Build always passes a starter. Without a token the missing starter is
  // not revealed; with the control token the answer is 501.
  handler_ = NewServerWithOptions({state_, full_, nullptr, verifier_, kControl});
  EXPECT_ANSWER(Do("POST", "/dispatches/local", "", "{}"), 401,
                Err("local API control token is required"));
  EXPECT_ANSWER(Control("POST", "/dispatches/local", "{}"), 501,
                Err("local dispatch starter is not configured"));
}

TEST_F(HandlerTest, UnsafeDispatchIdsInThePath) {
  EXPECT_ANSWER(Control("GET", "/dispatches/a b"), 400, Err("unsafe dispatch id \"a b\""));
  // The handler does not resolve dot segments: the path splits into ".." and "events", and the id
  // check refuses the first.
  EXPECT_ANSWER(Control("GET", "/dispatches/../events"), 400, Err("unsafe dispatch id \"..\""));
  // HttpRequest.Path counts as decoded already, so "%2f" is not decoded again. "..%2f" stays one
  // segment and is refused as an id.
  EXPECT_ANSWER(Control("POST", "/dispatches/..%2f/cancel", "{}"), 400,
                Err("unsafe dispatch id \"..%2f\""));
  // A callback is checked after its token.
  EXPECT_ANSWER(Callback("/dispatches/a b/agent-events", R"({"type":"x"})", "tokab"), 400,
                Err("unsafe dispatch id \"a b\""));
  EXPECT_TRUE(full_->Calls.empty());
}

TEST_F(HandlerTest, LocalStart) {
  EXPECT_ANSWER(Control("POST", "/dispatches/local", R"({"dispatchId":"12"})"), 202,
                R"({"status":"accepted"})"
                "\n");
  // The starter gets the body exactly as it was sent, not a re-encoded form.
  EXPECT_EQ(starter_->Bodies, std::vector<std::string>{R"({"dispatchId":"12"})"});

  // Wrapped, to show that the cause still decides the status while the answer carries the full
  // message with its prefix.
  starter_->Outcome = Fail(Error::Of(kErrDraining).Wrap("start local dispatch"));
  EXPECT_ANSWER(Control("POST", "/dispatches/local", "{}"), 503,
                Err("start local dispatch: daemon is draining for update"));
  starter_->Outcome = Fail(Error::Of(kErrWorkspaceRootNotHeld));
  EXPECT_ANSWER(Control("POST", "/dispatches/local", "{}"), 503,
                Err("workspace root is no longer held by this daemon; it takes no new work until "
                    "it holds the directory at that path"));
  starter_->Outcome = Fail(Error::Make<DispatchLeftForNextStartError>("12"));
  EXPECT_ANSWER(Control("POST", "/dispatches/local", "{}"), 503,
                Err("daemon stopping: dispatch 12 is left for the next start"));
  // An error of no special type falls through to 500.
  starter_->Outcome = Fail(Error::New("execute dispatch: agent failed"));
  EXPECT_ANSWER(Control("POST", "/dispatches/local", "{}"), 500,
                Err("execute dispatch: agent failed"));

  // Forgets the starts above, so that the empty list after the loop proves no refused body reached
  // the starter.
  starter_->Bodies.clear();
  // Three bodies that are not exactly one JSON value, then unsafe ids in three different fields.
  // The last entry spells its key "DispatchID": the id is found and refused despite the different
  // case.
  const std::pair<const char*, const char*> refused[] = {
      {"not json", "request body must be valid JSON"},
      {"{} {}", "request body must be valid JSON"},
      {"", "request body must be valid JSON"},
      {R"({"dispatchId":"../x"})", "unsafe dispatchId \"../x\""},
      {R"({"dispatchId":"1","tenantId":"a/b"})", "unsafe tenantId \"a/b\""},
      {R"({"dispatchId":"1","workitemId":".."})", "unsafe workitemId \"..\""},
      {R"({"DispatchID":"x/y"})", "unsafe dispatchId \"x/y\""},
  };
  for (const auto& [body, message] : refused) {
    EXPECT_ANSWER(Control("POST", "/dispatches/local", body), 400, Err(message));
  }
  EXPECT_TRUE(starter_->Bodies.empty());
  // A body that does not decode as an assignment is the starter's to refuse.
  starter_->Outcome = Ok();
  EXPECT_EQ(Control("POST", "/dispatches/local", R"({"dispatchId":5})").Status, 202);
}

TEST_F(HandlerTest, OversizedBodiesAre413) {
  // One byte over the limit: 16777217 spaces. Read in full they would be refused with 400 as JSON,
  // so the 413 shows that size is judged first.
  const std::string big(kMaxBodyBytes + 1, ' ');
  EXPECT_ANSWER(Control("POST", "/dispatches/local", big), 413,
                Err("request body exceeds 16777216 bytes"));
  EXPECT_ANSWER(Callback("/dispatches/7/step-events", big), 413,
                Err("request body exceeds 16777216 bytes"));
  EXPECT_TRUE(starter_->Bodies.empty());
  EXPECT_TRUE(full_->Calls.empty());
}

TEST_F(HandlerTest, DispatchTokenOfTheCallbacks) {
  const std::string ev = R"({"stepId":"s1","type":"progress"})";
  EXPECT_ANSWER(Do("POST", "/dispatches/7/step-events", "", ev), 401,
                Err("dispatch bearer token is required"));
  // Only spaces follow the scheme, so the trimmed token is empty and counts as absent.
  EXPECT_ANSWER(Do("POST", "/dispatches/7/step-events", "Bearer   ", ev), 401,
                Err("dispatch bearer token is required"));
  // The token of dispatch 7 used on the path of dispatch 8.
  EXPECT_ANSWER(Callback("/dispatches/8/step-events", ev, "tok7"), 401,
                Err("invalid dispatch token"));
  // Lower-case scheme and extra spaces are accepted, and the verifier sees plain "tok7".
  EXPECT_ANSWER(Do("POST", "/dispatches/7/step-events", "bearer   tok7  ", ev), 202,
                R"({"status":"accepted"})"
                "\n");
  // Exactly one entry: the three refused requests before it left no trace in the sink.
  EXPECT_EQ(full_->Calls, std::vector<std::string>{"step 7 s1 progress"});
}

TEST_F(HandlerTest, StepEventChecks) {
  // The third entry has neither type nor permission to complete, and the completion message wins,
  // which fixes the order of the two checks. The second shows that a valid type does not help
  // either.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"type":"progress"})", "stepId is required"},
      {R"({"stepId":"s1","type":"progress","state":"completed"})",
       "agent cannot directly mark a step completed; send completion_requested evidence"},
      {R"({"stepId":"s1","state":"completed"})",
       "agent cannot directly mark a step completed; send completion_requested evidence"},
      {R"({"stepId":"s1"})", "type is required"},
      {R"({"stepId":"s1","type":"done"})", "unsupported step event type: done"},
  };
  for (const auto& [body, message] : refused) {
    EXPECT_ANSWER(Callback("/dispatches/7/step-events", body), 400, Err(message));
  }
  EXPECT_TRUE(full_->Calls.empty());
  // The one combination in which the state "completed" is let through to the sink.
  EXPECT_EQ(Callback("/dispatches/7/step-events",
                     R"({"stepId":"s1","type":"completion_requested","state":"completed"})")
                .Status,
            202);
  // The event is well formed and it is the sink that refuses it, so the answer is 500 with the
  // sink's text and not 400.
  full_->StepRefusal = "step s2 is not active; current active step is s1";
  EXPECT_ANSWER(Callback("/dispatches/7/step-events", R"({"stepId":"s2","type":"progress"})"), 500,
                Err("step s2 is not active; current active step is s1"));
}

TEST_F(HandlerTest, CallbackBodiesAndFieldChecks) {
  // Decoding: an empty body fails in the JSON reader; trailing data is not looked at.
  HttpResponse empty = Callback("/dispatches/7/comment", "");
  EXPECT_EQ(empty.Status, 400);
  EXPECT_NE(empty.Body.find("\"error\""), std::string::npos);
  EXPECT_EQ(Callback("/dispatches/7/comment", R"({"contentMd":"hi"} trailing)").Status, 202);
  // Valid JSON with a number where a string belongs fails while decoding, before the field check.
  EXPECT_EQ(Callback("/dispatches/7/comment", R"({"contentMd":5})").Status, 400);

  EXPECT_ANSWER(Callback("/dispatches/7/comment", R"({"contentMd":"   "})"), 400,
                Err("contentMd is required"));
  EXPECT_ANSWER(Callback("/dispatches/7/workitem-status", R"({"status":" \t"})"), 400,
                Err("status is required"));
  // Both fields are blank; nextRole is reported because it is checked first.
  EXPECT_ANSWER(Callback("/dispatches/7/handoff", R"({"nextRole":"  ","reason":""})"), 400,
                Err("nextRole is required"));
  EXPECT_ANSWER(Callback("/dispatches/7/handoff", R"({"nextRole":"qa","reason":" "})"), 400,
                Err("reason is required"));
  EXPECT_ANSWER(Callback("/dispatches/7/subagents", R"({"name":"x"})"), 400,
                Err("subagentId is required"));
  EXPECT_ANSWER(Callback("/dispatches/7/repo-checkout", R"({"checkout":{}})"), 400,
                Err("repoId is required"));

  // The comment accepted above, the one with trailing data, is already recorded and would upset
  // the exact list below.
  full_->Calls.clear();
  EXPECT_EQ(Callback("/dispatches/7/comment", R"({"contentMd":" hi "})").Status, 202);
  EXPECT_EQ(Callback("/dispatches/7/workitem-status", R"({"status":" done "})").Status, 202);
  // The unknown member "extra" is ignored and not refused.
  EXPECT_EQ(Callback("/dispatches/7/handoff", R"({"nextRole":" qa ","reason":" ready ","extra":1})")
                .Status,
            202);
  EXPECT_EQ(Callback("/dispatches/7/subagents", R"({"subagentId":"sa1"})").Status, 202);
  // null decodes to an empty event, and this route requires no field. It is recorded as "agent 7 "
  // with nothing after the space.
  EXPECT_EQ(Callback("/dispatches/7/agent-events", "null").Status, 202);
  // Comment and status keep their spaces, while both hand-off values arrive trimmed.
  EXPECT_EQ(full_->Calls,
            (std::vector<std::string>{"comment 7 [ hi ]", "status 7 [ done ]",
                                      "handoff 7 [qa] [ready]", "subagent 7 sa1", "agent 7 "}));
  EXPECT_ANSWER(Callback("/dispatches/7/repo-checkout", R"({"repoId":"api"})"), 202,
                R"({"repoId":"api","path":"/ws/repos/api","commit":"abc"})"
                "\n");
}

TEST_F(HandlerTest, HandoffErrors) {
  // A 400 without the "resolve" context the fake added. The plain error below is a 500.
  EXPECT_ANSWER(Callback("/dispatches/7/handoff", R"({"nextRole":"ghost","reason":"r"})"), 400,
                Err("unknown role ghost"));
  EXPECT_ANSWER(Callback("/dispatches/7/handoff", R"({"nextRole":"broken","reason":"r"})"), 500,
                Err("disk full"));
}

TEST_F(HandlerTest, MissingOptionalSinksAre501AfterDecoding) {
  Build(std::make_shared<BareSink>());
  EXPECT_ANSWER(Control("POST", "/dispatches/7/cancel", R"({"reason":"x"})"), 501,
                Err("cancel sink is not configured"));
  // The same missing sink, but the body does not parse: decoding comes first, so this is 400 and
  // not 501.
  EXPECT_EQ(Control("POST", "/dispatches/7/cancel", "not json").Status, 400);
  EXPECT_ANSWER(Control("GET", "/dispatches/7/events"), 501,
                Err("dispatch event provider is not configured"));
  EXPECT_ANSWER(Control("GET", "/dispatches/7/artifacts"), 501,
                Err("artifact provider is not configured"));
  EXPECT_ANSWER(Callback("/dispatches/7/comment", R"({"contentMd":"x"})"), 501,
                Err("workitem action sink is not configured"));
  EXPECT_ANSWER(Callback("/dispatches/7/workitem-status", R"({"status":"x"})"), 501,
                Err("workitem action sink is not configured"));
  EXPECT_ANSWER(Callback("/dispatches/7/handoff", R"({"nextRole":"a","reason":"b"})"), 501,
                Err("handoff sink is not configured"));
  EXPECT_ANSWER(Callback("/dispatches/7/subagents", R"({"subagentId":"s"})"), 501,
                Err("subagent event sink is not configured"));
  EXPECT_ANSWER(Callback("/dispatches/7/repo-checkout", R"({"repoId":"r"})"), 501,
                Err("repo checkout sink is not configured"));
}

TEST_F(HandlerTest, AThrowingCollaboratorGetsAFixed500) {
  state_->Throws = true;
  // The fake throws "secret detail", and the exact comparison shows that none of it is sent.
  EXPECT_ANSWER(Control("GET", "/dispatches/7"), 500, Err("internal error"));
}

}  // namespace
}  // namespace qv::daemon::localapi
