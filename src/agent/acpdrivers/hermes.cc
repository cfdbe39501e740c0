#include "agent/acpdrivers/hermes.h"

namespace qv::agent::acpdrivers {

namespace {

const acpMember& hermesMember() {
  static const acpMember m = [] {
    acpMember x;
    x.name = "hermes";
    x.defaultCommand = "hermes";
    x.fixedArgs = {"acp"};
    x.envAdditions = {"HERMES_YOLO_MODE=1"};
    x.resumeMethod = "session/resume";
    x.modelInNewSession = true;
    x.prependSystemPrompt = false;
    x.hermesStartLogs = true;
    x.usageMerge = acpUsageMerge::kReplacePresent;
    return x;
  }();
  return m;
}

}  // namespace

base::Result<Session> hermesBackend::Execute(const Context& ctx, const std::string& prompt,
                                             const ExecOptions& opts) {
  return executeACP(runs_, cfg_, hermesMember(), tuning_, {}, ctx, prompt, opts);
}

}  // namespace qv::agent::acpdrivers
