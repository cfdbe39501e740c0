/*
 * Runs the opencode command line tool and turns its JSON lines into Messages and a final Result.
 * Execute prepares arguments, environment, configuration and an optional instructions file, then
 * starts the process with the prompt on its input. Drive reads events on its own thread through
 * ProcessEvents and HandleOpencodeLine, which fill one OpencodeOutcome, while a second thread runs
 * Watch to stop the process group when the context ends. The two threads meet in WatchState: Drive
 * sets Exited after the wait and joins the watcher before it reports.
 */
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
// Environment variable that carries the tool's configuration as JSON text. Execute sets it only
// when the run has entries of its own to add.
constexpr std::string_view kConfigVar = "OPENCODE_CONFIG_CONTENT";

// ---- Event records (decoded leniently; a member of the wrong JSON type drops the line) ----

struct OpencodeCacheTokens {
  int64_t Read = 0;
  int64_t Write = 0;
};
constexpr auto FieldsOf(const OpencodeCacheTokens*) {
  return json::Fields{
      json::Member{"read", &OpencodeCacheTokens::Read},
      json::Member{"write", &OpencodeCacheTokens::Write},
  };
}

struct OpencodeTokens {
  int64_t Input = 0;
  int64_t Output = 0;
  // Optional because a step may come without cache counts; both are then taken as 0.
  std::optional<OpencodeCacheTokens> Cache;
};
constexpr auto FieldsOf(const OpencodeTokens*) {
  return json::Fields{
      json::Member{"input", &OpencodeTokens::Input},
      json::Member{"output", &OpencodeTokens::Output},
      json::Member{"cache", &OpencodeTokens::Cache},
  };
}

struct OpencodeToolState {
  std::string Status;
  // Raw JSON, since the shape depends on the tool. HandleToolUseEvent accepts only an object as
  // input, and ExtractToolOutput turns whatever output there is into text.
  std::optional<json::Value> Input;
  std::optional<json::Value> Output;
};
// Input and Output take any JSON value; null counts as absent.
constexpr auto FieldsOf(const OpencodeToolState*) {
  return json::Fields{
      json::Member{"status", &OpencodeToolState::Status},
      json::Member{"input", &OpencodeToolState::Input},
      json::Member{"output", &OpencodeToolState::Output},
  };
}

// One record for the parts of all event types: text events use Text, tool events Tool, CallID and
// State, and step ends Tokens.
struct OpencodeEventPart {
  std::string ID;
  std::string MessageID;
  std::string SessionID;
  std::string Type;
  std::string Text;
  std::string Tool;
  std::string CallID;
  std::optional<OpencodeToolState> State;
  std::optional<OpencodeTokens> Tokens;
};
constexpr auto FieldsOf(const OpencodeEventPart*) {
  return json::Fields{
      json::Member{"id", &OpencodeEventPart::ID},
      json::Member{"messageID", &OpencodeEventPart::MessageID},
      json::Member{"sessionID", &OpencodeEventPart::SessionID},
      json::Member{"type", &OpencodeEventPart::Type},
      json::Member{"text", &OpencodeEventPart::Text},
      json::Member{"tool", &OpencodeEventPart::Tool},
      json::Member{"callID", &OpencodeEventPart::CallID},
      json::Member{"state", &OpencodeEventPart::State},
      json::Member{"tokens", &OpencodeEventPart::Tokens},
  };
}

struct OpencodeErrData {
  std::string Message;
};
constexpr auto FieldsOf(const OpencodeErrData*) {
  return json::Fields{json::Member{"message", &OpencodeErrData::Message}};
}

struct OpencodeError {
  std::string Name;
  std::optional<OpencodeErrData> Data;
};
constexpr auto FieldsOf(const OpencodeError*) {
  return json::Fields{
      json::Member{"name", &OpencodeError::Name},
      json::Member{"data", &OpencodeError::Data},
  };
}

struct OpencodeEvent {
  std::string Type;
  int64_t Timestamp = 0;
  std::string SessionID;
  // Not optional: an event without a part has an empty one, so the handlers can read its members
  // without a check.
  OpencodeEventPart Part;
  std::optional<OpencodeError> Error;
};
constexpr auto FieldsOf(const OpencodeEvent*) {
  return json::Fields{
      json::Member{"type", &OpencodeEvent::Type},
      json::Member{"timestamp", &OpencodeEvent::Timestamp},
      json::Member{"sessionID", &OpencodeEvent::SessionID},
      json::Member{"part", &OpencodeEvent::Part},
      json::Member{"error", &OpencodeEvent::Error},
  };
}

// A single event can hold both a call and its outcome, so it yields one or two messages, with the
// use always ahead of the result. A state other than "completed" yields the use alone.
void HandleToolUseEvent(const OpencodeEvent& ev, const std::function<void(Message)>& emit) {
  Message use;
  use.Type = std::string(kMessageToolUse);
  use.Tool = ev.Part.Tool;
  use.CallID = ev.Part.CallID;
  // Each level may be absent and is checked before it is read. An input that is no object leaves
  // use.Input at its default.
  if (ev.Part.State && ev.Part.State->Input && ev.Part.State->Input->is_object()) {
    use.Input = *ev.Part.State->Input;
  }
  emit(std::move(use));
  if (ev.Part.State && ev.Part.State->Status == "completed") {
    Message result;
    result.Type = std::string(kMessageToolResult);
    result.Tool = ev.Part.Tool;
    result.CallID = ev.Part.CallID;
    result.Output = ExtractToolOutput(ev.Part.State->Output);
    emit(std::move(result));
  }
}

// Reports the error and marks the run failed. The events that follow do not set the status back,
// while a later error event replaces the text.
void HandleErrorEvent(const OpencodeEvent& ev, OpencodeOutcome& outcome,
                      const base::log::Logger& logger, const std::function<void(Message)>& emit) {
  std::string msg;
  if (ev.Error) {
    // The detailed message is preferred, and the error's name is the fallback when the message is
    // missing or empty.
    if (ev.Error->Data && !ev.Error->Data->Message.empty()) {
      msg = ev.Error->Data->Message;
    } else {
      msg = ev.Error->Name;
    }
  }
  // Makes sure that a failed run always has a text to show, even if the event carried no details.
  if (msg.empty()) msg = "unknown opencode error";
  logger.Warn("opencode error event", {{"error", msg}});
  Message m;
  m.Type = std::string(kMessageError);
  m.Content = msg;
  emit(std::move(m));
  outcome.Status = std::string(kStatusFailed);
  // The move comes last because the log entry and the message above still need the text.
  outcome.Error = std::move(msg);
}

// Sets KEY=VALUE in an environment list so that it is the only entry of that name. Tools differ
// in which of two equal names they read, so a value that must win cannot rely on coming last.
void SetEnv(std::vector<std::string>& env, std::string_view key, const std::string& value) {
  // The size check keeps the index of the '=' within the entry, and the '=' test limits the match
  // to the full name. For the key PWD, "PWD=/a" is removed while "PWDX=1" and a bare "PWD" stay.
  std::erase_if(env, [&](const std::string& entry) {
    return entry.size() > key.size() && entry.compare(0, key.size(), key) == 0 &&
           entry[key.size()] == '=';
  });
  env.push_back(std::string(key) + "=" + value);
}

// The exit notice and the grace timer, shared with callbacks that may outlive a wait.
struct WatchState {
  // Guards the three flags below. Each is set under this lock and followed by a notification, so a
  // waiter cannot miss a change between its check and its sleep.
  std::mutex Mu;
  std::condition_variable Cv;
  // Set by Drive after the process has been waited for; it ends the watcher in both of its waits.
  bool Exited = false;
  bool CtxDone = false;
  bool GraceOver = false;
};

// Waits for the end of the run's context or the process's exit; on the former, stops the tool's
// whole group (SIGTERM, SIGKILL after the grace period) and closes the output pipe.
void Watch(ProcessRun& run, const RunTuning& tuning, const std::shared_ptr<WatchState>& ws) {
  {
    // Registered before Mu is taken, since the callback takes Mu itself. At the end of the block
    // lk, declared later, is released first, so a callback still running while on_done is
    // destroyed can get the lock.
    auto on_done = run.Ctx().OnDone([ws] {
      std::lock_guard lk(ws->Mu);
      ws->CtxDone = true;
      ws->Cv.notify_all();
    });
    std::unique_lock lk(ws->Mu);
    ws->Cv.wait(lk, [&] { return ws->Exited || ws->CtxDone; });
    // If the exit and the end of the context are both set by now, the exit wins and no signal is
    // sent.
    if (ws->Exited) return;
  }
  SignalProcessGroup(&run.Process(), SIGTERM);
  base::Clock& clock = tuning.Clock != nullptr ? *tuning.Clock : base::RealClock();
  // Uses the injected clock when there is one, so the grace period can pass without real waiting.
  // The callback shares ownership of ws, which keeps the state alive even if it fires late.
  auto timer = clock.AfterFunc(tuning.TermGrace.value_or(kTermGrace), [ws] {
    std::lock_guard lk(ws->Mu);
    ws->GraceOver = true;
    ws->Cv.notify_all();
  });
  bool exited;
  {
    std::unique_lock lk(ws->Mu);
    ws->Cv.wait(lk, [&] { return ws->Exited || ws->GraceOver; });
    // Copied under the lock so that the decision below needs no further locking. If the exit came
    // together with the end of the grace period, it counts as an exit.
    exited = ws->Exited;
  }
  timer->Stop();
  // Reached without an exit only after the full grace period: with the default, SIGKILL follows
  // SIGTERM by five seconds.
  if (!exited) SignalProcessGroup(&run.Process(), SIGKILL);
  // Ends a read that is still blocked in ProcessEvents, for instance when some process outside the
  // group holds the other end open. Without it Drive could not get to its wait.
  run.Process().Stdout()->Close();
}

// Runs one tool process to its end. Reading, waiting, waking the watcher and joining it must
// happen in this order, because the watcher may signal the process until it learns of the exit.
Result Drive(ProcessRun& run, const RunTuning& tuning, const ExecOptions& opts) {
  const auto start = std::chrono::steady_clock::now();
  process::Process& proc = run.Process();

  auto ws = std::make_shared<WatchState>();
  // Takes run and tuning by reference, which holds because the thread is joined before this
  // function returns.
  std::jthread watcher([&run, &tuning, ws] { Watch(run, tuning, ws); });

  auto emit = [&](Message m) { run.Emit(std::move(m)); };
  OpencodeOutcome outcome =
      ProcessEvents(proc.Stdout(), tuning.MaxLine.value_or(kDefaultMaxLine), run.Logger(), emit);
  // Nothing more is read: a tool still writing gets a broken pipe instead of blocking.
  proc.Stdout()->Close();
  process::ExitStatus exit = proc.Wait();
  {
    std::lock_guard lk(ws->Mu);
    // Must be set before the join: the watcher leaves its waits only on this flag or on the
    // context and the grace timer, so otherwise a normal run would hang here.
    ws->Exited = true;
    ws->Cv.notify_all();
  }
  // After this no signal can be sent and the pipe is no longer touched by the watcher.
  watcher.join();
  const auto elapsed = std::chrono::steady_clock::now() - start;

  RunReport report;
  report.Status = std::move(outcome.Status);
  report.Error = std::move(outcome.Error);
  report.Output = std::move(outcome.Output);
  report.SessionID = std::move(outcome.SessionID);
  // The events are decoded without a model, so all tokens are booked under the requested one.
  PutUsage(report.Usage, opts.Model, outcome.Tokens);
  return EndProcessRun(run, opts.Timeout, exit, elapsed, std::move(report));
}

}  // namespace

// A string is returned without its JSON quotes, any other value as compact JSON, and an absent or
// null one as empty text. So "a.txt" gives a.txt, while an object keeps its braces.
std::string ExtractToolOutput(const std::optional<nlohmann::json>& output) {
  if (!output || output->is_null()) return "";
  if (output->is_string()) return output->get<std::string>();
  return json::Compact(*output);
}

// Applies one line to the outcome and emits what it yields. Blank lines and lines that do not
// decode are skipped without an error, and unknown event types affect only the session id.
void HandleOpencodeLine(std::string_view line, OpencodeOutcome& outcome,
                        const base::log::Logger& logger, const std::function<void(Message)>& emit) {
  line = text::TrimSpace(line);
  if (line.empty()) return;
  auto ev = json::DecodeAs<OpencodeEvent>(line);
  if (!ev) return;
  // Taken from each event that has one, so the last non-empty id is reported.
  if (!ev->SessionID.empty()) outcome.SessionID = ev->SessionID;
  if (ev->Type == "text") {
    if (!ev->Part.Text.empty()) {
      outcome.Output += ev->Part.Text;
      Message m;
      m.Type = std::string(kMessageText);
      m.Content = ev->Part.Text;
      emit(std::move(m));
    }
  } else if (ev->Type == "tool_use") {
    HandleToolUseEvent(*ev, emit);
  } else if (ev->Type == "step_start") {
    Message m;
    m.Type = std::string(kMessageStatus);
    m.Status = "running";
    emit(std::move(m));
  } else if (ev->Type == "step_finish") {
    // A step without token data adds nothing. Otherwise the step's four counts are added to the
    // run's total: inputs of 10 and 5 end up as 15.
    if (const auto& tokens = ev->Part.Tokens) {
      TokenUsage step{tokens->Input, tokens->Output, 0, 0};
      if (tokens->Cache) {
        step.CacheReadTokens = tokens->Cache->Read;
        step.CacheWriteTokens = tokens->Cache->Write;
      }
      AddTokenUsage(outcome.Tokens, step);
    }
  } else if (ev->Type == "error") {
    HandleErrorEvent(*ev, outcome, logger, emit);
  }
}

// Reads until the output ends or fails and returns what was gathered up to then; the outcome is
// returned in both cases, with a read failure noted in it.
OpencodeOutcome ProcessEvents(const std::shared_ptr<base::Pipe>& out, size_t max_line,
                              const base::log::Logger& logger,
                              const std::function<void(Message)>& emit) {
  OpencodeOutcome outcome;
  base::LineReader reader(out, max_line);
  for (;;) {
    // The run's context is deliberately not used here. On cancellation the loop ends through the
    // pipe, either when the stopped tool closes it or when Watch does, so output written during
    // the grace period is still read.
    auto line = reader.NextView(Context::Background());
    if (!line) {
      logger.Warn("opencode stdout scanner error", {{"error", line.error()}});
      // A failure already reported by an error event is more telling than the read error and is
      // kept.
      if (outcome.Status == kStatusCompleted) {
        outcome.Status = std::string(kStatusFailed);
        outcome.Error = fmt::format("stdout read error: {}", line.error().Message());
      }
      break;
    }
    // A successful read without a line is the end of the output.
    if (!*line) break;
    HandleOpencodeLine(**line, outcome, logger, emit);
  }
  return outcome;
}

// The prompt is not among the arguments; Execute sends it over the input.
std::vector<std::string> BuildOpencodeArgs(const ExecOptions& opts,
                                           const base::log::Logger& logger) {
  std::vector<std::string> args = {"run", "--format", "json", "--dangerously-skip-permissions"};
  // Skips flag and value together when the value is empty, so that no flag is left to swallow the
  // argument after it.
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
  // Filtered against the flags reserved for this tool and appended after the built-in ones.
  auto custom = FilterCustomArgs(opts.CustomArgs, BlockedFlagsFor("opencode"), logger);
  args.insert(args.end(), custom.begin(), custom.end());
  return args;
}

base::Result<Session> OpencodeTool::Execute(ToolParts& parts, const Context& ctx,
                                            const std::string& prompt, const ExecOptions& opts) {
  const base::log::Logger& logger = parts.Cfg.Logger;
  // Comes before the temporary directory is created, so a missing executable leaves nothing to
  // clean up.
  QV_ASSIGN_OR_RETURN(std::string resolved,
                      ResolveExecutable(parts.Cfg.ExecutablePath, kName, kName));

  std::vector<std::string> args = BuildOpencodeArgs(opts, logger);

  // The system prompt travels as an instructions file named in the tool's configuration.
  std::string temp_dir;
  // The check for an empty name covers runs without a system prompt, which have no directory. The
  // lambda captures nothing, so it can be copied into the cleanup below.
  auto remove_temp = [](const std::string& dir) {
    if (!dir.empty()) (void)fs::RemoveAll(dir);
  };
  std::vector<std::string> instructions;
  if (!opts.SystemPrompt.empty()) {
    auto dir = fs::MakeTempDir("opencode-");
    if (!dir) {
      return base::Fail(Wrapf(dir.error(), "create opencode instructions file: {}", dir.error()));
    }
    // Stored before the file is written, so that a failed write can remove the directory.
    temp_dir = *dir;
    std::string path = fs::Join(*dir, "instructions.md");
    // Written with the restricted file mode because a system prompt may hold private text.
    if (auto st = fs::WriteFile(path, opts.SystemPrompt, fs::kSecretMode); !st) {
      remove_temp(temp_dir);
      return base::Fail(Wrapf(st.error(), "create opencode instructions file: {}", st.error()));
    }
    instructions.push_back(path);
  }
  // Combines the MCP configuration and the instructions path. An empty result means there is
  // nothing to add, and the variable is then left as the environment has it.
  auto content = BuildOpenCodeConfigContent(opts.McpConfig, instructions);
  if (!content) {
    remove_temp(temp_dir);
    return base::Fail(content.error());
  }

  std::vector<std::string> env = BuildEnv(parts.Cfg.Env);
  // Keeps PWD in line with the directory given as --dir; an inherited value would name another
  // one.
  if (!opts.Cwd.empty()) SetEnv(env, "PWD", opts.Cwd);
  if (!content->empty()) {
    // The user's own configuration is kept, with the run's entries merged into it; only a value
    // that is no JSON object is replaced.
    std::string value = *content;
    // Looks only at the configured environment of the agent, so a value inherited from elsewhere
    // is not merged but replaced by SetEnv.
    if (auto user = parts.Cfg.Env.find(std::string(kConfigVar)); user != parts.Cfg.Env.end()) {
      if (auto merged = MergeOpenCodeConfigContent(user->second, *content)) {
        value = std::move(*merged);
      } else {
        logger.Warn(
            "agent.custom_env sets OPENCODE_CONFIG_CONTENT but agent.mcp_config takes precedence "
            "and overrides it");
      }
    }
    SetEnv(env, kConfigVar, value);
  }

  ProcessSpec spec;
  spec.Name = std::string(kName);
  spec.Executable = std::move(resolved);
  spec.Args = std::move(args);
  spec.Env = std::move(env);
  // The prompt is written and the input closed by the process's own writer thread.
  spec.StdIn = process::Stdio::Bytes(prompt);
  // Watch signals the whole group. With a group of its own, the tool's child processes are reached
  // and this program is not.
  spec.NewProcessGroup = true;
  spec.Clock = parts.Tuning.Clock;
  spec.WaitDelay = parts.Tuning.WaitDelay.value_or(kDefaultWaitDelay);
  // The watcher stops the tool's group; the context alone kills nothing.
  spec.Cancel = [](process::Process&) {};
  spec.StderrPrefix = "[opencode:stderr] ";
  // Captures copies, since the directory must last until the run no longer needs it, and by then
  // Execute has returned.
  spec.Cleanup = [remove_temp, temp_dir] { remove_temp(temp_dir); };
  // For the same reason the callback owns copies of the tuning and the options; Drive and its
  // watcher refer to these.
  return StartProcessRun(
      parts.Runs, ctx, logger, prompt, opts, std::move(spec),
      [tuning = parts.Tuning, opts](ProcessRun& run) { return Drive(run, tuning, opts); });
}

}  // namespace qv::agent::cli
