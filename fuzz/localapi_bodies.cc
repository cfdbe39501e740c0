// Local API request bodies: the first byte picks a route that takes a body (or, past the list,
// the input's first line is the path), the rest is the body, sent with valid tokens to a handler
// whose collaborators accept everything. Every answer but not-found is a JSON document, and none is
// a 500: with collaborators that never fail, a 500 would mean that the body made the handler throw.
#include "base/json.h"
#include "daemon/localapi/handler.h"
#include "fuzz/fuzz_support.h"

using namespace qv;
namespace api = daemon::localapi;

namespace {

constexpr const char* kToken = "control-token-0123456789";
constexpr const char* kDispatchToken = "dispatch-token";

struct Routes {
  const char* Path;
  bool Control;
};
constexpr Routes kRoutes[] = {
    {"/dispatches/local", true},
    {"/dispatches/d-1/cancel", true},
    {"/dispatches/d-1/comment", false},
    {"/dispatches/d-1/workitem-status", false},
    {"/dispatches/d-1/handoff", false},
    {"/dispatches/d-1/subagents", false},
    {"/dispatches/d-1/step-events", false},
    {"/dispatches/d-1/agent-events", false},
    {"/dispatches/d-1/repo-checkout", false},
};

class AcceptAll final : public api::EventSink,
                        public api::CancelSink,
                        public api::HandoffSink,
                        public api::RepoCheckoutSink,
                        public api::SubagentEventSink,
                        public api::WorkitemActionSink,
                        public api::LocalDispatchStarter,
                        public api::TokenVerifier,
                        public api::StateProvider {
 public:
  Result<api::DispatchDetail> GetDispatch(const Context&, const std::string&) override {
    return api::DispatchDetail{};
  }
  Result<api::Health> Health(const Context&) override { return api::Health{}; }
  Result<std::vector<api::DispatchSummary>> ListDispatches(const Context&) override {
    return std::vector<api::DispatchSummary>{};
  }
  Result<std::vector<api::RuntimeInfo>> ListRuntimes(const Context&) override {
    return std::vector<api::RuntimeInfo>{};
  }
  Status AppendAgentEvent(const Context&, const std::string&, const api::AgentEvent&) override {
    return base::Ok();
  }
  Status AppendStepEvent(const Context&, const std::string&, const api::StepEvent&) override {
    return base::Ok();
  }
  Status CancelDispatch(const Context&, const std::string&, const api::CancelRequest&) override {
    return base::Ok();
  }
  Status SubmitHandoff(const Context&, const std::string&, const api::HandoffRequest&) override {
    return base::Ok();
  }
  Result<api::RepoCheckoutResult> CheckoutRepo(const Context&, const std::string&,
                                               const api::RepoCheckoutRequest& req) override {
    api::RepoCheckoutResult r;
    r.RepoID = req.RepoID;
    return r;
  }
  Status AppendSubagentEvent(const Context&, const std::string&,
                             const api::SubagentEvent&) override {
    return base::Ok();
  }
  Status PostWorkitemComment(const Context&, const std::string&,
                             const api::CommentRequest&) override {
    return base::Ok();
  }
  Status SetWorkitemStatus(const Context&, const std::string&,
                           const api::WorkitemStatusRequest&) override {
    return base::Ok();
  }
  Status StartLocalDispatch(const Context&, std::string_view) override { return base::Ok(); }
  Status VerifyDispatchToken(const Context&, const std::string&,
                             const std::string& token) override {
    if (token != kDispatchToken) return base::Fail(base::Error::New("invalid dispatch token"));
    return base::Ok();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SilenceDefaultLogger();
  if (size == 0) return 0;
  static const auto kSink = std::make_shared<AcceptAll>();
  static const auto kHandler = api::NewServerWithOptions(
      {.State = kSink, .Sink = kSink, .Starter = kSink, .Verifier = kSink, .ControlToken = kToken});

  std::string_view rest = fuzz::AsText(data + 1, size - 1);
  api::HttpRequest req;
  req.Method = "POST";
  const size_t pick = data[0];
  if (pick < std::size(kRoutes)) {
    req.Path = kRoutes[pick].Path;
    req.Authorization = std::string("Bearer ") + (kRoutes[pick].Control ? kToken : kDispatchToken);
  } else {
    size_t nl = rest.find('\n');
    req.Path = std::string(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    req.Authorization = std::string("Bearer ") + (pick % 2 == 0 ? kToken : kDispatchToken);
    if (pick % 3 == 0) req.Method = "GET";
  }
  const std::string body(rest);
  req.ReadBody = [&body](size_t limit) -> Result<std::string> {
    if (body.size() > limit) return base::Fail(base::Error::Of(api::kErrBodyTooLarge));
    return body;
  };
  const api::HttpResponse resp = kHandler->ServeHTTP(req);
  QV_FUZZ_CHECK(resp.Status != 500, "answered 500: " + resp.Body);
  // Unknown routes get the plain-text not-found page; every other answer is JSON.
  QV_FUZZ_CHECK(resp.Status == 404 || base::json::ParseStrict(resp.Body).has_value(),
                "answer is not JSON: " + resp.Body);
  return 0;
}
