#include "agent/models/thinking.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/regex.h"
#include "base/text.h"
#include "agent/models/model_discovery.h"
#include "agent/plumbing.h"

namespace qv::agent::models {

namespace json = base::json;
namespace text = base::text;

namespace {

constexpr base::Duration kThinkingCacheTTL = std::chrono::minutes(10);
// The help and model-listing runs get the same bound as the version probe, so that a tool that
// hangs cannot hold its caller for ever.
constexpr base::Duration kProbeLimit = std::chrono::seconds(10);

using Key = std::tuple<std::string, std::string, std::string>;

struct thinkingCacheEntry {
  thinkingTable value;
  base::TimePoint expiresAt;
};

struct ThinkingCache {
  std::mutex mu;
  std::map<Key, thinkingCacheEntry> entries;
};

ThinkingCache& sharedThinkingCache() {
  static ThinkingCache* cache = new ThinkingCache();  // never destroyed: used from any thread
  return *cache;
}

using LabelTable = std::vector<std::pair<std::string_view, std::string_view>>;

const LabelTable& thinkingLevelLabels() {
  static const LabelTable kLabels = {
      {"none", "None"}, {"minimal", "Minimal"},  {"low", "Low"}, {"medium", "Medium"},
      {"high", "High"}, {"xhigh", "Extra high"}, {"max", "Max"},
  };
  return kLabels;
}

// The position of a known level id in thinkingLevelLabels, which is also its rank.
std::optional<size_t> thinkingLevelRank(std::string_view id) {
  const auto& labels = thinkingLevelLabels();
  for (size_t i = 0; i < labels.size(); ++i) {
    if (labels[i].first == id) return i;
  }
  return std::nullopt;
}

// The label of a level id from a tool's known ids, else its title case.
std::string labelFor(std::string_view id, std::initializer_list<std::string_view> known) {
  if (std::find(known.begin(), known.end(), id) != known.end()) {
    for (const auto& [k, label] : thinkingLevelLabels()) {
      if (k == id) return std::string(label);
    }
  }
  return titleCase(id);
}

std::string claudeLabel(std::string_view id) {
  return labelFor(id, {"low", "medium", "high", "xhigh", "max"});
}
std::string codexLabel(std::string_view id) {
  return labelFor(id, {"none", "minimal", "low", "medium", "high", "xhigh"});
}
std::string codebuddyLabel(std::string_view id) {
  return labelFor(id, {"low", "medium", "high", "xhigh"});
}

const std::vector<std::string>* claudeModelEffortLevels(std::string_view model) {
  static const std::vector<std::string> kAll = {"low", "medium", "high", "xhigh", "max"};
  static const std::vector<std::string> kSonnet = {"low", "medium", "high", "max"};
  static const std::vector<std::string> kHaiku = {"low", "medium", "high"};
  static const std::pair<std::string_view, const std::vector<std::string>*> kRows[] = {
      {"claude-opus-4-8", &kAll},      {"claude-opus-4-7", &kAll},
      {"claude-opus-4-6", &kAll},      {"claude-sonnet-4-6", &kSonnet},
      {"claude-sonnet-4-5", &kSonnet}, {"claude-haiku-4-5-20251001", &kHaiku},
  };
  for (const auto& [id, levels] : kRows) {
    if (id == model) return levels;
  }
  return nullptr;
}

// The comma-separated first group of the first match, trimmed, empty parts dropped.
std::vector<std::string> splitEffortList(const base::regex::Regex& pattern, std::string_view help) {
  std::vector<std::string> out;
  auto match = pattern.FindSubmatch(help);
  if (!match) return out;
  for (auto& part : text::Split((*match)[1], ",")) {
    std::string_view p = text::TrimSpace(part);
    if (!p.empty()) out.emplace_back(p);
  }
  return out;
}

std::string versionOf(const Context& ctx, const std::string& executable) {
  auto version = detectCLIVersion(ctx, executable);
  return version ? *version : "";
}

void attach(std::vector<Model>& models, const thinkingTable& table) {
  for (Model& m : models) {
    if (auto it = table.find(m.ID); it != table.end()) m.Thinking = it->second;
  }
}

// codex's `debug models --bundled` output.
struct codexReasoningLevel {
  std::string Effort;
  std::string Description;
};
constexpr auto FieldsOf(const codexReasoningLevel*) {
  return json::Fields{
      json::Member{"effort", &codexReasoningLevel::Effort},
      json::Member{"description", &codexReasoningLevel::Description},
  };
}

struct codexDebugModel {
  std::string Slug;
  std::string DefaultReasoningLevel;
  std::vector<codexReasoningLevel> SupportedReasoningLevels;
};
constexpr auto FieldsOf(const codexDebugModel*) {
  return json::Fields{
      json::Member{"slug", &codexDebugModel::Slug},
      json::Member{"default_reasoning_level", &codexDebugModel::DefaultReasoningLevel},
      json::Member{"supported_reasoning_levels", &codexDebugModel::SupportedReasoningLevels},
  };
}

struct codexDebugModelsResponse {
  std::vector<codexDebugModel> Models;
};
constexpr auto FieldsOf(const codexDebugModelsResponse*) {
  return json::Fields{
      json::Member{"models", &codexDebugModelsResponse::Models},
  };
}

// opencode's verbose listing metadata.
struct opencodeModelVariant {
  bool Disabled = false;
  std::string ReasoningEffort;
  std::optional<json::Value> Thinking;
};
constexpr auto FieldsOf(const opencodeModelVariant*) {
  return json::Fields{
      json::Member{"disabled", &opencodeModelVariant::Disabled},
      json::Member{"reasoningEffort", &opencodeModelVariant::ReasoningEffort},
      json::Member{"thinking", &opencodeModelVariant::Thinking},
  };
}

struct opencodeModelMetadata {
  bool Reasoning = false;
  std::map<std::string, opencodeModelVariant> Variants;
};
constexpr auto FieldsOf(const opencodeModelMetadata*) {
  return json::Fields{
      json::Member{"reasoning", &opencodeModelMetadata::Reasoning},
      json::Member{"variants", &opencodeModelMetadata::Variants},
  };
}

bool openCodeVariantsLookReasoning(const std::map<std::string, opencodeModelVariant>& variants) {
  for (const auto& [name, v] : variants) {
    if (thinkingLevelRank(name) || !v.ReasoningEffort.empty() || v.Thinking.has_value()) {
      return true;
    }
  }
  return false;
}

std::vector<ThinkingLevel> openCodeThinkingLevelsFromVariants(
    const std::map<std::string, opencodeModelVariant>& variants) {
  std::vector<std::string> names;
  for (const auto& [name, v] : variants) {
    if (!name.empty() && !v.Disabled) names.push_back(name);
  }
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    auto ra = thinkingLevelRank(a), rb = thinkingLevelRank(b);
    if (ra && rb) return *ra < *rb;
    if (ra || rb) return ra.has_value();
    return a < b;
  });
  std::vector<ThinkingLevel> out;
  for (const auto& name : names) {
    std::string label;
    if (auto rank = thinkingLevelRank(name)) {
      label = std::string(thinkingLevelLabels()[*rank].second);
    } else {
      label = titleCase(text::ReplaceAll(name, "-", " "));
    }
    out.push_back(ThinkingLevel{name, label, ""});
  }
  return out;
}

}  // namespace

std::string titleCase(std::string_view s) {
  std::string out(s);
  bool atStart = true;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    bool separator = u < 0x80 && !std::isalnum(u) && c != '_';
    if (separator) {
      atStart = true;
      continue;
    }
    if (atStart && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    atStart = false;
  }
  return out;
}

bool thinkingCacheGet(const std::string& provider, const std::string& executablePath,
                      const std::string& version, thinkingTable& out) {
  ThinkingCache& cache = sharedThinkingCache();
  std::lock_guard lk(cache.mu);
  auto it = cache.entries.find(Key{provider, executablePath, version});
  if (it == cache.entries.end() || catalogueClock().Now() > it->second.expiresAt) return false;
  out = it->second.value;
  return true;
}

void thinkingCachePut(const std::string& provider, const std::string& executablePath,
                      const std::string& version, thinkingTable table) {
  ThinkingCache& cache = sharedThinkingCache();
  std::lock_guard lk(cache.mu);
  cache.entries[Key{provider, executablePath, version}] =
      thinkingCacheEntry{std::move(table), catalogueClock().Now() + kThinkingCacheTTL};
}

void resetThinkingCacheForTesting() {
  ThinkingCache& cache = sharedThinkingCache();
  std::lock_guard lk(cache.mu);
  cache.entries.clear();
}

// ---- claude ----

std::vector<std::string> parseClaudeEffortHelp(std::string_view help) {
  static const auto kPattern = base::regex::Regex::MustCompile(
      R"(--effort\s*(?:<[^>]+>)?\s*(?:Effort level[^(]*)?\(([^)]+)\))");
  return splitEffortList(kPattern, help);
}

std::vector<std::string> claudeEffortLevelsFromHelp(std::string_view help) {
  auto levels = parseClaudeEffortHelp(help);
  if (levels.empty() && text::Contains(help, "--effort")) {
    levels = {"low", "medium", "high", "xhigh", "max"};
  }
  return levels;
}

std::vector<std::string> claudeEffortSuperset(const Context& ctx, const std::string& executable) {
  auto run = runProbe(ctx, executable, {"--help"}, kProbeLimit);
  if (!run.started || !run.success) return {"low", "medium", "high"};
  return claudeEffortLevelsFromHelp(run.combined);
}

std::vector<ThinkingLevel> projectClaudeLevels(const std::vector<std::string>& ids,
                                               const std::vector<std::string>* allowed) {
  std::vector<ThinkingLevel> out;
  for (const auto& id : ids) {
    if (allowed != nullptr && std::find(allowed->begin(), allowed->end(), id) == allowed->end()) {
      continue;
    }
    out.push_back(ThinkingLevel{id, claudeLabel(id), ""});
  }
  return out;
}

thinkingTable loadClaudeThinkingByModel(const Context& ctx, const std::string& executable) {
  const std::string exe = executable.empty() ? "claude" : executable;
  const std::string version = versionOf(ctx, exe);
  thinkingTable table;
  if (thinkingCacheGet("claude", exe, version, table)) return table;
  auto levels = claudeEffortSuperset(ctx, exe);
  for (const Model& m : claudeStaticModels()) {
    auto kept = projectClaudeLevels(levels, claudeModelEffortLevels(m.ID));
    if (kept.empty()) continue;
    table[m.ID] = std::make_shared<const ModelThinking>(ModelThinking{std::move(kept), "medium"});
  }
  thinkingCachePut("claude", exe, version, table);
  return table;
}

void annotateClaudeThinking(const Context& ctx, std::vector<Model>& models,
                            const std::string& executable) {
  attach(models, loadClaudeThinkingByModel(ctx, executable));
}

// ---- codex ----

base::Result<std::string> runCodexDebugModels(const Context& ctx, const std::string& executable) {
  auto run = runProbe(ctx, executable, {"debug", "models", "--bundled"}, kProbeLimit);
  if (!run.started) return base::Fail(Errorf("run {} debug models: not started", executable));
  if (!run.success) return base::Fail(Errorf("run {} debug models: failed", executable));
  return run.out;
}

thinkingTable parseCodexDebugModels(std::string_view output) {
  thinkingTable table;
  auto response = json::DecodeAs<codexDebugModelsResponse>(output);
  if (!response) return table;
  for (const auto& m : response->Models) {
    if (m.Slug.empty()) continue;
    std::vector<ThinkingLevel> levels;
    for (const auto& l : m.SupportedReasoningLevels) {
      if (l.Effort.empty()) continue;
      levels.push_back(ThinkingLevel{l.Effort, codexLabel(l.Effort), l.Description});
    }
    if (levels.empty()) continue;
    table[m.Slug] = std::make_shared<const ModelThinking>(
        ModelThinking{std::move(levels), m.DefaultReasoningLevel});
  }
  return table;
}

thinkingTable loadCodexThinkingByModel(const Context& ctx, const std::string& executable) {
  const std::string exe = executable.empty() ? "codex" : executable;
  const std::string version = versionOf(ctx, exe);
  thinkingTable table;
  if (thinkingCacheGet("codex", exe, version, table)) return table;
  auto output = runCodexDebugModels(ctx, exe);
  if (output) table = parseCodexDebugModels(*output);
  thinkingCachePut("codex", exe, version, table);
  return table;
}

void annotateCodexThinking(const Context& ctx, std::vector<Model>& models,
                           const std::string& executable) {
  attach(models, loadCodexThinkingByModel(ctx, executable));
}

// ---- codebuddy ----

std::vector<std::string> parseCodebuddyEffortHelp(std::string_view help) {
  static const auto kPattern =
      base::regex::Regex::MustCompile(R"(--effort\s*(?:<[^>]+>)?\s*[^(]*\(([^)]+)\))");
  return splitEffortList(kPattern, help);
}

std::vector<std::string> codebuddyEffortSuperset(const Context& ctx,
                                                 const std::string& executable) {
  std::string help = codebuddyHelpOutput(ctx, executable);
  if (!help.empty()) {
    auto levels = parseCodebuddyEffortHelp(help);
    if (!levels.empty()) return levels;
  }
  return {"low", "medium", "high", "xhigh"};
}

void annotateCodebuddyThinking(const Context& ctx, std::vector<Model>& models,
                               const std::string& executable) {
  const std::string exe = executable.empty() ? "codebuddy" : executable;
  const std::string version = versionOf(ctx, exe);
  thinkingTable table;
  if (!thinkingCacheGet("codebuddy", exe, version, table)) {
    std::vector<ThinkingLevel> levels;
    for (const auto& id : codebuddyEffortSuperset(ctx, exe)) {
      levels.push_back(ThinkingLevel{id, codebuddyLabel(id), ""});
    }
    if (!levels.empty()) {
      auto shared =
          std::make_shared<const ModelThinking>(ModelThinking{std::move(levels), "medium"});
      for (const Model& m : models) table[m.ID] = shared;
    }
    thinkingCachePut("codebuddy", exe, version, table);
  }
  attach(models, table);
}

// ---- opencode ----

void annotateOpenCodeModelMetadata(Model& model, std::string_view block) {
  auto meta = json::DecodeAs<opencodeModelMetadata>(block);
  if (!meta) return;
  if (!meta->Reasoning && !openCodeVariantsLookReasoning(meta->Variants)) return;
  auto levels = openCodeThinkingLevelsFromVariants(meta->Variants);
  if (levels.empty()) return;
  model.Thinking = std::make_shared<const ModelThinking>(ModelThinking{std::move(levels), ""});
}

}  // namespace qv::agent::models
