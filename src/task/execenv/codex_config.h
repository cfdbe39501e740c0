// File operations on a per-task codex "config.toml": each reads the file (a missing file counts
// as empty text), applies the managed-block transforms of codex_blocks.h and writes the file
// (mode 0644) only when the text changed, so that repeating a preparation changes nothing.
//
// Only the per-task copy is ever passed here, never the user's own file. No locks: a per-task
// file is rewritten only by the preparation of its own home.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace qv::task::execenv {

// True when the operator leaves codex multi-agent to the user's own configuration: the value of
// QUORVANTEL_CODEX_MULTI_AGENT, trimmed and lower-cased, is "1", "on", "yes" or "true". Read at
// each call.
bool CodexMultiAgentLeftToUser();

// Writes the sandbox block (replacing the user's sandbox_mode lines and
// "[sandbox_workspace_write]" table when the file holds no block yet).
// Errors: "read config.toml: ...", "write config.toml: ...".
base::Status EnsureCodexSandboxConfig(const std::string& path, std::string_view sandbox_mode,
                                      bool network_access);

// Writes the multi-agent block (in "[features]" when the file has that table, else at the top)
// after removing the user's multi_agent switches, unless CodexMultiAgentLeftToUser(): then it
// only logs that at INFO and leaves the file alone. Errors as above.
base::Status EnsureCodexMultiAgentConfig(const std::string& path, const base::log::Logger& logger);

// keep_native: only removes the daemon's memory blocks (the user's memory settings stay).
// Otherwise disables native memory: the user's memory switches go and the memory-feature and
// memory-config blocks are written inside "[features]" / "[memories]" or at the top. Errors as
// above, except that a failed write in the keep-native case is returned without context.
base::Status ConfigureCodexMemoryConfig(const std::string& path, bool keep_native);

// Removes the "[[skills.config]]" tables; a missing file is success. Errors as above.
base::Status SanitizeCopiedCodexConfig(const std::string& path);

}  // namespace qv::task::execenv
