// The one agent callback a dispatch needs, POST /dispatches/{id}/step-events, served over a
// progress broker with the local API's own handler (bearer check, body decoding, event checks);
// every other request is answered 404. Shared by engine_run and the engine benchmark.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "daemon/localapi/handler.h"
#include "daemon/localapi/interfaces.h"
#include "workflow/progress/broker.h"

namespace qv::tools {

// The broker as the local API sees it: step events go in, dispatch tokens are checked.
class BrokerSink : public daemon::localapi::EventSink, public daemon::localapi::TokenVerifier {
 public:
  explicit BrokerSink(std::shared_ptr<workflow::progress::Broker> broker)
      : broker_(std::move(broker)) {}
  Status AppendAgentEvent(const Context&, const std::string&,
                          const daemon::localapi::AgentEvent&) override {
    return base::Fail(Error::New("agent events are not served here"));
  }
  Status AppendStepEvent(const Context& ctx, const std::string& id,
                         const daemon::localapi::StepEvent& event) override {
    return broker_->AppendStepEvent(ctx, id, event);
  }
  Status VerifyDispatchToken(const Context& ctx, const std::string& id,
                             const std::string& token) override {
    return broker_->VerifyDispatchToken(ctx, id, token);
  }

 private:
  std::shared_ptr<workflow::progress::Broker> broker_;
};

// Only the step-events callback reaches the local API's handler.
class StepEventsOnly : public daemon::localapi::HttpHandler {
 public:
  explicit StepEventsOnly(std::shared_ptr<daemon::localapi::HttpHandler> inner)
      : inner_(std::move(inner)) {}
  daemon::localapi::HttpResponse ServeHTTP(const daemon::localapi::HttpRequest& r) override {
    constexpr std::string_view kPrefix = "/dispatches/";
    constexpr std::string_view kSuffix = "/step-events";
    const std::string_view path = r.Path;
    if (r.Method == "POST" && path.size() > kPrefix.size() + kSuffix.size() &&
        path.starts_with(kPrefix) && path.ends_with(kSuffix) &&
        path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size()).find('/') ==
            std::string_view::npos) {
      return inner_->ServeHTTP(r);
    }
    return daemon::localapi::HttpResponse{404, "text/plain; charset=utf-8", "404 page not found\n"};
  }

 private:
  std::shared_ptr<daemon::localapi::HttpHandler> inner_;
};

// The handler of both over the broker.
inline std::shared_ptr<daemon::localapi::HttpHandler> StepEventsHandler(
    std::shared_ptr<workflow::progress::Broker> broker) {
  auto sink = std::make_shared<BrokerSink>(std::move(broker));
  daemon::localapi::ServerOptions api;
  api.Sink = sink;
  api.Verifier = sink;
  return std::make_shared<StepEventsOnly>(daemon::localapi::NewServerWithOptions(api));
}

}  // namespace qv::tools
