// localapi_tool: the daemon's configuration and its local HTTP API from the command line, for
// scenario tests and scripts.
//
//   localapi_tool config
//     Runs FromEnv on the tool's own environment and prints one JSON line whose keys are the
//     Config field names: durations as integer nanoseconds, MemoryPerTaskBytes and
//     MaxConcurrentDispatches as integers, booleans as booleans. The executor token is printed
//     as "[REDACTED]" when set ("" when not), never in the clear.
//
//   localapi_tool serve --workspace-root DIR --queue-dir DIR --executor-id ID [--limit N]
//                       [--hold-ms MS]
//     Loads the control token of the executor's instance suffix under $HOME, recovers stranded
//     queue claims, builds a slot pool of N slots (default 2) and a progress broker, and serves
//     the local API on 127.0.0.1:0. Its own collaborators: a state provider (health "ok", one
//     runtime, the dispatches of this run, "assigned" for any other id), an event sink handing
//     step events to the broker, a local starter that stores the body under
//     <workspace-root>/.local-api-assignments/<dispatchId>.json and runs it like the queue loop
//     does, and a fake engine. The engine issues the dispatch token, begins step "s1" attempt 1,
//     prints {"dispatch":ID,"token":T}, waits up to MS (default 10000) for the step's completion
//     request, ends the dispatch and prints {"dispatch":ID,"state":"completed"}, or "failed" with
//     "error". No optional sinks.
//     Every 50 ms the queue loop claims one file, runs it and marks it, printing
//     {"queue":"claimed","path":P}, then {"queue":"done","path":P} or
//     {"queue":"failed","path":P,"error":E} (a failed run, or a file that could not be marked); a
//     failed claim prints {"queue":"error","error":E}.
//     Output: first {"listening":"127.0.0.1:<port>","controlTokenFile":F}, then the recovery of
//     stranded claims, {"queue":"requeued"|"left"|"failed","path":P}, then the lines above.
//     Stops cleanly at the end of standard input or on SIGTERM.
//
// Every answer is one JSON line on standard output; a start-up failure prints {"error":"..."} and
// exits with status 1; wrong arguments print the usage to standard error and exit with status 2.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/fs.h"
#include "base/json.h"
#include "daemon/assignment/queue.h"
#include "daemon/bridge/bridge.h"
#include "daemon/config/config.h"
#include "daemon/localapi/control_token.h"
#include "daemon/localapi/handler.h"
#include "daemon/localapi/server.h"
#include "host/service/suffix.h"
#include "daemon/slots/pool.h"
#include "task/dispatch/safe_id.h"
#include "workflow/progress/broker.h"

namespace {

using namespace std::chrono_literals;
namespace json = qv::base::json;
namespace fs = qv::base::fs;
namespace localapi = qv::daemon::localapi;
namespace bridge = qv::daemon::bridge;
namespace assignment = qv::daemon::assignment;
using OJson = json::OrderedValue;
using qv::Context;
using qv::Error;
using qv::Result;
using qv::Status;
using qv::task::dispatch::DispatchAssignment;

// One JSON line per answer, whole lines only, from any thread.
class Printer {
 public:
  void Line(const OJson& o) {
    const std::string line = json::Compact(o) + "\n";
    std::lock_guard lk(mu_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mu_;
};

int Usage() {
  std::fputs(
      "usage: localapi_tool config\n"
      "       localapi_tool serve --workspace-root DIR --queue-dir DIR --executor-id ID "
      "[--limit N] [--hold-ms MS]\n",
      stderr);
  return 2;
}

int FailLine(std::string_view message) {
  OJson o = {{"error", message}};
  std::printf("%s\n", json::Compact(o).c_str());
  return 1;
}

int64_t Nanos(qv::base::Duration d) { return d.count(); }

int Config() {
  const qv::daemon::config::Config c = qv::daemon::config::FromEnv();
  OJson o = OJson::object();
  o["WorkspaceRoot"] = c.WorkspaceRoot;
  o["LocalAPIAddr"] = c.LocalAPIAddr;
  o["InstanceID"] = c.InstanceID;
  o["AssignmentQueueDir"] = c.AssignmentQueueDir;
  o["AssignmentPollInterval"] = Nanos(c.AssignmentPollInterval);
  o["MaxConcurrentDispatches"] = c.MaxConcurrentDispatches;
  o["AdaptiveConcurrency"] = c.AdaptiveConcurrency;
  o["MemoryPerTaskBytes"] = c.MemoryPerTaskBytes;
  o["ServerBaseURL"] = c.ServerBaseURL;
  o["ServerWSURL"] = c.ServerWSURL;
  o["ExecutorToken"] = c.ExecutorToken.empty() ? "" : "[REDACTED]";
  o["DaemonID"] = c.DaemonID;
  o["ExecutorID"] = c.ExecutorID;
  o["RuntimeID"] = c.RuntimeID;
  o["Provider"] = c.Provider;
  o["DefaultModel"] = c.DefaultModel;
  o["DefaultThinkingLevel"] = c.DefaultThinkingLevel;
  o["DefaultContextWindow"] = c.DefaultContextWindow;
  o["ClaudeSettingsPath"] = c.ClaudeSettingsPath;
  o["MemoryMode"] = c.MemoryMode;
  o["ServerHeartbeatInterval"] = Nanos(c.ServerHeartbeatInterval);
  o["AgentIdleWatchdog"] = Nanos(c.AgentIdleWatchdog);
  o["AgentToolWatchdog"] = Nanos(c.AgentToolWatchdog);
  o["AutoUpdateEnabled"] = c.AutoUpdateEnabled;
  o["AutoUpdateInterval"] = Nanos(c.AutoUpdateInterval);
  o["AutoUpdateInitialDelay"] = Nanos(c.AutoUpdateInitialDelay);
  o["AutoUpdateDownloadTimeout"] = Nanos(c.AutoUpdateDownloadTimeout);
  o["NPMRegistry"] = c.NPMRegistry;
  std::printf("%s\n", json::Compact(o).c_str());
  return 0;
}

// The dispatches of this run and their states.
class Table {
 public:
  void Set(const std::string& id, int64_t attempt, const std::string& state) {
    std::lock_guard lk(mu_);
    rows_[id] = localapi::DispatchSummary{id, state, attempt, ""};
  }
  std::optional<localapi::DispatchSummary> Get(const std::string& id) const {
    std::lock_guard lk(mu_);
    auto it = rows_.find(id);
    if (it == rows_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<localapi::DispatchSummary> All() const {
    std::lock_guard lk(mu_);
    std::vector<localapi::DispatchSummary> out;
    for (const auto& [id, row] : rows_) out.push_back(row);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, localapi::DispatchSummary> rows_;
};

class State : public localapi::StateProvider {
 public:
  State(const Table& table, qv::daemon::config::Config cfg) : table_(table), cfg_(std::move(cfg)) {}
  Result<localapi::DispatchDetail> GetDispatch(const Context&, const std::string& id) override {
    auto row = table_.Get(id);
    if (!row) return localapi::DispatchDetail{id, "assigned", 0, ""};
    return localapi::DispatchDetail{id, row->State, row->Attempt, row->RuntimeID};
  }
  Result<localapi::Health> Health(const Context&) override {
    return localapi::Health{"ok", cfg_.InstanceID, "", "", "", ""};
  }
  Result<std::vector<localapi::DispatchSummary>> ListDispatches(const Context&) override {
    return table_.All();
  }
  Result<std::vector<localapi::RuntimeInfo>> ListRuntimes(const Context&) override {
    return std::vector<localapi::RuntimeInfo>{{cfg_.RuntimeID, cfg_.Provider, true, "", ""}};
  }

 private:
  const Table& table_;
  qv::daemon::config::Config cfg_;
};

class Sink : public localapi::EventSink {
 public:
  explicit Sink(qv::workflow::progress::Broker& broker) : broker_(broker) {}
  Status AppendAgentEvent(const Context&, const std::string&,
                          const localapi::AgentEvent&) override {
    return qv::Ok();
  }
  Status AppendStepEvent(const Context& ctx, const std::string& id,
                         const localapi::StepEvent& ev) override {
    return broker_.AppendStepEvent(ctx, id, ev);
  }

 private:
  qv::workflow::progress::Broker& broker_;
};

class Verifier : public localapi::TokenVerifier {
 public:
  explicit Verifier(qv::workflow::progress::Broker& broker) : broker_(broker) {}
  Status VerifyDispatchToken(const Context& ctx, const std::string& id,
                             const std::string& token) override {
    return broker_.VerifyDispatchToken(ctx, id, token);
  }

 private:
  qv::workflow::progress::Broker& broker_;
};

// Stands in for the workflow engine: one step, done when the agent asks for its completion.
class FakeEngine : public bridge::DispatchEngine {
 public:
  FakeEngine(qv::workflow::progress::Broker& broker, Printer& out, std::chrono::milliseconds hold)
      : broker_(broker), out_(out), hold_(hold) {}

  Result<bridge::RuntimeResult> ExecuteDispatch(
      const Context& ctx, std::shared_ptr<const DispatchAssignment> shared) override {
    const DispatchAssignment& a = *shared;
    const std::string& id = a.DispatchID;
    QV_ASSIGN_OR_RETURN(std::string token, broker_.IssueDispatchToken(id), "issue dispatch token");
    broker_.BeginStepAttempt(id, "s1", 1);
    out_.Line(OJson{{"dispatch", id}, {"token", token}});
    auto [wait_ctx, cancel] = Context::WithTimeout(ctx, hold_);
    auto req = broker_.WaitForCompletionRequest(wait_ctx, id, "s1");
    cancel();
    broker_.EndDispatch(id);
    if (!req) {
      const Error err = req.error().Wrap("wait for completion request");
      out_.Line(OJson{{"dispatch", id}, {"state", "failed"}, {"error", err.Message()}});
      return qv::Fail(err);
    }
    out_.Line(OJson{{"dispatch", id}, {"state", "completed"}});
    bridge::RuntimeResult r;
    r.TenantID = a.TenantID;
    r.WorkitemID = a.WorkitemID;
    r.DispatchID = id;
    r.Attempt = a.Attempt;
    r.State = "completed";
    return r;
  }

 private:
  qv::workflow::progress::Broker& broker_;
  Printer& out_;
  std::chrono::milliseconds hold_;
};

// The one road of every dispatch of this run, from the queue or the local API.
class Runner {
 public:
  Runner(std::shared_ptr<qv::daemon::slots::Pool> pool, qv::workflow::progress::Broker& broker,
         Printer& out, std::chrono::milliseconds hold, Table& table)
      : pool_(std::move(pool)), broker_(broker), out_(out), hold_(hold), table_(table) {}

  Result<bridge::RuntimeResult> Run(const Context& ctx, const std::string& path,
                                    const DispatchAssignment& a) {
    table_.Set(a.DispatchID, a.Attempt, "running");
    bridge::LocalDispatchOptions o;
    o.AssignmentPath = path;
    o.Assignment = std::make_shared<const DispatchAssignment>(a);
    o.Slots = pool_;
    o.EngineFactory =
        [this](const DispatchAssignment&) -> Result<std::unique_ptr<bridge::DispatchEngine>> {
      return std::make_unique<FakeEngine>(broker_, out_, hold_);
    };
    auto r = bridge::RunLocalDispatch(ctx, std::move(o));
    table_.Set(a.DispatchID, a.Attempt,
               r ? r->State : (ctx.Done() ? std::string("cancelled") : std::string("failed")));
    return r;
  }

 private:
  std::shared_ptr<qv::daemon::slots::Pool> pool_;
  qv::workflow::progress::Broker& broker_;
  Printer& out_;
  std::chrono::milliseconds hold_;
  Table& table_;
};

class Starter : public localapi::LocalDispatchStarter {
 public:
  Starter(Runner& runner, std::string workspace_root)
      : runner_(runner), root_(std::move(workspace_root)) {}
  Status StartLocalDispatch(const Context& ctx, std::string_view body) override {
    QV_ASSIGN_OR_RETURN(DispatchAssignment a, qv::task::dispatch::DecodeAssignment(body));
    if (a.DispatchID.empty()) return qv::Fail(Error::New("dispatchId is required"));
    QV_RETURN_IF_ERROR(qv::task::dispatch::CheckAssignmentIDs(a));
    const std::string dir = fs::Join(root_, ".local-api-assignments");
    QV_RETURN_IF_ERROR(fs::MakeDirs(dir, fs::kDirMode), "store assignment");
    const std::string path = fs::Join(dir, a.DispatchID + ".json");
    QV_RETURN_IF_ERROR(fs::WriteFileAtomic(path, body, fs::kSecretMode), "store assignment");
    auto r = runner_.Run(ctx, path, a);
    if (!r) return qv::Fail(r.error());
    return qv::Ok();
  }

 private:
  Runner& runner_;
  std::string root_;
};

// One pass of the queue loop: claim one file, run it, mark it.
void QueuePass(const Context& ctx, const assignment::LocalQueue& queue, Runner& runner,
               Printer& out) {
  auto claim = queue.Claim(ctx);
  if (!claim) {
    if (!ctx.Done()) out.Line(OJson{{"queue", "error"}, {"error", claim.error().Message()}});
    return;
  }
  if (!claim->has_value()) return;
  const assignment::Claim& c = **claim;
  out.Line(OJson{{"queue", "claimed"}, {"path", c.Path}});
  auto r = runner.Run(ctx, c.Path, c.Assignment);
  Status marked = r ? queue.MarkDone(c) : queue.MarkFailed(c);
  std::optional<Error> err;
  if (!r) {
    err = r.error();
  } else if (!marked) {
    err = marked.error();
  }
  OJson line = {{"queue", err ? "failed" : "done"}, {"path", c.Path}};
  if (err) line["error"] = err->Message();
  out.Line(line);
}

// Blocks until standard input ends or SIGTERM arrives (SIGTERM is blocked in every thread and
// read here from a signalfd).
void WaitForStop(int sigfd) {
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {sigfd, POLLIN, 0}};
  char buf[4096];
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents & POLLIN) return;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof(buf));
      if (n <= 0 && !(n < 0 && errno == EINTR)) return;
    }
  }
}

bool ParseFlags(int argc, char** argv, std::map<std::string, std::string>& flags) {
  for (int i = 2; i < argc; i += 2) {
    std::string_view name = argv[i];
    if (!name.starts_with("--") || i + 1 >= argc) return false;
    flags[std::string(name.substr(2))] = argv[i + 1];
  }
  return true;
}

bool ParsePositive(const std::map<std::string, std::string>& flags, const std::string& name,
                   long long fallback, long long& out) {
  auto it = flags.find(name);
  if (it == flags.end()) {
    out = fallback;
    return true;
  }
  char* end = nullptr;
  out = std::strtoll(it->second.c_str(), &end, 10);
  return end != it->second.c_str() && *end == '\0' && out > 0;
}

int Serve(const std::map<std::string, std::string>& flags) {
  long long limit = 0, hold_ms = 0;
  for (const char* required : {"workspace-root", "queue-dir", "executor-id"}) {
    if (!flags.contains(required)) return Usage();
  }
  if (!ParsePositive(flags, "limit", 2, limit) ||
      !ParsePositive(flags, "hold-ms", 10000, hold_ms)) {
    return Usage();
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return FailLine("HOME is not set");

  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);  // before any thread starts: all inherit it
  const int sigfd = ::signalfd(-1, &term, SFD_CLOEXEC);
  if (sigfd < 0) return FailLine("signalfd failed");

  auto token = localapi::LoadOrCreateControlToken(
      home, qv::host::service::ServiceInstanceSuffix(flags.at("executor-id")));
  if (!token) return FailLine(token.error().Message());
  const assignment::LocalQueue queue(flags.at("queue-dir"));
  auto recovered = queue.RecoverClaims(flags.at("workspace-root"));
  if (!recovered) return FailLine(recovered.error().Message());
  auto pool = qv::daemon::slots::Pool::NewPool(limit);
  if (!pool) return FailLine(pool.error().Message());

  Printer out;
  qv::workflow::progress::Broker broker;
  Table table;
  Runner runner(*pool, broker, out, std::chrono::milliseconds(hold_ms), table);
  localapi::ServerOptions opts;
  opts.State = std::make_shared<State>(table, qv::daemon::config::FromEnv());
  opts.Sink = std::make_shared<Sink>(broker);
  opts.Starter = std::make_shared<Starter>(runner, flags.at("workspace-root"));
  opts.Verifier = std::make_shared<Verifier>(broker);
  opts.ControlToken = token->Token;
  auto server = localapi::Server::Listen("127.0.0.1:0", localapi::NewServerWithOptions(opts));
  if (!server) return FailLine(server.error().Message());

  out.Line(OJson{{"listening", (*server)->Addr()}, {"controlTokenFile", token->Path}});
  for (const assignment::RecoveredClaim& rc : *recovered) {
    out.Line(OJson{{"queue", assignment::OutcomeName(rc.Result)}, {"path", rc.Path}});
  }

  auto [root, cancel] = Context::WithCancel(Context::Background());
  std::jthread loop([&, ctx = root] {
    while (!ctx.WaitFor(50ms)) {
      try {
        QueuePass(ctx, queue, runner, out);
      } catch (const std::exception& e) {
        out.Line(OJson{{"queue", "error"}, {"error", e.what()}});
      }
    }
  });
  WaitForStop(sigfd);
  cancel();
  loop.join();
  (*server)->Stop();
  ::close(sigfd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string_view cmd = argv[1];
  if (cmd == "config" && argc == 2) return Config();
  std::map<std::string, std::string> flags;
  if (cmd == "serve" && ParseFlags(argc, argv, flags)) return Serve(flags);
  return Usage();
}
