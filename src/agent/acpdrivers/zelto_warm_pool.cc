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

std::string envEntryOf(const std::map<std::string, std::string>& env, const std::string& key) {
  auto it = env.find(key);
  return it == env.end() ? std::string() : it->second;
}

}  // namespace

// ---- The pool ----

struct zeltoWarmPool::Core {
  size_t max = 10;
  base::Clock* clock = nullptr;

  mutable std::mutex mu;  // the pool lock
  std::map<std::string, std::shared_ptr<zeltoWarmEntry>> entries;
  bool closed = false;

  // Processes taken out of the pool, closed and waiting to be reaped by the reaper task, which
  // starts with the first of them. reapMu is taken after mu when both are held.
  std::mutex reapMu;
  std::condition_variable_any reapCv;
  std::deque<std::shared_ptr<zeltoWarmProcess>> reap;
  std::jthread reaper;
  bool reaperStopped = false;

  void queueReap(std::shared_ptr<zeltoWarmProcess> p) {
    if (!p) return;
    {
      std::lock_guard lk(reapMu);
      reap.push_back(std::move(p));
      if (!reaper.joinable() && !reaperStopped) {
        reaper = std::jthread([this](std::stop_token st) { reapLoop(st); });
      }
    }
    reapCv.notify_one();
  }

  // Drops each queued process once it has been reaped; drains the queue before it stops.
  void reapLoop(std::stop_token st) {
    for (;;) {
      std::shared_ptr<zeltoWarmProcess> p;
      {
        std::unique_lock lk(reapMu);
        reapCv.wait(lk, st, [&] { return !reap.empty(); });
        if (reap.empty()) return;  // stopped with nothing left
        p = std::move(reap.front());
        reap.pop_front();
      }
      try {
        p->close();
        (void)p->waitDone(Context::Background());
        p.reset();  // joins the process's tasks
      } catch (...) {
        // Nothing a reaper can do about it; the next process is reaped all the same.
      }
    }
  }

  // Stops the reaper once it has reaped what is queued. A process queued later (by a timer that
  // raced the pool's end) is reaped on the queuing thread when the core goes.
  void stopReaper() {
    std::jthread t;
    {
      std::lock_guard lk(reapMu);
      reaperStopped = true;
      t = std::move(reaper);
    }
    if (t.joinable()) {
      t.request_stop();
      reapCv.notify_all();
      t.join();
    }
  }

  // Removes the entry (filed under its key) and hands its process to the reaper. Under mu.
  std::shared_ptr<zeltoWarmProcess> removeLocked(
      std::map<std::string, std::shared_ptr<zeltoWarmEntry>>::iterator it) {
    auto& e = *it->second;
    if (e.timer) e.timer->Stop();
    e.timer.reset();
    auto p = std::exchange(e.process, nullptr);
    e.fingerprint.clear();
    entries.erase(it);
    queueReap(p);
    return p;
  }

  static void expire(const std::shared_ptr<Core>& core,
                     const std::shared_ptr<zeltoWarmEntry>& entry, uint64_t generation) {
    std::shared_ptr<zeltoWarmProcess> p;
    {
      std::lock_guard lk(core->mu);
      if (core->closed) return;
      auto it = core->entries.find(entry->key);
      if (it == core->entries.end() || it->second != entry || entry->active != 0 ||
          entry->generation != generation) {
        return;
      }
      p = core->removeLocked(it);
    }
    // Outside the pool lock; the reaper waits for the end.
    if (p) p->close();
  }
};

zeltoWarmPool::zeltoWarmPool(size_t max, base::Clock* clock) : core_(std::make_shared<Core>()) {
  core_->max = max;
  core_->clock = clock != nullptr ? clock : &base::RealClock();
}

zeltoWarmPool::~zeltoWarmPool() {
  closeAll();
  core_->stopReaper();
}

base::Result<zeltoWarmPool::Acquired> zeltoWarmPool::acquire(const std::string& key) {
  Core& c = *core_;
  std::lock_guard lk(c.mu);
  if (c.closed) return base::Fail(base::Error::New(std::string(kZeltoWarmPoolClosed)));
  if (auto it = c.entries.find(key); it != c.entries.end()) {
    auto& e = it->second;
    ++e->active;
    ++e->generation;
    if (e->timer) {
      e->timer->Stop();
      e->timer.reset();
    }
    return Acquired{e, nullptr};
  }
  Acquired out;
  if (c.entries.size() >= c.max) {
    auto oldest = c.entries.end();
    for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
      if (it->second->active != 0) continue;
      if (oldest == c.entries.end() || it->second->lastUsed < oldest->second->lastUsed) oldest = it;
    }
    // Busy entries are never evicted: with every entry busy the table grows past max.
    if (oldest != c.entries.end()) {
      auto& e = *oldest->second;
      if (e.timer) e.timer->Stop();
      e.timer.reset();
      out.evicted = std::exchange(e.process, nullptr);
      e.fingerprint.clear();
      c.entries.erase(oldest);
    }
  }
  out.entry = std::make_shared<zeltoWarmEntry>(key);
  out.entry->active = 1;
  c.entries.emplace(key, out.entry);
  return out;
}

void zeltoWarmPool::release(const std::shared_ptr<zeltoWarmEntry>& entry, base::Duration idleTTL,
                            bool keep) {
  Core& c = *core_;
  std::shared_ptr<zeltoWarmProcess> closing;
  {
    std::lock_guard lk(c.mu);
    auto it = c.entries.find(entry->key);
    if (it == c.entries.end() || it->second != entry) {
      // Removed meanwhile: a process this entry still holds was started after the removal, and
      // nothing else would ever close it.
      closing = std::exchange(entry->process, nullptr);
      entry->fingerprint.clear();
      c.queueReap(closing);
    } else {
      if (entry->active > 0) --entry->active;
      entry->lastUsed = c.clock->Now();
      const uint64_t generation = ++entry->generation;
      if (!keep) {
        closing = c.removeLocked(it);
      } else if (entry->active == 0) {
        if (entry->timer) entry->timer->Stop();
        const base::Duration ttl = idleTTL > base::Duration::zero() ? idleTTL : kDefaultIdleTTL;
        std::weak_ptr<Core> weakCore = core_;
        std::weak_ptr<zeltoWarmEntry> weakEntry = entry;
        entry->timer = c.clock->AfterFunc(ttl, [weakCore, weakEntry, generation] {
          auto core = weakCore.lock();
          auto e = weakEntry.lock();
          if (core && e) Core::expire(core, e, generation);
        });
      }
    }
  }
  if (closing) closing->close();
}

void zeltoWarmPool::expire(const std::shared_ptr<zeltoWarmEntry>& entry, uint64_t generation) {
  Core::expire(core_, entry, generation);
}

void zeltoWarmPool::closeAll() {
  Core& c = *core_;
  std::vector<std::shared_ptr<zeltoWarmProcess>> procs;
  {
    std::lock_guard lk(c.mu);
    c.closed = true;
    for (auto& [key, e] : c.entries) {
      if (e->timer) e->timer->Stop();
      e->timer.reset();
      if (e->process) procs.push_back(std::exchange(e->process, nullptr));
      e->fingerprint.clear();
    }
    c.entries.clear();
  }
  for (auto& p : procs) p->close();
  for (auto& p : procs) (void)p->waitDone(Context::Background());
  procs.clear();
}

std::pair<std::shared_ptr<zeltoWarmProcess>, std::string> zeltoWarmPool::processOf(
    const std::shared_ptr<zeltoWarmEntry>& entry) const {
  std::lock_guard lk(core_->mu);
  return {entry->process, entry->fingerprint};
}

std::shared_ptr<zeltoWarmProcess> zeltoWarmPool::setProcess(
    const std::shared_ptr<zeltoWarmEntry>& entry, std::shared_ptr<zeltoWarmProcess> process,
    std::string fingerprint) {
  std::lock_guard lk(core_->mu);
  entry->fingerprint = process ? std::move(fingerprint) : std::string();
  return std::exchange(entry->process, std::move(process));
}

void zeltoWarmPool::retire(std::shared_ptr<zeltoWarmProcess> process) {
  if (!process) return;
  process->close();
  core_->queueReap(std::move(process));
}

std::shared_ptr<zeltoWarmEntry> zeltoWarmPool::find(const std::string& key) const {
  std::lock_guard lk(core_->mu);
  auto it = core_->entries.find(key);
  return it == core_->entries.end() ? nullptr : it->second;
}

size_t zeltoWarmPool::size() const {
  std::lock_guard lk(core_->mu);
  return core_->entries.size();
}

uint64_t zeltoWarmPool::generationOf(const std::shared_ptr<zeltoWarmEntry>& entry) const {
  std::lock_guard lk(core_->mu);
  return entry->generation;
}

// ---- Arguments and fingerprint ----

std::vector<std::string> zeltoWarmArgs(const Config& cfg,
                                       const std::map<std::string, std::string>& env,
                                       const ExecOptions& opts) {
  return zeltoCommandArgs(env, opts, cfg.Logger);
}

base::Result<std::string> zeltoWarmFingerprint(const std::string& executable,
                                               const std::vector<std::string>& args,
                                               const std::string& cwd,
                                               const std::map<std::string, std::string>& env,
                                               const std::string& mcpConfig,
                                               const std::string& stableVersion) {
  const bool stable = !text::TrimSpace(stableVersion).empty();
  base::json::OrderedValue doc = base::json::OrderedValue::object();
  doc["exec"] = executable.empty() ? std::string(kDefaultCommand) : executable;
  doc["args"] = args;
  doc["cwd"] = cwd;
  base::json::OrderedValue envDoc = base::json::OrderedValue::object();
  if (stable) {
    envDoc["QUORVANTEL_PLUGIN_ROOT"] = envEntryOf(env, "QUORVANTEL_PLUGIN_ROOT");
    envDoc["ZELTO_CONFIG_DIR"] = envEntryOf(env, "ZELTO_CONFIG_DIR");
  } else {
    for (const auto& [k, v] : env) envDoc[k] = v;  // a std::map: ascending keys
  }
  doc["env"] = std::move(envDoc);
  doc["mcp"] = nullptr;
  if (!stable && !text::TrimSpace(mcpConfig).empty()) {
    auto mcp = base::json::ParseOrdered(mcpConfig);
    if (!mcp) {
      return base::Fail(Wrapf(mcp.error(), "fingerprint zelto warm process: {}", mcp.error()));
    }
    doc["mcp"] = std::move(*mcp);
  }
  doc["stableVersion"] = stableVersion;
  return base::hash::Sha256Hex(base::json::Compact(doc));
}

// ---- The warm run ----

namespace {

// What one warm run's driver task needs, made in executeWarm.
struct zeltoWarmRun {
  Config cfg;
  RunTuning tuning;
  std::string executable;
  std::map<std::string, std::string> env;
  std::vector<std::string> args;
  std::vector<json> mcpServers;
  std::string fingerprint;
  ExecOptions opts;
  std::string prompt;
};

// One run on the entry's process, started or replaced as needed. The entry is released after
// the turn (released), with the process kept when it is still alive.
Result serveWarm(zeltoWarmPool& pool, const std::shared_ptr<zeltoWarmEntry>& entry,
                 const Context& ctx, const zeltoWarmRun& run, zeltoMessageStream& stream,
                 bool& released) {
  auto [proc, fingerprint] = pool.processOf(entry);
  if (proc && (fingerprint != run.fingerprint || !proc->alive())) {
    pool.setProcess(entry, nullptr, "");
    pool.retire(std::move(proc));
    proc = nullptr;
  }
  if (!proc) {
    auto started = startZeltoWarmProcess(ctx, run.cfg, run.executable, run.env, run.args,
                                         run.opts.Cwd, run.mcpServers, run.tuning);
    if (!started) {
      Result failed;
      failed.Status = std::string(kStatusFailed);
      failed.Error = started.error().Message();
      return failed;
    }
    proc = std::move(*started);
    pool.setProcess(entry, proc, run.fingerprint);
  }
  auto [keep, result] = proc->runTurn(ctx, run.prompt, stream, run.opts);
  pool.release(entry, run.opts.ProcessReuseIdleTTL, keep);
  released = true;
  return std::move(result);
}

// The driver task: one run under the entry's lock, guarded like every run's driver; an entry the
// run did not release leaves the pool. Exactly one Result is sent, then the queues are closed.
void driveWarm(zeltoWarmPool& pool, const std::shared_ptr<zeltoWarmEntry>& entry,
               const Context& ctx, const zeltoWarmRun& run, const Session& session,
               zeltoMessageStream& stream) {
  {
    std::unique_lock entryLock(entry->mu);
    bool released = false;
    Result result =
        GuardedRun("zelto", [&] { return serveWarm(pool, entry, ctx, run, stream, released); });
    if (!released) pool.release(entry, run.opts.ProcessReuseIdleTTL, false);
    session.Result.TrySend(std::move(result));
  }
  session.Result.Close();
  stream.close();
}

}  // namespace

base::Result<Session> zeltoBackend::executeWarm(const Context& ctx, const std::string& prompt,
                                                const ExecOptions& opts) {
  // The configured value is what the process starts with and what the fingerprint holds.
  QV_RETURN_IF_ERROR(resolveExecutable(cfg_.ExecutablePath, kDefaultCommand, "zelto"));
  auto servers = acp::buildACPMcpServers(opts.McpConfig, &cfg_.Logger);
  if (!servers) {
    return base::Fail(Wrapf(servers.error(), "zelto: invalid mcp_config: {}", servers.error()));
  }
  auto run = std::make_shared<zeltoWarmRun>();
  run->cfg = cfg_;
  run->tuning = tuning_;
  run->executable =
      cfg_.ExecutablePath.empty() ? std::string(kDefaultCommand) : cfg_.ExecutablePath;
  run->env = cfg_.Env;
  for (const auto& [k, v] : opts.Env) run->env[k] = v;
  run->args = zeltoWarmArgs(cfg_, run->env, opts);
  QV_ASSIGN_OR_RETURN(run->fingerprint,
                      zeltoWarmFingerprint(run->executable, run->args, opts.Cwd, run->env,
                                           opts.McpConfig, opts.ProcessReuseFingerprint));
  run->mcpServers = std::move(*servers);
  run->opts = opts;
  run->prompt = prompt;

  Session session;
  auto stream = std::make_shared<zeltoMessageStream>(
      [messages = session.Messages](Message m) { messages.TrySend(std::move(m)); },
      [messages = session.Messages] { messages.Close(); });

  QV_ASSIGN_OR_RETURN(auto acquired,
                      warm_->acquire(std::string(text::TrimSpace(opts.ProcessReuseKey))));
  // The evicted process is gone before the run begins; its reaping does not hold up the caller.
  warm_->retire(std::move(acquired.evicted));

  auto [runCtx, cancel] = Context::WithCancel(ctx);
  try {
    runs_.Spawn(cancel, [pool = warm_.get(), entry = acquired.entry, runCtx = runCtx, run, session,
                         stream, cancel = cancel] {
      driveWarm(*pool, entry, runCtx, *run, session, *stream);
      cancel();
    });
  } catch (const std::exception& e) {
    warm_->release(acquired.entry, opts.ProcessReuseIdleTTL, false);
    cancel();
    return base::Fail(Errorf("start zelto: {}", e.what()));
  }
  return session;
}

}  // namespace qv::agent::acpdrivers
