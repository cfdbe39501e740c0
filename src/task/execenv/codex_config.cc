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
base::Result<std::string> readConfig(const std::string& path) {
  auto data = fs::ReadFile(path);
  if (data) return std::move(*data);
  if (fs::IsNotExist(data.error())) return std::string();
  return base::Fail(data.error().Wrap("read config.toml"));
}

base::Status writeCodexConfig(const std::string& path, std::string_view data) {
  return fs::WriteFileAtomic(path, data, fs::kFileMode);
}

base::Status writeIfChanged(const std::string& path, const std::string& before,
                            const std::string& after) {
  if (after == before) return base::Ok();
  QV_RETURN_IF_ERROR(writeCodexConfig(path, after), "write config.toml");
  return base::Ok();
}

}  // namespace

bool codexMultiAgentLeftToUser() {
  std::string v = text::ToLower(text::TrimSpace(Getenv("QUORVANTEL_CODEX_MULTI_AGENT")));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

base::Status ensureCodexSandboxConfig(const std::string& path, std::string_view sandbox_mode,
                                      bool network_access) {
  QV_ASSIGN_OR_RETURN(std::string original, readConfig(path));
  std::string s = original;
  // The user's own sandbox lines go only while the daemon has not yet taken the file over;
  // afterwards lines outside the block are the user's business again.
  if (!s.empty() && !hasSandboxBlock(s)) s = stripLegacySandboxDirectives(s);
  s = upsertQuorVantelManagedBlock(s, sandbox_mode, network_access);
  return writeIfChanged(path, original, s);
}

base::Status ensureCodexMultiAgentConfig(const std::string& path, const base::log::Logger& logger) {
  if (codexMultiAgentLeftToUser()) {
    logger.Info(
        "codex multi-agent: leaving Codex native multi-agent untouched per "
        "QUORVANTEL_CODEX_MULTI_AGENT",
        {{"config_path", path}});
    return base::Ok();
  }
  QV_ASSIGN_OR_RETURN(std::string original, readConfig(path));
  std::string s = stripUserMultiAgentDirectives(removeMultiAgentBlocks(original));
  if (hasRootFeaturesTable(s)) {
    s = injectManagedBlockIntoFeaturesTable(s, renderQuorVantelMultiAgentBlock(true));
  } else {
    size_t start = s.find_first_not_of('\n');
    std::string rest = start == std::string::npos ? "" : s.substr(start);
    s = renderQuorVantelMultiAgentBlock(false);
    if (!rest.empty()) s += "\n" + rest;
  }
  return writeIfChanged(path, original, s);
}

base::Status configureCodexMemoryConfig(const std::string& path, bool keep_native) {
  QV_ASSIGN_OR_RETURN(std::string original, readConfig(path));
  std::string s = removeMemoryConfigBlocks(removeMemoryFeatureBlocks(original));
  if (keep_native) {
    if (s != original) QV_RETURN_IF_ERROR(writeCodexConfig(path, s));
    return base::Ok();
  }
  s = stripUserMemoryDirectives(s);
  const bool has_features = hasRootFeaturesTable(s);
  const bool has_memories = hasRootMemoriesTable(s);
  if (has_features) s = injectMemoryFeatureBlockIntoFeaturesTable(s);
  if (has_memories) s = injectMemoryConfigBlockIntoMemoriesTable(s);
  std::string prefix;
  if (!has_features) prefix += renderQuorVantelMemoryFeatureBlock(false);
  if (!has_memories) prefix += renderQuorVantelMemoryConfigBlock(false);
  size_t start = s.find_first_not_of('\n');
  std::string rest = start == std::string::npos ? "" : s.substr(start);
  std::string result;
  if (!prefix.empty() && !rest.empty()) {
    result = prefix + "\n" + rest;
  } else if (rest.empty()) {
    result = prefix;
  } else {
    result = rest;
  }
  return writeIfChanged(path, original, result);
}

base::Status sanitizeCopiedCodexConfig(const std::string& path) {
  QV_ASSIGN_OR_RETURN(std::string original, readConfig(path));
  return writeIfChanged(path, original, stripSkillsConfigEntries(original));
}

}  // namespace qv::task::execenv
