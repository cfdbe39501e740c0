// The model catalogue: which models an agent command-line tool offers.
//
// ListModels answers from a fixed table for claude and codex (with the installed tool's thinking
// levels attached) and by running the tool briefly for every other agent type. Discovered lists
// are kept for 60 s in a process-wide cache, so that repeated questions do not start the tool
// again. Probing a tool never fails towards the caller: a missing tool, a failed or timed-out run
// or unreadable output give an empty list or the tool's fixed fallback, and nothing is logged.
//
// Thread-safety: every function may be called from any thread. Each process-wide cache has a
// lock of its own that is held only for one table access, never while a tool runs; two callers
// that miss at once both do the work and the later store wins.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace qv::agent::models {

// One reasoning level a model accepts.
struct ThinkingLevel {
  std::string Value;        // the level id given to the tool
  std::string Label;        // name for display
  std::string Description;  // may be empty

  friend bool operator==(const ThinkingLevel&, const ThinkingLevel&) = default;
};

// The reasoning levels of one model, in the tool's order.
struct ModelThinking {
  std::vector<ThinkingLevel> SupportedLevels;
  std::string DefaultLevel;  // may be empty

  friend bool operator==(const ModelThinking&, const ModelThinking&) = default;
};

// One model a tool offers. Thinking records are shared by every list they were attached to and
// are never modified once attached.
struct Model {
  std::string ID;                                 // identifier given to the tool's model option
  std::string Label;                              // name for display
  std::string Provider;                           // vendor or the tool itself; empty when unknown
  bool Default = false;                           // the tool's default model
  std::shared_ptr<const ModelThinking> Thinking;  // absent: no levels known
};

// Serialised forms: {"id","label","provider"?,"default"?,"thinking"?},
// {"supported_levels","default_level"?} and {"value","label","description"?}; empty or false
// members marked "?" are left out.
void to_json(nlohmann::json& j, const ThinkingLevel& level);
void to_json(nlohmann::json& j, const ModelThinking& thinking);
void to_json(nlohmann::json& j, const Model& model);

// The models of one agent type (a factory provider id, exact and case-sensitive). An empty
// executable path means the tool's default command. ctx bounds every tool started on the way.
// The only error is `unknown agent type: "<type>"`; an empty list means nothing could be learned.
base::Result<std::vector<Model>> ListModels(const Context& ctx, const std::string& agent_type,
                                            const std::string& executable_path);

using DiscoveryFunc = std::function<base::Result<std::vector<Model>>()>;

// Serves `key` from the model cache while its entry is fresh (strictly before its expiry), else
// runs `discover` without any lock held. A failure is returned and not stored; a non-empty list
// is stored for 60 s, replacing any entry; an empty list is never stored.
base::Result<std::vector<Model>> CachedDiscovery(const std::string& key,
                                                 const DiscoveryFunc& discover);

// The cache key of a discovered agent type: the agent type itself, except opencode, whose key is
// "opencode:" followed by the executable path ("opencode" for an empty path). Empty for the agent
// types that are not cached (claude, codex) and for unknown ones.
std::string DiscoveryCacheKey(const std::string& agent_type, const std::string& executable_path);

// The fixed lists, each a fresh copy without thinking levels.
std::vector<Model> ClaudeStaticModels();
std::vector<Model> CodexStaticModels();
std::vector<Model> CopilotStaticModels();
std::vector<Model> CodebuddyStaticModels();
std::vector<Model> CursorStaticModels();

// The clock of every catalogue cache and probe time limit (the real clock unless a test set
// another). The clock must outlive its use; pass nullptr to go back to the real clock.
base::Clock& CatalogueClock();
void SetCatalogueClockForTesting(base::Clock* clock);

// Empties the model cache, the codebuddy help-text cache and the thinking-level cache.
void ResetModelCachesForTesting();

}  // namespace qv::agent::models
