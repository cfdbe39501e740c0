// What a service installation writes into the service: the executable, the daemon's settings
// taken from the installing shell, the search path and the log directory.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::host::service {

// Every value is taken as the installing shell has it, without trimming; the defaults equal the
// daemon configuration's and are written into the service explicitly.
struct InstallConfig {
  std::string BinaryPath;       // the running executable; empty when it cannot be determined
  std::string WorkspaceRoot;    // QUORVANTEL_WORKSPACE_ROOT, else <home>/quorvantel_workspaces
  std::string ServerWSURL;      // QUORVANTEL_SERVER_WS_URL
  std::string ServerURL;        // QUORVANTEL_SERVER_URL
  std::string ExecutorToken;    // QUORVANTEL_EXECUTOR_TOKEN
  std::string ExecutorID;       // QUORVANTEL_EXECUTOR_ID
  std::string DaemonID;         // QUORVANTEL_DAEMON_ID
  std::string RuntimeID;        // QUORVANTEL_RUNTIME_ID, else "rt_claude_default"
  std::string Provider;         // QUORVANTEL_PROVIDER, else "claude"
  std::string Model;            // QUORVANTEL_MODEL
  std::string ReasoningEffort;  // QUORVANTEL_REASONING_EFFORT
  std::string ContextWindow;    // QUORVANTEL_CONTEXT_WINDOW
  std::string MemoryMode;       // QUORVANTEL_MEMORY_MODE, else "platform"
  std::string MaxConcurrent;    // QUORVANTEL_MAX_CONCURRENT_DISPATCHES, else "10"
  std::string ClaudeSettings;   // QUORVANTEL_CLAUDE_SETTINGS
  std::string LocalAPIAddr;     // QUORVANTEL_LOCAL_API_ADDR, else "127.0.0.1:34989"
  std::string Path;             // ServicePath(Provider, home)
  std::string LogDir;           // <home>/.quorvantel/logs; empty when home is unknown

  // The first missing essential, in this order: the binary path, the executor token, the executor
  // id (a value of blanks only counts as set). No error when all are present.
  Status Validate() const;

  // The service's environment, variable name to value: the workspace root, token, executor id,
  // runtime id, provider, memory mode, concurrency and local API address always; the model,
  // reasoning effort, context window, claude settings, PATH, server URLs and daemon id only when
  // not empty.
  std::map<std::string, std::string> EnvMap() const;
};

// Fills an InstallConfig from the process environment. Never fails.
InstallConfig ConfigFromEnv();

// The search path written into the service for `provider` ("claude" when empty): the installing
// process's PATH, with the directory of the provider's tool in front when it is not already one of
// PATH's entries. The tool comes from QUORVANTEL_CLAUDE_PATH (claude), QUORVANTEL_CODEX_PATH
// (codex) or QUORVANTEL_ZELTO_CLI (zelto; else <home>/.quorvantel/zelto-cli/node_modules/.bin/
// zeltocli when `home` is not empty). A tool that cannot be found leaves PATH unchanged.
std::string ServicePath(std::string_view provider, std::string_view home);

}  // namespace qv::host::service
