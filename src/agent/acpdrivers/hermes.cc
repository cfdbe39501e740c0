/*
 * Describes the hermes tool in one fixed record of settings and hands it, with the caller's
 * configuration and prompt, to the shared ACP driver.
 */
#include "agent/acpdrivers/hermes.h"

namespace qv::agent::acpdrivers {

namespace {

const AcpMember& HermesMember() {
  static const AcpMember kM = [] {
    AcpMember x;
    x.Name = "hermes";
    x.DefaultCommand = "hermes";
    x.FixedArgs = {"acp"};
    x.EnvAdditions = {"HERMES_YOLO_MODE=1"};
    x.ResumeMethod = "session/resume";
    x.ModelInNewSession = true;
    x.PrependSystemPrompt = false;
    x.HermesStartLogs = true;
    // Counts in the prompt's reply replace streamed ones: 10 output tokens streamed and 20 in the
    // reply give 20, not 30.
    x.UsageMerge = AcpUsageMerge::kReplacePresent;
    return x;
  }();
  return kM;
}

}  // namespace

base::Result<Session> HermesTool::Execute(ToolParts& parts, const Context& ctx,
                                          const std::string& prompt, const ExecOptions& opts) {
  return ExecuteACP(parts.Runs, parts.Cfg, HermesMember(), parts.Tuning, {}, ctx, prompt, opts);
}

}  // namespace qv::agent::acpdrivers
