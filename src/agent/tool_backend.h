// The one shape of the backends that drive a tool process per run.
//
// Such a backend keeps its fixed configuration, its test knobs and the tasks of its runs; what
// sets one tool apart is how a run starts. ToolBackend<Tool> keeps the common parts and hands each
// Execute to its Tool, which is a default-constructible type with
//
//   base::Result<Session> Execute(ToolParts& parts, const Context& ctx, const std::string& prompt,
//                                 const ExecOptions& opts);
//
// declared in the tool's header and defined in its .cc. The Tool object lives as long as the
// backend and holds whatever the backend keeps across runs (most tools keep nothing).
//
// Thread-safety: a backend serves any number of concurrent runs; destroying it cancels the runs it
// still has going and waits for them (their results are still delivered) before anything they use
// is destroyed.
#pragma once

#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "agent/backend.h"
#include "agent/run_group.h"
#include "agent/run_tuning.h"

namespace qv::agent {

// What a tool's Execute works with. The tasks a run adds to Runs may use Cfg and Tuning until they
// end: Runs is destroyed first.
struct ToolParts {
  ToolParts(Config cfg, RunTuning tuning) : Cfg(std::move(cfg)), Tuning(tuning) {}

  Config Cfg;
  RunTuning Tuning;
  RunGroup Runs;
};

template <class Tool>
class ToolBackend : public Backend {
 public:
  explicit ToolBackend(Config cfg, RunTuning tuning = {}) : parts_(std::move(cfg), tuning) {}

  // Errors as the tool's Execute states them.
  base::Result<Session> Execute(const Context& ctx, const std::string& prompt,
                                const ExecOptions& opts) override {
    return tool_.Execute(parts_, ctx, prompt, opts);
  }

  // The configuration the backend was built with.
  const Config& ToolConfig() const { return parts_.Cfg; }

 private:
  // Declared first so that it outlives the runs, which may use it.
  [[no_unique_address]] Tool tool_;
  ToolParts parts_;
};

}  // namespace qv::agent
