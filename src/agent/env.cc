#include "agent/env.h"

#include <string_view>

extern char** environ;

namespace qv::agent {
namespace {

bool IsClaudeSessionVar(std::string_view key) {
  return key == "CLAUDECODE" || key == "CLAUDE_CODE_EXECPATH" || key == "CLAUDE_CODE_SSE_PORT" ||
         key == "CLAUDE_CODE_ENTRYPOINT" || key == "CLAUDE_CODE_SESSION_ID" ||
         key.starts_with("CLAUDECODE_");
}

// The daemon's secret settings must not reach an agent tool: a tool run can print its environment
// into a transcript that leaves the machine.
bool IsDaemonSecret(std::string_view key) {
  constexpr std::string_view kPrefix = "QUORVANTEL_";
  if (!key.starts_with(kPrefix)) return false;
  std::string_view rest = key.substr(kPrefix.size());
  while (!rest.empty()) {
    auto us = rest.find('_');
    std::string_view word = rest.substr(0, us);
    if (word == "TOKEN" || word == "TOKENS" || word == "KEY" || word == "APIKEY" ||
        word == "SECRET" || word == "PASSWORD" || word == "CREDENTIALS") {
      return true;
    }
    if (us == std::string_view::npos) break;
    rest = rest.substr(us + 1);
  }
  return false;
}

}  // namespace

std::vector<std::string> MergeEnvWithoutSecrets(const std::vector<std::string>& base,
                                                const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  out.reserve(base.size() + extra.size());
  for (const auto& entry : base) {
    std::string_view key(entry);
    if (auto eq = key.find('='); eq != std::string_view::npos) key = key.substr(0, eq);
    if (IsClaudeSessionVar(key) || IsDaemonSecret(key)) continue;
    out.push_back(entry);
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

std::vector<std::string> ProcessEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> BuildEnv(const std::map<std::string, std::string>& extra) {
  return MergeEnvWithoutSecrets(ProcessEnviron(), extra);
}

}  // namespace qv::agent
