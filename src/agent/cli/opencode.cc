#include "agent/cli/opencode.h"

#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/line_reader.h"
#include "base/process.h"
#include "base/text.h"
#include "agent/custom_args.h"
#include "agent/env.h"
#include "agent/cli/opencode_mcp.h"
#include "agent/plumbing.h"
#include "agent/process_run.h"
#include "agent/run_end.h"
#include "agent/usage_sum.h"

namespace qv::agent::cli {

namespace json = qv::base::json;
namespace process = base::process;
namespace text = base::text;
namespace fs = base::fs;

namespace {

// Between SIGTERM and SIGKILL to the tool's group on cancellation.
constexpr base::Duration kTermGrace = std::chrono::seconds(5);

constexpr std::string_view kName = "opencode";
constexpr std::string_view kConfigVar = "OPENCODE_CONFIG_CONTENT";

// ---- Event records (decoded leniently; a member of the wrong JSON type drops the line) ----

struct opencodeCacheTokens {
  int64_t Read = 0;
  int64_t Write = 0;
};
constexpr auto FieldsOf(const opencodeCacheTokens*) {
  return json::Fields{
      json::Member{"read", &opencodeCacheTokens::Read},
      json::Member{"write", &opencodeCacheTokens::Write},
  };
}

struct opencodeTokens {
  int64_t Input = 0;
  int64_t Output = 0;
  std::optional<opencodeCacheTokens> Cache;
};
constexpr auto FieldsOf(const opencodeTokens*) {
  return json::Fields{
      json::Member{"input", &opencodeTokens::Input},
      json::Member{"output", &opencodeTokens::Output},
      json::Member{"cache", &opencodeTokens::Cache},
  };
}

struct opencodeToolState {
  std::string Status;
  std::optional<json::Value> Input;
  std::optional<json::Value> Output;
};
// Input and Output take any JSON value; null counts as absent.
constexpr auto FieldsOf(const opencodeToolState*) {
  return json::Fields{
      json::Member{"status", &opencodeToolState::Status},
      json::Member{"input", &opencodeToolState::Input},
      json::Member{"output", &opencodeToolState::Output},
  };
}

struct opencodeEventPart {
  std::string ID;
  std::string MessageID;
  std::string SessionID;
  std::string Type;
  std::string Text;
  std::string Tool;
  std::string CallID;
  std::optional<opencodeToolState> State;
  std::optional<opencodeTokens> Tokens;
};
constexpr auto FieldsOf(const opencodeEventPart*) {
  return json::Fields{
      json::Member{"id", &opencodeEventPart::ID},
      json::Member{"messageID", &opencodeEventPart::MessageID},
      json::Member{"sessionID", &opencodeEventPart::SessionID},
      json::Member{"type", &opencodeEventPart::Type},
      json::Member{"text", &opencodeEventPart::Text},
      json::Member{"tool", &opencodeEventPart::Tool},
      json::Member{"callID", &opencodeEventPart::CallID},
      json::Member{"state", &opencodeEventPart::State},
      json::Member{"tokens", &opencodeEventPart::Tokens},
  };
}

struct opencodeErrData {
  std::string Message;
};
constexpr auto FieldsOf(const opencodeErrData*) {
  return json::Fields{json::Member{"message", &opencodeErrData::Message}};
}

struct opencodeError {
  std::string Name;
  std::optional<opencodeErrData> Data;
};
constexpr auto FieldsOf(const opencodeError*) {
  return json::Fields{
      json::Member{"name", &opencodeError::Name},
      json::Member{"data", &opencodeError::Data},
  };
}

struct opencodeEvent {
  std::string Type;
  int64_t Timestamp = 0;
  std::string SessionID;
  opencodeEventPart Part;
  std::optional<opencodeError> Error;
};
constexpr auto FieldsOf(const opencodeEvent*) {
  return json::Fields{
      json::Member{"type", &opencodeEvent::Type},
      json::Member{"timestamp", &opencodeEvent::Timestamp},
      json::Member{"sessionID", &opencodeEvent::SessionID},
      json::Member{"part", &opencodeEvent::Part},
      json::Member{"error", &opencodeEvent::Error},
  };
}

void handleToolUseEvent(const opencodeEvent& ev, const std::function<void(Message)>& emit) {
  Message use;
  use.Type = std::string(kMessageToolUse);
  use.Tool = ev.Part.Tool;
  use.CallID = ev.Part.CallID;
  if (ev.Part.State && ev.Part.State->Input && ev.Part.State->Input->is_object()) {
    use.Input = *ev.Part.State->Input;
  }
  emit(std::move(use));
  if (ev.Part.State && ev.Part.State->Status == "completed") {
    Message result;
    result.Type = std::string(kMessageToolResult);
    result.Tool = ev.Part.Tool;
    result.CallID = ev.Part.CallID;
    result.Output = extractToolOutput(ev.Part.State->Output);
    emit(std::move(result));
  }
}

void handleErrorEvent(const opencodeEvent& ev, opencodeOutcome& outcome,
                      const base::log::Logger& logger, const std::function<void(Message)>& emit) {
  std::string msg;
  if (ev.Error) {
    if (ev.Error->Data && !ev.Error->Data->Message.empty()) {
      msg = ev.Error->Data->Message;
    } else {
      msg = ev.Error->Name;
    }
  }
  if (msg.empty()) msg = "unknown opencode error";
  logger.Warn("opencode error event", {{"error", msg}});
  Message m;
  m.Type = std::string(kMessageError);
  m.Content = msg;
  emit(std::move(m));
  outcome.status = std::string(kStatusFailed);
  outcome.error = std::move(msg);
}

// Sets KEY=VALUE in an environment list so that it is the only entry of that name. Tools differ
// in which of two equal names they read, so a value that must win cannot rely on coming last.
void setEnv(std::vector<std::string>& env, std::string_view key, const std::string& value) {
  std::erase_if(env, [&](const std::string& entry) {
    return entry.size() > key.size() && entry.compare(0, key.size(), key) == 0 &&
           entry[key.size()] == '=';
  });
  env.push_back(std::string(key) + "=" + value);
}

// The exit notice and the grace timer, shared with callbacks that may outlive a wait.
struct WatchState {
  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;
  bool ctx_done = false;
  bool grace_over = false;
};

// Waits for the end of the run's context or the process's exit; on the former, stops the tool's
// whole group (SIGTERM, SIGKILL after the grace period) and closes the output pipe.
void watch(ProcessRun& run, const RunTuning& tuning, const std::shared_ptr<WatchState>& ws) {
  {
    auto on_done = run.ctx().OnDone([ws] {
      std::lock_guard lk(ws->mu);
      ws->ctx_done = true;
      ws->cv.notify_all();
    });
    std::unique_lock lk(ws->mu);
    ws->cv.wait(lk, [&] { return ws->exited || ws->ctx_done; });
    if (ws->exited) return;
  }
  signalProcessGroup(&run.process(), SIGTERM);
  base::Clock& clock = tuning.clock != nullptr ? *tuning.clock : base::RealClock();
  auto timer = clock.AfterFunc(tuning.term_grace.value_or(kTermGrace), [ws] {
    std::lock_guard lk(ws->mu);
    ws->grace_over = true;
    ws->cv.notify_all();
  });
  bool exited;
  {
    std::unique_lock lk(ws->mu);
    ws->cv.wait(lk, [&] { return ws->exited || ws->grace_over; });
    exited = ws->exited;
  }
  timer->Stop();
  if (!exited) signalProcessGroup(&run.process(), SIGKILL);
  run.process().Stdout()->Close();
}

Result drive(ProcessRun& run, const RunTuning& tuning, const ExecOptions& opts) {
  const auto start = std::chrono::steady_clock::now();
  process::Process& proc = run.process();

  auto ws = std::make_shared<WatchState>();
  std::jthread watcher([&run, &tuning, ws] { watch(run, tuning, ws); });

  auto emit = [&](Message m) { run.Emit(std::move(m)); };
  opencodeOutcome outcome =
      processEvents(proc.Stdout(), tuning.max_line.value_or(kDefaultMaxLine), run.logger(), emit);
  // Nothing more is read: a tool still writing gets a broken pipe instead of blocking.
  proc.Stdout()->Close();
  process::ExitStatus exit = proc.Wait();
  {
    std::lock_guard lk(ws->mu);
    ws->exited = true;
    ws->cv.notify_all();
  }
  watcher.join();
  const auto elapsed = std::chrono::steady_clock::now() - start;

  RunReport report;
  report.status = std::move(outcome.status);
  report.error = std::move(outcome.error);
  report.output = std::move(outcome.output);
  report.session_id = std::move(outcome.sessionID);
  PutUsage(report.usage, opts.Model, outcome.tokens);
  return EndProcessRun(run, opts.Timeout, exit, elapsed, std::move(report));
}

}  // namespace

std::string extractToolOutput(const std::optional<nlohmann::json>& output) {
  if (!output || output->is_null()) return "";
  if (output->is_string()) return output->get<std::string>();
  return json::Compact(*output);
}

void handleOpencodeLine(std::string_view line, opencodeOutcome& outcome,
                        const base::log::Logger& logger, const std::function<void(Message)>& emit) {
  line = text::TrimSpace(line);
  if (line.empty()) return;
  auto ev = json::DecodeAs<opencodeEvent>(line);
  if (!ev) return;
  if (!ev->SessionID.empty()) outcome.sessionID = ev->SessionID;
  if (ev->Type == "text") {
    if (!ev->Part.Text.empty()) {
      outcome.output += ev->Part.Text;
      Message m;
      m.Type = std::string(kMessageText);
      m.Content = ev->Part.Text;
      emit(std::move(m));
    }
  } else if (ev->Type == "tool_use") {
    handleToolUseEvent(*ev, emit);
  } else if (ev->Type == "step_start") {
    Message m;
    m.Type = std::string(kMessageStatus);
    m.Status = "running";
    emit(std::move(m));
  } else if (ev->Type == "step_finish") {
    if (const auto& tokens = ev->Part.Tokens) {
      TokenUsage step{tokens->Input, tokens->Output, 0, 0};
      if (tokens->Cache) {
        step.CacheReadTokens = tokens->Cache->Read;
        step.CacheWriteTokens = tokens->Cache->Write;
      }
      AddTokenUsage(outcome.tokens, step);
    }
  } else if (ev->Type == "error") {
    handleErrorEvent(*ev, outcome, logger, emit);
  }
}

opencodeOutcome processEvents(const std::shared_ptr<base::Pipe>& out, size_t max_line,
                              const base::log::Logger& logger,
                              const std::function<void(Message)>& emit) {
  opencodeOutcome outcome;
  base::LineReader reader(out, max_line);
  for (;;) {
    auto line = reader.NextView(Context::Background());
    if (!line) {
      logger.Warn("opencode stdout scanner error", {{"error", line.error()}});
      if (outcome.status == kStatusCompleted) {
        outcome.status = std::string(kStatusFailed);
        outcome.error = fmt::format("stdout read error: {}", line.error().Message());
      }
      break;
    }
    if (!*line) break;
    handleOpencodeLine(**line, outcome, logger, emit);
  }
  return outcome;
}

std::vector<std::string> buildOpencodeArgs(const ExecOptions& opts,
                                           const base::log::Logger& logger) {
  std::vector<std::string> args = {"run", "--format", "json", "--dangerously-skip-permissions"};
  auto pair = [&](const char* flag, const std::string& value) {
    if (value.empty()) return;
    args.push_back(flag);
    args.push_back(value);
  };
  pair("--dir", opts.Cwd);
  pair("--model", opts.Model);
  pair("--variant", opts.ThinkingLevel);
  if (opts.MaxTurns > 0) {
    logger.Warn("opencode does not support --max-turns; ignoring", {{"maxTurns", opts.MaxTurns}});
  }
  pair("--session", opts.ResumeSessionID);
  auto custom = filterCustomArgs(opts.CustomArgs, BlockedFlagsFor("opencode"), logger);
  args.insert(args.end(), custom.begin(), custom.end());
  return args;
}

base::Result<Session> OpencodeTool::Execute(ToolParts& parts, const Context& ctx,
                                            const std::string& prompt, const ExecOptions& opts) {
  const base::log::Logger& logger = parts.Cfg.Logger;
  QV_ASSIGN_OR_RETURN(std::string resolved,
                      resolveExecutable(parts.Cfg.ExecutablePath, kName, kName));

  std::vector<std::string> args = buildOpencodeArgs(opts, logger);

  // The system prompt travels as an instructions file named in the tool's configuration.
  std::string temp_dir;
  auto remove_temp = [](const std::string& dir) {
    if (!dir.empty()) (void)fs::RemoveAll(dir);
  };
  std::vector<std::string> instructions;
  if (!opts.SystemPrompt.empty()) {
    auto dir = fs::MakeTempDir("opencode-");
    if (!dir) {
      return base::Fail(Wrapf(dir.error(), "create opencode instructions file: {}", dir.error()));
    }
    temp_dir = *dir;
    std::string path = fs::Join(*dir, "instructions.md");
    if (auto st = fs::WriteFile(path, opts.SystemPrompt, fs::kSecretMode); !st) {
      remove_temp(temp_dir);
      return base::Fail(Wrapf(st.error(), "create opencode instructions file: {}", st.error()));
    }
    instructions.push_back(path);
  }
  auto content = buildOpenCodeConfigContent(opts.McpConfig, instructions);
  if (!content) {
    remove_temp(temp_dir);
    return base::Fail(content.error());
  }

  std::vector<std::string> env = buildEnv(parts.Cfg.Env);
  if (!opts.Cwd.empty()) setEnv(env, "PWD", opts.Cwd);
  if (!content->empty()) {
    // The user's own configuration is kept, with the run's entries merged into it; only a value
    // that is no JSON object is replaced.
    std::string value = *content;
    if (auto user = parts.Cfg.Env.find(std::string(kConfigVar)); user != parts.Cfg.Env.end()) {
      if (auto merged = mergeOpenCodeConfigContent(user->second, *content)) {
        value = std::move(*merged);
      } else {
        logger.Warn(
            "agent.custom_env sets OPENCODE_CONFIG_CONTENT but agent.mcp_config takes precedence "
            "and overrides it");
      }
    }
    setEnv(env, kConfigVar, value);
  }

  ProcessSpec spec;
  spec.name = std::string(kName);
  spec.executable = std::move(resolved);
  spec.args = std::move(args);
  spec.env = std::move(env);
  // The prompt is written and the input closed by the process's own writer thread.
  spec.std_in = process::Stdio::Bytes(prompt);
  spec.new_process_group = true;
  spec.clock = parts.Tuning.clock;
  spec.wait_delay = parts.Tuning.wait_delay.value_or(kDefaultWaitDelay);
  // The watcher stops the tool's group; the context alone kills nothing.
  spec.cancel = [](process::Process&) {};
  spec.stderr_prefix = "[opencode:stderr] ";
  spec.cleanup = [remove_temp, temp_dir] { remove_temp(temp_dir); };
  return StartProcessRun(
      parts.Runs, ctx, logger, prompt, opts, std::move(spec),
      [tuning = parts.Tuning, opts](ProcessRun& run) { return drive(run, tuning, opts); });
}

}  // namespace qv::agent::cli
