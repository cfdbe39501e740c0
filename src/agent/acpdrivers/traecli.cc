/*
 * Runs traecli as an ACP member: its fixed settings go to ExecuteACP together with those of the
 * run.
 */
#include "agent/acpdrivers/traecli.h"

#include "agent/acpdrivers/kimi.h"

namespace qv::agent::acpdrivers {

namespace {

const AcpMember& TraecliMember() {
  // Built on the first call, once even when runs start concurrently, and kept until the program
  // ends, so the returned reference stays valid.
  static const AcpMember kM = [] {
    AcpMember x;
    x.Name = "traecli";
    x.DefaultCommand = "traecli";
    x.FixedArgs = {"acp", "serve", "--yolo"};
    x.ResumeMethod = "session/load";
    x.UsageMerge = AcpUsageMerge::kAddInputOutputCacheRead;
    x.ToolName = [](std::string_view t) { return KimiToolNameFromTitle(t); };
    return x;
  }();
  return kM;
}

}  // namespace

base::Result<Session> TraecliTool::Execute(ToolParts& parts, const Context& ctx,
                                           const std::string& prompt, const ExecOptions& opts) {
  return ExecuteACP(parts.Runs, parts.Cfg, TraecliMember(), parts.Tuning, {}, ctx, prompt, opts);
}

}  // namespace qv::agent::acpdrivers
