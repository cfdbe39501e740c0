/*
 * Runs the copilot tool as a child process and turns the JSON events on its standard output into
 * messages and one final result. Execute finds the executable, describes the process and starts a
 * run whose body is Drive. Drive reads line by line and passes each event to HandleCopilotEvent,
 * which updates the shared CopilotRunState and returns messages to emit at once. When the output
 * ends, Drive waits for the process and hands the collected state, with the exit status, to
 * EndProcessRun. The order of events matters, since output, model and error text build on what
 * came before.
 */
#include "agent/cli/copilot.h"

#include <chrono>
#include <optional>
#include <utility>

#include "base/json_fields.h"
#include "base/process.h"
#include "base/text.h"
#include "agent/custom_args.h"
#include "agent/env.h"
#include "agent/plumbing.h"
#include "agent/process_run.h"
#include "agent/run_end.h"
#include "agent/usage_sum.h"

namespace qv::agent::cli {

namespace json = qv::base::json;
namespace process = base::process;
namespace text = base::text;

namespace {

// The envelope common to the events. Data stays undecoded because its shape depends on Type; the
// top-level session id and exit code are used by "result" alone.
struct CopilotEvent {
  std::string Type;
  std::optional<json::Value> Data;
  std::string SessionID;
  int64_t ExitCode = 0;
};
// The unnamed pointer only selects the overload for its struct. A member added to the struct keeps
// its default value until it is paired with a JSON key here.
constexpr auto FieldsOf(const CopilotEvent*) {
  return json::Fields{
      json::Member{"type", &CopilotEvent::Type},
      json::Member{"data", &CopilotEvent::Data},
      json::Member{"sessionId", &CopilotEvent::SessionID},
      json::Member{"exitCode", &CopilotEvent::ExitCode},
  };
}

struct CopilotSessionStart {
  std::string SessionID;
  std::string SelectedModel;
};
constexpr auto FieldsOf(const CopilotSessionStart*) {
  return json::Fields{
      json::Member{"sessionId", &CopilotSessionStart::SessionID},
      json::Member{"selectedModel", &CopilotSessionStart::SelectedModel},
  };
}

// "session.warning" and "session.error".
struct CopilotSessionNote {
  // Also serves as the error object of a completed tool call, which has the same shape.
  std::string Message;
};
constexpr auto FieldsOf(const CopilotSessionNote*) {
  return json::Fields{
      json::Member{"message", &CopilotSessionNote::Message},
  };
}

struct CopilotToolRequest {
  std::string ToolCallID;
  std::string Name;
  // May hold any JSON value, but only an object is passed on as the tool's input.
  std::optional<json::Value> Arguments;
};
constexpr auto FieldsOf(const CopilotToolRequest*) {
  return json::Fields{
      json::Member{"toolCallId", &CopilotToolRequest::ToolCallID},
      json::Member{"name", &CopilotToolRequest::Name},
      json::Member{"arguments", &CopilotToolRequest::Arguments},
  };
}

struct CopilotAssistantMessage {
  std::string Content;
  std::vector<CopilotToolRequest> ToolRequests;
  // The count for this message alone; the handler adds the counts up per model.
  int64_t OutputTokens = 0;
  std::string ReasoningText;
};
constexpr auto FieldsOf(const CopilotAssistantMessage*) {
  return json::Fields{
      json::Member{"content", &CopilotAssistantMessage::Content},
      json::Member{"toolRequests", &CopilotAssistantMessage::ToolRequests},
      json::Member{"outputTokens", &CopilotAssistantMessage::OutputTokens},
      json::Member{"reasoningText", &CopilotAssistantMessage::ReasoningText},
  };
}

// "assistant.message_delta", "assistant.reasoning" and "assistant.reasoning_delta".
struct CopilotDelta {
  // Reasoning events prefer this whole text and fall back to the delta, while message deltas use
  // DeltaContent only.
  std::string Content;
  std::string DeltaContent;
};
constexpr auto FieldsOf(const CopilotDelta*) {
  return json::Fields{
      json::Member{"content", &CopilotDelta::Content},
      json::Member{"deltaContent", &CopilotDelta::DeltaContent},
  };
}

struct CopilotToolResult {
  std::string Content;
};
constexpr auto FieldsOf(const CopilotToolResult*) {
  return json::Fields{
      json::Member{"content", &CopilotToolResult::Content},
  };
}

struct CopilotToolExecComplete {
  std::string ToolCallID;
  std::string Model;
  // Starts as false, so a completion that does not state its success is handled as a failed call.
  bool Success = false;
  std::optional<CopilotToolResult> Result;
  std::optional<CopilotSessionNote> Error;
};
constexpr auto FieldsOf(const CopilotToolExecComplete*) {
  return json::Fields{
      json::Member{"toolCallId", &CopilotToolExecComplete::ToolCallID},
      json::Member{"model", &CopilotToolExecComplete::Model},
      json::Member{"success", &CopilotToolExecComplete::Success},
      json::Member{"result", &CopilotToolExecComplete::Result},
      json::Member{"error", &CopilotToolExecComplete::Error},
  };
}

Message Typed(std::string_view type) {
  Message m;
  m.Type = std::string(type);
  return m;
}

// Covers a run from the first output line to the exit of the process. Neither a malformed line nor
// a read error ends it early with a failure: both are logged, and the outcome comes from the state
// and the exit status.
Result Drive(ProcessRun& run, const RunTuning& tuning, const ExecOptions& opts) {
  const auto start = std::chrono::steady_clock::now();
  process::Process& proc = run.Process();
  // A tool that hangs without writing would keep the read below blocked. Closing the pipe on
  // cancellation ends that read, and the callback holds its own copy of the stream handle.
  auto watcher = run.Ctx().OnDone([out = proc.Stdout()] { out->Close(); });
  // The driver's own warnings go to the process default logger.
  const base::log::Logger default_logger;

  CopilotRunState state(opts.Model);
  auto read = ReadOutputLines(
      proc.Stdout(), tuning.MaxLine.value_or(kDefaultMaxLine), [&](std::string_view line) {
        auto trimmed = text::TrimSpace(line);
        // Blank lines are dropped here so that they are not reported as parse failures.
        if (trimmed.empty()) return;
        auto parsed = json::ParseStrict(trimmed);
        base::Result<CopilotEvent> ev =
            parsed ? json::FromValue<CopilotEvent>(*parsed) : base::Fail(parsed.error());
        // A line such as 3 or [] is valid JSON but no event, so it is refused whatever the
        // decoding made of it. The pointer can be used because ev holds a value only if parsed
        // does.
        if (ev && !parsed->is_object()) ev = base::Fail(Error::New("not a JSON object"));
        if (!ev) {
          default_logger.Warn("copilot event parse failed",
                              {{"err", ev.error()}, {"line", std::string(trimmed)}});
          return;
        }
        // An event without data is still handled, with a default value in its place:
        // "assistant.turn_start" and "result" never look at it.
        auto messages = HandleCopilotEvent(state, ev->Type, ev->Data.value_or(json::Value()),
                                           ev->SessionID, ev->ExitCode);
        for (auto& m : messages) run.Emit(std::move(m));
      });
  if (!read) default_logger.Warn("copilot stdout scanner error", {{"err", read.error()}});
  // Our closing of the pipe after cancellation is the reading's end, not a read error.
  proc.Stdout()->Close();
  // Waiting comes after the pipe is closed. If reading stopped early, a tool still writing would
  // otherwise block on a full pipe and never exit.
  process::ExitStatus exit = proc.Wait();
  watcher.Reset();
  const auto elapsed = std::chrono::steady_clock::now() - start;

  RunReport report;
  // The state is moved out piece by piece and must not be read after this.
  report.Status = std::move(state.Status);
  report.Error = std::move(state.Error);
  report.Output = std::move(state.Output);
  report.SessionID = std::move(state.SessionID);
  report.Usage = std::move(state.Usage);
  return EndProcessRun(run, opts.Timeout, exit, elapsed, std::move(report),
                       {.StderrLabel = "copilot"});
}

}  // namespace

std::string WithCopilotExitCode(const std::string& error_text, int64_t exit_code) {
  std::string note = fmt::format("copilot exited with code {}", exit_code);
  std::string trimmed(text::TrimSpace(error_text));
  if (trimmed.empty()) return note;
  // Looks for the note anywhere in the text, so a repeated "result" event with the same code does
  // not add it twice. "bad" with code 2 gives "bad; copilot exited with code 2", and a second call
  // returns that unchanged.
  if (!text::Contains(trimmed, note)) return trimmed + "; " + note;
  return trimmed;
}

// Picks a branch by event type; an unknown type changes nothing and yields nothing. Branches that
// need data decode it before touching the state, so a failed decode leaves no half-applied event.
std::vector<Message> HandleCopilotEvent(CopilotRunState& state, const std::string& type,
                                        const json::Value& data, const std::string& session_id,
                                        int64_t exit_code) {
  std::vector<Message> out;
  if (type == "session.start") {
    auto d = json::FromValue<CopilotSessionStart>(data);
    if (!d) return out;
    // Tokens reported from now on are counted under this model; what was counted before stays
    // under the earlier name.
    if (!d->SelectedModel.empty()) state.Model = d->SelectedModel;
    if (!d->SessionID.empty()) state.SessionID = d->SessionID;
  } else if (type == "session.warning" || type == "session.error") {
    auto d = json::FromValue<CopilotSessionNote>(data);
    if (!d) return out;
    Message m = Typed(kMessageLog);
    m.Level = type == "session.warning" ? "warn" : "error";
    m.Content = d->Message;
    // Only an error fails the run. Its text replaces any earlier one, and a later non-zero exit
    // code is joined to it.
    if (type == "session.error") {
      state.Status = std::string(kStatusFailed);
      state.Error = d->Message;
    }
    out.push_back(std::move(m));
  } else if (type == "assistant.turn_start") {
    Message m = Typed(kMessageStatus);
    m.Status = "running";
    out.push_back(std::move(m));
  } else if (type == "assistant.message_delta") {
    auto d = json::FromValue<CopilotDelta>(data);
    if (!d || d->DeltaContent.empty()) return out;
    // The delta is appended without a separator, since at this point it is not known where a
    // message begins. The whole message that follows puts the blank line in.
    state.Output += d->DeltaContent;
    Message m = Typed(kMessageText);
    m.Content = d->DeltaContent;
    out.push_back(std::move(m));
  } else if (type == "assistant.message") {
    auto d = json::FromValue<CopilotAssistantMessage>(data);
    if (!d) return out;
    if (const std::string& c = d->Content; !c.empty()) {
      // The deltas of this message were usually appended already: keep one copy, and separate
      // consecutive messages by a blank line.
      if (text::HasSuffix(state.Output, c)) state.Output.resize(state.Output.size() - c.size());
      // With "one" finished and "two" streamed, the output is "onetwo". The step above cuts it
      // back to "one", this one makes it "one\n\n", and the append below gives "one\n\ntwo".
      // Output that is empty or already ends in a blank line gets no separator.
      if (!state.Output.empty() && !text::HasSuffix(state.Output, "\n\n")) state.Output += "\n\n";
      state.Output += c;
    }
    // Without this check a count of zero would create an empty usage entry, because the map lookup
    // below inserts missing models.
    if (d->OutputTokens > 0) {
      int64_t& sum = state.Usage[state.Model].OutputTokens;
      // Plain addition of signed integers would be undefined on overflow.
      sum = SaturatingAdd(sum, d->OutputTokens);
    }
    if (!d->ReasoningText.empty()) {
      Message m = Typed(kMessageThinking);
      m.Content = d->ReasoningText;
      out.push_back(std::move(m));
    }
    for (const auto& req : d->ToolRequests) {
      Message m = Typed(kMessageToolUse);
      m.Tool = req.Name;
      m.CallID = req.ToolCallID;
      // Arguments of another kind, such as a string, leave the input at its default; the tool call
      // is still reported.
      if (req.Arguments && req.Arguments->is_object()) m.Input = *req.Arguments;
      out.push_back(std::move(m));
    }
  } else if (type == "assistant.reasoning" || type == "assistant.reasoning_delta") {
    auto d = json::FromValue<CopilotDelta>(data);
    if (!d) return out;
    std::string content = d->Content.empty() ? d->DeltaContent : d->Content;
    if (content.empty()) return out;
    Message m = Typed(kMessageThinking);
    m.Content = std::move(content);
    out.push_back(std::move(m));
  } else if (type == "tool.execution_complete") {
    auto d = json::FromValue<CopilotToolExecComplete>(data);
    if (!d) return out;
    // A finished tool call can also change the model under which later tokens are counted.
    if (!d->Model.empty()) state.Model = d->Model;
    Message m = Typed(kMessageToolResult);
    m.CallID = d->ToolCallID;
    // On failure the error text wins over a result, and a partial result is used only when there
    // is no error. With none of them the message still goes out with empty output, so the call
    // gets its answer.
    if (d->Success) {
      if (d->Result) m.Output = d->Result->Content;
    } else if (d->Error) {
      m.Output = "Error: " + d->Error->Message;
    } else if (d->Result) {
      m.Output = d->Result->Content;
    }
    out.push_back(std::move(m));
  } else if (type == "result") {
    // Replaces the id announced at the start of the session, if there was one.
    if (!session_id.empty()) state.SessionID = session_id;
    // Zero does not clear a failure: a "session.error" seen earlier keeps the run failed.
    if (exit_code != 0) {
      state.Status = std::string(kStatusFailed);
      state.Error = WithCopilotExitCode(state.Error, exit_code);
    }
  }
  return out;
}

std::vector<std::string> BuildCopilotArgs(const base::log::Logger& logger,
                                          const ExecOptions& opts) {
  std::vector<std::string> args = {"--output-format", "json", "--allow-all", "--no-ask-user"};
  // Adds a flag and its value together or not at all, so no flag is left in front of an empty
  // argument.
  auto pair = [&](const char* flag, const std::string& value) {
    if (value.empty()) return;
    args.push_back(flag);
    args.push_back(value);
  };
  pair("--model", opts.Model);
  pair("--resume", opts.ResumeSessionID);
  // Custom arguments come last, which is why flags the backend controls are filtered out first: a
  // second "--resume" here could compete with the one above.
  auto custom = FilterCustomArgs(opts.CustomArgs, BlockedFlagsFor("copilot"), logger);
  args.insert(args.end(), custom.begin(), custom.end());
  return args;
}

base::Result<Session> CopilotTool::Execute(ToolParts& parts, const Context& ctx,
                                           const std::string& prompt, const ExecOptions& opts) {
  // A failed lookup returns from here, before any process exists.
  QV_ASSIGN_OR_RETURN(std::string resolved,
                      ResolveExecutable(parts.Cfg.ExecutablePath, "copilot", "copilot"));
  ProcessSpec spec;
  spec.Name = "copilot";
  spec.Executable = std::move(resolved);
  spec.Args = BuildCopilotArgs(parts.Cfg.Logger, opts);
  spec.Env = BuildEnv(parts.Cfg.Env);
  // The prompt is written and the input closed by the process's own writer thread.
  spec.StdIn = process::Stdio::Bytes(prompt);
  spec.Clock = parts.Tuning.Clock;
  spec.WaitDelay = parts.Tuning.WaitDelay.value_or(kDefaultWaitDelay);
  spec.StderrPrefix = "[copilot:stderr] ";
  // The run goes on after Execute has returned, so the callback keeps copies of the tuning and
  // options instead of references to the caller's.
  return StartProcessRun(
      parts.Runs, ctx, parts.Cfg.Logger, prompt, opts, std::move(spec),
      [tuning = parts.Tuning, opts](ProcessRun& run) { return Drive(run, tuning, opts); });
}

}  // namespace qv::agent::cli
