#include "agent/custom_args.h"

#include <string_view>

namespace qv::agent {
namespace {

constexpr auto kV = BlockedArgMode::kTakesValue;
constexpr auto kB = BlockedArgMode::kBoolean;

const std::map<std::string, BlockedFlagTable, std::less<>>& Tables() {
  static const auto* tables = new std::map<std::string, BlockedFlagTable, std::less<>>{
      {"claude",
       {{"-p", kB},
        {"--output-format", kV},
        {"--input-format", kV},
        {"--permission-mode", kV},
        {"--mcp-config", kV},
        {"--plugin-dir", kV},
        {"--effort", kV}}},
      {"codebuddy",
       {{"-p", kB},
        {"--output-format", kV},
        {"--input-format", kV},
        {"--permission-mode", kV},
        {"--mcp-config", kV},
        {"--effort", kV}}},
      {"antigravity",
       {{"-p", kV},
        {"--print", kV},
        {"--prompt", kV},
        {"-i", kB},
        {"--prompt-interactive", kB},
        {"-c", kB},
        {"--continue", kB},
        {"--conversation", kV},
        {"--model", kV},
        {"--print-timeout", kV},
        {"--dangerously-skip-permissions", kB},
        {"--log-file", kV},
        {"--settings", kV}}},
      {"codex", {{"--listen", kV}}},
      {"copilot",
       {{"-p", kV},
        {"--output-format", kV},
        {"--allow-all", kB},
        {"--allow-all-tools", kB},
        {"--allow-all-paths", kB},
        {"--allow-all-urls", kB},
        {"--yolo", kB},
        {"--no-ask-user", kB},
        {"--resume", kV},
        {"--acp", kB}}},
      {"cursor", {{"-p", kB}, {"--output-format", kV}, {"--yolo", kB}}},
      {"vuzodave",
       {{"--local", kB},
        {"--json", kB},
        {"--session-id", kV},
        {"--message", kV},
        {"--model", kV},
        {"--system-prompt", kV}}},
      {"opencode",
       {{"--format", kV},
        {"--dir", kV},
        {"--variant", kV},
        {"--dangerously-skip-permissions", kB}}},
      {"pi", {{"-p", kB}, {"--print", kB}, {"--mode", kV}, {"--session", kV}}},
      {"hermes", {{"acp", kB}}},
      {"kimi", {{"acp", kB}}},
      {"kiro", {{"acp", kB}, {"-a", kB}, {"--trust-all-tools", kB}, {"--trust-tools", kV}}},
      {"traecli",
       {{"acp", kB},
        {"serve", kB},
        {"-y", kB},
        {"--yolo", kB},
        {"-p", kB},
        {"--print", kB},
        {"--output-format", kV},
        {"--permission-mode", kV}}},
      {"zelto",
       {{"--acp", kB},
        {"acp", kB},
        {"--yolo", kB},
        {"--reasoning-effort", kV},
        {"--append-system-prompt", kV},
        {"--system-prompt", kV},
        {"--plugin-dir", kV}}},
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
  static const BlockedFlagTable kEmpty;
  const auto& tables = Tables();
  auto it = tables.find(provider);
  return it == tables.end() ? kEmpty : it->second;
}

std::string UnshellQuoteArg(const std::string& arg) {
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

std::vector<std::string> FilterCustomArgs(const std::vector<std::string>& args,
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
    std::string unquoted = UnshellQuoteArg(arg);
    auto eq = EqualsPos(unquoted);
    std::string key = eq == std::string::npos ? unquoted : unquoted.substr(0, eq);
    auto it = blocked.find(key);
    if (it == blocked.end()) {
      kept.push_back(std::move(unquoted));
      continue;
    }
    logger.Warn("custom_args: blocked protocol-critical flag, skipping", {{"flag", key}});
    if (it->second == BlockedArgMode::kTakesValue && eq == std::string::npos) skip_next = true;
  }
  return kept;
}

}  // namespace qv::agent
