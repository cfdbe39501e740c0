// Model discovery by each tool's listing command (agy, cursor-agent, pi, opencode, vuzodave,
// codebuddy), the parsers of their listings, and the codebuddy help-text cache.
//
// Every discovery operation returns a list and never an error: a missing tool, a failed or
// timed-out run and unreadable output give the tool's fallback list or an empty list, and nothing
// is logged. Each operation runs its tool directly (no shell), in the daemon's working directory,
// with the daemon's environment and an empty standard input, under a time limit of its own that
// also ends with the caller's cancellation.
//
// Thread-safety: all functions may be called from any thread; the help-text cache has its own
// lock, held only for one table access.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "agent/models/models.h"

namespace qv::agent::models {

// ---- Running a probe ----

// What one short run of a tool printed.
struct ProbeOutput {
  bool Started = false;  // the process ran
  bool Success = false;  // it exited with status 0
  std::string Out;       // standard output
  std::string Err;       // standard error
  std::string Combined;  // both, in the order the chunks arrived
};

// Runs `executable args...` under `limit` (timed by CatalogueClock()) and the caller's
// cancellation; the tool is killed with its process group when either ends. Never fails: a tool
// that cannot start gives started == false.
ProbeOutput RunProbe(const Context& ctx, const std::string& executable,
                     const std::vector<std::string>& args, base::Duration limit);

// ---- Discovery operations ----

base::Result<std::vector<Model>> DiscoverAntigravityModels(const Context& ctx,
                                                           const std::string& executable);
base::Result<std::vector<Model>> DiscoverCursorModels(const Context& ctx,
                                                      const std::string& executable);
base::Result<std::vector<Model>> DiscoverPiModels(const Context& ctx,
                                                  const std::string& executable);
base::Result<std::vector<Model>> DiscoverOpenCodeModels(const Context& ctx,
                                                        const std::string& executable);
base::Result<std::vector<Model>> DiscoverVuzodaveAgents(const Context& ctx,
                                                        const std::string& executable);
base::Result<std::vector<Model>> DiscoverCodebuddyModels(const Context& ctx,
                                                         const std::string& executable);

// ---- Parsers ----

// One model per non-blank line (id = label = the line, provider "antigravity").
std::vector<Model> ParseAntigravityModels(std::string_view text);
// "<id> - <label> (<note>)" lines; CursorStaticModels when no line counts.
std::vector<Model> ParseCursorModels(std::string_view text);
// "provider model" table rows or "provider/model" / "provider:model" ids.
std::vector<Model> ParsePiModels(std::string_view text);
// Model id lines, each optionally followed by a JSON metadata block.
std::vector<Model> ParseOpenCodeModels(std::string_view text);
// The text listing of `vuzodave agents list`.
std::vector<Model> ParseVuzodaveAgents(std::string_view text);
// The JSON listing (a list of agents, or {"agents": [...]}); second is false when the text is
// not such a listing.
std::pair<std::vector<Model>, bool> ParseVuzodaveAgentsJSON(std::string_view text);
// The model list of codebuddy's --help text; empty when it names none.
std::vector<Model> ParseCodebuddyModels(std::string_view help);

// ---- Helpers ----

bool IsPiDiscoveryNoise(std::string_view line);
// The model id of a trimmed opencode listing line, or "" when the line is not a model line.
std::string ParseOpenCodeModelIDLine(std::string_view line);
// The JSON block starting at lines[start] and the index of the line after it.
std::pair<std::string, size_t> CollectOpenCodeModelJSON(const std::vector<std::string>& lines,
                                                        size_t start);

struct VuzodaveAgentEntry {
  std::string Name;
  std::string ID;
  std::string Model;
};
std::vector<Model> VuzodaveEntriesToModels(const std::vector<VuzodaveAgentEntry>& entries);
bool IsVuzodaveIdentifier(std::string_view s);

// codebuddy's --help text (standard output and error together), cached 60 s per executable
// when not empty. Empty when the tool cannot be run.
std::string CodebuddyHelpOutput(const Context& ctx, const std::string& executable);
std::string CodebuddyModelLabel(std::string_view id);
std::string CodebuddyModelProvider(std::string_view id);

// Empties the codebuddy help-text cache.
void ResetCodebuddyHelpCacheForTesting();

// The non-blank lines of text, trimmed, up to the first line longer than 1 MiB.
std::vector<std::string> ListingLines(std::string_view text);

}  // namespace qv::agent::models
