/*
 * Routes each agent type to its model source. The claude and codex tables are copied and annotated
 * with thinking levels on each call, while the other known types go through one process-wide
 * cache, whose miss runs the type's discovery function. DiscoveryCacheKey decides which calls
 * share an entry, so its list of types and the source table in ListModels have to agree. The clock
 * set here also drives the caches and the probe limits, which lets tests move all of them
 * together.
 */
#include "agent/models/models.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/text.h"
#include "agent/models/acp_models.h"
#include "agent/models/model_discovery.h"
#include "agent/models/thinking.h"
#include "agent/models/timed_cache.h"

namespace qv::agent::models {

namespace {

constexpr base::Duration kModelCacheTTL = std::chrono::seconds(60);

// Null stands for the real clock. It is atomic because a test may swap it while other threads read
// it.
std::atomic<base::Clock*> g_clock{nullptr};

// A discovered model listing by discovery key.
using ModelCache = TimedCache<std::string, std::vector<Model>>;

// The first caller builds the cache, and the language makes that safe when threads race. With
// kStale an entry is already out of date at the exact moment of expiry: one stored at 0 s is
// served at 59 s but not at 60 s.
ModelCache& SharedModelCache() {
  // Never destroyed: used from any thread.
  static ModelCache* cache = new ModelCache(kModelCacheTTL, AtExpiry::kStale);
  return *cache;
}

// One line of a fixed table. It has no column for thinking levels, which are attached later where
// the type has them.
struct Row {
  const char* Id;
  const char* Label;
  const char* Provider;
  bool IsDefault;
};

// N is deduced from the array, so a row can be added without changing a count. Row order becomes
// list order, and Thinking stays null.
template <size_t N>
std::vector<Model> FromRows(const Row (&rows)[N]) {
  std::vector<Model> out;
  out.reserve(N);
  for (const Row& r : rows) {
    Model m;
    m.ID = r.Id;
    m.Label = r.Label;
    m.Provider = r.Provider;
    m.Default = r.IsDefault;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

// The JSON library finds these overloads by argument-dependent lookup, so they must stay in the
// namespace of their types.
void to_json(nlohmann::json& j, const ThinkingLevel& level) {
  j = nlohmann::json{{"value", level.Value}, {"label", level.Label}};
  if (!level.Description.empty()) j["description"] = level.Description;
}

void to_json(nlohmann::json& j, const ModelThinking& thinking) {
  // The list is written even when it is empty, as []; each level goes through the overload above.
  j = nlohmann::json{{"supported_levels", thinking.SupportedLevels}};
  if (!thinking.DefaultLevel.empty()) j["default_level"] = thinking.DefaultLevel;
}

void to_json(nlohmann::json& j, const Model& model) {
  j = nlohmann::json{{"id", model.ID}, {"label", model.Label}};
  if (!model.Provider.empty()) j["provider"] = model.Provider;
  if (model.Default) j["default"] = true;
  // Writes the shared record's content in place; a null pointer leaves the key out.
  if (model.Thinking) j["thinking"] = *model.Thinking;
}

base::Clock& CatalogueClock() {
  // Loaded once, so that a reset to null by another thread cannot fall between the test and the
  // dereference.
  base::Clock* c = g_clock.load();
  return c != nullptr ? *c : base::RealClock();
}

void SetCatalogueClockForTesting(base::Clock* clock) { g_clock.store(clock); }

// The caches outlive a single test, so without this an entry stored by one test would answer the
// next.
void ResetModelCachesForTesting() {
  SharedModelCache().Clear();
  ResetCodebuddyHelpCacheForTesting();
  ResetThinkingCacheForTesting();
}

// The default is the second row, so callers must go by the flag and not take the first entry.
std::vector<Model> ClaudeStaticModels() {
  static const Row kRows[] = {
      {"claude-sonnet-5", "Claude Sonnet 5", "anthropic", false},
      {"claude-sonnet-4-6", "Claude Sonnet 4.6", "anthropic", true},
      {"claude-fable-5", "Claude Fable 5", "anthropic", false},
      {"claude-opus-4-8", "Claude Opus 4.8", "anthropic", false},
      {"claude-opus-4-7", "Claude Opus 4.7", "anthropic", false},
      {"claude-haiku-4-5-20251001", "Claude Haiku 4.5", "anthropic", false},
      {"claude-opus-4-6", "Claude Opus 4.6", "anthropic", false},
      {"claude-sonnet-4-5", "Claude Sonnet 4.5", "anthropic", false},
  };
  return FromRows(kRows);
}

std::vector<Model> CodexStaticModels() {
  static const Row kRows[] = {
      {"gpt-5.5", "GPT-5.5", "openai", true},
      {"gpt-5.5-mini", "GPT-5.5 mini", "openai", false},
      {"gpt-5.4", "GPT-5.4", "openai", false},
      {"gpt-5.4-mini", "GPT-5.4 mini", "openai", false},
      {"gpt-5.3-codex", "GPT-5.3 Codex", "openai", false},
      {"gpt-5", "GPT-5", "openai", false},
      {"o3", "o3", "openai", false},
      {"o3-mini", "o3-mini", "openai", false},
  };
  return FromRows(kRows);
}

// No row is marked as default. Ids are written as this tool expects them: "claude-sonnet-4.6" here
// is "claude-sonnet-4-6" in the claude table, so rows cannot be moved between tables unchanged.
std::vector<Model> CopilotStaticModels() {
  static const Row kRows[] = {
      {"gpt-5.5", "GPT-5.5", "openai", false},
      {"gpt-5.4", "GPT-5.4", "openai", false},
      {"gpt-5.4-mini", "GPT-5.4 mini", "openai", false},
      {"gpt-5.3-codex", "GPT-5.3-Codex", "openai", false},
      {"gpt-5.2-codex", "GPT-5.2-Codex", "openai", false},
      {"gpt-5.2", "GPT-5.2", "openai", false},
      {"gpt-5-mini", "GPT-5 mini", "openai", false},
      {"gpt-4.1", "GPT-4.1", "openai", false},
      {"claude-opus-4.7", "Claude Opus 4.7", "anthropic", false},
      {"claude-sonnet-4.6", "Claude Sonnet 4.6", "anthropic", false},
      {"claude-sonnet-4.5", "Claude Sonnet 4.5", "anthropic", false},
      {"claude-haiku-4.5", "Claude Haiku 4.5", "anthropic", false},
  };
  return FromRows(kRows);
}

// The labels have the form that CodebuddyModelLabel builds from an id, "GPT 5.5" and not
// "GPT-5.5", so a model reads the same whether it was discovered or taken from here.
std::vector<Model> CodebuddyStaticModels() {
  static const Row kRows[] = {
      {"claude-sonnet-4.6", "Claude Sonnet 4.6", "anthropic", true},
      {"claude-opus-4.7", "Claude Opus 4.7", "anthropic", false},
      {"gemini-3.1-pro", "Gemini 3.1 Pro", "google", false},
      {"gpt-5.5", "GPT 5.5", "openai", false},
      {"deepseek-v3-2-volc-ioa", "Deepseek V3 2 Volc IOA", "deepseek", false},
  };
  return FromRows(kRows);
}

std::vector<Model> CursorStaticModels() {
  static const Row kRows[] = {{"auto", "Auto", "cursor", true}};
  return FromRows(kRows);
}

base::Result<std::vector<Model>> CachedDiscovery(const std::string& key,
                                                 const DiscoveryFunc& discover) {
  ModelCache& cache = SharedModelCache();
  if (auto cached = cache.Get(key)) return std::move(*cached);
  auto models = discover();
  if (!models) return models;
  // A tool's fixed fallback is not empty and is therefore stored as well: after a failed cursor
  // run, the single "auto" row is served until the entry expires, even if the tool works again
  // sooner.
  if (!models->empty()) cache.Put(key, *models);
  return models;
}

std::string DiscoveryCacheKey(const std::string& agent_type, const std::string& executable_path) {
  if (agent_type == "opencode") {
    return executable_path.empty() ? "opencode" : "opencode:" + executable_path;
  }
  // These types have one entry whatever the path, so the first executable asked answers for the
  // others until expiry. A type that is in the source table of ListModels but not here would get
  // the empty key and share its entry with any other such type.
  static const char* const kPlain[] = {"antigravity", "cursor",  "pi",     "vuzodave",
                                       "codebuddy",   "copilot", "hermes", "kimi",
                                       "kiro",        "traecli", "zelto"};
  for (const char* t : kPlain) {
    if (agent_type == t) return agent_type;
  }
  return "";
}

base::Result<std::vector<Model>> ListModels(const Context& ctx, const std::string& agent_type,
                                            const std::string& executable_path) {
  if (agent_type == "claude") {
    // Built on each call, so the annotation below changes only this caller's list.
    auto models = ClaudeStaticModels();
    AnnotateClaudeThinking(ctx, models, executable_path);
    return models;
  }
  if (agent_type == "codex") {
    auto models = CodexStaticModels();
    AnnotateCodexThinking(ctx, models, executable_path);
    return models;
  }
  using Discover = base::Result<std::vector<Model>> (*)(const Context&, const std::string&);
  // Each type here needs a key from DiscoveryCacheKey. Codebuddy is absent because it needs a
  // second step after discovery.
  static const std::pair<std::string_view, Discover> kSources[] = {
      {"antigravity", &DiscoverAntigravityModels},
      {"cursor", &DiscoverCursorModels},
      {"pi", &DiscoverPiModels},
      {"opencode", &DiscoverOpenCodeModels},
      {"vuzodave", &DiscoverVuzodaveAgents},
      {"copilot", &DiscoverCopilotModels},
      {"hermes", &DiscoverHermesModels},
      {"kimi", &DiscoverKimiModels},
      {"kiro", &DiscoverKiroModels},
      {"traecli", &DiscoverTraecliModels},
      {"zelto", &DiscoverZeltoModels},
  };
  const std::string key = DiscoveryCacheKey(agent_type, executable_path);
  if (agent_type == "codebuddy") {
    // The levels are attached inside the cached function, so they are stored with the list and a
    // hit does not look them up again.
    return CachedDiscovery(key, [&]() -> base::Result<std::vector<Model>> {
      auto models = DiscoverCodebuddyModels(ctx, executable_path);
      if (models) AnnotateCodebuddyThinking(ctx, *models, executable_path);
      return models;
    });
  }
  for (const auto& [type, discover] : kSources) {
    if (type != agent_type) continue;
    // Capturing by reference is fine because CachedDiscovery calls the function before it returns
    // and does not keep it.
    return CachedDiscovery(key, [&] { return discover(ctx, executable_path); });
  }
  // Quoting makes stray blanks visible, as in "claude ". The key computed above is empty here and
  // was not used.
  return base::Fail(Errorf("unknown agent type: {}", base::text::Quote(agent_type)));
}

}  // namespace qv::agent::models
