#include "agent/models/model_discovery.h"

#include <algorithm>
#include <csignal>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/process.h"
#include "base/regex.h"
#include "base/text.h"
#include "agent/env.h"
#include "agent/models/thinking.h"

namespace qv::agent::models {

namespace json = base::json;
namespace process = base::process;
namespace text = base::text;

// Found by argument-dependent lookup, so it lives beside the record.
constexpr auto FieldsOf(const vuzodaveAgentEntry*) {
  return json::Fields{
      json::Member{"name", &vuzodaveAgentEntry::Name},
      json::Member{"id", &vuzodaveAgentEntry::ID},
      json::Member{"model", &vuzodaveAgentEntry::Model},
  };
}

namespace {

constexpr size_t kMaxListingLine = size_t{1} << 20;
// A listing larger than this is cut; no real listing comes near it.
constexpr size_t kMaxProbeOutput = size_t{16} << 20;
constexpr base::Duration kHelpCacheTTL = std::chrono::seconds(60);

// Appends a model unless its id was seen; returns false for a repeat.
bool addUnique(std::vector<Model>& out, std::set<std::string>& seen, Model m) {
  if (!seen.insert(m.ID).second) return false;
  out.push_back(std::move(m));
  return true;
}

// The executable to run: the given path or the default command, resolved; empty when it cannot
// be found.
std::string resolveTool(const std::string& executable, std::string_view defaultCommand) {
  std::string name = executable.empty() ? std::string(defaultCommand) : executable;
  auto resolved = process::LookPath(name);
  if (!resolved) return "";
  return *resolved;
}

struct HelpEntry {
  std::string output;
  base::TimePoint expiresAt;
};

struct HelpCache {
  std::mutex mu;
  std::map<std::string, HelpEntry> entries;
};

HelpCache& sharedHelpCache() {
  static HelpCache* cache = new HelpCache();  // never destroyed: used from any thread
  return *cache;
}

struct vuzodaveAgentList {
  std::optional<std::vector<vuzodaveAgentEntry>> Agents;
};
constexpr auto FieldsOf(const vuzodaveAgentList*) {
  return json::Fields{json::Member{"agents", &vuzodaveAgentList::Agents}};
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

probeOutput runProbe(const Context& ctx, const std::string& executable,
                     const std::vector<std::string>& args, base::Duration limit) {
  probeOutput result;
  auto [probe_ctx, cancel] = Context::WithTimeout(ctx, limit, catalogueClock());
  struct Sink {
    std::mutex mu;
    std::string out, err, combined;
  };
  auto sink = std::make_shared<Sink>();
  auto capture = [sink](std::string Sink::*stream) {
    return [sink, stream](std::string_view chunk) {
      std::lock_guard lk(sink->mu);
      std::string& s = (*sink).*stream;
      if (s.size() < kMaxProbeOutput) s.append(chunk.substr(0, kMaxProbeOutput - s.size()));
      if (sink->combined.size() < 2 * kMaxProbeOutput) sink->combined.append(chunk);
    };
  };
  process::Command cmd;
  cmd.argv.push_back(executable);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = buildEnv({});
  // Its own group, so that helpers the tool started end with it when the limit passes.
  cmd.new_process_group = true;
  cmd.wait_delay = std::chrono::seconds(2);
  cmd.ctx = probe_ctx;
  cmd.std_out = process::Stdio::Writer(capture(&Sink::out));
  cmd.std_err = process::Stdio::Writer(capture(&Sink::err));
  try {
    auto proc = process::Start(std::move(cmd));
    if (proc) {
      result.started = true;
      result.success = (*proc)->Wait().Success();
      (void)(*proc)->SignalGroup(SIGKILL);
      proc->reset();
    }
  } catch (const std::exception&) {
    // A probe never fails towards its caller.
  }
  cancel();
  std::lock_guard lk(sink->mu);
  result.out = std::move(sink->out);
  result.err = std::move(sink->err);
  result.combined = std::move(sink->combined);
  return result;
}

std::vector<std::string> listingLines(std::string_view input) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < input.size()) {
    size_t nl = input.find('\n', pos);
    std::string_view line = input.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxListingLine) break;
    line = text::TrimSpace(line);
    if (!line.empty()) out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

// ---- antigravity ----

std::vector<Model> parseAntigravityModels(std::string_view input) {
  std::vector<Model> out;
  std::set<std::string> seen;
  for (auto& line : listingLines(input)) {
    addUnique(out, seen, Model{line, line, "antigravity", false, nullptr});
  }
  return out;
}

base::Result<std::vector<Model>> discoverAntigravityModels(const Context& ctx,
                                                           const std::string& executable) {
  std::string exe = resolveTool(executable, "agy");
  if (exe.empty()) return std::vector<Model>{};
  auto run = runProbe(ctx, exe, {"models"}, std::chrono::seconds(10));
  if (!run.success && run.out.empty()) return std::vector<Model>{};
  return parseAntigravityModels(run.out);
}

// ---- cursor ----

std::vector<Model> parseCursorModels(std::string_view input) {
  std::vector<Model> out;
  std::set<std::string> seen;
  for (auto& line : listingLines(input)) {
    size_t sep = line.find(" - ");
    if (sep == std::string::npos || sep == 0) continue;
    std::string id(text::TrimSpace(std::string_view(line).substr(0, sep)));
    std::string rest(text::TrimSpace(std::string_view(line).substr(sep + 3)));
    if (!isVuzodaveIdentifier(id)) continue;
    bool isDefault = text::Contains(rest, "default");
    size_t paren = rest.find('(');
    if (paren != std::string::npos && paren > 0) {
      rest = std::string(text::TrimSpace(std::string_view(rest).substr(0, paren)));
    }
    std::string label = rest.empty() ? id : rest;
    addUnique(out, seen, Model{id, label, "cursor", isDefault, nullptr});
  }
  if (out.empty()) return cursorStaticModels();
  return out;
}

base::Result<std::vector<Model>> discoverCursorModels(const Context& ctx,
                                                      const std::string& executable) {
  std::string exe = resolveTool(executable, "cursor-agent");
  if (exe.empty()) return cursorStaticModels();
  auto run = runProbe(ctx, exe, {"--list-models"}, std::chrono::seconds(15));
  if (!run.success && run.out.empty()) return cursorStaticModels();
  return parseCursorModels(run.out);
}

// ---- pi ----

bool isPiDiscoveryNoise(std::string_view line) {
  std::string lower = text::ToLower(line);
  return text::Contains(lower, "no models match pattern") || text::HasPrefix(lower, "warning:") ||
         text::HasPrefix(lower, "error:") || text::HasPrefix(lower, "info:");
}

std::vector<Model> parsePiModels(std::string_view input) {
  std::vector<Model> out;
  std::set<std::string> seen;
  for (auto& line : listingLines(input)) {
    if (isPiDiscoveryNoise(line)) continue;
    auto fields = text::Fields(line);
    if (fields.empty() || text::EqualFold(fields[0], "provider")) continue;
    std::string id;
    const std::string& first = fields[0];
    if (first.find(':') == std::string::npos && first.find('/') == std::string::npos) {
      if (fields.size() < 2) continue;
      id = first + "/" + fields[1];
    } else {
      id = first;
      size_t colon = id.find(':');
      if (colon != std::string::npos) id[colon] = '/';
    }
    size_t slash = id.find('/');
    if (slash == std::string::npos || slash == 0 || slash == id.size() - 1) continue;
    addUnique(out, seen, Model{id, id, id.substr(0, slash), false, nullptr});
  }
  return out;
}

base::Result<std::vector<Model>> discoverPiModels(const Context& ctx,
                                                  const std::string& executable) {
  std::string exe = resolveTool(executable, "pi");
  if (exe.empty()) return std::vector<Model>{};
  auto run = runProbe(ctx, exe, {"--list-models"}, std::chrono::seconds(15));
  if (!run.success && run.out.empty() && run.err.empty()) return std::vector<Model>{};
  // Some versions print the table on standard error.
  const std::string& listing = text::TrimSpace(run.out).empty() ? run.err : run.out;
  return parsePiModels(listing);
}

// ---- opencode ----

std::string parseOpenCodeModelIDLine(std::string_view line) {
  auto fields = text::Fields(line);
  if (fields.empty()) return "";
  const std::string& f = fields[0];
  if (f[0] == '"' || f[0] == '{' || f[0] == '[') return "";
  if (f.find('/') == std::string::npos || text::ToUpper(f) == f) return "";
  return f;
}

std::pair<std::string, size_t> collectOpenCodeModelJSON(const std::vector<std::string>& lines,
                                                        size_t start) {
  std::string block;
  for (size_t k = start; k < lines.size(); ++k) {
    if (k > start && !parseOpenCodeModelIDLine(text::TrimSpace(lines[k])).empty()) {
      return {block, k};
    }
    if (k > start) block += '\n';
    block += lines[k];
    if (json::ParseStrict(block)) return {block, k + 1};
  }
  return {block, lines.size()};
}

std::vector<Model> parseOpenCodeModels(std::string_view input) {
  std::vector<std::string> lines = text::Split(input, "\n");
  std::vector<Model> out;
  std::map<std::string, size_t> index;
  size_t i = 0;
  while (i < lines.size()) {
    std::string_view trimmed = text::TrimSpace(lines[i]);
    std::string id = trimmed.empty() ? "" : parseOpenCodeModelIDLine(trimmed);
    if (id.empty()) {
      ++i;
      continue;
    }
    size_t target;
    if (auto it = index.find(id); it != index.end()) {
      target = it->second;
    } else {
      size_t slash = id.find('/');
      out.push_back(Model{id, id, slash == 0 ? "" : id.substr(0, slash), false, nullptr});
      target = out.size() - 1;
      index.emplace(id, target);
    }
    size_t j = i + 1;
    while (j < lines.size() && text::TrimSpace(lines[j]).empty()) ++j;
    if (j < lines.size() && text::HasPrefix(text::TrimSpace(lines[j]), "{")) {
      auto [block, next] = collectOpenCodeModelJSON(lines, j);
      if (json::ParseStrict(block)) annotateOpenCodeModelMetadata(out[target], block);
      i = next;
    } else {
      ++i;
    }
  }
  return out;
}

base::Result<std::vector<Model>> discoverOpenCodeModels(const Context& ctx,
                                                        const std::string& executable) {
  std::string exe = resolveTool(executable, "opencode");
  if (exe.empty()) return std::vector<Model>{};
  // Both runs share one limit.
  auto [probe_ctx, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(15), catalogueClock());
  auto verbose = runProbe(probe_ctx, exe, {"models", "--verbose"}, std::chrono::seconds(15));
  auto models = parseOpenCodeModels(verbose.out);
  if (models.empty()) {
    auto plain = runProbe(probe_ctx, exe, {"models"}, std::chrono::seconds(15));
    models = parseOpenCodeModels(plain.out);
  }
  cancel();
  return models;
}

// ---- vuzodave ----

bool isVuzodaveIdentifier(std::string_view s) {
  if (s.empty() || s.back() == ':' || !isAsciiLetter(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return isAsciiLetter(c) || isASCIIDigit(c) || c == '-' || c == '.' || c == '/' || c == '_';
  });
}

std::vector<Model> vuzodaveEntriesToModels(const std::vector<vuzodaveAgentEntry>& entries) {
  std::vector<Model> out;
  std::set<std::string> seen;
  for (const auto& e : entries) {
    const std::string& key = e.ID.empty() ? e.Name : e.ID;
    if (key.empty()) continue;
    std::string label = e.Name.empty() ? key : e.Name;
    if (!e.Model.empty()) label += " (" + e.Model + ")";
    addUnique(out, seen, Model{key, label, "vuzodave", false, nullptr});
  }
  return out;
}

std::pair<std::vector<Model>, bool> parseVuzodaveAgentsJSON(std::string_view input) {
  input = text::TrimSpace(input);
  if (input.empty()) return {{}, false};
  auto parsed = json::ParseStrict(input);
  if (!parsed) return {{}, false};
  if (auto list = json::FromValue<std::vector<vuzodaveAgentEntry>>(*parsed);
      list && parsed->is_array()) {
    return {vuzodaveEntriesToModels(*list), true};
  }
  if (parsed->is_object()) {
    auto wrapped = json::FromValue<vuzodaveAgentList>(*parsed);
    if (wrapped && wrapped->Agents) return {vuzodaveEntriesToModels(*wrapped->Agents), true};
  }
  return {{}, false};
}

std::vector<Model> parseVuzodaveAgents(std::string_view input) {
  std::vector<Model> out;
  std::set<std::string> seen;
  for (auto& line : listingLines(input)) {
    auto fields = text::Fields(line);
    if (fields.size() < 2 || !isVuzodaveIdentifier(fields[0]) || !isVuzodaveIdentifier(fields[1])) {
      continue;
    }
    addUnique(out, seen,
              Model{fields[0], fields[0] + " (" + fields[1] + ")", "vuzodave", false, nullptr});
  }
  return out;
}

base::Result<std::vector<Model>> discoverVuzodaveAgents(const Context& ctx,
                                                        const std::string& executable) {
  std::string exe = resolveTool(executable, "vuzodave");
  if (exe.empty()) return std::vector<Model>{};
  auto [probe_ctx, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(30), catalogueClock());
  const std::vector<std::vector<std::string>> jsonForms = {
      {"agents", "list", "--json"},
      {"agents", "list", "--output", "json"},
      {"agents", "list", "-o", "json"},
  };
  for (const auto& args : jsonForms) {
    auto run = runProbe(probe_ctx, exe, args, std::chrono::seconds(30));
    if (!run.success && run.out.empty()) continue;
    auto [models, isListing] = parseVuzodaveAgentsJSON(run.out);
    if (isListing) {
      cancel();
      return models;
    }
  }
  std::vector<Model> models;
  auto run = runProbe(probe_ctx, exe, {"agents", "list"}, std::chrono::seconds(30));
  if (run.success || !run.out.empty()) models = parseVuzodaveAgents(run.out);
  cancel();
  return models;
}

// ---- codebuddy ----

std::string codebuddyHelpOutput(const Context& ctx, const std::string& executable) {
  const std::string key = executable.empty() ? "codebuddy" : executable;
  HelpCache& cache = sharedHelpCache();
  {
    std::lock_guard lk(cache.mu);
    auto it = cache.entries.find(key);
    if (it != cache.entries.end() && catalogueClock().Now() < it->second.expiresAt) {
      return it->second.output;
    }
  }
  std::string exe = resolveTool(key, "codebuddy");
  if (exe.empty()) return "";
  auto run = runProbe(ctx, exe, {"--help"}, std::chrono::seconds(35));
  if (!run.combined.empty()) {
    std::lock_guard lk(cache.mu);
    cache.entries[key] = HelpEntry{run.combined, catalogueClock().Now() + kHelpCacheTTL};
  }
  return run.combined;
}

void resetCodebuddyHelpCacheForTesting() {
  HelpCache& cache = sharedHelpCache();
  std::lock_guard lk(cache.mu);
  cache.entries.clear();
}

std::string codebuddyModelLabel(std::string_view id) {
  std::vector<std::string> words;
  for (auto& part : text::Split(id, "-")) {
    if (part.empty()) continue;
    if (text::EqualFold(part, "gpt") || text::EqualFold(part, "glm")) {
      words.push_back(text::ToUpper(part));
    } else if (text::EqualFold(part, "ioa")) {
      words.push_back("IOA");
    } else {
      std::string w = part;
      if (w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 'a' + 'A');
      words.push_back(std::move(w));
    }
  }
  return text::Join(words, " ");
}

std::string codebuddyModelProvider(std::string_view id) {
  static const std::pair<std::string_view, std::string_view> kPrefixes[] = {
      {"claude-", "anthropic"}, {"gemini-", "google"},   {"gpt-", "openai"},
      {"glm-", "zhipu"},        {"minimax-", "minimax"}, {"kimi-", "kimi"},
  };
  for (const auto& [prefix, provider] : kPrefixes) {
    if (text::HasPrefix(id, prefix)) return std::string(provider);
  }
  if (id.size() >= 3 && id.substr(0, 2) == "hy" && isASCIIDigit(id[2])) return "hunyuan";
  if (text::HasPrefix(id, "deepseek-")) return "deepseek";
  return "";
}

std::vector<Model> parseCodebuddyModels(std::string_view help) {
  static const auto kPattern = base::regex::Regex::MustCompile(
      R"(--model\s*<[^>]+>\s*.*?Currently supported:\s*\(([^)]+)\))");
  auto match = kPattern.FindSubmatch(help);
  if (!match) return {};
  std::vector<Model> out;
  for (auto& part : text::Split((*match)[1], ",")) {
    std::string id(text::TrimSpace(part));
    if (id.empty()) continue;
    out.push_back(
        Model{id, codebuddyModelLabel(id), codebuddyModelProvider(id), out.empty(), nullptr});
  }
  return out;
}

base::Result<std::vector<Model>> discoverCodebuddyModels(const Context& ctx,
                                                         const std::string& executable) {
  if (resolveTool(executable, "codebuddy").empty()) return codebuddyStaticModels();
  std::string help = codebuddyHelpOutput(ctx, executable);
  if (!help.empty()) {
    auto models = parseCodebuddyModels(help);
    if (!models.empty()) return models;
  }
  return codebuddyStaticModels();
}

}  // namespace qv::agent::models
