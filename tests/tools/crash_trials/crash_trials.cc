// crash_trials: SIGKILLs the real daemon at random moments of real runs and counts what a crash
// cost.
//
//   crash_trials --daemon PATH [--kills N] [--modes queue,local,ws] [--seed N]
//                [--max-delay-ms N] [--inflight N] [--settle-s N] [--agent-max-ms N]
//                [--fixtures DIR] [--keep] [--require-zero NAME,NAME...]
//
// For each mode (the assignment queue directory, the local start route, the WebSocket session)
// the daemon runs in a sandbox of its own with a fake claude first on PATH (tests/fixtures/crash/
// claude, which logs every step run and starts a child in its group) and fake servers in this
// process (task packages over HTTP; for "ws" the session and the recovery claims). While it works
// on --inflight dispatches of one or three steps at a time, it is SIGKILLed 0..--max-delay-ms
// after each start and started again; the kills are shared out over the modes. After the last
// restart the daemon gets --settle-s seconds to finish, is stopped with SIGTERM, and the sandbox
// is audited. Prints one line:
//
//   {"kills":N,"dispatches":N,"lost":N,"failed":N,"stepsRunAgain":N,"completedTwice":N,
//    "corruptLedgers":N,"leftoverTempFiles":N,"stuckClaims":N,"agentsAliveAfterRestart":N,
//    "restartSeconds":{"median":S,"p90":S,"max":S},"seed":N,"modes":{"<mode>":{...},...}}
//
//   dispatches               accepted: queued, acknowledged over the session, or given a tree
//   lost                     accepted and without an outcome at the end
//   failed                   ended with an outcome other than success
//   stepsRunAgain            agent runs of a step whose completion the ledger held already
//   completedTwice           attempts whose ledger holds "dispatch.completed" more than once
//   corruptLedgers           attempts whose ledger has an unreadable line or a sequence gap
//   leftoverTempFiles        the daemon's writers' temporary files (atomic replacements, ledger
//                            snapshots, progress and recovery summaries, package downloads) from
//                            before a start still there once that start serves /health, plus any
//                            at the end
//   stuckClaims              queue files still ".claimed" at the end
//   agentsAliveAfterRestart  agent processes (and their children) of a killed daemon alive one
//                            second after the restart answered /health
//   restartSeconds           from the SIGKILL to /health answering 200
//
// With --require-zero, a named figure that is not 0 turns the line into
// {"error":"<name>=<n> ...","figures":{...}} and the status into 1. Any other failure (bad
// arguments, a daemon that does not start or serve) prints {"error":"<text>"} and exits 1.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "tests/tools/crash_trials/trial.h"

namespace {

namespace json = qv::base::json;
namespace crash = qv::tools::crash;
using OJson = json::OrderedValue;

void Print(const OJson& o) {
  std::string line = json::Compact(o) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

int Fail(const std::string& text) {
  Print(OJson{{"error", text}});
  return 1;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

double Round3(double s) { return static_cast<double>(static_cast<int64_t>(s * 1000 + 0.5)) / 1000; }

OJson Figures(const crash::TrialFigures& f) {
  OJson o = OJson::object();
  o["kills"] = f.Kills;
  o["dispatches"] = f.Dispatches;
  o["lost"] = f.Lost;
  o["failed"] = f.Failed;
  o["stepsRunAgain"] = f.StepsRunAgain;
  o["completedTwice"] = f.CompletedTwice;
  o["corruptLedgers"] = f.CorruptLedgers;
  o["leftoverTempFiles"] = f.LeftoverTempFiles;
  o["stuckClaims"] = f.StuckClaims;
  o["agentsAliveAfterRestart"] = f.AgentsAlive;
  o["restartSeconds"] = {{"median", Round3(Percentile(f.RestartSeconds, 0.5))},
                         {"p90", Round3(Percentile(f.RestartSeconds, 0.9))},
                         {"max", Round3(Percentile(f.RestartSeconds, 1.0))}};
  if (!f.Sandbox.empty()) o["sandbox"] = f.Sandbox;
  return o;
}

bool ParseInt(const std::string& s, long long lo, long long& out) {
  try {
    size_t n = 0;
    out = std::stoll(s, &n);
    return n == s.size() && out >= lo;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  crash::TrialOptions base;
  base.Fixtures = std::string(QV_SOURCE_DIR) + "/tests/fixtures";
  int kills = 20;
  std::vector<std::string> modes = {"queue", "local", "ws"};
  std::vector<std::string> require_zero;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--keep") {
      base.Keep = true;
      continue;
    }
    if (i + 1 >= argc) return Fail("missing value for " + arg);
    const std::string val = argv[++i];
    long long n = 0;
    if (arg == "--daemon") {
      base.Daemon = val;
    } else if (arg == "--fixtures") {
      base.Fixtures = val;
    } else if (arg == "--modes") {
      modes = qv::base::text::Split(val, ",");
      for (const auto& m : modes) {
        if (m != "queue" && m != "local" && m != "ws") return Fail("unknown mode: " + m);
      }
    } else if (arg == "--require-zero") {
      require_zero = qv::base::text::Split(val, ",");
    } else if (ParseInt(val, 0, n)) {
      if (arg == "--kills")
        kills = static_cast<int>(n);
      else if (arg == "--seed")
        base.Seed = static_cast<uint64_t>(n);
      else if (arg == "--max-delay-ms")
        base.MaxDelayMs = static_cast<int>(n);
      else if (arg == "--inflight" && n >= 1)
        base.Inflight = static_cast<int>(n);
      else if (arg == "--settle-s")
        base.SettleSeconds = static_cast<int>(n);
      else if (arg == "--agent-max-ms")
        base.AgentMaxMs = static_cast<int>(n);
      else
        return Fail("unknown flag or bad value: " + arg + " " + val);
    } else {
      return Fail("unknown flag or bad value: " + arg + " " + val);
    }
  }
  if (base.Daemon.empty()) return Fail("--daemon is required");

  crash::TrialFigures total;
  OJson by_mode = OJson::object();
  for (size_t m = 0; m < modes.size(); ++m) {
    crash::TrialOptions o = base;
    o.Mode = modes[m];
    o.Kills = kills / static_cast<int>(modes.size()) +
              (static_cast<int>(m) < kills % static_cast<int>(modes.size()) ? 1 : 0);
    o.Seed = base.Seed * 31 + m;
    auto f = crash::RunTrial(o);
    if (!f) return Fail(o.Mode + ": " + f.error().Message());
    by_mode[o.Mode] = Figures(*f);
    total.Kills += f->Kills;
    total.Dispatches += f->Dispatches;
    total.Lost += f->Lost;
    total.Failed += f->Failed;
    total.StepsRunAgain += f->StepsRunAgain;
    total.CompletedTwice += f->CompletedTwice;
    total.CorruptLedgers += f->CorruptLedgers;
    total.LeftoverTempFiles += f->LeftoverTempFiles;
    total.StuckClaims += f->StuckClaims;
    total.AgentsAlive += f->AgentsAlive;
    total.RestartSeconds.insert(total.RestartSeconds.end(), f->RestartSeconds.begin(),
                                f->RestartSeconds.end());
  }
  OJson out = Figures(total);
  out["seed"] = base.Seed;
  out["modes"] = by_mode;

  std::string nonzero;
  for (const std::string& name : require_zero) {
    if (!out.contains(name) || !out[name].is_number_integer()) {
      return Fail("--require-zero: unknown figure " + name);
    }
    if (out[name].get<int64_t>() != 0) {
      nonzero +=
          (nonzero.empty() ? "" : " ") + name + "=" + std::to_string(out[name].get<int64_t>());
    }
  }
  if (!nonzero.empty()) {
    Print(OJson{{"error", "figures not zero: " + nonzero}, {"figures", out}});
    return 1;
  }
  Print(out);
  return 0;
}
