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

base::Result<Session> HermesTool::Execute(ToolParts& parts, const Context& ctx,
                                          const std::string& prompt, const ExecOptions& opts) {
  return executeACP(parts.Runs, parts.Cfg, hermesMember(), parts.Tuning, {}, ctx, prompt, opts);
}

}  // namespace qv::agent::acpdrivers
