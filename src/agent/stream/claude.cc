#include "agent/stream/claude.h"

#include <unistd.h>

#include "base/text.h"
#include "agent/custom_args.h"
#include "agent/plumbing.h"

namespace qv::agent::stream {

namespace text = base::text;

namespace {

std::vector<std::string> FixedArgs() {
  return {"-p",
          "--output-format",
          "stream-json",
          "--input-format",
          "stream-json",
          "--verbose",
          "--strict-mcp-config",
          "--permission-mode",
          "bypassPermissions",
          "--disallowedTools",
          "AskUserQuestion"};
}

void Append(std::vector<std::string>& args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
}

// Flags driven by options, shared by both tools up to the resume flag.
std::vector<std::string> CommonArgs(const ExecOptions& opts) {
  std::vector<std::string> args = FixedArgs();
  if (!opts.Model.empty()) Append(args, {"--model", opts.Model});
  if (!opts.ThinkingLevel.empty()) Append(args, {"--effort", opts.ThinkingLevel});
  if (opts.MaxTurns > 0) Append(args, {"--max-turns", std::to_string(opts.MaxTurns)});
  if (!opts.SystemPrompt.empty()) Append(args, {"--append-system-prompt", opts.SystemPrompt});
  return args;
}

std::string WithTail(const std::string& name, std::string text, const std::string& tail) {
  if (!text.empty() && !tail.empty()) text += "; " + name + " stderr: " + tail;
  return text;
}

std::string EnvValue(const Config& cfg, const std::string& key) {
  auto it = cfg.Env.find(key);
  return it == cfg.Env.end() ? std::string() : it->second;
}

}  // namespace

std::vector<std::string> buildClaudeArgs(const ExecOptions& opts, const Config& cfg) {
  std::vector<std::string> args = CommonArgs(opts);
  if (!opts.ResumeSessionID.empty()) {
    Append(args, {"--resume", opts.ResumeSessionID});
    if (opts.ForkSession) args.push_back("--fork-session");
  }
  const auto& blocked = BlockedFlagsFor("claude");
  Append(args, filterCustomArgs(opts.ExtraArgs, blocked, cfg.Logger));
  Append(args, filterCustomArgs(opts.CustomArgs, blocked, cfg.Logger));
  return appendPluginDirs(std::move(args), EnvValue(cfg, "QUORVANTEL_PLUGIN_ROOT"));
}

std::vector<std::string> buildCodebuddyArgs(const ExecOptions& opts, const Config& cfg) {
  std::vector<std::string> args = CommonArgs(opts);
  if (!opts.ResumeSessionID.empty()) Append(args, {"--resume", opts.ResumeSessionID});
  const auto& blocked = BlockedFlagsFor("codebuddy");
  Append(args, filterCustomArgs(opts.ExtraArgs, blocked, cfg.Logger));
  Append(args, filterCustomArgs(opts.CustomArgs, blocked, cfg.Logger));
  return args;
}

base::Status writeClaudeInput(base::Pipe& input, const std::string& prompt) {
  auto line = buildClaudeInput(prompt);
  if (!line) return base::Fail(Wrapf(line.error(), "marshal claude input: {}", line.error()));
  return input.Write(*line);
}

base::Status writeCodebuddyInput(base::Pipe& input, const std::string& prompt) {
  auto line = buildClaudeInput(prompt);
  if (!line) return base::Fail(Wrapf(line.error(), "marshal codebuddy input: {}", line.error()));
  return input.Write(*line);
}

bool envHasSandbox(const std::vector<std::string>& env) {
  const std::string* last = nullptr;
  for (const auto& entry : env) {
    std::string_view key(entry);
    if (auto eq = key.find('='); eq != std::string_view::npos) key = key.substr(0, eq);
    if (key == "IS_SANDBOX") last = &entry;
  }
  if (last == nullptr) return false;
  auto eq = last->find('=');
  if (eq == std::string::npos) return false;
  std::string value = text::ToLower(std::string_view(*last).substr(eq + 1));
  return value == "1" || value == "on" || value == "yes" || value == "true";
}

base::Status claudeRootSudoPreflightAs(const std::vector<std::string>& args,
                                       const std::vector<std::string>& env, unsigned euid) {
  bool bypass = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--dangerously-skip-permissions" ||
        (args[i] == "--permission-mode" && i + 1 < args.size() &&
         args[i + 1] == "bypassPermissions")) {
      bypass = true;
      break;
    }
  }
  if (!bypass || euid != 0 || envHasSandbox(env)) return base::Ok();
  return base::Fail(Error::New(
      "Claude Code refuses bypassPermissions under root/sudo privileges. Run the QuorVantel "
      "daemon as a non-root user, or set IS_SANDBOX=1 if running in a genuine container/sandbox"));
}

base::Status claudeRootSudoPreflight(const std::vector<std::string>& args,
                                     const std::vector<std::string>& env) {
  return claudeRootSudoPreflightAs(args, env, static_cast<unsigned>(::geteuid()));
}

std::string finalizeClaudeError(const std::string& status, const std::string& text,
                                const std::optional<std::string>& exitErr,
                                const std::string& tail) {
  std::string out = text;
  if (status == kStatusFailed && text::TrimSpace(out).empty()) {
    out = exitErr ? "claude exited with error: " + *exitErr
                  : std::string("claude failed without an error message");
  }
  return WithTail("claude", std::move(out), tail);
}

base::Result<Session> ClaudeTool::Execute(ToolParts& parts, const Context& ctx,
                                          const std::string& prompt, const ExecOptions& opts) {
  StreamToolTraits traits;
  traits.flavor = {.name = "claude", .detect_async_launch = true, .force_foreground = true};
  traits.default_command = "claude";
  traits.own_process_group = true;
  traits.close_input_after_prompt = true;
  traits.finalize_error = finalizeClaudeError;
  traits.preflight = claudeRootSudoPreflight;
  traits.write_input = writeClaudeInput;
  const Config& cfg = parts.Cfg;
  return ExecuteStream(traits, parts.Tuning, parts.Cfg, parts.Runs, Totals, ctx, prompt, opts,
                       [&cfg](const ExecOptions& o) { return buildClaudeArgs(o, cfg); });
}

base::Result<Session> CodebuddyTool::Execute(ToolParts& parts, const Context& ctx,
                                             const std::string& prompt, const ExecOptions& opts) {
  StreamToolTraits traits;
  traits.flavor = {.name = "codebuddy", .detect_async_launch = false, .force_foreground = false};
  traits.default_command = "codebuddy";
  traits.own_process_group = false;
  traits.write_input = writeCodebuddyInput;
  traits.close_input_after_prompt = false;
  traits.finalize_error = [](const std::string&, const std::string& text,
                             const std::optional<std::string>&,
                             const std::string& tail) { return WithTail("codebuddy", text, tail); };
  const Config& cfg = parts.Cfg;
  return ExecuteStream(traits, parts.Tuning, parts.Cfg, parts.Runs, Totals, ctx, prompt, opts,
                       [&cfg](const ExecOptions& o) { return buildCodebuddyArgs(o, cfg); });
}

}  // namespace qv::agent::stream
