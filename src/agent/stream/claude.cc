/*
 * Supplies the command line, the prompt line, the start-up check and the failure text for two
 * tools that share one stream runner. Each Execute fills a StreamToolTraits with its tool's
 * switches and callbacks and hands it to ExecuteStream together with a lambda that builds the
 * arguments. Both builders start from the same fixed and option-driven flags, then add the user's
 * own arguments after a per-tool block list has filtered them. The usage totals belong to the tool
 * object, so runs of one backend share them.
 */
#include "agent/stream/claude.h"

#include <unistd.h>

#include "base/text.h"
#include "agent/custom_args.h"
#include "agent/plumbing.h"

namespace qv::agent::stream {

namespace text = base::text;

namespace {

// The permission mode and its value must stay neighbours in this order: ClaudeRootSudoPreflightAs
// recognises the bypass by these two adjacent entries.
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
  // An empty option, or a turn limit of zero or less, adds neither flag nor value. Model "m1" with
  // MaxTurns 7 gives the fixed flags, then --model m1 --max-turns 7.
  std::vector<std::string> args = FixedArgs();
  if (!opts.Model.empty()) Append(args, {"--model", opts.Model});
  if (!opts.ThinkingLevel.empty()) Append(args, {"--effort", opts.ThinkingLevel});
  if (opts.MaxTurns > 0) Append(args, {"--max-turns", std::to_string(opts.MaxTurns)});
  if (!opts.SystemPrompt.empty()) Append(args, {"--append-system-prompt", opts.SystemPrompt});
  return args;
}

// An empty text stays empty even when there is a tail, so stderr output alone does not give a run
// an error text.
std::string WithTail(const std::string& name, std::string text, const std::string& tail) {
  if (!text.empty() && !tail.empty()) text += "; " + name + " stderr: " + tail;
  return text;
}

// A missing key and an empty value look the same to the caller.
std::string EnvValue(const Config& cfg, const std::string& key) {
  auto it = cfg.Env.find(key);
  return it == cfg.Env.end() ? std::string() : it->second;
}

}  // namespace

std::vector<std::string> BuildClaudeArgs(const ExecOptions& opts, const Config& cfg) {
  std::vector<std::string> args = CommonArgs(opts);
  if (!opts.ResumeSessionID.empty()) {
    Append(args, {"--resume", opts.ResumeSessionID});
    // Nested under the resume check, so ForkSession without a session to resume adds nothing.
    if (opts.ForkSession) args.push_back("--fork-session");
  }
  const auto& blocked = BlockedFlagsFor("claude");
  // Extra arguments go before custom ones and both follow the option flags, so a custom --model=x
  // comes after the --model built from opts.
  Append(args, FilterCustomArgs(opts.ExtraArgs, blocked, cfg.Logger));
  Append(args, FilterCustomArgs(opts.CustomArgs, blocked, cfg.Logger));
  return AppendPluginDirs(std::move(args), EnvValue(cfg, "QUORVANTEL_PLUGIN_ROOT"));
}

std::vector<std::string> BuildCodebuddyArgs(const ExecOptions& opts, const Config& cfg) {
  std::vector<std::string> args = CommonArgs(opts);
  if (!opts.ResumeSessionID.empty()) Append(args, {"--resume", opts.ResumeSessionID});
  const auto& blocked = BlockedFlagsFor("codebuddy");
  Append(args, FilterCustomArgs(opts.ExtraArgs, blocked, cfg.Logger));
  Append(args, FilterCustomArgs(opts.CustomArgs, blocked, cfg.Logger));
  return args;
}

base::Status WriteClaudeInput(base::Pipe& input, const std::string& prompt) {
  // Serializing comes first, so a prompt that cannot be turned into JSON leaves the pipe
  // untouched.
  auto line = BuildClaudeInput(prompt);
  if (!line) return base::Fail(Wrapf(line.error(), "marshal claude input: {}", line.error()));
  return input.Write(*line);
}

base::Status WriteCodebuddyInput(base::Pipe& input, const std::string& prompt) {
  auto line = BuildClaudeInput(prompt);
  if (!line) return base::Fail(Wrapf(line.error(), "marshal codebuddy input: {}", line.error()));
  return input.Write(*line);
}

bool EnvHasSandbox(const std::vector<std::string>& env) {
  // The last match decides: IS_SANDBOX=1 followed by IS_SANDBOX=no gives false. The pointer into
  // env stays valid because the loop changes nothing.
  const std::string* last = nullptr;
  for (const auto& entry : env) {
    std::string_view key(entry);
    if (auto eq = key.find('='); eq != std::string_view::npos) key = key.substr(0, eq);
    if (key == "IS_SANDBOX") last = &entry;
  }
  if (last == nullptr) return false;
  auto eq = last->find('=');
  // A bare IS_SANDBOX without an equals sign still counts as the last entry, so it overrides an
  // earlier IS_SANDBOX=1.
  if (eq == std::string::npos) return false;
  std::string value = text::ToLower(std::string_view(*last).substr(eq + 1));
  return value == "1" || value == "on" || value == "yes" || value == "true";
}

base::Status ClaudeRootSudoPreflightAs(const std::vector<std::string>& args,
                                       const std::vector<std::string>& env, unsigned euid) {
  bool bypass = false;
  for (size_t i = 0; i < args.size(); ++i) {
    // The bound on i + 1 keeps a trailing --permission-mode without a value from reading past the
    // end.
    if (args[i] == "--dangerously-skip-permissions" ||
        (args[i] == "--permission-mode" && i + 1 < args.size() &&
         args[i + 1] == "bypassPermissions")) {
      bypass = true;
      break;
    }
  }
  // Any one of the three conditions lets the run start: no bypass, an ordinary user, or a marked
  // sandbox.
  if (!bypass || euid != 0 || EnvHasSandbox(env)) return base::Ok();
  return base::Fail(Error::New(
      "Claude Code refuses bypassPermissions under root/sudo privileges. Run the QuorVantel "
      "daemon as a non-root user, or set IS_SANDBOX=1 if running in a genuine container/sandbox"));
}

base::Status ClaudeRootSudoPreflight(const std::vector<std::string>& args,
                                     const std::vector<std::string>& env) {
  return ClaudeRootSudoPreflightAs(args, env, static_cast<unsigned>(::geteuid()));
}

std::string FinalizeClaudeError(const std::string& status, const std::string& text,
                                const std::optional<std::string>& exit_err,
                                const std::string& tail) {
  std::string out = text;
  // Whitespace counts as blank. Only a failed status gets a default, and the exit error is
  // preferred when there is one; the default must be set before WithTail, which adds no tail to an
  // empty text.
  if (status == kStatusFailed && text::TrimSpace(out).empty()) {
    out = exit_err ? "claude exited with error: " + *exit_err
                   : std::string("claude failed without an error message");
  }
  return WithTail("claude", std::move(out), tail);
}

base::Result<Session> ClaudeTool::Execute(ToolParts& parts, const Context& ctx,
                                          const std::string& prompt, const ExecOptions& opts) {
  StreamToolTraits traits;
  traits.Flavor = {.Name = "claude", .DetectAsyncLaunch = true, .ForceForeground = true};
  traits.DefaultCommand = "claude";
  traits.OwnProcessGroup = true;
  traits.CloseInputAfterPrompt = true;
  traits.FinalizeError = FinalizeClaudeError;
  traits.Preflight = ClaudeRootSudoPreflight;
  traits.WriteInput = WriteClaudeInput;
  // The lambda's reference binds to the Config inside parts, not to this local name, so it depends
  // on the lifetime of parts.
  const Config& cfg = parts.Cfg;
  return ExecuteStream(traits, parts.Tuning, parts.Cfg, parts.Runs, Totals, ctx, prompt, opts,
                       [&cfg](const ExecOptions& o) { return BuildClaudeArgs(o, cfg); });
}

base::Result<Session> CodebuddyTool::Execute(ToolParts& parts, const Context& ctx,
                                             const std::string& prompt, const ExecOptions& opts) {
  StreamToolTraits traits;
  traits.Flavor = {.Name = "codebuddy", .DetectAsyncLaunch = false, .ForceForeground = false};
  traits.DefaultCommand = "codebuddy";
  traits.OwnProcessGroup = false;
  traits.WriteInput = WriteCodebuddyInput;
  traits.CloseInputAfterPrompt = false;
  // Unlike FinalizeClaudeError this ignores status and exit error: a failure with an empty text
  // stays empty and gets no tail.
  traits.FinalizeError = [](const std::string&, const std::string& text,
                            const std::optional<std::string>&,
                            const std::string& tail) { return WithTail("codebuddy", text, tail); };
  const Config& cfg = parts.Cfg;
  return ExecuteStream(traits, parts.Tuning, parts.Cfg, parts.Runs, Totals, ctx, prompt, opts,
                       [&cfg](const ExecOptions& o) { return BuildCodebuddyArgs(o, cfg); });
}

}  // namespace qv::agent::stream
