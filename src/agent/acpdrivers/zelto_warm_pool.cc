// The pool of warm zelto processes and the warm run's driver.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <utility>

#include "base/hash.h"
#include "base/json.h"
#include "base/text.h"
#include "agent/acp/mcp_servers.h"
#include "agent/process_run.h"
#include "agent/acpdrivers/zelto_warm.h"

namespace qv::agent::acpdrivers {

namespace text = base::text;
using nlohmann::json;

namespace {

constexpr base::Duration kDefaultIdleTTL = std::chrono::hours(6);
constexpr std::string_view kDefaultCommand = "zeltocli";

std::string EnvEntryOf(const std::map<std::string, std::string>& env, const std::string& key) {
  auto it = env.find(key);
  return it == env.end() ? std::string() : it->second;
}

}  // namespace

// ---- The pool ----

struct ZeltoWarmPool::Core {
  size_t Max = 10;
  base::Clock* Clock = nullptr;

  mutable std::mutex Mu;  // the pool lock
  std::map<std::string, std::shared_ptr<ZeltoWarmEntry>> Entries;
  bool Closed = false;

  // Processes taken out of the pool, closed and waiting to be reaped by the reaper task, which
  // starts with the first of them. ReapMu is taken after mu when both are held.
  std::mutex ReapMu;
  std::condition_variable_any ReapCv;
  std::deque<std::shared_ptr<ZeltoWarmProcess>> Reap;
  std::jthread Reaper;
  bool ReaperStopped = false;

  void QueueReap(std::shared_ptr<ZeltoWarmProcess> p) {
    if (!p) return;
    {
      std::lock_guard lk(ReapMu);
      Reap.push_back(std::move(p));
      if (!Reaper.joinable() && !ReaperStopped) {
        Reaper = std::jthread([this](std::stop_token st) { ReapLoop(st); });
      }
    }
    ReapCv.notify_one();
  }

  // Drops each queued process once it has been reaped; drains the queue before it stops.
  void ReapLoop(std::stop_token st) {
    for (;;) {
      std::shared_ptr<ZeltoWarmProcess> p;
      {
        std::unique_lock lk(ReapMu);
        ReapCv.wait(lk, st, [&] { return !Reap.empty(); });
        if (Reap.empty()) return;  // stopped with nothing left
        p = std::move(Reap.front());
        Reap.pop_front();
      }
      try {
        p->Close();
        (void)p->WaitDone(Context::Background());
        p.reset();  // joins the process's tasks
      } catch (...) {
        // Nothing a reaper can do about it; the next process is reaped all the same.
      }
    }
  }

  // Stops the reaper once it has reaped what is queued. A process queued later (by a timer that
  // raced the pool's end) is reaped on the queuing thread when the core goes.
  void StopReaper() {
    std::jthread t;
    {
      std::lock_guard lk(ReapMu);
      ReaperStopped = true;
      t = std::move(Reaper);
    }
    if (t.joinable()) {
      t.request_stop();
      ReapCv.notify_all();
      t.join();
    }
  }

  // Removes the entry (filed under its key) and hands its process to the reaper. Under mu.
  std::shared_ptr<ZeltoWarmProcess> RemoveLocked(
      std::map<std::string, std::shared_ptr<ZeltoWarmEntry>>::iterator it) {
    auto& e = *it->second;
    if (e.Timer) e.Timer->Stop();
    e.Timer.reset();
    auto p = std::exchange(e.Process, nullptr);
    e.Fingerprint.clear();
    Entries.erase(it);
    QueueReap(p);
    return p;
  }

  static void Expire(const std::shared_ptr<Core>& core,
                     const std::shared_ptr<ZeltoWarmEntry>& entry, uint64_t generation) {
    std::shared_ptr<ZeltoWarmProcess> p;
    {
      std::lock_guard lk(core->Mu);
      if (core->Closed) return;
      auto it = core->Entries.find(entry->Key);
      if (it == core->Entries.end() || it->second != entry || entry->Active != 0 ||
          entry->Generation != generation) {
        return;
      }
      p = core->RemoveLocked(it);
    }
    // Outside the pool lock; the reaper waits for the end.
    if (p) p->Close();
  }
};

ZeltoWarmPool::ZeltoWarmPool(size_t max, base::Clock* clock) : core_(std::make_shared<Core>()) {
  core_->Max = max;
  core_->Clock = clock != nullptr ? clock : &base::RealClock();
}

ZeltoWarmPool::~ZeltoWarmPool() {
  CloseAll();
  core_->StopReaper();
}

base::Result<ZeltoWarmPool::Acquired> ZeltoWarmPool::Acquire(const std::string& key) {
  Core& c = *core_;
  std::lock_guard lk(c.Mu);
  if (c.Closed) return base::Fail(base::Error::New(std::string(kZeltoWarmPoolClosed)));
  if (auto it = c.Entries.find(key); it != c.Entries.end()) {
    auto& e = it->second;
    ++e->Active;
    ++e->Generation;
    if (e->Timer) {
      e->Timer->Stop();
      e->Timer.reset();
    }
    return Acquired{e, nullptr};
  }
  Acquired out;
  if (c.Entries.size() >= c.Max) {
    auto oldest = c.Entries.end();
    for (auto it = c.Entries.begin(); it != c.Entries.end(); ++it) {
      if (it->second->Active != 0) continue;
      if (oldest == c.Entries.end() || it->second->LastUsed < oldest->second->LastUsed) oldest = it;
    }
    // Busy entries are never evicted: with every entry busy the table grows past max.
    if (oldest != c.Entries.end()) {
      auto& e = *oldest->second;
      if (e.Timer) e.Timer->Stop();
      e.Timer.reset();
      out.Evicted = std::exchange(e.Process, nullptr);
      e.Fingerprint.clear();
      c.Entries.erase(oldest);
    }
  }
  out.Entry = std::make_shared<ZeltoWarmEntry>(key);
  out.Entry->Active = 1;
  c.Entries.emplace(key, out.Entry);
  return out;
}

void ZeltoWarmPool::Release(const std::shared_ptr<ZeltoWarmEntry>& entry, base::Duration idle_ttl,
                            bool keep) {
  Core& c = *core_;
  std::shared_ptr<ZeltoWarmProcess> closing;
  {
    std::lock_guard lk(c.Mu);
    auto it = c.Entries.find(entry->Key);
    if (it == c.Entries.end() || it->second != entry) {
      // Removed meanwhile: a process this entry still holds was started after the removal, and
      // nothing else would ever close it.
      closing = std::exchange(entry->Process, nullptr);
      entry->Fingerprint.clear();
      c.QueueReap(closing);
    } else {
      if (entry->Active > 0) --entry->Active;
      entry->LastUsed = c.Clock->Now();
      const uint64_t generation = ++entry->Generation;
      if (!keep) {
        closing = c.RemoveLocked(it);
      } else if (entry->Active == 0) {
        if (entry->Timer) entry->Timer->Stop();
        const base::Duration ttl = idle_ttl > base::Duration::zero() ? idle_ttl : kDefaultIdleTTL;
        std::weak_ptr<Core> weak_core = core_;
        std::weak_ptr<ZeltoWarmEntry> weak_entry = entry;
        entry->Timer = c.Clock->AfterFunc(ttl, [weak_core, weak_entry, generation] {
          auto core = weak_core.lock();
          auto e = weak_entry.lock();
          if (core && e) Core::Expire(core, e, generation);
        });
      }
    }
  }
  if (closing) closing->Close();
}

void ZeltoWarmPool::Expire(const std::shared_ptr<ZeltoWarmEntry>& entry, uint64_t generation) {
  Core::Expire(core_, entry, generation);
}

void ZeltoWarmPool::CloseAll() {
  Core& c = *core_;
  std::vector<std::shared_ptr<ZeltoWarmProcess>> procs;
  {
    std::lock_guard lk(c.Mu);
    c.Closed = true;
    for (auto& [key, e] : c.Entries) {
      if (e->Timer) e->Timer->Stop();
      e->Timer.reset();
      if (e->Process) procs.push_back(std::exchange(e->Process, nullptr));
      e->Fingerprint.clear();
    }
    c.Entries.clear();
  }
  for (auto& p : procs) p->Close();
  for (auto& p : procs) (void)p->WaitDone(Context::Background());
  procs.clear();
}

std::pair<std::shared_ptr<ZeltoWarmProcess>, std::string> ZeltoWarmPool::ProcessOf(
    const std::shared_ptr<ZeltoWarmEntry>& entry) const {
  std::lock_guard lk(core_->Mu);
  return {entry->Process, entry->Fingerprint};
}

std::shared_ptr<ZeltoWarmProcess> ZeltoWarmPool::SetProcess(
    const std::shared_ptr<ZeltoWarmEntry>& entry, std::shared_ptr<ZeltoWarmProcess> process,
    std::string fingerprint) {
  std::lock_guard lk(core_->Mu);
  entry->Fingerprint = process ? std::move(fingerprint) : std::string();
  return std::exchange(entry->Process, std::move(process));
}

void ZeltoWarmPool::Retire(std::shared_ptr<ZeltoWarmProcess> process) {
  if (!process) return;
  process->Close();
  core_->QueueReap(std::move(process));
}

std::shared_ptr<ZeltoWarmEntry> ZeltoWarmPool::Find(const std::string& key) const {
  std::lock_guard lk(core_->Mu);
  auto it = core_->Entries.find(key);
  return it == core_->Entries.end() ? nullptr : it->second;
}

size_t ZeltoWarmPool::size() const {
  std::lock_guard lk(core_->Mu);
  return core_->Entries.size();
}

uint64_t ZeltoWarmPool::GenerationOf(const std::shared_ptr<ZeltoWarmEntry>& entry) const {
  std::lock_guard lk(core_->Mu);
  return entry->Generation;
}

// ---- Arguments and fingerprint ----

std::vector<std::string> ZeltoWarmArgs(const Config& cfg,
                                       const std::map<std::string, std::string>& env,
                                       const ExecOptions& opts) {
  return ZeltoCommandArgs(env, opts, cfg.Logger);
}

base::Result<std::string> ZeltoWarmFingerprint(const std::string& executable,
                                               const std::vector<std::string>& args,
                                               const std::string& cwd,
                                               const std::map<std::string, std::string>& env,
                                               const std::string& mcp_config,
                                               const std::string& stable_version) {
  const bool stable = !text::TrimSpace(stable_version).empty();
  base::json::OrderedValue doc = base::json::OrderedValue::object();
  doc["exec"] = executable.empty() ? std::string(kDefaultCommand) : executable;
  doc["args"] = args;
  doc["cwd"] = cwd;
  base::json::OrderedValue env_doc = base::json::OrderedValue::object();
  if (stable) {
    env_doc["QUORVANTEL_PLUGIN_ROOT"] = EnvEntryOf(env, "QUORVANTEL_PLUGIN_ROOT");
    env_doc["ZELTO_CONFIG_DIR"] = EnvEntryOf(env, "ZELTO_CONFIG_DIR");
  } else {
    for (const auto& [k, v] : env) env_doc[k] = v;  // a std::map: ascending keys
  }
  doc["env"] = std::move(env_doc);
  doc["mcp"] = nullptr;
  if (!stable && !text::TrimSpace(mcp_config).empty()) {
    auto mcp = base::json::ParseOrdered(mcp_config);
    if (!mcp) {
      return base::Fail(Wrapf(mcp.error(), "fingerprint zelto warm process: {}", mcp.error()));
    }
    doc["mcp"] = std::move(*mcp);
  }
  doc["stableVersion"] = stable_version;
  return base::hash::Sha256Hex(base::json::Compact(doc));
}

// ---- The warm run ----

namespace {

// What one warm run's driver task needs, made in ExecuteWarm.
struct ZeltoWarmRun {
  Config Cfg;
  RunTuning Tuning;
  std::string Executable;
  std::map<std::string, std::string> Env;
  std::vector<std::string> Args;
  std::vector<json> McpServers;
  std::string Fingerprint;
  ExecOptions Opts;
  std::string Prompt;
};

// One run on the entry's process, started or replaced as needed. The entry is released after
// the turn (released), with the process kept when it is still alive.
Result ServeWarm(ZeltoWarmPool& pool, const std::shared_ptr<ZeltoWarmEntry>& entry,
                 const Context& ctx, const ZeltoWarmRun& run, ZeltoMessageStream& stream,
                 bool& released) {
  auto [proc, fingerprint] = pool.ProcessOf(entry);
  if (proc && (fingerprint != run.Fingerprint || !proc->Alive())) {
    pool.SetProcess(entry, nullptr, "");
    pool.Retire(std::move(proc));
    proc = nullptr;
  }
  if (!proc) {
    auto started = StartZeltoWarmProcess(ctx, run.Cfg, run.Executable, run.Env, run.Args,
                                         run.Opts.Cwd, run.McpServers, run.Tuning);
    if (!started) {
      Result failed;
      failed.Status = std::string(kStatusFailed);
      failed.Error = started.error().Message();
      return failed;
    }
    proc = std::move(*started);
    pool.SetProcess(entry, proc, run.Fingerprint);
  }
  auto [keep, result] = proc->RunTurn(ctx, run.Prompt, stream, run.Opts);
  pool.Release(entry, run.Opts.ProcessReuseIdleTTL, keep);
  released = true;
  return std::move(result);
}

// The driver task: one run under the entry's lock, guarded like every run's driver; an entry the
// run did not release leaves the pool. Exactly one Result is sent, then the queues are closed.
void DriveWarm(ZeltoWarmPool& pool, const std::shared_ptr<ZeltoWarmEntry>& entry,
               const Context& ctx, const ZeltoWarmRun& run, const Session& session,
               ZeltoMessageStream& stream) {
  {
    std::unique_lock entry_lock(entry->Mu);
    bool released = false;
    Result result =
        GuardedRun("zelto", [&] { return ServeWarm(pool, entry, ctx, run, stream, released); });
    if (!released) pool.Release(entry, run.Opts.ProcessReuseIdleTTL, false);
    session.Result.TrySend(std::move(result));
  }
  session.Result.Close();
  stream.Close();
}

}  // namespace

base::Result<Session> ZeltoBackend::ExecuteWarm(const Context& ctx, const std::string& prompt,
                                                const ExecOptions& opts) {
  // The configured value is what the process starts with and what the fingerprint holds.
  QV_RETURN_IF_ERROR(ResolveExecutable(cfg_.ExecutablePath, kDefaultCommand, "zelto"));
  auto servers = acp::BuildACPMcpServers(opts.McpConfig, &cfg_.Logger);
  if (!servers) {
    return base::Fail(Wrapf(servers.error(), "zelto: invalid mcp_config: {}", servers.error()));
  }
  auto run = std::make_shared<ZeltoWarmRun>();
  run->Cfg = cfg_;
  run->Tuning = tuning_;
  run->Executable =
      cfg_.ExecutablePath.empty() ? std::string(kDefaultCommand) : cfg_.ExecutablePath;
  run->Env = cfg_.Env;
  for (const auto& [k, v] : opts.Env) run->Env[k] = v;
  run->Args = ZeltoWarmArgs(cfg_, run->Env, opts);
  QV_ASSIGN_OR_RETURN(run->Fingerprint,
                      ZeltoWarmFingerprint(run->Executable, run->Args, opts.Cwd, run->Env,
                                           opts.McpConfig, opts.ProcessReuseFingerprint));
  run->McpServers = std::move(*servers);
  run->Opts = opts;
  run->Prompt = prompt;

  Session session;
  auto stream = std::make_shared<ZeltoMessageStream>(
      [messages = session.Messages](Message m) { messages.TrySend(std::move(m)); },
      [messages = session.Messages] { messages.Close(); });

  QV_ASSIGN_OR_RETURN(auto acquired,
                      warm_->Acquire(std::string(text::TrimSpace(opts.ProcessReuseKey))));
  // The evicted process is gone before the run begins; its reaping does not hold up the caller.
  warm_->Retire(std::move(acquired.Evicted));

  auto [run_ctx, cancel] = Context::WithCancel(ctx);
  try {
    runs_.Spawn(cancel, [pool = warm_.get(), entry = acquired.Entry, run_ctx = run_ctx, run,
                         session, stream, cancel = cancel] {
      DriveWarm(*pool, entry, run_ctx, *run, session, *stream);
      cancel();
    });
  } catch (const std::exception& e) {
    warm_->Release(acquired.Entry, opts.ProcessReuseIdleTTL, false);
    cancel();
    return base::Fail(Errorf("start zelto: {}", e.what()));
  }
  return session;
}

}  // namespace qv::agent::acpdrivers
