#include "agent/custom_args.h"

#include <string_view>

namespace qv::agent {
namespace {

constexpr auto V = blockedArgMode::kTakesValue;
constexpr auto B = blockedArgMode::kBoolean;

const std::map<std::string, BlockedFlagTable, std::less<>>& Tables() {
  static const auto* tables = new std::map<std::string, BlockedFlagTable, std::less<>>{
      {"claude",
       {{"-p", B},
        {"--output-format", V},
        {"--input-format", V},
        {"--permission-mode", V},
        {"--mcp-config", V},
        {"--plugin-dir", V},
        {"--effort", V}}},
      {"codebuddy",
       {{"-p", B},
        {"--output-format", V},
        {"--input-format", V},
        {"--permission-mode", V},
        {"--mcp-config", V},
        {"--effort", V}}},
      {"antigravity",
       {{"-p", V},
        {"--print", V},
        {"--prompt", V},
        {"-i", B},
        {"--prompt-interactive", B},
        {"-c", B},
        {"--continue", B},
        {"--conversation", V},
        {"--model", V},
        {"--print-timeout", V},
        {"--dangerously-skip-permissions", B},
        {"--log-file", V},
        {"--settings", V}}},
      {"codex", {{"--listen", V}}},
      {"copilot",
       {{"-p", V},
        {"--output-format", V},
        {"--allow-all", B},
        {"--allow-all-tools", B},
        {"--allow-all-paths", B},
        {"--allow-all-urls", B},
        {"--yolo", B},
        {"--no-ask-user", B},
        {"--resume", V},
        {"--acp", B}}},
      {"cursor", {{"-p", B}, {"--output-format", V}, {"--yolo", B}}},
      {"vuzodave",
       {{"--local", B},
        {"--json", B},
        {"--session-id", V},
        {"--message", V},
        {"--model", V},
        {"--system-prompt", V}}},
      {"opencode",
       {{"--format", V}, {"--dir", V}, {"--variant", V}, {"--dangerously-skip-permissions", B}}},
      {"pi", {{"-p", B}, {"--print", B}, {"--mode", V}, {"--session", V}}},
      {"hermes", {{"acp", B}}},
      {"kimi", {{"acp", B}}},
      {"kiro", {{"acp", B}, {"-a", B}, {"--trust-all-tools", B}, {"--trust-tools", V}}},
      {"traecli",
       {{"acp", B},
        {"serve", B},
        {"-y", B},
        {"--yolo", B},
        {"-p", B},
        {"--print", B},
        {"--output-format", V},
        {"--permission-mode", V}}},
      {"zelto",
       {{"--acp", B},
        {"acp", B},
        {"--yolo", B},
        {"--reasoning-effort", V},
        {"--append-system-prompt", V},
        {"--system-prompt", V},
        {"--plugin-dir", V}}},
  };
  return *tables;
}

bool IsQuote(char c) { return c == '\'' || c == '"'; }

bool QuotedPair(std::string_view s) {
  return s.size() >= 2 && IsQuote(s.front()) && s.front() == s.back();
}

// Position of the first "=" when it stands at position 1 or later.
std::string::size_type EqualsPos(std::string_view s) {
  auto eq = s.find('=');
  return (eq == std::string_view::npos || eq == 0) ? std::string_view::npos : eq;
}

}  // namespace

const BlockedFlagTable& BlockedFlagsFor(std::string_view provider) {
  static const BlockedFlagTable empty;
  const auto& tables = Tables();
  auto it = tables.find(provider);
  return it == tables.end() ? empty : it->second;
}

std::string unshellQuoteArg(const std::string& arg) {
  auto eq = EqualsPos(arg);
  if (!arg.empty() && arg[0] == '-' && eq != std::string::npos) {
    std::string_view value = std::string_view(arg).substr(eq + 1);
    if (QuotedPair(value)) {
      return arg.substr(0, eq + 1) + std::string(value.substr(1, value.size() - 2));
    }
    return arg;
  }
  if (QuotedPair(arg)) return arg.substr(1, arg.size() - 2);
  return arg;
}

std::vector<std::string> filterCustomArgs(const std::vector<std::string>& args,
                                          const BlockedFlagTable& blocked,
                                          const base::log::Logger& logger) {
  if (args.empty()) return args;
  std::vector<std::string> kept;
  kept.reserve(args.size());
  bool skip_next = false;
  for (const auto& arg : args) {
    if (skip_next) {
      skip_next = false;
      continue;
    }
    std::string unquoted = unshellQuoteArg(arg);
    auto eq = EqualsPos(unquoted);
    std::string key = eq == std::string::npos ? unquoted : unquoted.substr(0, eq);
    auto it = blocked.find(key);
    if (it == blocked.end()) {
      kept.push_back(std::move(unquoted));
      continue;
    }
    logger.Warn("custom_args: blocked protocol-critical flag, skipping", {{"flag", key}});
    if (it->second == blockedArgMode::kTakesValue && eq == std::string::npos) skip_next = true;
  }
  return kept;
}

}  // namespace qv::agent
