// The instrumented agent backend: an AgentBackend wrapper that turns each agent run into trace
// events through the dispatch's emitter and completes the provider events on their way to the
// caller's event sink.
//
// Per dispatch it reports each agent session once, as started, forked or resumed, whichever run
// sees it first. Per run it reports the turn's start on the first session id it learns, the usage
// of every model, and the end ("completed", "failed" or, when cancelled or past its context,
// "interrupted"). On the way to the caller's sink each provider event gets the run's turn id and
// model, a tool result gets its call's tool name and duration, and every thinking phase gets a
// closing "thinking_completed" event.
//
// The wrapper never fails a run: the wrapped result is returned unchanged and emit errors are
// ignored. The event wrapper catches everything it meets.
//
// Thread-safety: one wrapper serves any number of runs of its dispatch, concurrently. The wrapped
// backend calls the event wrapper from its own delivery task, possibly after the run returned; the
// wrapper holds what it touches by shared ownership.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/clock.h"
#include "base/log.h"
#include "agent/providers/agent_backend.h"
#include "workflow/engine/emitter.h"

namespace qv::workflow::engine {

class InstrumentedBackend : public agent::providers::AgentBackend {
 public:
  // clock times the runs and tool calls; it must outlive the wrapper and its runs.
  InstrumentedBackend(std::shared_ptr<agent::providers::AgentBackend> backend,
                      std::shared_ptr<EventEmitter> emitter, Clock& clock = RealClock(),
                      base::log::Logger logger = {});

  agent::providers::RuntimeDetection Detect(const Context& ctx) override;
  agent::providers::AgentResult Execute(const Context& ctx,
                                        const agent::providers::ExecOptions& options) override;
  std::string Name() const override;
  agent::providers::AgentResult Resume(const Context& ctx, const std::string& session_id,
                                       const agent::providers::ExecOptions& options) override;

  // What every run of the dispatch shares: the sessions and resume boundaries reported so far.
  struct Shared;

 private:
  using Call = std::function<agent::providers::AgentResult(const agent::providers::ExecOptions&)>;
  agent::providers::AgentResult Run(const Context& ctx, const std::string& mode,
                                    const std::string& resumed, const Call& call,
                                    const agent::providers::ExecOptions& options);

  std::shared_ptr<Shared> shared_;
};

}  // namespace qv::workflow::engine
