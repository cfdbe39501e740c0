// Local API step events: 10,000 POSTs of "progress" step events with a valid dispatch token
// through the real handler (token check, body decoding, step event checks, progress broker) over
// loopback, against the same requests to a trivial handler mounted on the same server.
//
// QV_LOCALAPI_BENCH_REQUESTS sets the number of requests of each side (default 10000),
// QV_LOCALAPI_BENCH_REPS the runs (default 3, best wall time of each side kept; within a run the
// sides alternate in batches of 100 requests). Prints
// "ratio step-events real/trivial = X.XX" (lower is better, the target is at most 1.5). Measure
// in a Release build.

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include <httplib.h>

#include "bench_util.h"
#include "daemon/localapi/handler.h"
#include "daemon/localapi/server.h"
#include "runtime/progress/broker.h"

namespace {

namespace localapi = qv::daemon::localapi;
using qv::Context;
using qv::Result;
using qv::Status;

class State : public localapi::StateProvider {
 public:
  Result<localapi::DispatchDetail> GetDispatch(const Context&, const std::string& id) override {
    return localapi::DispatchDetail{id, "assigned", 0, ""};
  }
  Result<localapi::Health> Health(const Context&) override { return localapi::Health{"ok"}; }
  Result<std::vector<localapi::DispatchSummary>> ListDispatches(const Context&) override {
    return std::vector<localapi::DispatchSummary>{};
  }
  Result<std::vector<localapi::RuntimeInfo>> ListRuntimes(const Context&) override {
    return std::vector<localapi::RuntimeInfo>{};
  }
};

// The daemon's wiring of the broker behind the handler: the sink hands step events to it and it
// verifies the dispatch tokens.
class BrokerSink : public localapi::EventSink, public localapi::TokenVerifier {
 public:
  Status AppendAgentEvent(const Context&, const std::string&,
                          const localapi::AgentEvent&) override {
    return qv::Ok();
  }
  Status AppendStepEvent(const Context& ctx, const std::string& id,
                         const localapi::StepEvent& ev) override {
    return broker.AppendStepEvent(ctx, id, ev);
  }
  Status VerifyDispatchToken(const Context& ctx, const std::string& id,
                             const std::string& token) override {
    return broker.VerifyDispatchToken(ctx, id, token);
  }
  qv::runtime::progress::Broker broker;
};

// Sends "/trivial..." to a handler that only answers, everything else to the real one.
class Mount : public localapi::HttpHandler {
 public:
  explicit Mount(std::shared_ptr<localapi::HttpHandler> real) : real_(std::move(real)) {}
  localapi::HttpResponse ServeHTTP(const localapi::HttpRequest& r) override {
    if (r.Path.starts_with("/trivial")) {
      return localapi::HttpResponse{202, "application/json", "{\"status\":\"accepted\"}\n"};
    }
    return real_->ServeHTTP(r);
  }

 private:
  std::shared_ptr<localapi::HttpHandler> real_;
};

// Posts n events to path; false when one is not accepted.
bool PostAll(httplib::Client& c, const std::string& path, const httplib::Headers& headers,
             uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) {
    std::string body = R"({"stepId":"s1","stepAttempt":1,"type":"progress","message":"step )" +
                       std::to_string(i) + R"( of the work","evidenceRefs":["logs/run.txt"]})";
    auto r = c.Post(path, headers, body, "application/json");
    if (!r || r->status != 202) return false;
  }
  return true;
}

}  // namespace

int main() {
  const uint64_t requests = qv::bench::EnvOr("QV_LOCALAPI_BENCH_REQUESTS", 10000);
  const uint64_t reps = qv::bench::EnvOr("QV_LOCALAPI_BENCH_REPS", 3);

  auto sink = std::make_shared<BrokerSink>();
  localapi::ServerOptions opts;
  opts.State = std::make_shared<State>();
  opts.Sink = sink;
  opts.Verifier = sink;
  opts.ControlToken = std::string(64, 'c');
  auto server = localapi::Server::Listen(
      "127.0.0.1:0", std::make_shared<Mount>(localapi::NewServerWithOptions(opts)));
  if (!server) {
    std::fprintf(stderr, "listen: %s\n", server.error().Message().c_str());
    return 1;
  }
  const std::string addr = (*server)->Addr();
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  auto token = sink->broker.IssueDispatchToken("7");
  if (!token) return 1;
  sink->broker.BeginStepAttempt("7", "s1", 1);
  const httplib::Headers headers = {{"Authorization", "Bearer " + *token}};

  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);  // as curl, the agents' usual client, does
  // The sides alternate in batches, so that the load of a busy machine falls on both alike.
  constexpr uint64_t kBatch = 100;
  qv::bench::BestTime real, trivial;
  for (uint64_t rep = 0; rep < reps; ++rep) {
    // Each run starts the step afresh so the broker holds no more than one run's events.
    sink->broker.BeginStepAttempt("7", "s1", 1);
    double real_s = 0, trivial_s = 0;
    for (uint64_t done = 0; done < requests; done += kBatch) {
      const uint64_t n = std::min(kBatch, requests - done);
      qv::bench::Stopwatch t;
      if (!PostAll(client, "/trivial/dispatches/7/step-events", headers, n)) return 1;
      trivial_s += t.Seconds();
      qv::bench::Stopwatch r;
      if (!PostAll(client, "/dispatches/7/step-events", headers, n)) return 1;
      real_s += r.Seconds();
    }
    trivial.Add(trivial_s);
    real.Add(real_s);
  }
  std::printf("step-events real:    %8.3f s for %llu requests (%.1f us each)\n", real.seconds(),
              static_cast<unsigned long long>(requests), 1e6 * real.seconds() / requests);
  std::printf("step-events trivial: %8.3f s for %llu requests (%.1f us each)\n", trivial.seconds(),
              static_cast<unsigned long long>(requests), 1e6 * trivial.seconds() / requests);
  std::printf("ratio step-events real/trivial = %.2f\n", real.seconds() / trivial.seconds());
  return 0;
}
