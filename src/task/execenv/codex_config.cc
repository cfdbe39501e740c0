/*
 * Edits the per-task codex configuration as text, in a read, transform, write cycle. Each public
 * step loads the whole file, drops the block it wrote earlier, puts a current one in place and
 * hands both texts to WriteIfChanged. The steps share no state except the file itself, so each
 * sees the result of the one before. Blocks without a matching table go to the top, which is why
 * the step run last ends up highest.
 */
#include "task/execenv/codex_config.h"

#include <optional>

#include "base/fs.h"
#include "base/text.h"
#include "task/execenv/codex_blocks.h"
#include "task/execenv/sys.h"

namespace qv::task::execenv {

namespace fs = base::fs;
namespace text = base::text;

namespace {

// The file's text, "" when it does not exist.
base::Result<std::string> ReadConfig(const std::string& path) {
  // Only "does not exist" turns into empty text. Any other failure is passed on, since treating it
  // as empty would let the caller overwrite a file it could not read.
  auto data = fs::ReadFile(path);
  if (data) return std::move(*data);
  if (fs::IsNotExist(data.error())) return std::string();
  return base::Fail(data.error().Wrap("read config.toml"));
}

base::Status WriteCodexConfig(const std::string& path, std::string_view data) {
  return fs::WriteFileAtomic(path, data, fs::kFileMode);
}

base::Status WriteIfChanged(const std::string& path, const std::string& before,
                            const std::string& after) {
  // A missing file reads as "", so a step whose result is also "" does not create the file.
  if (after == before) return base::Ok();
  QV_RETURN_IF_ERROR(WriteCodexConfig(path, after), "write config.toml");
  return base::Ok();
}

}  // namespace

bool CodexMultiAgentLeftToUser() {
  std::string v = text::ToLower(text::TrimSpace(Getenv("QUORVANTEL_CODEX_MULTI_AGENT")));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

base::Status EnsureCodexSandboxConfig(const std::string& path, std::string_view sandbox_mode,
                                      bool network_access) {
  QV_ASSIGN_OR_RETURN(std::string original, ReadConfig(path));
  std::string s = original;
  // The user's own sandbox lines go only while the daemon has not yet taken the file over;
  // afterwards lines outside the block are the user's business again.
  if (!s.empty() && !HasSandboxBlock(s)) s = StripLegacySandboxDirectives(s);
  // The strip has to come before this call: once the new block is in, HasSandboxBlock would be
  // true and the user's old lines would stay.
  s = UpsertQuorVantelManagedBlock(s, sandbox_mode, network_access);
  return WriteIfChanged(path, original, s);
}

base::Status EnsureCodexMultiAgentConfig(const std::string& path, const base::log::Logger& logger) {
  if (CodexMultiAgentLeftToUser()) {
    logger.Info(
        "codex multi-agent: leaving Codex native multi-agent untouched per "
        "QUORVANTEL_CODEX_MULTI_AGENT",
        {{"config_path", path}});
    return base::Ok();
  }
  QV_ASSIGN_OR_RETURN(std::string original, ReadConfig(path));
  // The old block goes before the table check, because the file may have gained or lost
  // "[features]" since and the block then needs its other form.
  std::string s = StripUserMultiAgentDirectives(RemoveMultiAgentBlocks(original));
  if (HasRootFeaturesTable(s)) {
    s = InjectManagedBlockIntoFeaturesTable(s, RenderQuorVantelMultiAgentBlock(true));
  } else {
    // Leading line feeds are dropped so that repeated runs do not add blank lines: "\n\na = 1\n"
    // gives start 2 and the rest "a = 1\n". Dotted keys must stand above the first table header,
    // or TOML would count them as part of that table.
    size_t start = s.find_first_not_of('\n');
    std::string rest = start == std::string::npos ? "" : s.substr(start);
    s = RenderQuorVantelMultiAgentBlock(false);
    if (!rest.empty()) s += "\n" + rest;
  }
  return WriteIfChanged(path, original, s);
}

base::Status ConfigureCodexMemoryConfig(const std::string& path, bool keep_native) {
  QV_ASSIGN_OR_RETURN(std::string original, ReadConfig(path));
  std::string s = RemoveMemoryConfigBlocks(RemoveMemoryFeatureBlocks(original));
  if (keep_native) {
    if (s != original) QV_RETURN_IF_ERROR(WriteCodexConfig(path, s));
    return base::Ok();
  }
  s = StripUserMemoryDirectives(s);
  // Both answers are taken once and used twice: a block goes either into its table or into the
  // prefix, never both. With "[features]" but no "[memories]", only the config block lands in the
  // prefix.
  const bool has_features = HasRootFeaturesTable(s);
  const bool has_memories = HasRootMemoriesTable(s);
  if (has_features) s = InjectMemoryFeatureBlockIntoFeaturesTable(s);
  if (has_memories) s = InjectMemoryConfigBlockIntoMemoriesTable(s);
  std::string prefix;
  if (!has_features) prefix += RenderQuorVantelMemoryFeatureBlock(false);
  if (!has_memories) prefix += RenderQuorVantelMemoryConfigBlock(false);
  size_t start = s.find_first_not_of('\n');
  std::string rest = start == std::string::npos ? "" : s.substr(start);
  std::string result;
  // The separating blank line appears only when there is text on both sides, so a file made of
  // blocks alone does not end in an empty line.
  if (!prefix.empty() && !rest.empty()) {
    result = prefix + "\n" + rest;
  } else if (rest.empty()) {
    result = prefix;
  } else {
    result = rest;
  }
  return WriteIfChanged(path, original, result);
}

base::Status SanitizeCopiedCodexConfig(const std::string& path) {
  QV_ASSIGN_OR_RETURN(std::string original, ReadConfig(path));
  return WriteIfChanged(path, original, StripSkillsConfigEntries(original));
}

}  // namespace qv::task::execenv
