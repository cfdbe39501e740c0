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

namespace qv::agent::models {

namespace {

constexpr base::Duration kModelCacheTTL = std::chrono::seconds(60);

std::atomic<base::Clock*> g_clock{nullptr};

struct modelCacheEntry {
  std::vector<Model> models;
  base::TimePoint expiresAt;
};

struct ModelCache {
  std::mutex mu;
  std::map<std::string, modelCacheEntry> entries;
};

ModelCache& sharedModelCache() {
  static ModelCache* cache = new ModelCache();  // never destroyed: used from any thread
  return *cache;
}

struct Row {
  const char* id;
  const char* label;
  const char* provider;
  bool isDefault;
};

template <size_t N>
std::vector<Model> fromRows(const Row (&rows)[N]) {
  std::vector<Model> out;
  out.reserve(N);
  for (const Row& r : rows) {
    Model m;
    m.ID = r.id;
    m.Label = r.label;
    m.Provider = r.provider;
    m.Default = r.isDefault;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

void to_json(nlohmann::json& j, const ThinkingLevel& level) {
  j = nlohmann::json{{"value", level.Value}, {"label", level.Label}};
  if (!level.Description.empty()) j["description"] = level.Description;
}

void to_json(nlohmann::json& j, const ModelThinking& thinking) {
  j = nlohmann::json{{"supported_levels", thinking.SupportedLevels}};
  if (!thinking.DefaultLevel.empty()) j["default_level"] = thinking.DefaultLevel;
}

void to_json(nlohmann::json& j, const Model& model) {
  j = nlohmann::json{{"id", model.ID}, {"label", model.Label}};
  if (!model.Provider.empty()) j["provider"] = model.Provider;
  if (model.Default) j["default"] = true;
  if (model.Thinking) j["thinking"] = *model.Thinking;
}

base::Clock& catalogueClock() {
  base::Clock* c = g_clock.load();
  return c != nullptr ? *c : base::RealClock();
}

void setCatalogueClockForTesting(base::Clock* clock) { g_clock.store(clock); }

void resetModelCachesForTesting() {
  {
    ModelCache& cache = sharedModelCache();
    std::lock_guard lk(cache.mu);
    cache.entries.clear();
  }
  resetCodebuddyHelpCacheForTesting();
  resetThinkingCacheForTesting();
}

std::vector<Model> claudeStaticModels() {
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
  return fromRows(kRows);
}

std::vector<Model> codexStaticModels() {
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
  return fromRows(kRows);
}

std::vector<Model> copilotStaticModels() {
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
  return fromRows(kRows);
}

std::vector<Model> codebuddyStaticModels() {
  static const Row kRows[] = {
      {"claude-sonnet-4.6", "Claude Sonnet 4.6", "anthropic", true},
      {"claude-opus-4.7", "Claude Opus 4.7", "anthropic", false},
      {"gemini-3.1-pro", "Gemini 3.1 Pro", "google", false},
      {"gpt-5.5", "GPT 5.5", "openai", false},
      {"deepseek-v3-2-volc-ioa", "Deepseek V3 2 Volc IOA", "deepseek", false},
  };
  return fromRows(kRows);
}

std::vector<Model> cursorStaticModels() {
  static const Row kRows[] = {{"auto", "Auto", "cursor", true}};
  return fromRows(kRows);
}

base::Result<std::vector<Model>> cachedDiscovery(const std::string& key,
                                                 const DiscoveryFunc& discover) {
  ModelCache& cache = sharedModelCache();
  {
    std::lock_guard lk(cache.mu);
    auto it = cache.entries.find(key);
    if (it != cache.entries.end() && catalogueClock().Now() < it->second.expiresAt) {
      return it->second.models;
    }
  }
  auto models = discover();
  if (!models) return models;
  if (!models->empty()) {
    std::lock_guard lk(cache.mu);
    cache.entries[key] = modelCacheEntry{*models, catalogueClock().Now() + kModelCacheTTL};
  }
  return models;
}

std::string discoveryCacheKey(const std::string& agentType, const std::string& executablePath) {
  if (agentType == "opencode") {
    return executablePath.empty() ? "opencode" : "opencode:" + executablePath;
  }
  static const char* const kPlain[] = {"antigravity", "cursor",  "pi",     "vuzodave",
                                       "codebuddy",   "copilot", "hermes", "kimi",
                                       "kiro",        "traecli", "zelto"};
  for (const char* t : kPlain) {
    if (agentType == t) return agentType;
  }
  return "";
}

base::Result<std::vector<Model>> ListModels(const Context& ctx, const std::string& agentType,
                                            const std::string& executablePath) {
  if (agentType == "claude") {
    auto models = claudeStaticModels();
    annotateClaudeThinking(ctx, models, executablePath);
    return models;
  }
  if (agentType == "codex") {
    auto models = codexStaticModels();
    annotateCodexThinking(ctx, models, executablePath);
    return models;
  }
  using Discover = base::Result<std::vector<Model>> (*)(const Context&, const std::string&);
  static const std::pair<std::string_view, Discover> kSources[] = {
      {"antigravity", &discoverAntigravityModels},
      {"cursor", &discoverCursorModels},
      {"pi", &discoverPiModels},
      {"opencode", &discoverOpenCodeModels},
      {"vuzodave", &discoverVuzodaveAgents},
      {"copilot", &discoverCopilotModels},
      {"hermes", &discoverHermesModels},
      {"kimi", &discoverKimiModels},
      {"kiro", &discoverKiroModels},
      {"traecli", &discoverTraecliModels},
      {"zelto", &discoverZeltoModels},
  };
  const std::string key = discoveryCacheKey(agentType, executablePath);
  if (agentType == "codebuddy") {
    return cachedDiscovery(key, [&]() -> base::Result<std::vector<Model>> {
      auto models = discoverCodebuddyModels(ctx, executablePath);
      if (models) annotateCodebuddyThinking(ctx, *models, executablePath);
      return models;
    });
  }
  for (const auto& [type, discover] : kSources) {
    if (type != agentType) continue;
    return cachedDiscovery(key, [&] { return discover(ctx, executablePath); });
  }
  return base::Fail(Errorf("unknown agent type: {}", base::text::Quote(agentType)));
}

}  // namespace qv::agent::models
