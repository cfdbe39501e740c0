// Thinking levels (reasoning effort) of the models a tool offers.
//
// Four tools supply them, each its own way: claude through its --help text, narrowed per model by
// a fixed table; codex through `debug models --bundled`; codebuddy through its --help text, one
// set for all its models; opencode through the variants of its verbose model listing. For
// claude, codex and codebuddy the table of levels per model is cached for 10 minutes per tool,
// executable and tool version, so that an updated tool is asked again. Nothing here fails towards
// the caller: a missing or failing tool gives fixed levels or none.
//
// Thread-safety: all functions may be called from any thread; the cache has a lock of its own,
// held only for one table access.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "agent/models/models.h"

namespace qv::agent::models {

using ThinkingTable = std::map<std::string, std::shared_ptr<const ModelThinking>>;

// The cache: a fresh entry (now not after its expiry) for (provider, executable, version).
bool ThinkingCacheGet(const std::string& provider, const std::string& executable_path,
                      const std::string& version, ThinkingTable& out);
// Stores the table for 10 minutes, replacing any entry.
void ThinkingCachePut(const std::string& provider, const std::string& executable_path,
                      const std::string& version, ThinkingTable table);
void ResetThinkingCacheForTesting();

// Attach each model's levels from the tool's table (models without an entry keep theirs). An
// empty executable means the default command ("claude", "codex", "codebuddy").
void AnnotateClaudeThinking(const Context& ctx, std::vector<Model>& models,
                            const std::string& executable);
void AnnotateCodexThinking(const Context& ctx, std::vector<Model>& models,
                           const std::string& executable);
void AnnotateCodebuddyThinking(const Context& ctx, std::vector<Model>& models,
                               const std::string& executable);

ThinkingTable LoadClaudeThinkingByModel(const Context& ctx, const std::string& executable);
ThinkingTable LoadCodexThinkingByModel(const Context& ctx, const std::string& executable);

// Level ids of the tools' help texts.
std::vector<std::string> ClaudeEffortSuperset(const Context& ctx, const std::string& executable);
std::vector<std::string> CodebuddyEffortSuperset(const Context& ctx, const std::string& executable);
std::vector<std::string> ClaudeEffortLevelsFromHelp(std::string_view help);
std::vector<std::string> ParseClaudeEffortHelp(std::string_view help);
std::vector<std::string> ParseCodebuddyEffortHelp(std::string_view help);

// The levels of `ids` that `allowed` admits (all of them when allowed is null), in their order,
// labelled from claude's table.
std::vector<ThinkingLevel> ProjectClaudeLevels(const std::vector<std::string>& ids,
                                               const std::vector<std::string>* allowed);

// `codex debug models --bundled`: its standard output, or an error when the run failed.
base::Result<std::string> RunCodexDebugModels(const Context& ctx, const std::string& executable);
ThinkingTable ParseCodexDebugModels(std::string_view output);

// opencode: attaches the levels that the variants of a metadata block describe.
void AnnotateOpenCodeModelMetadata(Model& model, std::string_view block);

// A level id in title case: the first letter of every word upper-cased, words separated by white
// space and ASCII characters other than letters, digits and '_'.
std::string TitleCase(std::string_view s);

}  // namespace qv::agent::models
