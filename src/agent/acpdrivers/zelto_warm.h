// Warm zelto runs: a `zeltocli --yolo --acp` process that outlives the run that started it.
//
// A zelto run with a process reuse key is served by the pool entry of that key. The entry keeps
// one warm process with its session loaded; the next run of the key reuses it when it still fits
// (same executable, arguments, working directory and environment, as the fingerprint says) and is
// alive, and otherwise closes it and starts another. Between runs an idle timer bounds how long
// the process waits; at ten entries a new key evicts the least recently released idle one.
//
// The runs of one key are served one after the other (the entry's lock); runs of different keys
// run in parallel, each on its own process. A process serves one turn at a time: its output
// reader routes every message and prompt outcome to the turn installed at that moment, and drops
// what arrives between turns.
//
// Every live process is either filed in the pool or serving a turn; closing the pool (the
// backend's destruction) kills and reaps every one of them and refuses warm runs from then on.
//
// Lock order: an entry's lock before the pool lock, never the reverse. No process is closed or
// waited for under the pool lock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "agent/acp/client.h"
#include "agent/acp/provider_error.h"
#include "agent/backend.h"
#include "agent/plumbing.h"
#include "agent/acpdrivers/zelto.h"

namespace qv::agent::acpdrivers {

// One turn of a warm process: what its callbacks route to while the turn is installed.
struct ZeltoWarmTurn {
  explicit ZeltoWarmTurn(ZeltoMessageStream& stream) : Messages(stream) {}

  ZeltoMessageStream& Messages;  // the run's stream; outlives the turn
  base::Chan<acp::ACPPromptResult> PromptDone{1};
  base::Chan<std::string> SemanticActivity{256};
  std::mutex OutputMu;
  std::string Output;  // guarded by OutputMu
  acp::AcpProviderErrorSniffer ProviderErr{"zelto"};
  std::atomic<bool> Active{false};
};

class ZeltoWarmProcess;

// The writer on a warm process's standard error: every chunk is logged ("[zelto:stderr] "), and
// also reaches the sniffer of the turn installed at that moment. Never fails.
class ZeltoWarmStderr : public ChunkWriter {
 public:
  ZeltoWarmStderr(ZeltoWarmProcess& proc, base::log::Logger logger)
      : proc_(proc), log_(std::move(logger), "[zelto:stderr] ") {}
  base::Status Write(std::string_view chunk) override;

 private:
  ZeltoWarmProcess& proc_;
  LogWriter log_;
};

// One running zeltocli with its ACP client, output reader, standard-error copier and waiter.
//
// Thread-safety: RunTurn and EnsureSession are called by one driver task at a time (the pool
// entry's lock); Close, Alive, WaitDone and Pid from any thread. Destroying it closes the process
// and waits until it is reaped and its tasks have ended; never destroy it on one of its own tasks.
class ZeltoWarmProcess {
 public:
  ~ZeltoWarmProcess();
  ZeltoWarmProcess(const ZeltoWarmProcess&) = delete;
  ZeltoWarmProcess& operator=(const ZeltoWarmProcess&) = delete;

  // Serves one run: the session (the loaded one when the run resumes it, else resumed or new),
  // the model switch, the prompt under the inactivity watch. Returns keep (the process is still
  // alive afterwards) and the run's Result. The stream is the run's; the turn only sends to it.
  std::pair<bool, Result> RunTurn(const Context& ctx, const std::string& prompt,
                                  ZeltoMessageStream& stream, const ExecOptions& opts);

  // The session of a turn: no request when opts.ResumeSessionID is the loaded session; else
  // "session/resume" (falling back to "session/new" when the tool no longer knows the session and
  // the run has a system prompt), or "session/new". Errors: "zelto session/resume failed: <cause>",
  // "zelto fresh-session fallback after session/resume refused: system prompt is missing",
  // "zelto session/new failed: <cause>", "zelto session/new returned no session ID".
  base::Result<std::string> EnsureSession(const Context& ctx, const ExecOptions& opts);

  // Ends the process: its input is closed and its whole group killed. Effective once; does not
  // wait (WaitDone does).
  void Close();
  // False once the output ended, the process exited or it was closed.
  bool Alive() const { return alive_.load(); }
  // Waits until the process has been reaped; false when ctx ended first.
  bool WaitDone(const Context& ctx) const;
  pid_t Pid() const;
  // The session the process loaded last (driver task only).
  const std::string& SessionID() const { return session_id_; }

  std::shared_ptr<ZeltoWarmTurn> CurrentTurn() const;
  void SetTurn(std::shared_ptr<ZeltoWarmTurn> turn);

 private:
  friend base::Result<std::shared_ptr<ZeltoWarmProcess>> StartZeltoWarmProcess(
      const Context& ctx, const Config& cfg, const std::string& executable,
      const std::map<std::string, std::string>& env, const std::vector<std::string>& args,
      const std::string& cwd, const std::vector<nlohmann::json>& mcp_servers,
      const RunTuning& tuning);
  friend class ZeltoWarmStderr;

  ZeltoWarmProcess(Config cfg, std::map<std::string, std::string> env, RunTuning tuning);
  void InstallCallbacks();
  // The turn's session (announced "running" on stream) and model; the failure text when the
  // turn cannot prompt.
  std::optional<std::string> OpenTurn(const Context& run_ctx, ZeltoMessageStream& stream,
                                      const ExecOptions& opts, const std::string& model,
                                      Result& result);
  // The prompt under the zelto watch (WatchZeltoPrompt), which the end of the process also ends;
  // what ends the run closes the process. The step's end for SettleACPPrompt.
  AcpPromptEnd WatchPrompt(const Context& run_ctx, ZeltoWarmTurn& turn, const std::string& prompt,
                           base::Duration window);
  // Runs fn with the installed, active turn under the read lock; nothing when there is none.
  template <class F>
  void WithActiveTurn(F&& fn);
  // A request bounded by the control limit; when the process died first, its exit text.
  base::Result<std::string> Control(const Context& ctx, const std::string& method,
                                    const nlohmann::json& params);
  // The reason requests fail after the output ended: "zelto process exited[: ...]".
  base::Error ExitError() const;
  base::Clock& Clock() const;

  Config cfg_;
  std::map<std::string, std::string> env_;  // the merged environment the process started with
  RunTuning tuning_;
  base::Duration control_limit_{};
  acp::ACPClient client_;
  nlohmann::json mcp_servers_ = nlohmann::json::array();
  std::string session_id_;  // driver task only
  // The turn's session id as the output reader fills it into messages.
  std::mutex session_mu_;
  std::string client_session_id_;  // guarded by session_mu_

  std::atomic<bool> alive_{false};
  std::once_flag close_once_;
  // Ended when the process can no longer answer (output ended, exited or closed): requests in
  // flight are bound to it.
  Context dead_ = Context::Background();
  CancelFunc mark_dead_;
  base::Chan<bool> done_{1};         // closed once the process has been reaped
  base::Chan<bool> reader_done_{1};  // closed when the output reader has ended
  mutable std::mutex exit_mu_;
  std::optional<base::Error> exit_err_;  // guarded by exit_mu_

  mutable std::shared_mutex turn_mu_;
  std::shared_ptr<ZeltoWarmTurn> turn_;  // guarded by turn_mu_

  // Declaration order matters: the Process, whose standard-error copier writes into stderr_, is
  // destroyed first (explicitly, in the destructor, after its tasks were joined).
  std::unique_ptr<ZeltoWarmStderr> stderr_;
  std::unique_ptr<base::process::Process> proc_;
  CancelFunc stop_reader_;
  std::jthread reader_;
  std::jthread waiter_;
};

// Starts and initializes a warm process: `executable` with `args` in its own process group, in
// `cwd` (when not empty), with BuildEnv(env); then "initialize" under ctx and the control limit of
// env, and the MCP servers filtered by the tool's advertised transports. The process is bound to
// no context. Errors (nothing left running): "start zelto: <cause>", "zelto stdin pipe: no pipe",
// "zelto stdout pipe: no pipe", "zelto initialize failed: <cause>".
base::Result<std::shared_ptr<ZeltoWarmProcess>> StartZeltoWarmProcess(
    const Context& ctx, const Config& cfg, const std::string& executable,
    const std::map<std::string, std::string>& env, const std::vector<std::string>& args,
    const std::string& cwd, const std::vector<nlohmann::json>& mcp_servers,
    const RunTuning& tuning);

// The arguments of a warm process: "--yolo", "--acp", the plugin directories of the merged
// environment's QUORVANTEL_PLUGIN_ROOT and ZELTO_CONFIG_DIR, the appended system prompt, the
// reasoning effort, and the custom arguments the zelto table lets through. No model.
std::vector<std::string> ZeltoWarmArgs(const Config& cfg,
                                       const std::map<std::string, std::string>& env,
                                       const ExecOptions& opts);

// Whether a warm process still fits a run: the lower-case hex SHA-256 of a JSON object of the
// executable (as configured, or "zeltocli"), the arguments, the working directory, the merged
// environment and the MCP configuration. With a stable version (not blank) the environment is cut
// to the two plugin variables and the MCP configuration left out, so that only what decides the
// process itself restarts it. Error: "fingerprint zelto warm process: <cause>".
base::Result<std::string> ZeltoWarmFingerprint(const std::string& executable,
                                               const std::vector<std::string>& args,
                                               const std::string& cwd,
                                               const std::map<std::string, std::string>& env,
                                               const std::string& mcp_config,
                                               const std::string& stable_version);

// One key of the pool. `mu` is held by a run's driver task for its whole run; every other field
// is guarded by the pool's lock.
struct ZeltoWarmEntry {
  explicit ZeltoWarmEntry(std::string k) : Key(std::move(k)) {}

  std::mutex Mu;
  const std::string Key;
  std::shared_ptr<ZeltoWarmProcess> Process;
  std::string Fingerprint;  // of the run that started process
  int64_t Active = 0;       // runs that acquired the entry and have not released it
  base::TimePoint LastUsed{};
  std::unique_ptr<base::ClockTimer> Timer;  // the armed idle timer
  uint64_t Generation = 0;  // raised by every acquire and release; guards stale idle timers
};

inline constexpr std::string_view kZeltoWarmPoolClosed = "zelto warm pool is closed";

// The warm processes of one backend, by key.
//
// Thread-safety: every operation may be called from any thread. The destructor closes the pool
// (CloseAll) and waits for every process it closed; it must run after the runs using the pool
// have ended.
class ZeltoWarmPool {
 public:
  // `max` entries trigger eviction; the clock times the idle timers (null: the real clock).
  explicit ZeltoWarmPool(size_t max = 10, base::Clock* clock = nullptr);
  ~ZeltoWarmPool();
  ZeltoWarmPool(const ZeltoWarmPool&) = delete;
  ZeltoWarmPool& operator=(const ZeltoWarmPool&) = delete;

  struct Acquired {
    std::shared_ptr<ZeltoWarmEntry> Entry;
    std::shared_ptr<ZeltoWarmProcess> Evicted;  // for the caller to close; may be null
  };
  // Takes the entry of key (made when missing, evicting the oldest idle entry at the limit).
  // Error once closed: "zelto warm pool is closed".
  base::Result<Acquired> Acquire(const std::string& key);
  // Ends one use of entry. keep: the last user arms the idle timer (idle_ttl; 6 h when not
  // positive). Otherwise the entry leaves the pool and its process is closed. An entry no longer
  // in the pool has its process (started after its removal) closed.
  void Release(const std::shared_ptr<ZeltoWarmEntry>& entry, base::Duration idle_ttl, bool keep);
  // The idle timer's action: removes the entry and closes its process, unless it was acquired or
  // released since the timer was armed (generation), is busy, or has left the pool.
  void Expire(const std::shared_ptr<ZeltoWarmEntry>& entry, uint64_t generation);
  // Stops every idle timer, closes every process and waits until each is reaped; from then on
  // acquire fails. Idempotent.
  void CloseAll();

  // The entry's process and the fingerprint it was started for (under the pool lock).
  std::pair<std::shared_ptr<ZeltoWarmProcess>, std::string> ProcessOf(
      const std::shared_ptr<ZeltoWarmEntry>& entry) const;
  // Files a process in the entry, or clears it (null); the previous process is returned.
  std::shared_ptr<ZeltoWarmProcess> SetProcess(const std::shared_ptr<ZeltoWarmEntry>& entry,
                                               std::shared_ptr<ZeltoWarmProcess> process,
                                               std::string fingerprint);
  // Closes a process taken out of the pool now, and drops it on the pool's reaper task once it
  // has been reaped, so that the caller never waits for it.
  void Retire(std::shared_ptr<ZeltoWarmProcess> process);

  // For tests and introspection: the entry of key (null when none), the number of entries, an
  // entry's generation.
  std::shared_ptr<ZeltoWarmEntry> Find(const std::string& key) const;
  size_t size() const;
  uint64_t GenerationOf(const std::shared_ptr<ZeltoWarmEntry>& entry) const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace qv::agent::acpdrivers
