// Model discovery over the Agent Client Protocol (copilot, hermes, kimi, kiro, traecli, zelto).
//
// The tool is started in its protocol mode and sent two requests at once: "initialize" and
// "session/new" (in a fresh private temporary directory). The answer to "session/new" (id 2)
// names the models and the current model. The exchange is deliberately tiny: nothing the tool
// sends is answered and only the answer with id 2 is read. The answer is awaited for 12 s, the
// whole call is bounded by 15 s (both timed by catalogueClock()); the tool is killed and the
// temporary directory removed on every way out.
//
// Never fails: every failure gives an empty list (for copilot its fixed fallback) and nothing is
// logged. Thread-safety: calls are independent and may run concurrently.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "nlohmann/json.hpp"
#include "agent/models/models.h"

namespace qv::agent::models {

// extraEnv entries are "NAME=value", laid over the daemon's environment (later entries win).
// With no args the tool gets the single argument "acp".
base::Result<std::vector<Model>> discoverACPModels(
    const Context& ctx, const std::string& executablePath, const std::string& defaultCommand,
    const std::string& clientName, const std::vector<std::string>& extraEnv,
    const std::string& tempDirPrefix, const std::vector<std::string>& args);

base::Result<std::vector<Model>> discoverCopilotModels(const Context& ctx,
                                                       const std::string& executablePath);
base::Result<std::vector<Model>> discoverHermesModels(const Context& ctx,
                                                      const std::string& executablePath);
base::Result<std::vector<Model>> discoverKimiModels(const Context& ctx,
                                                    const std::string& executablePath);
base::Result<std::vector<Model>> discoverKiroModels(const Context& ctx,
                                                    const std::string& executablePath);
base::Result<std::vector<Model>> discoverTraecliModels(const Context& ctx,
                                                       const std::string& executablePath);
base::Result<std::vector<Model>> discoverZeltoModels(const Context& ctx,
                                                     const std::string& executablePath);

// The models of a "session/new" result (raw JSON); empty when it holds none.
std::vector<Model> parseACPSessionNewModels(const nlohmann::json& result);
std::string acpModelLabel(std::string_view name, std::string_view id);
std::string inferCopilotProvider(std::string_view id);
std::vector<Model> filterZeltoModels(std::vector<Model> models);

}  // namespace qv::agent::models
