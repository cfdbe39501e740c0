// Start-up time of quorvantel-daemon against the finished history it finds.
//
// Runs one real dispatch through the built daemon (a queued assignment, a package on the local
// disk, the fake claude agent) and keeps its finished attempt tree as a template. Then times, from
// the exec of the daemon to its first /health answered 200:
//   empty   a home without any attempt;
//   spread  a home with <attempts> copies of the template, each with its own dispatch id in a
//           workitem of its own, as a server sends them;
//   many    a home with <attempts> copies of the template, each with its own dispatch id, all in
//           one workitem;
//   big     a home with one copy whose ledger is padded to <ledger MB> with earlier events;
//   after   a home in which a daemon ran <attempts> dispatches to their end, each in a workitem of
//           its own, given <kRunClients> at a time through the local start route, and was then
//           stopped: the first start after that run, which finds in the settled record what the
//           run recorded as it went;
//   steps   the same with <per workitem> dispatches in each workitem (one per step and role, as
//           users have them), the workitems' dispatches interleaved so that several of a workitem
//           run beside each other and settle while others of it run or are put in place;
// and reads the daemon's peak resident size (VmHWM) at that answer. Each of the first four homes
// gets one first start (reported apart: it looks at every finished attempt once, and is left
// <settle> seconds to carry out recovery's decisions before it is stopped) and then <runs> starts,
// taken in turns with the other homes so that a passing load falls on each alike, of which the
// fastest counts. The "after" and "steps" homes get <runs> first starts instead, each on the
// record as the run left it (put back before each start, which may compact it), beside as many
// starts of the empty home; their medians are compared. Also shown: how many of the run's
// workitems its record vouches for, and the lines the record holds after the first of those starts
// that vouch for nothing (forgets, replaced entries), which every later start would read again.
// Goals: spread and many <= 1.5 x empty; big <= 1.2 x empty with VmHWM <= 32 MB; after and
// steps: median <= 1.5 x the empty home's median, every workitem recorded, no such line left.
//
// The homes are made in a scratch directory below the working directory and removed at exit, also
// when the program gives up.
//
//   restart_bench [attempts, default 10000] [ledger MB, default 250] [runs, default 3]
//                 [settle s, default 60] [per workitem, default 12]
// A tiny run's defaults are 2 attempts, 1 MB, 1 run and no settling.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "base/archive.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/line_reader.h"
#include "base/process.h"
#include "base/text.h"
#include "bench_util.h"

namespace {

namespace fs = qv::base::fs;
namespace json = qv::base::json;
namespace process = qv::base::process;
namespace text = qv::base::text;
using namespace std::chrono_literals;

constexpr std::string_view kTemplateID = "rbtpl000000000001";
// Local starts in flight at once while the "after" home's run is made: the daemon's default slots.
constexpr int kRunClients = 10;
constexpr std::string_view kTemplateWorkitem = "rbwtpl00000000001";

// The daemon running (its process group), if any: killed when the bench gives up, before its
// scratch directory is removed at exit.
pid_t g_daemon = 0;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "restart_bench: %s\n", what.c_str());
  if (g_daemon > 0) {
    (void)::kill(-g_daemon, SIGKILL);
    (void)::kill(g_daemon, SIGKILL);
  }
  std::exit(1);
}

template <class T>
T Must(qv::Result<T> r, const std::string& what) {
  if (!r) Die(what + ": " + r.error().Message());
  return std::move(*r);
}
void Must(const qv::Status& st, const std::string& what) {
  if (!st) Die(what + ": " + st.error().Message());
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  if (fd >= 0) ::close(fd);
  if (!ok) Die("find a free port");
  return ntohs(a.sin_port);
}

// True when GET /health on 127.0.0.1:port answers 200.
bool HealthOK(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[64];
      size_t got = 0;
      while (got < 12) {
        const ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      ok = got >= 12 && std::string_view(buf, 12) == "HTTP/1.1 200";
    }
  }
  ::close(fd);
  return ok;
}

long VmHWMKiB(pid_t pid) {
  auto status = fs::ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return -1;
  for (const std::string& line : text::Split(*status, "\n")) {
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

std::vector<std::string> DaemonEnv(const std::string& home, const std::string& bin, int port) {
  return {"HOME=" + home, "PATH=" + bin + ":/usr/bin:/bin", "IS_SANDBOX=1",
          "QUORVANTEL_LOCAL_API_ADDR=127.0.0.1:" + std::to_string(port),
          "QUORVANTEL_ASSIGNMENT_POLL_INTERVAL_MS=50"};
}

void Stop(process::Process& p) {
  (void)p.Signal(SIGTERM);
  p.Wait();
  g_daemon = 0;
}

struct StartFigures {
  double Seconds = 0;
  long HwmKib = 0;
};

// Starts the daemon on home with its local API on port, logging to log, and waits for /health to
// answer 200; `seconds` is set to the time from the start to that answer.
std::unique_ptr<process::Process> Serving(const std::string& home, const std::string& bin,
                                          const std::string& log, int port, double& seconds) {
  process::Command cmd;
  cmd.Argv = {QV_DAEMON_BIN};
  cmd.Env = DaemonEnv(home, bin, port);
  cmd.StdOut = process::Stdio::File(log);
  cmd.StdErr = process::Stdio::File(log);
  const qv::bench::Stopwatch clock;
  auto p = Must(process::Start(std::move(cmd)), "start daemon");
  g_daemon = p->Pid();
  while (!HealthOK(port)) {
    if (auto st = p->TryStatus()) Die("daemon ended before it answered: " + st->Text());
    if (clock.Seconds() > 120) Die("daemon did not answer /health within 2 minutes");
    std::this_thread::sleep_for(200us);
  }
  seconds = clock.Seconds();
  return p;
}

// Starts the daemon on home, waits for /health to answer 200, lets it work for `settle` (a first
// start carries out recovery's decisions after it serves), and stops it again.
StartFigures TimeStart(const std::string& home, const std::string& bin, const std::string& log,
                       std::chrono::seconds settle = 0s) {
  StartFigures f;
  auto p = Serving(home, bin, log, FreePort(), f.Seconds);
  f.HwmKib = VmHWMKiB(p->Pid());
  std::this_thread::sleep_for(settle);
  Stop(*p);
  return f;
}

// Writes the one-step package of dispatch `id` in `workitem` to `zip`, and returns the
// assignment that names it.
json::Value PackagedAssignment(const std::string& id, const std::string& workitem,
                               const std::string& zip) {
  json::Value manifest = {{"schemaVersion", "quorVantel.taskPackage.v1"},
                          {"packageId", "pkg-1"},
                          {"tenantId", "t-1"},
                          {"workitemId", workitem},
                          {"dispatchId", id},
                          {"attempt", 1}};
  std::vector<qv::base::archive::WriteEntry> entries = {
      {.Name = "manifest.json", .Data = json::Compact(manifest)},
      {.Name = "workitem.md", .Data = "# Task\nBuild the thing.\n"},
      {.Name = "worker-profile.md", .Data = "# Worker\nYou build things.\n"},
      {.Name = "sdlc.json",
       .Data = R"({"sdlcId":"sdlc-1","steps":[{"id":"plan","name":"Plan","required":true}]})"},
  };
  Must(qv::base::archive::WriteZip(zip, entries), "write package");
  return {{"dispatchId", id},
          {"attempt", 1},
          {"tenantId", "t-1"},
          {"workitemId", workitem},
          {"workType", "sdlc"},
          {"taskPackageRef", {{"packageId", "pkg-1"}, {"downloadUrl", "file://" + zip}}},
          {"agentSelection", {{"provider", "claude"}}}};
}

// Runs one dispatch to its end in a home of its own; returns its attempt tree.
std::string MakeTemplate(const std::string& dir) {
  const std::string home = fs::Join(dir, "template-home");
  const std::string bin = fs::Join(dir, "bin");
  Must(fs::MakeDirs(bin), "make bin");
  Must(fs::CopyFile(QV_FAKE_CLAUDE, fs::Join(bin, "claude"), fs::kExecMode), "install fake agent");
  const std::string id(kTemplateID);
  const json::Value assignment =
      PackagedAssignment(id, std::string(kTemplateWorkitem), fs::Join(dir, "package.zip"));
  const std::string root = fs::Join(home, "quorvantel_workspaces");
  Must(fs::MakeDirs(fs::Join(root, "assignments")), "make queue");
  Must(fs::WriteFile(fs::Join(root, "assignments", id + ".json"), json::Compact(assignment)),
       "queue assignment");

  process::Command cmd;
  cmd.Argv = {QV_DAEMON_BIN};
  cmd.Env = DaemonEnv(home, bin, FreePort());
  cmd.StdErr = process::Stdio::MakePipe();
  cmd.StdOut = process::Stdio::Null();
  auto p = Must(process::Start(std::move(cmd)), "start daemon");
  g_daemon = p->Pid();
  qv::base::LineReader lines(p->Stderr());
  const std::string done = "dispatch state=completed dispatchId=" + id;
  for (;;) {
    auto [ctx, cancel] = qv::Context::WithTimeout(qv::Context::Background(), 2min);
    auto line = lines.Next(ctx);
    cancel();
    if (!line || !*line) Die("the template dispatch did not complete");
    if (text::Contains(**line, done)) break;
    if (text::Contains(**line, "dispatch state=failed dispatchId=" + id)) {
      Die("template dispatch: " + **line);
    }
  }
  (void)p->Signal(SIGTERM);
  while (true) {
    auto line = lines.Next(qv::Context::Background());
    if (!line || !*line) break;
  }
  p->Wait();
  g_daemon = 0;
  return fs::Join(root, "t/t-1/workitems", kTemplateWorkitem, "dispatches", id, "attempt-1");
}

// Rewrites every regular file below dir that names the template's dispatch id or workitem to
// name `id` and `workitem`.
void RenameDispatch(const std::string& dir, const std::string& id, const std::string& workitem) {
  auto entries = Must(fs::ReadDir(dir), "read " + dir);
  for (const fs::DirEntry& e : entries) {
    const std::string path = fs::Join(dir, e.Name);
    if (e.Type == fs::FileType::kDir) {
      RenameDispatch(path, id, workitem);
      continue;
    }
    if (e.Type != fs::FileType::kRegular) continue;
    auto info = Must(fs::Lstat(path), "stat " + path);
    std::string data = Must(fs::ReadFile(path), "read " + path);
    if (!text::Contains(data, kTemplateID) && !text::Contains(data, kTemplateWorkitem)) continue;
    data = text::ReplaceAll(text::ReplaceAll(data, kTemplateID, id), kTemplateWorkitem, workitem);
    Must(fs::WriteFile(path, data, info.Mode), "write " + path);
  }
}

// A home with a copy of the template for each id, in the template's workitem or, with
// `own_workitem`, each in a workitem of its own.
void Copies(const std::string& tpl, const std::string& home, const std::vector<std::string>& ids,
            bool own_workitem = false) {
  const std::string workitems = fs::Join(home, "quorvantel_workspaces/t/t-1/workitems");
  for (const std::string& id : ids) {
    const std::string workitem = own_workitem ? "w" + id : std::string(kTemplateWorkitem);
    const std::string to = fs::Join(workitems, workitem, "dispatches", id, "attempt-1");
    Must(fs::MakeDirs(fs::Dir(to)), "make " + to);
    Must(fs::CopyTree(tpl, to), "copy template");
    RenameDispatch(to, id, workitem);
  }
}

// Pads the attempt's ledger to about `bytes` with agent messages before its own events, which
// keep their order and move up in sequence; the snapshot follows.
void PadLedger(const std::string& attempt, const std::string& id, uint64_t bytes) {
  const std::string events = fs::Join(attempt, "state/events.jsonl");
  const std::vector<std::string> own = text::Split(Must(fs::ReadFile(events), "read ledger"), "\n");
  json::Value model = Must(json::Parse(own.front()), "parse ledger");
  model["type"] = "agent.message";
  model["payload"] = {{"text", std::string(1000, 'm')}};
  std::ofstream out(events, std::ios::trunc | std::ios::binary);
  uint64_t written = 0;
  int64_t seq = 0;
  while (written < bytes) {
    model["seq"] = ++seq;
    model["eventId"] = id + ":" + std::to_string(seq);
    const std::string line = json::Compact(model) + "\n";
    out << line;
    written += line.size();
  }
  const int64_t shift = seq;
  for (const std::string& line : own) {
    if (line.empty()) continue;
    json::Value e = Must(json::Parse(line), "parse ledger");
    const int64_t s = e["seq"].get<int64_t>() + shift;
    e["seq"] = s;
    e["eventId"] = id + ":" + std::to_string(s);
    out << json::Compact(e) << "\n";
  }
  out.close();
  const std::string current = fs::Join(attempt, "state/current.json");
  json::Value snap =
      Must(json::Parse(Must(fs::ReadFile(current), "read snapshot")), "parse snapshot");
  snap["lastSeq"] = snap["lastSeq"].get<int64_t>() + shift;
  Must(fs::WriteFile(current, json::Indent(snap) + "\n", 0600), "write snapshot");
}

// What the settled record of a home holds: the workitems whose latest line is an entry (W), which
// vouches for all of the workitem's attempts, and every other line (forgets, entries replaced
// since or forgotten in part), which a start reads for nothing.
struct RecordFigures {
  size_t Workitems = 0;
  size_t StaleLines = 0;
};
RecordFigures ReadRecordFigures(const std::string& home) {
  const std::string record =
      fs::ReadFile(fs::Join(home, "quorvantel_workspaces/.recovery/settled")).value_or("");
  std::map<std::string, bool> whole;  // by tenant and workitem: its latest line is an entry
  size_t lines = 0;
  for (const std::string& line : text::Split(record, "\n")) {
    if (line.empty()) continue;
    ++lines;
    const std::vector<std::string> f = text::Split(line, "\t");
    if (f.size() > 2) whole[f[1] + "\t" + f[2]] = f[0] == "W";
  }
  RecordFigures out;
  for (const auto& [key, w] : whole) out.Workitems += w;
  out.StaleLines = lines - out.Workitems;
  return out;
}

// Runs `ids` to their end through a daemon on home, kRunClients local starts at a time, and stops
// it. Dispatch i goes to workitem i mod <ids / per_workitem, rounded up>: each in a workitem of its
// own with per_workitem 1; otherwise a workitem's dispatches are spread over the run. Returns the
// number of workitems.
size_t RunDispatches(const std::string& name, const std::string& home, const std::string& bin,
                     const std::string& packages, const std::vector<std::string>& ids,
                     size_t per_workitem, const std::string& log) {
  Must(fs::MakeDirs(home), "make home");
  Must(fs::MakeDirs(packages), "make packages");
  const size_t workitems = (ids.size() + per_workitem - 1) / per_workitem;
  std::vector<std::string> bodies;
  bodies.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string workitem =
        per_workitem == 1 ? "w" + ids[i] : fmt::format("w{}{:09d}", name, i % workitems);
    bodies.push_back(
        json::Compact(PackagedAssignment(ids[i], workitem, fs::Join(packages, ids[i] + ".zip"))));
  }
  const int port = FreePort();
  double started = 0;
  auto p = Serving(home, bin, log, port, started);
  const qv::bench::Stopwatch clock;
  std::string token;
  for (const fs::DirEntry& e : Must(fs::ReadDir(fs::Join(home, ".quorvantel/run")), "read run")) {
    if (e.Name.ends_with(".token")) {
      token = Must(fs::ReadFile(fs::Join(home, ".quorvantel/run", e.Name)), "read token");
    }
  }
  while (!token.empty() && token.back() == '\n') token.pop_back();
  if (token.empty()) Die("no local api control token");
  std::atomic<size_t> next{0};
  std::atomic<size_t> failed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kRunClients; ++c) {
    clients.emplace_back([&] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(600, 0);
      const httplib::Headers auth = {{"Authorization", "Bearer " + token}};
      for (size_t i = next++; i < ids.size(); i = next++) {
        auto res = client.Post("/dispatches/local", auth, bodies[i], "application/json");
        if (!res || res->status != 202) ++failed;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  const double took = clock.Seconds();
  Stop(*p);
  if (failed > 0) Die(fmt::format("{} of {} local starts failed", failed.load(), ids.size()));
  std::printf("%s: ran %zu dispatches in %zu workitems in %.1f s\n", name.c_str(), ids.size(),
              workitems, took);
  std::fflush(stdout);
  return workitems;
}

double Median(std::vector<double> v) {
  std::ranges::sort(v);
  return v.empty()           ? 0
         : v.size() % 2 == 1 ? v[v.size() / 2]
                             : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A home left by a run of dispatches through the daemon, and the first starts after it.
struct AfterRun {
  std::string Name;
  size_t PerWorkitem = 1;
  std::string Home;
  std::string Record;      // its settled record's path
  std::string RecordData;  // as the run left it
  size_t Workitems = 0;    // of the run
  size_t Recorded = 0;     // of those, vouched for by the record the run left
  std::vector<double> Firsts, EmptyBeside;
  long HwmKib = 0;
  size_t StaleAfter = 0;  // lines vouching for nothing in the record after the first start
};

struct HomeFigures {
  StartFigures First;
  std::vector<StartFigures> Runs;
  StartFigures Best;
};

HomeFigures First(const std::string& home, const std::string& bin, const std::string& log,
                  std::chrono::seconds settle) {
  HomeFigures f;
  f.First = TimeStart(home, bin, log, settle);
  f.Best.Seconds = 1e9;
  return f;
}

void Report(const char* name, const HomeFigures& f, const HomeFigures* empty) {
  std::printf("%-6s first %7.1f ms (VmHWM %6.1f MB)  runs", name, f.First.Seconds * 1e3,
              f.First.HwmKib / 1024.0);
  for (const auto& r : f.Runs) std::printf(" %7.1f", r.Seconds * 1e3);
  std::printf(" ms  best %7.1f ms  VmHWM %6.1f MB", f.Best.Seconds * 1e3, f.Best.HwmKib / 1024.0);
  if (empty != nullptr) std::printf("  ratio %.2f", f.Best.Seconds / empty->Best.Seconds);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = qv::bench::Tiny();
  const uint64_t attempts = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : tiny ? 2 : 10000;
  const uint64_t ledger_mb = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : tiny ? 1 : 250;
  const int runs = argc > 3 ? std::atoi(argv[3]) : tiny ? 1 : 3;
  const std::chrono::seconds settle(argc > 4 ? std::atoi(argv[4]) : tiny ? 0 : 60);
  const size_t per_workitem =
      std::max<uint64_t>(argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 12, 1);
  // The homes take a few GB: they go below the working directory, not the system's temp dir.
  std::string dir = "restart-bench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) Die("make scratch directory: " + fs::ErrnoText(errno));
  qv::bench::RemoveAtExit(fs::Abs(dir).value_or(dir));
  dir = Must(fs::Abs(dir), "make scratch directory");
  const std::string bin = fs::Join(dir, "bin");
  const std::string log = fs::Join(dir, "daemon.log");

  const std::string tpl = MakeTemplate(dir);
  const std::string empty_home = fs::Join(dir, "empty");
  const std::string spread_home = fs::Join(dir, "spread");
  const std::string many_home = fs::Join(dir, "many");
  const std::string big_home = fs::Join(dir, "big");
  Must(fs::MakeDirs(empty_home), "make home");
  std::vector<std::string> ids;
  for (uint64_t i = 0; i < attempts; ++i) ids.push_back(fmt::format("rb{:015d}", i + 1));
  Copies(tpl, spread_home, ids, true);
  Copies(tpl, many_home, ids);
  const std::string big_id = "rbbig0000000001";
  Copies(tpl, big_home, {big_id});
  PadLedger(fs::Join(big_home, "quorvantel_workspaces/t/t-1/workitems", kTemplateWorkitem,
                     "dispatches", big_id, "attempt-1"),
            big_id, ledger_mb << 20);

  // The runs whose end the "after" and "steps" homes keep; their records are put back before each
  // of their starts.
  std::vector<AfterRun> after_runs = {{.Name = "after", .PerWorkitem = 1},
                                      {.Name = "steps", .PerWorkitem = per_workitem}};
  for (AfterRun& r : after_runs) {
    r.Home = fs::Join(dir, r.Name);
    std::vector<std::string> run_ids;
    for (uint64_t i = 0; i < attempts; ++i) {
      run_ids.push_back(fmt::format("r{}{:015d}", r.Name.front(), i + 1));
    }
    r.Workitems = RunDispatches(r.Name, r.Home, bin, fs::Join(dir, "packages-" + r.Name), run_ids,
                                r.PerWorkitem, log);
    r.Record = fs::Join(r.Home, "quorvantel_workspaces/.recovery/settled");
    r.RecordData = Must(fs::ReadFile(r.Record), "read settled record");
    r.Recorded = ReadRecordFigures(r.Home).Workitems;
  }

  HomeFigures empty = First(empty_home, bin, log, settle);
  HomeFigures spread = First(spread_home, bin, log, settle);
  HomeFigures many = First(many_home, bin, log, settle);
  HomeFigures big = First(big_home, bin, log, settle);
  for (int i = 0; i < runs; ++i) {
    for (auto [home, f] : {std::pair{&empty_home, &empty},
                           {&spread_home, &spread},
                           {&many_home, &many},
                           {&big_home, &big}}) {
      f->Runs.push_back(TimeStart(*home, bin, log));
      if (f->Runs.back().Seconds < f->Best.Seconds) f->Best = f->Runs.back();
    }
  }
  for (AfterRun& r : after_runs) {
    for (int i = 0; i < runs; ++i) {
      Must(fs::WriteFile(r.Record, r.RecordData), "put the record back");
      const StartFigures a = TimeStart(r.Home, bin, log);
      r.Firsts.push_back(a.Seconds);
      r.HwmKib = std::max(r.HwmKib, a.HwmKib);
      if (i == 0) r.StaleAfter = ReadRecordFigures(r.Home).StaleLines;
      r.EmptyBeside.push_back(TimeStart(empty_home, bin, log).Seconds);
    }
  }
  std::printf("restart_bench: %llu finished attempts, one ledger of %llu MB\n",
              static_cast<unsigned long long>(attempts),
              static_cast<unsigned long long>(ledger_mb));
  Report("empty", empty, nullptr);
  Report("spread", spread, &empty);
  Report("many", many, &empty);
  Report("big", big, &empty);
  for (const AfterRun& r : after_runs) {
    std::printf("%-6s %zu of %zu workitems recorded by the run; first starts", r.Name.c_str(),
                r.Recorded, r.Workitems);
    for (double t : r.Firsts) std::printf(" %7.1f", t * 1e3);
    std::printf(" ms (VmHWM max %6.1f MB)\n       empty beside them", r.HwmKib / 1024.0);
    for (double t : r.EmptyBeside) std::printf(" %7.1f", t * 1e3);
    std::printf(" ms\n       median %7.1f ms against %7.1f ms  ratio %.2f; stale lines left %zu\n",
                Median(r.Firsts) * 1e3, Median(r.EmptyBeside) * 1e3,
                Median(r.Firsts) / Median(r.EmptyBeside), r.StaleAfter);
  }
  std::printf(
      "goals: spread and many <= 1.5 x empty; big <= 1.2 x empty, VmHWM <= 32 MB; after and steps "
      "<= 1.5 x empty, every workitem recorded, no stale line left\n");
  std::fflush(stdout);
  (void)fs::RemoveAll(dir);
  return 0;
}
