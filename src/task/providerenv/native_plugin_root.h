// Where an agent tool looks for plugins inside a dispatch's workspace.
#pragma once

#include <string>
#include <string_view>

namespace qv::task::providerenv {

// NativePluginRoot returns the directory from which the given provider's agent tool loads plugins
// for a run in `workspace_dir`: "<workspace>/.claude/plugins" for claude and codebuddy,
// "<workspace>/.codex/plugins" for codex, "<workspace>/.zelto/plugins" for zelto and
// "<workspace>/.agent_context/plugins" for any other provider. The provider id is compared
// lower-cased. The path is joined lexically; nothing is created or inspected on disk.
// Thread-safe (pure function).
std::string NativePluginRoot(std::string_view provider, std::string_view workspace_dir);

}  // namespace qv::task::providerenv
