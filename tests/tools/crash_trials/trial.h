// One mode of the crash trials: the real daemon binary fed with dispatches through one intake,
// SIGKILLed at random moments and started again, then left to finish and audited from disk and
// from what its fake servers saw. See crash_trials.cc for the figures.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace qv::tools::crash {

struct TrialOptions {
  std::string Daemon;    // the daemon executable
  std::string Fixtures;  // tests/fixtures of the source tree
  std::string Mode;      // "queue", "local" or "ws"
  int Kills = 0;
  uint64_t Seed = 1;
  int MaxDelayMs = 2000;    // a kill comes 0..MaxDelayMs after the start of a daemon
  int Inflight = 3;         // dispatches kept running at once
  int SettleSeconds = 180;  // how long the last daemon gets to finish everything
  int AgentMaxMs = 300;     // the fake agent's random pause per step
  bool Keep = false;        // keep the sandbox (its path is reported)
};

struct TrialFigures {
  int Kills = 0;
  int Dispatches = 0;         // accepted by the daemon (queued, acknowledged, or given a tree)
  int Lost = 0;               // accepted, and no outcome by the end
  int Failed = 0;             // ended with an outcome other than completed
  int StepsRunAgain = 0;      // agent runs of a step whose completion the ledger already held
  int CompletedTwice = 0;     // attempts whose ledger holds dispatch.completed more than once
  int CorruptLedgers = 0;     // attempts with an unreadable line or a sequence gap
  int LeftoverTempFiles = 0;  // writer leftovers from before a start, still there once it serves
  int StuckClaims = 0;        // queue files still ".claimed" at the end
  int AgentsAlive = 0;  // agent processes of a killed daemon alive 1 s after the restart served
  std::vector<double> RestartSeconds;  // kill to /health answering 200
  std::string Sandbox;                 // with Keep
};

// Runs one mode. Errors: the sandbox or the fake servers cannot be set up, the daemon cannot be
// started or exits by itself, or a restart does not serve /health within a minute.
Result<TrialFigures> RunTrial(const TrialOptions& opts);

// ---- audit helpers (audit.cc) ----

// The ledger of one attempt: its lines, and what they hold.
struct LedgerAudit {
  bool Corrupt = false;  // a line that is not a JSON event, or a seq that does not follow
  int Completed = 0;     // dispatch.completed events
  int Terminal = 0;      // dispatch.completed and dispatch.failed events
};
LedgerAudit AuditLedger(const std::string& events_path);

// The temporary files of the daemon's writers (record::recoveryplan::IsWriterTempName, and the task
// package's download) below the trees it owns under `root` (the attempt trees without the agent's
// workspace, repositories and package, the outbox, the stored assignments, the queue directory)
// whose modification time is before `before` (seconds since the epoch; 0: any).
std::vector<std::string> WriterTempFiles(const std::string& root, double before);

// True when pid runs (not a zombie) with the given start time.
bool AliveWithStartTime(pid_t pid, uint64_t start_time);

}  // namespace qv::tools::crash
