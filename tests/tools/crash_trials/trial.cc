/*
 * Runs one crash trial: a daemon in a sandbox is given dispatches, killed and restarted, left to
 * settle, stopped and audited. Run drives all of this; in queue and local mode it calls Feed
 * between kills, while in ws mode WsSession makes the dispatches whenever a session opens. Local
 * posts and sessions share dispatches_ with Run under mu_. Agents that outlive a kill go from
 * suspects_ into a batch in checks_, judged once the restarted daemon has had its delay. Audit
 * comes last, when the daemon is gone and the posts are joined, so nothing it reads still changes.
 */
#include "tests/tools/crash_trials/trial.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <httplib.h>

#include "base/archive.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/process_group.h"
#include "base/text.h"
#include "tests/testkit/fake_http_server.h"
#include "tests/testkit/fake_ws_server.h"

namespace qv::tools::crash {

namespace fs = base::fs;
namespace json = base::json;
namespace process = base::process;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kHealthBound = 60s;
constexpr auto kTick = 20ms;
constexpr auto kAgentCheckDelay = 1s;
// A dispatch not finished after this long no longer counts as running when new ones are fed:
// one that will never finish must not stop the feeding.
constexpr auto kFeedAge = 30s;
const std::string kExecutorToken = "crash-trial-token";

// Wall time, not the steady Clock used elsewhere, because it is compared with the modification
// times of files.
double WallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One dispatch given to the daemon.
struct DispatchInfo {
  std::string Id;
  std::string Tenant;
  std::string Workitem;
  // PackageFor takes this many names from a table of three, so it must stay within 1 to 3.
  int Steps = 1;
  Clock::time_point Given;
  bool Offered = false;  // ws: sent at least once
  bool Acked = false;    // ws: TASK_ACK seen
  // More than 0 means finished in ws mode. A result sent again raises it, which Audit does not
  // count as a second completion; that figure comes from the ledger.
  int Results = 0;       // ws: TASK_RESULT frames seen
  bool Failed = false;   // ws: a TASK_RESULT said it did not succeed
  bool Posting = false;  // local: the request is in flight
};

// An agent process that was alive when its daemon was killed.
struct AgentProc {
  pid_t Pid;
  // Kept with the pid so that a later process given the same pid is not taken for this agent.
  uint64_t Start;
};

// Serves for a single Run: the figures in f_ add up over the kills and are never reset.
class Trial {
 public:
  explicit Trial(const TrialOptions& o) : options_(o), rng_(o.Seed) {}

  Result<TrialFigures> Run();

 private:
  std::string AttemptDir(const DispatchInfo& d) const {
    return fs::Join(root_, "t", d.Tenant, "workitems", d.Workitem, "dispatches", d.Id, "attempt-1");
  }
  // The evidence depends on the mode: a result frame for ws, the result file on disk for the
  // others. It reads fields of the dispatch, so the callers hold mu_.
  bool Finished(const DispatchInfo& d) const {
    if (options_.Mode == "ws") return d.Results > 0;
    return fs::Exists(fs::Join(AttemptDir(d), "result", "runtime-result.json"));
  }

  // The last lines of the daemons' log, for an error (the sandbox goes with the trial).
  std::string LogTail() const {
    const std::string log = fs::ReadFile(log_).value_or("");
    return log.size() > 600 ? log.substr(log.size() - 600) : log;
  }
  Status SetUp();
  std::vector<std::string> DaemonEnv() const;
  Status StartDaemon();
  Result<double> WaitHealth(Clock::time_point killed);
  void KillDaemon();
  Status StopDaemon();
  std::string PackageFor(DispatchInfo& d);
  void Feed();
  DispatchInfo& NewDispatch();
  void WsSession(testkit::FakeWsSession& s);
  void SnapshotAgents();
  void CheckAgents(bool wait_all);
  void Audit(TrialFigures& f);

  const TrialOptions options_;
  std::mt19937_64 rng_;
  std::optional<fs::TempDir> dir_;
  std::string home_, bin_, root_, runs_, log_;
  int port_ = 0;
  std::unique_ptr<testkit::FakeHttpServer> packages_;
  std::unique_ptr<testkit::FakeWsServer> ws_;
  std::unique_ptr<process::Process> daemon_;
  // Wall time just before the latest start; files older than this were left by an earlier daemon.
  double launched_at_ = 0;

  std::mutex mu_;  // guards dispatches_, next_ and settling_
  std::map<std::string, DispatchInfo> dispatches_;
  int next_ = 0;
  bool settling_ = false;  // no new dispatches
  // Declared after mu_ and dispatches_, which its threads use: members are destroyed in reverse
  // order, so on an early return the threads are joined while both still exist.
  std::vector<std::jthread> posts_;

  std::vector<AgentProc> suspects_;  // alive at a kill, not yet checked
  // Each batch carries the earliest moment it may be judged. Batches are added in order of time,
  // one for each restart.
  std::vector<std::pair<Clock::time_point, std::vector<AgentProc>>> checks_;
  TrialFigures f_;
};

Status Trial::SetUp() {
  QV_ASSIGN_OR_RETURN(fs::TempDir dir, fs::TempDir::New("crash-trials-" + options_.Mode + "-"));
  dir_.emplace(std::move(dir));
  home_ = dir_->Sub("home");
  bin_ = dir_->Sub("bin");
  root_ = fs::Join(home_, "quorvantel_workspaces");
  runs_ = dir_->Sub("runs");
  log_ = dir_->Sub("daemon.log");
  for (const auto& d : {home_, bin_, runs_}) QV_RETURN_IF_ERROR(fs::MakeDirs(d));
  // bin_ comes first on the daemon's PATH, so this copy, which must be executable, is what it
  // finds as "claude".
  QV_RETURN_IF_ERROR(fs::CopyFile(fs::Join(options_.Fixtures, "crash", "claude"),
                                  fs::Join(bin_, "claude"), fs::kExecMode),
                     "install fake agent");
  // A port of our own, the same for every daemon of the trial, so that a restart is found at once.
  {
    // Binding with port 0 lets the kernel choose, and getsockname tells which port it chose. The
    // socket is closed again at once because the daemon has to bind the port itself.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok) return Fail(Error::New("find a free port"));
    port_ = ntohs(a.sin_port);
  }
  packages_ = std::make_unique<testkit::FakeHttpServer>();
  if (options_.Mode == "ws") {
    ws_ = std::make_unique<testkit::FakeWsServer>(
        [this](testkit::FakeWsSession& s) { WsSession(s); });
    // Recovery claims are always granted, so a restarted daemon is never refused a dispatch it
    // wants to recover. Other requests get an empty object.
    ws_->AnswerHttp([](const std::string& method, const std::string& target) {
      if (method == "POST" && base::text::Contains(target, "/recovery-claim")) {
        return testkit::FakeWsServer::HttpAnswer{200, R"({"allowed":true})"};
      }
      return testkit::FakeWsServer::HttpAnswer{200, "{}"};
    });
  }
  return Ok();
}

std::vector<std::string> Trial::DaemonEnv() const {
  std::vector<std::string> env = {
      "HOME=" + home_, "PATH=" + bin_ + ":/usr/bin:/bin",
      "QUORVANTEL_LOCAL_API_ADDR=127.0.0.1:" + std::to_string(port_),
      // Numeric, as a server's executor ids are: the offers name it.
      "QUORVANTEL_EXECUTOR_ID=1", "QUORVANTEL_ASSIGNMENT_POLL_INTERVAL_MS=50",
      // The claude backend refuses its permission bypass to root outside a sandbox.
      "IS_SANDBOX=1", "CRASH_AGENT_LOG_DIR=" + runs_,
      "CRASH_AGENT_WORK=" + fs::Join(options_.Fixtures, "engine", "claude"),
      "CRASH_AGENT_MAX_MS=" + std::to_string(options_.AgentMaxMs)};
  // The list is otherwise built from the trial's own values; these are the only variables copied
  // from this process, and only if they are set.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TMPDIR"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  if (ws_) {
    env.push_back("QUORVANTEL_SERVER_WS_URL=" + ws_->Url() + "/ws/executor");
    env.push_back("QUORVANTEL_EXECUTOR_TOKEN=" + kExecutorToken);
    // Frames come often enough for dispatches the daemon was too busy for to be offered again.
    env.push_back("QUORVANTEL_SERVER_HEARTBEAT_INTERVAL_MS=500");
  }
  return env;
}

Status Trial::StartDaemon() {
  process::Command cmd{.Argv = {options_.Daemon}, .Env = DaemonEnv()};
  cmd.StdOut = process::Stdio::File(log_);
  cmd.StdErr = process::Stdio::File(log_);
  // Taken before the start, not after, so that a file the new daemon writes early is not older
  // than this and does not count as a leftover.
  launched_at_ = WallNow();
  // Whatever becomes of the trial, its daemon does not outlive it.
  QV_ASSIGN_OR_RETURN(daemon_, process::StartDyingWithParent(std::move(cmd)), "start daemon");
  return Ok();
}

// Returns the seconds since killed, so the figure includes the reaping and the new start, whereas
// the time limit runs from this call.
Result<double> Trial::WaitHealth(Clock::time_point killed) {
  const auto deadline = Clock::now() + kHealthBound;
  while (Clock::now() < deadline) {
    // Looked at before each request, so that a daemon that died at startup is reported at once,
    // with its log, and not after the full minute.
    if (auto st = daemon_->TryStatus()) {
      return Fail(
          Error::New("daemon exited by itself (" + st->Text() + "); log ends: " + LogTail()));
    }
    httplib::Client c("127.0.0.1", port_);
    // Seconds and microseconds: 0.2 s to connect, then 1 s for the answer, so that one hanging try
    // cannot use up the whole time limit.
    c.set_connection_timeout(0, 200000);
    c.set_read_timeout(1, 0);
    if (auto r = c.Get("/health"); r && r->status == 200) {
      return std::chrono::duration<double>(Clock::now() - killed).count();
    }
    std::this_thread::sleep_for(5ms);
  }
  return Fail(Error::New("daemon did not answer /health within a minute; log ends: " + LogTail()));
}

// Waits until the daemon is reaped, since its successor listens on the same port and
// SnapshotAgents is to see what outlived it.
void Trial::KillDaemon() {
  (void)daemon_->Signal(SIGKILL);
  daemon_->Wait();
  daemon_.reset();
}

Status Trial::StopDaemon() {
  (void)daemon_->Signal(SIGTERM);
  const auto deadline = Clock::now() + 60s;
  while (!daemon_->TryStatus() && Clock::now() < deadline) std::this_thread::sleep_for(kTick);
  // Asked once more after the loop, as the daemon may have exited right at the deadline. Even one
  // that has to be killed is reaped before the error is returned.
  const bool stopped = daemon_->TryStatus().has_value();
  if (!stopped) (void)daemon_->Signal(SIGKILL);
  daemon_->Wait();
  daemon_.reset();
  if (!stopped) return Fail(Error::New("daemon did not stop within a minute of SIGTERM"));
  return Ok();
}

std::string Trial::PackageFor(DispatchInfo& d) {
  static const char* k_steps[] = {"plan", "build", "review"};
  json::Value steps = json::Value::array();
  // One step gives "plan" alone, three give plan, build and review in that order.
  for (int i = 0; i < d.Steps; ++i) {
    steps.push_back({{"id", k_steps[i]}, {"name", k_steps[i]}, {"required", true}});
  }
  const json::Value manifest = {{"schemaVersion", "quorVantel.taskPackage.v1"},
                                {"packageId", "pkg-" + d.Id},
                                {"tenantId", d.Tenant},
                                {"workitemId", d.Workitem},
                                {"dispatchId", d.Id},
                                {"attempt", 1}};
  const json::Value sdlc = {{"sdlcId", "sdlc-1"}, {"steps", steps}};
  std::vector<base::archive::WriteEntry> entries = {
      {.Name = "manifest.json", .Mode = 0644, .Data = manifest.dump()},
      {.Name = "workitem.md", .Mode = 0644, .Data = "# Task\nBuild the thing.\n"},
      {.Name = "worker-profile.md", .Mode = 0644, .Data = "# Worker\nYou build things.\n"},
      {.Name = "sdlc.json", .Mode = 0644, .Data = sdlc.dump()}};
  const std::string zip = dir_->Sub("pkg/" + d.Id + ".zip");
  (void)fs::MakeDirs(fs::Dir(zip));
  (void)base::archive::WriteZip(zip, entries);
  // The archive is served before its URL is returned, so the daemon cannot learn of a package that
  // is not there yet. In ws mode this runs again for every new offer of the same dispatch.
  packages_->Respond(
      "GET", "/pkg/" + d.Id + ".zip",
      testkit::FakeResponse{200, {}, "application/zip", fs::ReadFile(zip).value_or(""), {}, false});
  return packages_->Url() + "/pkg/" + d.Id + ".zip";
}

// Caller holds mu_.
DispatchInfo& Trial::NewDispatch() {
  // Numbers start at 1 and are not reused: the first dispatch is "q1", "l1" or, for ws, "1001". A
  // ws id must be all digits because WsSession sends it as a number.
  const int n = ++next_;
  DispatchInfo d;
  if (options_.Mode == "ws") {
    d.Id = std::to_string(1000 + n);
    d.Tenant = "3";
    d.Workitem = "11";
  } else {
    d.Id = options_.Mode.substr(0, 1) + std::to_string(n);
    d.Tenant = "t-1";
    d.Workitem = "w-1";
  }
  d.Steps = std::uniform_int_distribution<int>(0, 1)(rng_) == 0 ? 1 : 3;
  d.Given = Clock::now();
  // The reference stays good while more dispatches are added, as a std::map does not move its
  // elements.
  return dispatches_[d.Id] = d;
}

// Keeps options_.Inflight dispatches running through the queue directory or the local start route.
void Trial::Feed() {
  std::lock_guard lock(mu_);
  int running = 0;
  for (const auto& [id, d] : dispatches_) {
    // With an Inflight of 4, three dispatches unfinished after 10 s and one after 40 s give 3
    // running, so one new dispatch is made.
    if (Clock::now() - d.Given < kFeedAge && !Finished(d)) ++running;
  }
  for (; running < options_.Inflight; ++running) {
    DispatchInfo& d = NewDispatch();
    json::Value a = {
        {"dispatchId", d.Id},
        {"attempt", 1},
        {"tenantId", d.Tenant},
        {"workitemId", d.Workitem},
        {"workType", "sdlc"},
        {"taskPackageRef", {{"packageId", "pkg-" + d.Id}, {"downloadUrl", PackageFor(d)}}},
        {"agentSelection", {{"provider", "claude"}}}};
    if (options_.Mode == "queue") {
      const std::string dir = fs::Join(root_, "assignments");
      (void)fs::MakeDirs(dir);
      // Staged under a name the queue does not take, then put in place whole.
      const std::string staged = fs::Join(dir, d.Id + ".staged");
      (void)fs::WriteFile(staged, a.dump());
      (void)fs::Rename(staged, fs::Join(dir, d.Id + ".json"));
    } else {
      d.Posting = true;
      // The thread gets its own copies of the id and the body, since it runs on after Feed has
      // returned and given up mu_. What the daemon answers is not looked at: a kill can cut the
      // answer off, so Audit goes by what is on disk.
      posts_.emplace_back([this, id = d.Id, body = a.dump()] {
        // If the token cannot be read, the request still goes out, with an empty one.
        auto token = fs::ReadFile(fs::Join(home_, ".quorvantel/run/local-api-exec-1.token"));
        std::string t = token.value_or("");
        while (!t.empty() && t.back() == '\n') t.pop_back();
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(600, 0);
        (void)c.Post("/dispatches/local", {{"Authorization", "Bearer " + t}}, body,
                     "application/json");
        // Cleared however the request ended, or the settling loop in Run would wait for it until
        // its time is up.
        std::lock_guard lock(mu_);
        dispatches_[id].Posting = false;
      });
    }
  }
}

// The server's side of one session: every dispatch not yet acknowledged is offered (new ones are
// made while fewer than options_.Inflight run), acknowledgements and results are noted, results are
// acknowledged.
void Trial::WsSession(testkit::FakeWsSession& s) {
  // Filled under mu_ and sent after it is released, so that a slow connection does not hold up
  // Run.
  std::map<std::string, std::string> offers;  // id -> frame
  {
    std::lock_guard lock(mu_);
    int running = 0;
    for (const auto& [id, d] : dispatches_) {
      if (Clock::now() - d.Given < kFeedAge && d.Results == 0) ++running;
    }
    // While settling, a new session only offers again what was never acknowledged.
    if (!settling_) {
      for (; running < options_.Inflight; ++running) NewDispatch();
    }
    for (auto& [id, d] : dispatches_) {
      // An acknowledged dispatch is not offered again even if its daemon was killed since:
      // finishing it is then up to the next daemon.
      if (d.Acked) continue;
      d.Offered = true;
      const json::Value frame = {{"type", "TASK_DISPATCH"},
                                 {"dispatchId", std::stoll(d.Id)},
                                 {"executorId", 1},
                                 {"tenantId", 3},
                                 {"workitemId", 11},
                                 {"attempt", 1},
                                 {"packageId", "pkg-" + d.Id},
                                 {"downloadUrl", PackageFor(d)}};
      offers[id] = frame.dump();
    }
  }
  for (const auto& [id, o] : offers) {
    if (!s.Send(o)) return;
  }
  // Dispatches the daemon had no room for are offered again, as the server does, once something
  // else came from it half a second later or more.
  std::set<std::string> busy;
  auto last_offer = Clock::now();
  while (auto m = s.Read()) {
    // The check runs only when a frame arrives. After a TASK_BUSY at 0 ms, a frame at 300 ms
    // changes nothing and one at 600 ms has the dispatch offered again, before that frame itself
    // is handled.
    if (!busy.empty() && Clock::now() - last_offer > 500ms) {
      for (const auto& id : busy) {
        if (!s.Send(offers[id])) return;
      }
      busy.clear();
      last_offer = Clock::now();
    }
    auto v = json::Parse(*m);
    if (!v || !v->is_object()) continue;
    const std::string type = v->value("type", "");
    const json::Value& idv = (*v)["dispatchId"];
    // The id may come as a number or as text. Anything else becomes "", which no dispatch has, so
    // the lookups below find nothing.
    std::string id = idv.is_number() ? std::to_string(idv.get<int64_t>())
                                     : (idv.is_string() ? idv.get<std::string>() : "");
    if (type == "TASK_BUSY") {
      // Only ids offered in this session are kept, because offers[id] above would make an empty
      // frame for an unknown one.
      if (offers.contains(id)) busy.insert(id);
      last_offer = Clock::now();
    } else if (type == "TASK_ACK") {
      std::lock_guard lock(mu_);
      if (auto it = dispatches_.find(id); it != dispatches_.end()) it->second.Acked = true;
    } else if (type == "TASK_RESULT") {
      {
        std::lock_guard lock(mu_);
        if (auto it = dispatches_.find(id); it != dispatches_.end()) {
          ++it->second.Results;
          // A result without "success" counts as failed, and a later successful one does not take
          // that back.
          if (!v->value("success", false)) it->second.Failed = true;
        }
      }
      // Repeated results are acknowledged too, and so are those for an unknown id. The idv sent
      // back keeps the type it came with.
      if (!s.Send(json::Value{{"type", "TASK_RESULT_ACK"}, {"dispatchId", idv}}.dump())) return;
    }
  }
}

// Notes the agent processes alive right after a kill; a restart that serves must have ended them
// one second later.
void Trial::SnapshotAgents() {
  // Reads every run log again at each kill, including lines from earlier daemons; those whose
  // process has ended drop out in AliveWithStartTime.
  auto entries = fs::ReadDir(runs_);
  if (!entries) return;
  for (const auto& e : *entries) {
    auto data = fs::ReadFile(fs::Join(runs_, e.Name));
    if (!data) continue;
    for (const std::string& line : base::text::Split(*data, "\n")) {
      auto v = json::Parse(line);
      if (!v || !v->is_object()) continue;
      for (auto [pid_key, start_key] :
           {std::pair{"pid", "startTime"}, std::pair{"child", "childStartTime"}}) {
        // A line without one of the keys gives pid 0, which is passed over.
        const pid_t pid = v->value(pid_key, 0);
        const uint64_t start = v->value(start_key, uint64_t{0});
        if (pid > 0 && AliveWithStartTime(pid, start)) suspects_.push_back({pid, start});
      }
    }
  }
}

// Judges the batches that are due. With wait_all false it leaves the others for a later call, so
// the kill loop is not held up; with true it sleeps until each is due and leaves checks_ empty.
void Trial::CheckAgents(bool wait_all) {
  for (auto it = checks_.begin(); it != checks_.end();) {
    if (Clock::now() < it->first) {
      if (!wait_all) {
        ++it;
        continue;
      }
      std::this_thread::sleep_until(it->first);
    }
    for (const AgentProc& p : it->second) {
      if (AliveWithStartTime(p.Pid, p.Start)) {
        ++f_.AgentsAlive;
        ::kill(p.Pid, SIGKILL);  // so that it is counted once
      }
    }
    it = checks_.erase(it);
  }
}

void Trial::Audit(TrialFigures& f) {
  std::lock_guard lock(mu_);
  for (const auto& [id, d] : dispatches_) {
    const std::string attempt = AttemptDir(d);
    // A queued dispatch counts as accepted once it is made, a ws one only when acknowledged. For
    // local starts the daemon's stored assignment or the attempt tree decides.
    bool accepted = true;
    if (options_.Mode == "ws") accepted = d.Acked;
    if (options_.Mode == "local") {
      bool stored = false;
      if (auto entries = fs::ReadDir(fs::Join(root_, ".local-api-assignments"))) {
        // The text after the id matters: without "-attempt-", "l1" would also match the files of
        // "l10".
        for (const auto& e : *entries) stored = stored || e.Name.starts_with(id + "-attempt-");
      }
      accepted = stored || fs::Exists(attempt);
    }
    if (!accepted) continue;
    ++f.Dispatches;
    const LedgerAudit ledger = AuditLedger(fs::Join(attempt, "state", "events.jsonl"));
    if (ledger.Corrupt) ++f.CorruptLedgers;
    if (ledger.Completed > 1) ++f.CompletedTwice;
    bool outcome = false, failed = false;
    if (options_.Mode == "ws") {
      outcome = d.Results > 0;
      failed = d.Failed;
    } else if (auto r = fs::ReadFile(fs::Join(attempt, "result", "runtime-result.json"))) {
      // The file's presence makes an outcome, whatever it holds. So no file means lost, while one
      // that cannot be parsed, or whose state is not "completed", means failed.
      outcome = true;
      auto v = json::Parse(*r);
      failed = !v || !v->is_object() || v->value("state", "") != "completed";
    }
    if (!outcome) ++f.Lost;
    if (outcome && failed) ++f.Failed;
    if (auto runs = fs::ReadFile(fs::Join(runs_, id + ".runs"))) {
      for (const std::string& line : base::text::Split(*runs, "\n")) {
        auto v = json::Parse(line);
        // Counts runs, not dispatches: two repeated steps of one dispatch add 2.
        if (v && v->is_object() && v->value("completedBefore", false)) ++f.StepsRunAgain;
      }
    }
    if (options_.Mode == "queue" && fs::Exists(fs::Join(root_, "assignments", id + ".claimed"))) {
      ++f.StuckClaims;
    }
  }
  // Files of any age count here, on top of those found after each restart.
  f.LeftoverTempFiles += static_cast<int>(WriterTempFiles(root_, 0).size());
}

Result<TrialFigures> Trial::Run() {
  QV_RETURN_IF_ERROR(SetUp());
  QV_RETURN_IF_ERROR(StartDaemon());
  // The first start follows no kill, so its time is not among the restart times.
  QV_ASSIGN_OR_RETURN(double first, WaitHealth(Clock::now()));
  (void)first;
  // The distribution needs an upper bound not below the lower one, so a negative MaxDelayMs is
  // taken as 0.
  std::uniform_int_distribution<int> delay(0, std::max(options_.MaxDelayMs, 0));
  for (int k = 0; k < options_.Kills; ++k) {
    const auto kill_at = Clock::now() + std::chrono::milliseconds(delay(rng_));
    // With a delay of 0 the loop body does not run: the daemon is killed as soon as it is healthy,
    // and Feed gives it nothing in that round.
    while (Clock::now() < kill_at) {
      if (auto st = daemon_->TryStatus()) {
        return Fail(
            Error::New("daemon exited by itself (" + st->Text() + "); log ends: " + LogTail()));
      }
      if (options_.Mode != "ws") Feed();
      CheckAgents(false);
      std::this_thread::sleep_for(kTick);
    }
    const auto killed = Clock::now();
    KillDaemon();
    ++f_.Kills;
    // Must come between the kill and the new start, since the new daemon is expected to end these
    // very processes.
    SnapshotAgents();
    QV_RETURN_IF_ERROR(StartDaemon());
    const double launched = launched_at_;
    QV_ASSIGN_OR_RETURN(double took, WaitHealth(killed));
    f_.RestartSeconds.push_back(took);
    // Whatever an earlier daemon's interrupted writes left must be gone once a new one serves.
    f_.LeftoverTempFiles += static_cast<int>(WriterTempFiles(root_, launched).size());
    checks_.emplace_back(Clock::now() + kAgentCheckDelay, std::move(suspects_));
    // A vector that was moved from has no promised contents, so it is emptied before the next kill
    // fills it.
    suspects_.clear();
  }

  // The last daemon finishes what it was given.
  {
    std::lock_guard lock(mu_);
    settling_ = true;
  }
  const auto settle_end = Clock::now() + std::chrono::seconds(options_.SettleSeconds);
  for (;;) {
    CheckAgents(false);
    bool all = true;
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, d] : dispatches_) {
        if (d.Posting) all = false;
        // An offer without an answer keeps the trial waiting, whereas a local start that left no
        // attempt tree does not.
        if (options_.Mode == "ws" && d.Offered && !d.Acked) all = false;
        if (options_.Mode == "ws" && !d.Acked) continue;
        if (options_.Mode == "local" && !fs::Exists(AttemptDir(d))) continue;
        if (!Finished(d)) all = false;
      }
    }
    // Running out of time is no error here: what is still unfinished shows up in Audit as lost.
    if (all || Clock::now() > settle_end) break;
    std::this_thread::sleep_for(100ms);
  }
  // Judged while the last daemon still runs, so that agents that only end with its shutdown are
  // still counted.
  CheckAgents(true);
  QV_RETURN_IF_ERROR(StopDaemon());
  posts_.clear();  // joins the local starts, which have all returned
  Audit(f_);
  // Renamed only after Audit, because root_ and runs_ still hold paths under the old name.
  if (options_.Keep) {
    f_.Sandbox = dir_->Path();
    // Kept: moved out of the TempDir's reach.
    const std::string kept = dir_->Path() + "-kept";
    if (fs::Rename(dir_->Path(), kept)) f_.Sandbox = kept;
  }
  return f_;
}

}  // namespace

// Each call has a Trial of its own, so no dispatch, port or figure carries over from one mode to
// the next.
Result<TrialFigures> RunTrial(const TrialOptions& opts) {
  Trial t(opts);
  return t.Run();
}

}  // namespace qv::tools::crash
