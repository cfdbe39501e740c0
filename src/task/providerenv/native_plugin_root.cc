/*
 * Maps a provider id to a plugin directory below the workspace, folding ASCII capitals first and
 * falling back to a shared default.
 */
#include "task/providerenv/native_plugin_root.h"

#include "base/fs.h"

namespace qv::task::providerenv {

namespace {

// Bytes outside A to Z pass unchanged, so the result does not depend on the locale.
std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string NativePluginRoot(std::string_view provider, std::string_view workspace_dir) {
  const std::string id = LowerASCII(provider);
  std::string_view config_dir = ".agent_context";
  if (id == "claude" || id == "codebuddy") {
    config_dir = ".claude";
  } else if (id == "codex") {
    config_dir = ".codex";
  } else if (id == "zelto") {
    config_dir = ".zelto";
  }
  return base::fs::Join({workspace_dir, config_dir, "plugins"});
}

}  // namespace qv::task::providerenv
