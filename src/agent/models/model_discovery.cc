/*
 * Finds the models or agents a command-line tool offers by running it with its listing arguments
 * and parsing what it prints. Each discovery function resolves the executable, runs it through
 * RunProbe and hands the captured text to a parser of its own, which keeps the order of the
 * listing. Failures are not reported as errors: they end in an empty list, or in a static one for
 * cursor and codebuddy. Tools that need several runs put them under one shared time limit. Only
 * the codebuddy help text is kept from one call to the next.
 */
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
#include "agent/models/timed_cache.h"

namespace qv::agent::models {

namespace json = base::json;
namespace process = base::process;
namespace text = base::text;

// Found by argument-dependent lookup, so it lives beside the record.
constexpr auto FieldsOf(const VuzodaveAgentEntry*) {
  return json::Fields{
      json::Member{"name", &VuzodaveAgentEntry::Name},
      json::Member{"id", &VuzodaveAgentEntry::ID},
      json::Member{"model", &VuzodaveAgentEntry::Model},
  };
}

namespace {

// Longest line ListingLines accepts, in bytes (1 MiB).
constexpr size_t kMaxListingLine = size_t{1} << 20;
// A listing larger than this is cut; no real listing comes near it.
constexpr size_t kMaxProbeOutput = size_t{16} << 20;
constexpr base::Duration kHelpCacheTTL = std::chrono::seconds(60);

// Appends a model unless its id was seen; returns false for a repeat.
bool AddUnique(std::vector<Model>& out, std::set<std::string>& seen, Model m) {
  // The set keeps its own copy of the id, so the model can be moved afterwards. The first entry
  // with an id wins.
  if (!seen.insert(m.ID).second) return false;
  out.push_back(std::move(m));
  return true;
}

// The executable to run: the given path or the default command, resolved; empty when it cannot
// be found.
std::string ResolveTool(const std::string& executable, std::string_view default_command) {
  std::string name = executable.empty() ? std::string(default_command) : executable;
  auto resolved = process::LookPath(name);
  if (!resolved) return "";
  return *resolved;
}

// A tool's help text by executable.
using HelpCache = TimedCache<std::string, std::string>;

HelpCache& SharedHelpCache() {
  // Never destroyed: used from any thread.
  static HelpCache* cache = new HelpCache(kHelpCacheTTL, AtExpiry::kStale);
  return *cache;
}

// The optional tells a missing "agents" field from an empty list; ParseVuzodaveAgentsJSON accepts
// only the second as a listing.
struct VuzodaveAgentList {
  std::optional<std::vector<VuzodaveAgentEntry>> Agents;
};
constexpr auto FieldsOf(const VuzodaveAgentList*) {
  return json::Fields{json::Member{"agents", &VuzodaveAgentList::Agents}};
}

// Plain range checks do not depend on the locale and, unlike std::isalpha, are defined for
// negative char values.
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsASCIIDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Blocks until the tool has ended or the limit has stopped it. A tool that cannot be started
// leaves Started and Success false and the texts empty. Output is returned whatever the exit
// status, so callers can still use the listing of a tool that exits with an error.
ProbeOutput RunProbe(const Context& ctx, const std::string& executable,
                     const std::vector<std::string>& args, base::Duration limit) {
  ProbeOutput result;
  auto [probe_ctx, cancel] = Context::WithTimeout(ctx, limit, CatalogueClock());
  // Shared ownership keeps the buffers valid for as long as a callback exists, and the mutex
  // covers chunks of the two streams arriving at the same time.
  struct Sink {
    std::mutex Mu;
    std::string Out, Err, Combined;
  };
  auto sink = std::make_shared<Sink>();
  // The member pointer selects Out or Err for the stream; both callbacks also feed Combined, which
  // holds the chunks in order of arrival.
  auto capture = [sink](std::string Sink::*stream) {
    return [sink, stream](std::string_view chunk) {
      std::lock_guard lk(sink->Mu);
      std::string& s = (*sink).*stream;
      // Text beyond the limit is dropped and the tool may go on writing. With 10 bytes left, a
      // chunk of 25 adds its first 10.
      if (s.size() < kMaxProbeOutput) s.append(chunk.substr(0, kMaxProbeOutput - s.size()));
      if (sink->Combined.size() < 2 * kMaxProbeOutput) sink->Combined.append(chunk);
    };
  };
  process::Command cmd;
  cmd.Argv.push_back(executable);
  cmd.Argv.insert(cmd.Argv.end(), args.begin(), args.end());
  cmd.Env = BuildEnv({});
  // Its own group, so that helpers the tool started end with it when the limit passes.
  cmd.NewProcessGroup = true;
  cmd.WaitDelay = std::chrono::seconds(2);
  cmd.Ctx = probe_ctx;
  cmd.StdOut = process::Stdio::Writer(capture(&Sink::Out));
  cmd.StdErr = process::Stdio::Writer(capture(&Sink::Err));
  try {
    auto proc = process::Start(std::move(cmd));
    if (proc) {
      result.Started = true;
      // The group is killed even after a normal exit, since a helper may outlive the tool that
      // started it.
      result.Success = (*proc)->Wait().Success();
      (void)(*proc)->SignalGroup(SIGKILL);
      proc->reset();
    }
  } catch (const std::exception&) {
    // A probe never fails towards its caller.
  }
  // Comes after Wait(), because the command runs under this context and an earlier cancel would
  // cut it short.
  cancel();
  std::lock_guard lk(sink->Mu);
  result.Out = std::move(sink->Out);
  result.Err = std::move(sink->Err);
  result.Combined = std::move(sink->Combined);
  return result;
}

// Gives the trimmed lines that are not blank: "a\r\n\n b" becomes "a" and "b".
std::vector<std::string> ListingLines(std::string_view input) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < input.size()) {
    size_t nl = input.find('\n', pos);
    std::string_view line = input.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // An overlong line ends the reading, and the lines before it are kept. The length is taken
    // before trimming, so surrounding blanks count.
    if (line.size() > kMaxListingLine) break;
    line = text::TrimSpace(line);
    if (!line.empty()) out.emplace_back(line);
    // The last line may lack its newline; without this exit, npos + 1 would wrap to 0 and the loop
    // would start again.
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

// ---- antigravity ----

std::vector<Model> ParseAntigravityModels(std::string_view input) {
  std::vector<Model> out;
  std::set<std::string> seen;
  // The whole line serves as id and label, so blanks inside it stay.
  for (auto& line : ListingLines(input)) {
    AddUnique(out, seen, Model{line, line, "antigravity", false, nullptr});
  }
  return out;
}

base::Result<std::vector<Model>> DiscoverAntigravityModels(const Context& ctx,
                                                           const std::string& executable) {
  std::string exe = ResolveTool(executable, "agy");
  if (exe.empty()) return std::vector<Model>{};
  auto run = RunProbe(ctx, exe, {"models"}, std::chrono::seconds(10));
  // A failed exit alone is not enough to give up; whatever was printed is still parsed.
  if (!run.Success && run.Out.empty()) return std::vector<Model>{};
  return ParseAntigravityModels(run.Out);
}

// ---- cursor ----

std::vector<Model> ParseCursorModels(std::string_view input) {
  std::vector<Model> out;
  std::set<std::string> seen;
  for (auto& line : ListingLines(input)) {
    // Splits at the first " - ", so later ones stay in the label. "gpt-5 - GPT-5 (default)" gives
    // the id "gpt-5", the label "GPT-5" and the default mark.
    size_t sep = line.find(" - ");
    if (sep == std::string::npos || sep == 0) continue;
    std::string id(text::TrimSpace(std::string_view(line).substr(0, sep)));
    std::string rest(text::TrimSpace(std::string_view(line).substr(sep + 3)));
    // Drops prose that happens to contain the separator, since an identifier holds no blanks.
    if (!IsVuzodaveIdentifier(id)) continue;
    // Must run before the parenthesis is cut off, because the word may stand inside it.
    bool is_default = text::Contains(rest, "default");
    size_t paren = rest.find('(');
    if (paren != std::string::npos && paren > 0) {
      rest = std::string(text::TrimSpace(std::string_view(rest).substr(0, paren)));
    }
    std::string label = rest.empty() ? id : rest;
    AddUnique(out, seen, Model{id, label, "cursor", is_default, nullptr});
  }
  // Text without a single usable line counts as a failed listing.
  if (out.empty()) return CursorStaticModels();
  return out;
}

base::Result<std::vector<Model>> DiscoverCursorModels(const Context& ctx,
                                                      const std::string& executable) {
  std::string exe = ResolveTool(executable, "cursor-agent");
  if (exe.empty()) return CursorStaticModels();
  auto run = RunProbe(ctx, exe, {"--list-models"}, std::chrono::seconds(15));
  if (!run.Success && run.Out.empty()) return CursorStaticModels();
  return ParseCursorModels(run.Out);
}

// ---- pi ----

bool IsPiDiscoveryNoise(std::string_view line) {
  std::string lower = text::ToLower(line);
  return text::Contains(lower, "no models match pattern") || text::HasPrefix(lower, "warning:") ||
         text::HasPrefix(lower, "error:") || text::HasPrefix(lower, "info:");
}

std::vector<Model> ParsePiModels(std::string_view input) {
  std::vector<Model> out;
  std::set<std::string> seen;
  for (auto& line : ListingLines(input)) {
    // Messages have to go first: a line such as "Warning: something" would otherwise be read as a
    // model.
    if (IsPiDiscoveryNoise(line)) continue;
    auto fields = text::Fields(line);
    if (fields.empty() || text::EqualFold(fields[0], "provider")) continue;
    std::string id;
    const std::string& first = fields[0];
    // A first word without colon or slash is the provider and the second word the model: "openai
    // gpt-5" gives "openai/gpt-5". Otherwise the first word already holds both.
    if (first.find(':') == std::string::npos && first.find('/') == std::string::npos) {
      if (fields.size() < 2) continue;
      id = first + "/" + fields[1];
    } else {
      id = first;
      size_t colon = id.find(':');
      // Only the first colon is replaced: "openai:gpt-5:high" becomes "openai/gpt-5:high".
      if (colon != std::string::npos) id[colon] = '/';
    }
    size_t slash = id.find('/');
    // Both sides of the slash must hold text; "/x" and "x/" are dropped.
    if (slash == std::string::npos || slash == 0 || slash == id.size() - 1) continue;
    AddUnique(out, seen, Model{id, id, id.substr(0, slash), false, nullptr});
  }
  return out;
}

base::Result<std::vector<Model>> DiscoverPiModels(const Context& ctx,
                                                  const std::string& executable) {
  std::string exe = ResolveTool(executable, "pi");
  if (exe.empty()) return std::vector<Model>{};
  auto run = RunProbe(ctx, exe, {"--list-models"}, std::chrono::seconds(15));
  // Gives up only when both streams are empty, as the listing may be on either.
  if (!run.Success && run.Out.empty() && run.Err.empty()) return std::vector<Model>{};
  // Some versions print the table on standard error.
  const std::string& listing = text::TrimSpace(run.Out).empty() ? run.Err : run.Out;
  return ParsePiModels(listing);
}

// ---- opencode ----

std::string ParseOpenCodeModelIDLine(std::string_view line) {
  // Takes the first word if it has a slash and at least one letter that upper-casing changes:
  // "openai/gpt-5" passes, "12/34" does not. Words opening with a quote or bracket are refused, so
  // JSON lines that contain a slash are not taken for ids.
  auto fields = text::Fields(line);
  if (fields.empty()) return "";
  const std::string& f = fields[0];
  if (f[0] == '"' || f[0] == '{' || f[0] == '[') return "";
  if (f.find('/') == std::string::npos || text::ToUpper(f) == f) return "";
  return f;
}

std::pair<std::string, size_t> CollectOpenCodeModelJSON(const std::vector<std::string>& lines,
                                                        size_t start) {
  // Adds one line at a time until the block parses as JSON, and returns it with the index of the
  // first line after it. For "{", "}" at indexes 4 and 5, the block is complete at 5 and the index
  // returned is 6.
  std::string block;
  for (size_t k = start; k < lines.size(); ++k) {
    // An id line ends an unfinished block, so broken metadata does not swallow the next model. The
    // first line is exempt, which guarantees that the caller moves forward.
    if (k > start && !ParseOpenCodeModelIDLine(text::TrimSpace(lines[k])).empty()) {
      return {block, k};
    }
    if (k > start) block += '\n';
    block += lines[k];
    if (json::ParseStrict(block)) return {block, k + 1};
  }
  return {block, lines.size()};
}

std::vector<Model> ParseOpenCodeModels(std::string_view input) {
  // ListingLines is not used here, so the JSON blocks keep their lines as printed.
  std::vector<std::string> lines = text::Split(input, "\n");
  std::vector<Model> out;
  // Holds positions in `out`, not pointers, because the vector may move its elements as it grows.
  std::map<std::string, size_t> index;
  size_t i = 0;
  while (i < lines.size()) {
    std::string_view trimmed = text::TrimSpace(lines[i]);
    std::string id = trimmed.empty() ? "" : ParseOpenCodeModelIDLine(trimmed);
    if (id.empty()) {
      ++i;
      continue;
    }
    size_t target;
    // A repeated id adds no second model, but metadata following it is applied to the first entry.
    if (auto it = index.find(id); it != index.end()) {
      target = it->second;
    } else {
      size_t slash = id.find('/');
      out.push_back(Model{id, id, slash == 0 ? "" : id.substr(0, slash), false, nullptr});
      target = out.size() - 1;
      index.emplace(id, target);
    }
    // Blank lines may separate an id from its metadata.
    size_t j = i + 1;
    while (j < lines.size() && text::TrimSpace(lines[j]).empty()) ++j;
    if (j < lines.size() && text::HasPrefix(text::TrimSpace(lines[j]), "{")) {
      auto [block, next] = CollectOpenCodeModelJSON(lines, j);
      // The block may be incomplete; the model then stays in the list without metadata.
      if (json::ParseStrict(block)) AnnotateOpenCodeModelMetadata(out[target], block);
      i = next;
    } else {
      ++i;
    }
  }
  return out;
}

base::Result<std::vector<Model>> DiscoverOpenCodeModels(const Context& ctx,
                                                        const std::string& executable) {
  std::string exe = ResolveTool(executable, "opencode");
  if (exe.empty()) return std::vector<Model>{};
  // Both runs share one limit.
  auto [probe_ctx, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(15), CatalogueClock());
  auto verbose = RunProbe(probe_ctx, exe, {"models", "--verbose"}, std::chrono::seconds(15));
  auto models = ParseOpenCodeModels(verbose.Out);
  // The exit status is not looked at: a verbose run that yields no model leads to the plain one,
  // which has only the rest of the 15 s.
  if (models.empty()) {
    auto plain = RunProbe(probe_ctx, exe, {"models"}, std::chrono::seconds(15));
    models = ParseOpenCodeModels(plain.Out);
  }
  cancel();
  return models;
}

// ---- vuzodave ----

bool IsVuzodaveIdentifier(std::string_view s) {
  // The empty test must come first, since back() and s[0] need a character. A heading such as
  // "Agents:" is refused.
  if (s.empty() || s.back() == ':' || !IsAsciiLetter(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return IsAsciiLetter(c) || IsASCIIDigit(c) || c == '-' || c == '.' || c == '/' || c == '_';
  });
}

std::vector<Model> VuzodaveEntriesToModels(const std::vector<VuzodaveAgentEntry>& entries) {
  std::vector<Model> out;
  std::set<std::string> seen;
  for (const auto& e : entries) {
    // An entry without an id goes by its name, and one with neither is skipped. Name "Build", id
    // "b1" and model "m2" give the id "b1" and the label "Build (m2)".
    const std::string& key = e.ID.empty() ? e.Name : e.ID;
    if (key.empty()) continue;
    std::string label = e.Name.empty() ? key : e.Name;
    if (!e.Model.empty()) label += " (" + e.Model + ")";
    AddUnique(out, seen, Model{key, label, "vuzodave", false, nullptr});
  }
  return out;
}

// The flag tells a valid listing with no agents from text that is no listing, as both give an
// empty vector. Either a bare array or an object with an "agents" array is accepted.
std::pair<std::vector<Model>, bool> ParseVuzodaveAgentsJSON(std::string_view input) {
  input = text::TrimSpace(input);
  if (input.empty()) return {{}, false};
  auto parsed = json::ParseStrict(input);
  if (!parsed) return {{}, false};
  if (auto list = json::FromValue<std::vector<VuzodaveAgentEntry>>(*parsed);
      list && parsed->is_array()) {
    return {VuzodaveEntriesToModels(*list), true};
  }
  if (parsed->is_object()) {
    auto wrapped = json::FromValue<VuzodaveAgentList>(*parsed);
    if (wrapped && wrapped->Agents) return {VuzodaveEntriesToModels(*wrapped->Agents), true};
  }
  return {{}, false};
}

std::vector<Model> ParseVuzodaveAgents(std::string_view input) {
  std::vector<Model> out;
  std::set<std::string> seen;
  for (auto& line : ListingLines(input)) {
    auto fields = text::Fields(line);
    // Both of the first two words must look like identifiers, which drops most prose. "main gpt-5
    // idle" gives the id "main" and the label "main (gpt-5)".
    if (fields.size() < 2 || !IsVuzodaveIdentifier(fields[0]) || !IsVuzodaveIdentifier(fields[1])) {
      continue;
    }
    AddUnique(out, seen,
              Model{fields[0], fields[0] + " (" + fields[1] + ")", "vuzodave", false, nullptr});
  }
  return out;
}

base::Result<std::vector<Model>> DiscoverVuzodaveAgents(const Context& ctx,
                                                        const std::string& executable) {
  std::string exe = ResolveTool(executable, "vuzodave");
  if (exe.empty()) return std::vector<Model>{};
  // Up to four runs share these 30 s; the limit passed to each run cannot extend them.
  auto [probe_ctx, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(30), CatalogueClock());
  const std::vector<std::vector<std::string>> json_forms = {
      {"agents", "list", "--json"},
      {"agents", "list", "--output", "json"},
      {"agents", "list", "-o", "json"},
  };
  for (const auto& args : json_forms) {
    auto run = RunProbe(probe_ctx, exe, args, std::chrono::seconds(30));
    if (!run.Success && run.Out.empty()) continue;
    auto [models, is_listing] = ParseVuzodaveAgentsJSON(run.Out);
    // A listing without agents ends the search too; only output of another shape leads to the next
    // form.
    if (is_listing) {
      cancel();
      return models;
    }
  }
  std::vector<Model> models;
  auto run = RunProbe(probe_ctx, exe, {"agents", "list"}, std::chrono::seconds(30));
  if (run.Success || !run.Out.empty()) models = ParseVuzodaveAgents(run.Out);
  cancel();
  return models;
}

// ---- codebuddy ----

std::string CodebuddyHelpOutput(const Context& ctx, const std::string& executable) {
  // Keyed by the name as given, not the resolved path, so an empty name and "codebuddy" share one
  // entry.
  const std::string key = executable.empty() ? "codebuddy" : executable;
  HelpCache& cache = SharedHelpCache();
  if (auto cached = cache.Get(key)) return std::move(*cached);
  std::string exe = ResolveTool(key, "codebuddy");
  if (exe.empty()) return "";
  auto run = RunProbe(ctx, exe, {"--help"}, std::chrono::seconds(35));
  // Empty output is not stored, so the next call runs the tool again. The combined text is used
  // because help may be printed on either stream.
  if (!run.Combined.empty()) cache.Put(key, run.Combined);
  return run.Combined;
}

void ResetCodebuddyHelpCacheForTesting() { SharedHelpCache().Clear(); }

std::string CodebuddyModelLabel(std::string_view id) {
  std::vector<std::string> words;
  // Each part between dashes becomes a word, and empty parts vanish: "glm-5-ioa" gives "GLM 5 IOA"
  // and "claude-opus" gives "Claude Opus".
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

std::string CodebuddyModelProvider(std::string_view id) {
  static const std::pair<std::string_view, std::string_view> kPrefixes[] = {
      {"claude-", "anthropic"}, {"gemini-", "google"},   {"gpt-", "openai"},
      {"glm-", "zhipu"},        {"minimax-", "minimax"}, {"kimi-", "kimi"},
  };
  for (const auto& [prefix, provider] : kPrefixes) {
    if (text::HasPrefix(id, prefix)) return std::string(provider);
  }
  // The digit is required, so "hy3" matches but "hybrid" does not; the length test keeps id[2] in
  // range.
  if (id.size() >= 3 && id.substr(0, 2) == "hy" && IsASCIIDigit(id[2])) return "hunyuan";
  if (text::HasPrefix(id, "deepseek-")) return "deepseek";
  return "";
}

std::vector<Model> ParseCodebuddyModels(std::string_view help) {
  // Compiled once, on first use. Its one group captures the text between the parentheses after
  // "Currently supported:", which is then split at commas.
  static const auto kPattern = base::regex::Regex::MustCompile(
      R"(--model\s*<[^>]+>\s*.*?Currently supported:\s*\(([^)]+)\))");
  auto match = kPattern.FindSubmatch(help);
  if (!match) return {};
  std::vector<Model> out;
  for (auto& part : text::Split((*match)[1], ",")) {
    std::string id(text::TrimSpace(part));
    if (id.empty()) continue;
    // `out.empty()` is evaluated before the model is added, so the first one listed becomes the
    // default.
    out.push_back(
        Model{id, CodebuddyModelLabel(id), CodebuddyModelProvider(id), out.empty(), nullptr});
  }
  return out;
}

base::Result<std::vector<Model>> DiscoverCodebuddyModels(const Context& ctx,
                                                         const std::string& executable) {
  // Checked before the cached help is consulted, so a tool that can no longer be found gives the
  // static list even while its help text is still stored.
  if (ResolveTool(executable, "codebuddy").empty()) return CodebuddyStaticModels();
  std::string help = CodebuddyHelpOutput(ctx, executable);
  if (!help.empty()) {
    auto models = ParseCodebuddyModels(help);
    if (!models.empty()) return models;
  }
  return CodebuddyStaticModels();
}

}  // namespace qv::agent::models
