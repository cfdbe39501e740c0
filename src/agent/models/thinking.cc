/*
 * Works out which reasoning levels the models of four command-line tools accept and attaches them
 * to the model list as shared, immutable objects. For claude, codex and codebuddy the path is the
 * same: read the tool's version, look in the process-wide cache, and on a miss get the tool's
 * output, parse it into a table by model id, store the table and attach it. The version is part of
 * the cache key, so it is read before the lookup and even a cached answer costs a version probe.
 * For opencode the levels come from a JSON block that the caller passes in, with neither a probe
 * nor the cache.
 */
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
#include "agent/models/timed_cache.h"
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

// A tool's thinking levels by provider, executable and version; served through its last instant.
using ThinkingCache = TimedCache<Key, ThinkingTable>;

ThinkingCache& SharedThinkingCache() {
  // Never destroyed: used from any thread.
  static ThinkingCache* cache = new ThinkingCache(kThinkingCacheTTL, AtExpiry::kFresh);
  return *cache;
}

using LabelTable = std::vector<std::pair<std::string_view, std::string_view>>;

// The order of the rows carries meaning: opencode's levels are sorted by index here, so a new
// level belongs at its place by strength, not at the end. "low" ranks 2 and "xhigh" ranks 5.
const LabelTable& ThinkingLevelLabels() {
  static const LabelTable kLabels = {
      {"none", "None"}, {"minimal", "Minimal"},  {"low", "Low"}, {"medium", "Medium"},
      {"high", "High"}, {"xhigh", "Extra high"}, {"max", "Max"},
  };
  return kLabels;
}

// The position of a known level id in ThinkingLevelLabels, which is also its rank.
std::optional<size_t> ThinkingLevelRank(std::string_view id) {
  const auto& labels = ThinkingLevelLabels();
  for (size_t i = 0; i < labels.size(); ++i) {
    if (labels[i].first == id) return i;
  }
  return std::nullopt;
}

// The label of a level id from a tool's known ids, else its title case.
std::string LabelFor(std::string_view id, std::initializer_list<std::string_view> known) {
  // The known list decides whether the table is consulted at all. With "xhigh" in the list the
  // label is "Extra high"; without it the fallback would give "Xhigh".
  if (std::find(known.begin(), known.end(), id) != known.end()) {
    for (const auto& [k, label] : ThinkingLevelLabels()) {
      if (k == id) return std::string(label);
    }
  }
  return TitleCase(id);
}

std::string ClaudeLabel(std::string_view id) {
  return LabelFor(id, {"low", "medium", "high", "xhigh", "max"});
}
std::string CodexLabel(std::string_view id) {
  return LabelFor(id, {"none", "minimal", "low", "medium", "high", "xhigh"});
}
std::string CodebuddyLabel(std::string_view id) {
  return LabelFor(id, {"low", "medium", "high", "xhigh"});
}

// Returns null for a model without a row, which ProjectClaudeLevels takes as no restriction, so a
// new model gets whatever the help text lists. Ids are compared whole, so a different date suffix
// counts as a different model. The returned pointer refers to static data and stays valid.
const std::vector<std::string>* ClaudeModelEffortLevels(std::string_view model) {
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
std::vector<std::string> SplitEffortList(const base::regex::Regex& pattern, std::string_view help) {
  std::vector<std::string> out;
  auto match = pattern.FindSubmatch(help);
  if (!match) return out;
  // Order and duplicates are kept as they stand in the text: "low, , medium, low" gives low,
  // medium, low.
  for (auto& part : text::Split((*match)[1], ",")) {
    std::string_view p = text::TrimSpace(part);
    if (!p.empty()) out.emplace_back(p);
  }
  return out;
}

// A failed probe becomes an empty version rather than an error. It still forms a usable cache key,
// so the levels are cached even when the version is unknown.
std::string VersionOf(const Context& ctx, const std::string& executable) {
  auto version = DetectCLIVersion(ctx, executable);
  return version ? *version : "";
}

void Attach(std::vector<Model>& models, const ThinkingTable& table) {
  for (Model& m : models) {
    // Copies the pointer only, so models may share one object; it is const, so none can change
    // another's levels.
    if (auto it = table.find(m.ID); it != table.end()) m.Thinking = it->second;
  }
}

// codex's `debug models --bundled` output.
struct CodexReasoningLevel {
  std::string Effort;
  std::string Description;
};
// Ties the JSON keys to the members. The unnamed pointer is never read; its type alone selects the
// overload.
constexpr auto FieldsOf(const CodexReasoningLevel*) {
  return json::Fields{
      json::Member{"effort", &CodexReasoningLevel::Effort},
      json::Member{"description", &CodexReasoningLevel::Description},
  };
}

struct CodexDebugModel {
  std::string Slug;
  std::string DefaultReasoningLevel;
  std::vector<CodexReasoningLevel> SupportedReasoningLevels;
};
constexpr auto FieldsOf(const CodexDebugModel*) {
  return json::Fields{
      json::Member{"slug", &CodexDebugModel::Slug},
      json::Member{"default_reasoning_level", &CodexDebugModel::DefaultReasoningLevel},
      json::Member{"supported_reasoning_levels", &CodexDebugModel::SupportedReasoningLevels},
  };
}

struct CodexDebugModelsResponse {
  std::vector<CodexDebugModel> Models;
};
constexpr auto FieldsOf(const CodexDebugModelsResponse*) {
  return json::Fields{
      json::Member{"models", &CodexDebugModelsResponse::Models},
  };
}

// opencode's verbose listing metadata.
struct OpencodeModelVariant {
  // Stays false when the key is absent, so a variant written as {} counts as offered.
  bool Disabled = false;
  std::string ReasoningEffort;
  // Kept as a raw value because only its presence matters; its shape is not examined.
  std::optional<json::Value> Thinking;
};
constexpr auto FieldsOf(const OpencodeModelVariant*) {
  return json::Fields{
      json::Member{"disabled", &OpencodeModelVariant::Disabled},
      json::Member{"reasoningEffort", &OpencodeModelVariant::ReasoningEffort},
      json::Member{"thinking", &OpencodeModelVariant::Thinking},
  };
}

struct OpencodeModelMetadata {
  bool Reasoning = false;
  std::map<std::string, OpencodeModelVariant> Variants;
};
constexpr auto FieldsOf(const OpencodeModelMetadata*) {
  return json::Fields{
      json::Member{"reasoning", &OpencodeModelMetadata::Reasoning},
      json::Member{"variants", &OpencodeModelMetadata::Variants},
  };
}

// One sign is enough: a known level name, a reasoning effort or a thinking value. Disabled
// variants count as signs too, although they are left out of the levels later. Variants "fast" and
// "slow" with empty bodies give false.
bool OpenCodeVariantsLookReasoning(const std::map<std::string, OpencodeModelVariant>& variants) {
  for (const auto& [name, v] : variants) {
    if (ThinkingLevelRank(name) || !v.ReasoningEffort.empty() || v.Thinking.has_value()) {
      return true;
    }
  }
  return false;
}

// Lists the enabled variants with the known levels first, by rank, and the others after them by
// name. Variants high, low and custom-mode come out as low (2), high (4), custom-mode.
std::vector<ThinkingLevel> OpenCodeThinkingLevelsFromVariants(
    const std::map<std::string, OpencodeModelVariant>& variants) {
  std::vector<std::string> names;
  for (const auto& [name, v] : variants) {
    if (!name.empty() && !v.Disabled) names.push_back(name);
  }
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    auto ra = ThinkingLevelRank(a), rb = ThinkingLevelRank(b);
    if (ra && rb) return *ra < *rb;
    // One of the two is known and the other is not; the known one goes first. This keeps the
    // ordering consistent, as std::stable_sort requires.
    if (ra || rb) return ra.has_value();
    return a < b;
  });
  std::vector<ThinkingLevel> out;
  for (const auto& name : names) {
    std::string label;
    if (auto rank = ThinkingLevelRank(name)) {
      label = std::string(ThinkingLevelLabels()[*rank].second);
    } else {
      // TitleCase would start a new word after the hyphen but keep it; replacing it first gives
      // "Custom Mode" instead of "Custom-Mode".
      label = TitleCase(text::ReplaceAll(name, "-", " "));
    }
    out.push_back(ThinkingLevel{name, label, ""});
  }
  return out;
}

}  // namespace

std::string TitleCase(std::string_view s) {
  std::string out(s);
  bool at_start = true;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up belong to UTF-8 sequences and count as part of a word, so a letter after
    // an accented one is not upper-cased. The unsigned value also matters to std::isalnum, which
    // is undefined for negative arguments.
    bool separator = u < 0x80 && !std::isalnum(u) && c != '_';
    if (separator) {
      at_start = true;
      continue;
    }
    // Only a to z change, and only at a word's start; later letters keep their case, so "mIxed"
    // becomes "MIxed". A leading digit uses up the start, so "4x" stays as it is.
    if (at_start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    at_start = false;
  }
  return out;
}

bool ThinkingCacheGet(const std::string& provider, const std::string& executable_path,
                      const std::string& version, ThinkingTable& out) {
  auto cached = SharedThinkingCache().Get(Key{provider, executable_path, version});
  // On a miss the caller's table is left untouched, so the loaders can go on to fill the same
  // variable.
  if (!cached) return false;
  out = std::move(*cached);
  return true;
}

void ThinkingCachePut(const std::string& provider, const std::string& executable_path,
                      const std::string& version, ThinkingTable table) {
  SharedThinkingCache().Put(Key{provider, executable_path, version}, std::move(table));
}

void ResetThinkingCacheForTesting() { SharedThinkingCache().Clear(); }

// ---- claude ----

std::vector<std::string> ParseClaudeEffortHelp(std::string_view help) {
  // Between the option and the bracket only a <placeholder> and a text beginning "Effort level"
  // may stand. "--effort <level>  Effort level (low, high)" captures "low, high"; with another
  // description there is no match.
  static const auto kPattern = base::regex::Regex::MustCompile(
      R"(--effort\s*(?:<[^>]+>)?\s*(?:Effort level[^(]*)?\(([^)]+)\))");
  return SplitEffortList(kPattern, help);
}

std::vector<std::string> ClaudeEffortLevelsFromHelp(std::string_view help) {
  auto levels = ParseClaudeEffortHelp(help);
  // An option without a readable list still proves that efforts are supported, so all five are
  // assumed. Without the option the result stays empty, meaning no levels.
  if (levels.empty() && text::Contains(help, "--effort")) {
    levels = {"low", "medium", "high", "xhigh", "max"};
  }
  return levels;
}

std::vector<std::string> ClaudeEffortSuperset(const Context& ctx, const std::string& executable) {
  auto run = RunProbe(ctx, executable, {"--help"}, kProbeLimit);
  // A run that fails says nothing about the tool, so the answer is the three levels found in every
  // row of ClaudeModelEffortLevels. This differs from a successful run whose help lacks the
  // option, which gives none.
  if (!run.Started || !run.Success) return {"low", "medium", "high"};
  return ClaudeEffortLevelsFromHelp(run.Combined);
}

std::vector<ThinkingLevel> ProjectClaudeLevels(const std::vector<std::string>& ids,
                                               const std::vector<std::string>* allowed) {
  std::vector<ThinkingLevel> out;
  for (const auto& id : ids) {
    // Intersects the two lists without adding anything: a level in the model's row that the help
    // does not list stays out.
    if (allowed != nullptr && std::find(allowed->begin(), allowed->end(), id) == allowed->end()) {
      continue;
    }
    out.push_back(ThinkingLevel{id, ClaudeLabel(id), ""});
  }
  return out;
}

ThinkingTable LoadClaudeThinkingByModel(const Context& ctx, const std::string& executable) {
  // Resolved before the key is built, so an empty executable and "claude" share one cache entry.
  const std::string exe = executable.empty() ? "claude" : executable;
  const std::string version = VersionOf(ctx, exe);
  ThinkingTable table;
  if (ThinkingCacheGet("claude", exe, version, table)) return table;
  // Asked once for the whole table; the loop below only narrows the answer per model.
  auto levels = ClaudeEffortSuperset(ctx, exe);
  for (const Model& m : ClaudeStaticModels()) {
    auto kept = ProjectClaudeLevels(levels, ClaudeModelEffortLevels(m.ID));
    // A model left without levels gets no entry, so Attach leaves its Thinking alone instead of
    // setting an empty list.
    if (kept.empty()) continue;
    table[m.ID] = std::make_shared<const ModelThinking>(ModelThinking{std::move(kept), "medium"});
  }
  // An empty table is stored as well, so a tool without effort support is not asked again until
  // the entry expires.
  ThinkingCachePut("claude", exe, version, table);
  return table;
}

void AnnotateClaudeThinking(const Context& ctx, std::vector<Model>& models,
                            const std::string& executable) {
  Attach(models, LoadClaudeThinkingByModel(ctx, executable));
}

// ---- codex ----

base::Result<std::string> RunCodexDebugModels(const Context& ctx, const std::string& executable) {
  auto run = RunProbe(ctx, executable, {"debug", "models", "--bundled"}, kProbeLimit);
  if (!run.Started) return base::Fail(Errorf("run {} debug models: not started", executable));
  if (!run.Success) return base::Fail(Errorf("run {} debug models: failed", executable));
  // Standard output alone, because the text goes to the JSON decoder and any diagnostics mixed in
  // would spoil it.
  return run.Out;
}

// Unreadable output gives an empty table. Entries without a slug, efforts without a name and
// models left with no effort are skipped one by one, so the rest of the listing still counts. If a
// slug occurs twice, the later usable entry replaces the earlier one.
ThinkingTable ParseCodexDebugModels(std::string_view output) {
  ThinkingTable table;
  auto response = json::DecodeAs<CodexDebugModelsResponse>(output);
  if (!response) return table;
  for (const auto& m : response->Models) {
    if (m.Slug.empty()) continue;
    std::vector<ThinkingLevel> levels;
    for (const auto& l : m.SupportedReasoningLevels) {
      if (l.Effort.empty()) continue;
      levels.push_back(ThinkingLevel{l.Effort, CodexLabel(l.Effort), l.Description});
    }
    if (levels.empty()) continue;
    table[m.Slug] = std::make_shared<const ModelThinking>(
        ModelThinking{std::move(levels), m.DefaultReasoningLevel});
  }
  return table;
}

ThinkingTable LoadCodexThinkingByModel(const Context& ctx, const std::string& executable) {
  const std::string exe = executable.empty() ? "codex" : executable;
  const std::string version = VersionOf(ctx, exe);
  ThinkingTable table;
  if (ThinkingCacheGet("codex", exe, version, table)) return table;
  auto output = RunCodexDebugModels(ctx, exe);
  // A failed run leaves the table empty, and that is cached below like any other result, so a
  // failing tool is not run again on each listing.
  if (output) table = ParseCodexDebugModels(*output);
  ThinkingCachePut("codex", exe, version, table);
  return table;
}

void AnnotateCodexThinking(const Context& ctx, std::vector<Model>& models,
                           const std::string& executable) {
  Attach(models, LoadCodexThinkingByModel(ctx, executable));
}

// ---- codebuddy ----

std::vector<std::string> ParseCodebuddyEffortHelp(std::string_view help) {
  // Looser than claude's pattern: any text without an opening bracket may stand between the option
  // and its list.
  static const auto kPattern =
      base::regex::Regex::MustCompile(R"(--effort\s*(?:<[^>]+>)?\s*[^(]*\(([^)]+)\))");
  return SplitEffortList(kPattern, help);
}

// Never returns an empty list: missing help and help without a readable effort list both end in
// the four fixed levels.
std::vector<std::string> CodebuddyEffortSuperset(const Context& ctx,
                                                 const std::string& executable) {
  std::string help = CodebuddyHelpOutput(ctx, executable);
  if (!help.empty()) {
    auto levels = ParseCodebuddyEffortHelp(help);
    if (!levels.empty()) return levels;
  }
  return {"low", "medium", "high", "xhigh"};
}

void AnnotateCodebuddyThinking(const Context& ctx, std::vector<Model>& models,
                               const std::string& executable) {
  const std::string exe = executable.empty() ? "codebuddy" : executable;
  const std::string version = VersionOf(ctx, exe);
  ThinkingTable table;
  if (!ThinkingCacheGet("codebuddy", exe, version, table)) {
    std::vector<ThinkingLevel> levels;
    for (const auto& id : CodebuddyEffortSuperset(ctx, exe)) {
      levels.push_back(ThinkingLevel{id, CodebuddyLabel(id), ""});
    }
    if (!levels.empty()) {
      // The levels do not depend on the model, so one object is built and every table entry points
      // to it.
      auto shared =
          std::make_shared<const ModelThinking>(ModelThinking{std::move(levels), "medium"});
      for (const Model& m : models) table[m.ID] = shared;
    }
    ThinkingCachePut("codebuddy", exe, version, table);
  }
  Attach(models, table);
}

// ---- opencode ----

void AnnotateOpenCodeModelMetadata(Model& model, std::string_view block) {
  auto meta = json::DecodeAs<OpencodeModelMetadata>(block);
  if (!meta) return;
  // The flag alone is not required: a block with reasoning false still passes when its variants
  // look like reasoning levels.
  if (!meta->Reasoning && !OpenCodeVariantsLookReasoning(meta->Variants)) return;
  auto levels = OpenCodeThinkingLevelsFromVariants(meta->Variants);
  if (levels.empty()) return;
  // The default level stays empty because the decoded metadata has no field for one.
  model.Thinking = std::make_shared<const ModelThinking>(ModelThinking{std::move(levels), ""});
}

}  // namespace qv::agent::models
