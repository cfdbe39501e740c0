// Model discovery over the Agent Client Protocol (copilot, hermes, kimi, kiro, traecli, zelto).
//
// The tool is started in its protocol mode and sent two requests at once: "initialize" and
// "session/new" (in a fresh private temporary directory). The answer to "session/new" (id 2)
// names the models and the current model. The exchange is deliberately tiny: nothing the tool
// sends is answered and only the answer with id 2 is read. The answer is awaited for 12 s, the
// whole call is bounded by 15 s (both timed by CatalogueClock()); the tool is killed and the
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

// extra_env entries are "NAME=value", laid over the daemon's environment (later entries win).
// With no args the tool gets the single argument "acp".
base::Result<std::vector<Model>> DiscoverACPModels(
    const Context& ctx, const std::string& executable_path, const std::string& default_command,
    const std::string& client_name, const std::vector<std::string>& extra_env,
    const std::string& temp_dir_prefix, const std::vector<std::string>& args);

base::Result<std::vector<Model>> DiscoverCopilotModels(const Context& ctx,
                                                       const std::string& executable_path);
base::Result<std::vector<Model>> DiscoverHermesModels(const Context& ctx,
                                                      const std::string& executable_path);
base::Result<std::vector<Model>> DiscoverKimiModels(const Context& ctx,
                                                    const std::string& executable_path);
base::Result<std::vector<Model>> DiscoverKiroModels(const Context& ctx,
                                                    const std::string& executable_path);
base::Result<std::vector<Model>> DiscoverTraecliModels(const Context& ctx,
                                                       const std::string& executable_path);
base::Result<std::vector<Model>> DiscoverZeltoModels(const Context& ctx,
                                                     const std::string& executable_path);

// The models of a "session/new" result (raw JSON); empty when it holds none.
std::vector<Model> ParseACPSessionNewModels(const nlohmann::json& result);
std::string AcpModelLabel(std::string_view name, std::string_view id);
std::string InferCopilotProvider(std::string_view id);
std::vector<Model> FilterZeltoModels(std::vector<Model> models);

}  // namespace qv::agent::models
