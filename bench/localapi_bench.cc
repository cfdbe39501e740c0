// The local API's server.
//
// 1. GET /health over one keep-alive connection against the server, and against a reference
//    server on cpp-httplib (the library the daemon served its API with before, kept here only to
//    compare with): requests per second of each.
// 2. The resident memory of the daemon binary, idle and with 1,000 connections open (each having
//    made one request and kept its connection), taken from /proc.
// 3. 10,000 POSTs of "progress" step events with a valid dispatch token through the real handler
//    (token check, body decoding, step event checks, progress broker) over loopback, against the
//    same requests to a trivial handler mounted on the same server.
//
// QV_LOCALAPI_BENCH_REQUESTS sets the number of requests of each side (default 10000),
// QV_LOCALAPI_BENCH_CONNECTIONS the connections held open (default 1000),
// QV_LOCALAPI_BENCH_REPS the runs (default 3, best wall time of each side kept; within a run the
// sides alternate in batches of 100 requests). The last line is
// "ratio step-events real/trivial = X.XX" (lower is better, the target is at most 1.2). Measure
// in a Release build.

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "base/fs.h"
#include "base/line_reader.h"
#include "base/process.h"
#include "base/text.h"
#include "bench_util.h"
#include "daemon/localapi/handler.h"
#include "daemon/localapi/server.h"
#include "workflow/progress/broker.h"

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
    return Broker.AppendStepEvent(ctx, id, ev);
  }
  Status VerifyDispatchToken(const Context& ctx, const std::string& id,
                             const std::string& token) override {
    return Broker.VerifyDispatchToken(ctx, id, token);
  }
  qv::workflow::progress::Broker Broker;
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

// The reference: the handler on cpp-httplib's own server with its thread pool.
class ReferenceServer {
 public:
  explicit ReferenceServer(std::shared_ptr<localapi::HttpHandler> h) : h_(std::move(h)) {
    http_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      localapi::HttpRequest r;
      r.Method = req.method;
      r.Path = req.path;
      r.Authorization = req.get_header_value("Authorization");
      const localapi::HttpResponse out = h_->ServeHTTP(r);
      res.status = out.Status;
      res.set_content(out.Body, out.ContentType.c_str());
    });
    http_.set_tcp_nodelay(true);
    port_ = http_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    while (!http_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ReferenceServer() {
    http_.stop();
    thread_.join();
  }
  int Port() const { return port_; }

 private:
  std::shared_ptr<localapi::HttpHandler> h_;
  httplib::Server http_;
  int port_ = 0;
  std::thread thread_;
};

// Requests per second of n GET /health on one keep-alive connection; negative on a failure.
double HealthRate(int port, uint64_t n) {
  httplib::Client c("127.0.0.1", port);
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  qv::bench::Stopwatch t;
  for (uint64_t i = 0; i < n; ++i) {
    auto r = c.Get("/health");
    if (!r || r->status != 200) return -1;
  }
  return static_cast<double>(n) / t.Seconds();
}

long RssKiB(pid_t pid) {
  auto status = qv::base::fs::ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return -1;
  for (const std::string& line : qv::base::text::Split(*status, "\n")) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Opens a connection to port and makes one GET /health on it, leaving it open; -1 on a failure.
int OpenAfterOneRequest(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return -1;
  }
  std::string got;
  char buf[1024];
  while (!got.ends_with("}\n")) {
    pollfd p{fd, POLLIN, 0};
    const ssize_t n = ::poll(&p, 1, 5000) > 0 ? ::recv(fd, buf, sizeof buf, 0) : -1;
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return fd;
}

// The daemon binary's resident memory idle and with `conns` connections open; false when the
// daemon could not be measured.
bool DaemonConnectionsRss(int conns) {
  // Removed on every way out, after the daemon is ended.
  auto home = qv::base::fs::TempDir::New("qv-localapi-bench-");
  if (!home) return false;
  namespace process = qv::base::process;
  process::Command cmd;
  cmd.Argv = {QV_DAEMON_BIN};
  cmd.Env = {"HOME=" + home->Path(), "PATH=/usr/bin:/bin", "QUORVANTEL_LOCAL_API_ADDR=127.0.0.1:0"};
  cmd.StdErr = process::Stdio::MakePipe();
  auto p = process::Start(std::move(cmd));
  if (!p) return false;
  qv::base::LineReader lines((*p)->Stderr());
  constexpr std::string_view kListening = "local api listening on ";
  int port = 0;
  while (port == 0) {
    auto line = lines.Next(qv::Context::Background());
    if (!line || !*line) return false;
    const size_t at = (**line).find(kListening);
    if (at == std::string::npos) continue;
    const std::string rest = (**line).substr(at + kListening.size());
    const std::string addr = rest.substr(0, rest.find(';'));
    port = std::stoi(addr.substr(addr.rfind(':') + 1));
  }
  // Drains the log so that the daemon never blocks on it.
  std::thread drain([&] {
    for (;;) {
      auto line = lines.Next(qv::Context::Background());
      if (!line || !*line) return;
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long idle = RssKiB((*p)->Pid());
  std::vector<int> fds;
  for (int i = 0; i < conns; ++i) {
    const int fd = OpenAfterOneRequest(port);
    if (fd >= 0) fds.push_back(fd);
  }
  // Within the idle limit, which closes kept connections after 5 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long open = RssKiB((*p)->Pid());
  for (int fd : fds) ::close(fd);
  (void)(*p)->Signal(SIGTERM);
  (*p)->Wait();
  drain.join();
  std::printf("daemon VmRSS idle %ld KiB; with %zu connections open %ld KiB (+%.2f MiB)\n", idle,
              fds.size(), open, (open - idle) / 1024.0);
  return idle > 0 && open > 0;
}

}  // namespace

int main() {
  const uint64_t requests = qv::bench::Size("QV_LOCALAPI_BENCH_REQUESTS", 10000, 100);
  const uint64_t reps = qv::bench::Size("QV_LOCALAPI_BENCH_REPS", 3, 1);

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
  auto token = sink->Broker.IssueDispatchToken("7");
  if (!token) return 1;
  sink->Broker.BeginStepAttempt("7", "s1", 1);
  const httplib::Headers headers = {{"Authorization", "Bearer " + *token}};

  {
    ReferenceServer reference(std::make_shared<Mount>(localapi::NewServerWithOptions(opts)));
    const uint64_t n = requests * 2;
    const double mine = HealthRate(port, n);
    const double theirs = HealthRate(reference.Port(), n);
    if (mine < 0 || theirs < 0) return 1;
    std::printf("GET /health: %.0f requests/s; reference httplib server %.0f requests/s\n", mine,
                theirs);
  }
  const auto connections =
      static_cast<int>(qv::bench::Size("QV_LOCALAPI_BENCH_CONNECTIONS", 1000, 10));
  if (!DaemonConnectionsRss(connections)) std::fprintf(stderr, "daemon RSS not measured\n");

  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);  // as curl, the agents' usual client, does
  // The sides alternate in batches, so that the load of a busy machine falls on both alike.
  constexpr uint64_t kBatch = 100;
  qv::bench::BestTime real, trivial;
  for (uint64_t rep = 0; rep < reps; ++rep) {
    // Each run starts the step afresh so the broker holds no more than one run's events.
    sink->Broker.BeginStepAttempt("7", "s1", 1);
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
  std::printf("step-events real:    %8.3f s for %llu requests (%.1f us each)\n", real.Seconds(),
              static_cast<unsigned long long>(requests), 1e6 * real.Seconds() / requests);
  std::printf("step-events trivial: %8.3f s for %llu requests (%.1f us each)\n", trivial.Seconds(),
              static_cast<unsigned long long>(requests), 1e6 * trivial.Seconds() / requests);
  std::printf("ratio step-events real/trivial = %.2f\n", real.Seconds() / trivial.Seconds());
  return 0;
}
