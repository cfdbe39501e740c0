// The daemon's start-up, its run and its orderly stop.
//
// RunDaemon raises its soft descriptor limit to the hard one, then builds the process-wide objects
// in a fixed order (configuration, runtime lock, control token, process context, local API
// listener, slot pool, progress broker, work gate, dispatch table, local API handler), starts the
// background tasks, serves the local API until the process is told to stop, and then stops: the
// local API shuts down (5 s at most), every running dispatch is cancelled and waited for (15 s at
// most, beyond the agents' own 10 s grace), the runtime lock is released and the status is 0. A
// fatal start-up failure logs its line and gives status 1.
//
// Log texts, exit statuses and file locations are relied on by scripts:
//   "start runtime: <cause>", "listen local api: <cause>", "create slot pool: <cause>",
//   "runtime capacity effective=<n> configuredMax=<n> adaptive=<true|false>",
//   "runtime descriptors limit=<n|unlimited> reserved=<n> localApiConnections=<n>",
//   "quorvantel daemon local api listening on <addr>; assignment queue=<dir>".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "daemon/config/config.h"
#include "daemon/localapi/handler.h"
#include "daemon/localapi/server.h"

namespace qv::daemon::main {

namespace config = qv::daemon::config;
namespace localapi = qv::daemon::localapi;

// The pool limit: in adaptive mode the configured maximum clamped to 1..10, otherwise the
// configured maximum unchanged (the pool refuses one that is not positive).
int64_t EffectiveSlotLimit(const config::Config& cfg);

// The descriptors the local API leaves free: the daemon's own and those of one dispatch per slot.
size_t DescriptorReserve(const config::Config& cfg);

// Opens the local API on cfg.LocalAPIAddr serving `handler`, its connections capped so that
// DescriptorReserve(cfg) descriptors stay free; on success cfg.LocalAPIAddr becomes
// the bound "host:port" (a port 0 becomes the chosen port). Returns the listen error otherwise.
// on_serve_error is called once if serving ends later without a stop.
Result<std::unique_ptr<localapi::Server>> ListenLocalAPI(
    config::Config& cfg, std::shared_ptr<localapi::HttpHandler> handler,
    std::function<void(const Error&)> on_serve_error = nullptr);

// Runs the daemon (see the file comment) and returns the process's exit status. Blocks SIGINT and
// SIGTERM in the calling thread first, so it must run before any other thread of the process
// starts.
int RunDaemon();

}  // namespace qv::daemon::main
