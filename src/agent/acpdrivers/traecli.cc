#include "agent/acpdrivers/traecli.h"

#include "agent/acpdrivers/kimi.h"

namespace qv::agent::acpdrivers {

namespace {

const acpMember& traecliMember() {
  static const acpMember m = [] {
    acpMember x;
    x.name = "traecli";
    x.defaultCommand = "traecli";
    x.fixedArgs = {"acp", "serve", "--yolo"};
    x.resumeMethod = "session/load";
    x.usageMerge = acpUsageMerge::kAddInputOutputCacheRead;
    x.toolName = [](std::string_view t) { return kimiToolNameFromTitle(t); };
    return x;
  }();
  return m;
}

}  // namespace

base::Result<Session> TraecliTool::Execute(ToolParts& parts, const Context& ctx,
                                           const std::string& prompt, const ExecOptions& opts) {
  return executeACP(parts.Runs, parts.Cfg, traecliMember(), parts.Tuning, {}, ctx, prompt, opts);
}

}  // namespace qv::agent::acpdrivers
