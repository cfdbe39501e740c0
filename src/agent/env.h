// The environment of an agent tool's process.
//
// Thread-safety: free functions without shared state (BuildEnv reads the process environment).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace qv::agent {

// `base` (KEY=VALUE entries, in order) less the variables that mark an enclosing Claude Code
// session and the daemon's own secret settings (QUORVANTEL_EXECUTOR_TOKEN and any other
// QUORVANTEL_ setting naming a token, key, secret or password), followed by one KEY=VALUE entry
// per `extra` entry. Entries of `extra` are never dropped and come last, so they win.
std::vector<std::string> MergeEnvWithoutSecrets(const std::vector<std::string>& base,
                                                const std::map<std::string, std::string>& extra);

// MergeEnvWithoutSecrets of the daemon's own environment and a backend's Config.Env.
std::vector<std::string> BuildEnv(const std::map<std::string, std::string>& extra);

// The daemon's environment as KEY=VALUE entries.
std::vector<std::string> ProcessEnviron();

}  // namespace qv::agent
