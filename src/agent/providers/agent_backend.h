// The face of an agent command-line tool for the workflow engine and the daemon.
//
// An AgentBackend runs one prompt to its end and returns exactly one AgentResult. While the tool
// runs, every streamed message goes to the caller's event sink; guidance arriving on the caller's
// guidance queue is collected and answered in follow-up turns of the same session, and each item
// is acknowledged. Over the plain agent Backend this layer adds a default permission mode,
// refusal of forks a tool cannot isolate, serialisation of concurrent resumes of one session, a
// per-run backend when a run brings its own environment, the MCP configuration file, a
// fresh-session fallback when a resumed session is gone, and a repair turn when a guidance reply
// lacks its workflow-effect marker.
//
// No operation returns an error value: every failure is an AgentResult with status "failed" or
// "cancelled" and an Error text.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "agent/backend.h"
#include "agent/providers/session_gate.h"
#include "agent/providers/types.h"

namespace qv::agent::providers {

class AgentBackend {
 public:
  virtual ~AgentBackend() = default;
  // Whether the tool is installed and which version it is. Never fills Models or Features.
  virtual RuntimeDetection Detect(const Context& ctx) = 0;
  // Runs options.Prompt (resuming or forking options.ResumeSessionID when set).
  virtual AgentResult Execute(const Context& ctx, const ExecOptions& options) = 0;
  // The provider id as given to NewAgentBackend.
  virtual std::string Name() const = 0;
  // Execute with ResumeSessionID replaced by session_id.
  virtual AgentResult Resume(const Context& ctx, const std::string& session_id,
                             const ExecOptions& options) = 0;
};

// Builds a per-run backend from a provider id and a configuration.
using BackendFactory = std::function<base::Result<std::shared_ptr<agent::Backend>>(
    const std::string& id, const AgentBackendConfig& cfg)>;

// The factory NewAgentBackend uses: agent's New with the configuration's executable path,
// environment and logger.
base::Result<std::shared_ptr<agent::Backend>> NewPackageBackend(const std::string& id,
                                                                const AgentBackendConfig& cfg);

// The AgentBackend of a provider id (neither trimmed nor lower-cased). An empty id fails with
// "agent type is required"; an unknown id fails with agent New's error. Starts nothing.
base::Result<std::shared_ptr<AgentBackend>> NewAgentBackend(const std::string& id,
                                                            AgentBackendConfig cfg = {});

// The gate shared by every AgentBackend of the process.
const std::shared_ptr<KeyedSessionGate>& ProcessSessionGate();

// Owns pump tasks that outlive the turn that started them (a cancelled turn returns before its
// pump has seen the end of the tool's stream). Finished pumps are joined when the next one is
// parked; the rest when the park is destroyed, which waits for their streams to close (a pump
// that ends the park from its own thread is let go instead).
class PumpPark {
 public:
  PumpPark() = default;
  PumpPark(const PumpPark&) = delete;
  PumpPark& operator=(const PumpPark&) = delete;
  ~PumpPark();

  // `finished` is set by the pump as its last action.
  void Park(std::jthread pump, std::shared_ptr<std::atomic<bool>> finished);

 private:
  struct Parked {
    std::jthread Pump;
    std::shared_ptr<std::atomic<bool>> Finished;
  };
  std::mutex mu_;
  std::vector<Parked> parked_;
};

// The implementation behind NewAgentBackend. Immutable after construction: one instance serves
// any number of concurrent runs from any threads. Destroying it waits for the pump tasks of
// cancelled runs to see their streams end.
class AgentBackendImpl : public AgentBackend {
 public:
  // `backend` may be null (then every run uses the factory); a null factory means
  // NewPackageBackend; a null gate means ProcessSessionGate().
  AgentBackendImpl(std::string name, std::shared_ptr<agent::Backend> backend,
                   AgentBackendConfig cfg, BackendFactory factory = nullptr,
                   std::shared_ptr<KeyedSessionGate> gate = nullptr);

  RuntimeDetection Detect(const Context& ctx) override;
  AgentResult Execute(const Context& ctx, const ExecOptions& options) override;
  std::string Name() const override { return name_; }
  AgentResult Resume(const Context& ctx, const std::string& session_id,
                     const ExecOptions& options) override;

 private:
  AgentResult ExecuteOrResume(const Context& ctx, ExecOptions options);

  const std::string name_;
  const AgentBackendConfig cfg_;
  const BackendFactory factory_;
  const std::shared_ptr<KeyedSessionGate> gate_;
  // Declared before backend_ so that the shared backend (which ends its runs when destroyed) goes
  // first and the parked pumps then see their streams close.
  const std::unique_ptr<PumpPark> park_;
  const std::shared_ptr<agent::Backend> backend_;
};

}  // namespace qv::agent::providers
