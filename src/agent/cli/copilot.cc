#include "agent/cli/copilot.h"

#include <chrono>
#include <optional>
#include <utility>

#include "base/json_fields.h"
#include "base/line_reader.h"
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

struct copilotEvent {
  std::string Type;
  std::optional<json::Value> Data;
  std::string SessionID;
  int64_t ExitCode = 0;
};
constexpr auto FieldsOf(const copilotEvent*) {
  return json::Fields{
      json::Member{"type", &copilotEvent::Type},
      json::Member{"data", &copilotEvent::Data},
      json::Member{"sessionId", &copilotEvent::SessionID},
      json::Member{"exitCode", &copilotEvent::ExitCode},
  };
}

struct copilotSessionStart {
  std::string SessionID;
  std::string SelectedModel;
};
constexpr auto FieldsOf(const copilotSessionStart*) {
  return json::Fields{
      json::Member{"sessionId", &copilotSessionStart::SessionID},
      json::Member{"selectedModel", &copilotSessionStart::SelectedModel},
  };
}

// "session.warning" and "session.error".
struct copilotSessionNote {
  std::string Message;
};
constexpr auto FieldsOf(const copilotSessionNote*) {
  return json::Fields{
      json::Member{"message", &copilotSessionNote::Message},
  };
}

struct copilotToolRequest {
  std::string ToolCallID;
  std::string Name;
  std::optional<json::Value> Arguments;
};
constexpr auto FieldsOf(const copilotToolRequest*) {
  return json::Fields{
      json::Member{"toolCallId", &copilotToolRequest::ToolCallID},
      json::Member{"name", &copilotToolRequest::Name},
      json::Member{"arguments", &copilotToolRequest::Arguments},
  };
}

struct copilotAssistantMessage {
  std::string Content;
  std::vector<copilotToolRequest> ToolRequests;
  int64_t OutputTokens = 0;
  std::string ReasoningText;
};
constexpr auto FieldsOf(const copilotAssistantMessage*) {
  return json::Fields{
      json::Member{"content", &copilotAssistantMessage::Content},
      json::Member{"toolRequests", &copilotAssistantMessage::ToolRequests},
      json::Member{"outputTokens", &copilotAssistantMessage::OutputTokens},
      json::Member{"reasoningText", &copilotAssistantMessage::ReasoningText},
  };
}

// "assistant.message_delta", "assistant.reasoning" and "assistant.reasoning_delta".
struct copilotDelta {
  std::string Content;
  std::string DeltaContent;
};
constexpr auto FieldsOf(const copilotDelta*) {
  return json::Fields{
      json::Member{"content", &copilotDelta::Content},
      json::Member{"deltaContent", &copilotDelta::DeltaContent},
  };
}

struct copilotToolResult {
  std::string Content;
};
constexpr auto FieldsOf(const copilotToolResult*) {
  return json::Fields{
      json::Member{"content", &copilotToolResult::Content},
  };
}

struct copilotToolExecComplete {
  std::string ToolCallID;
  std::string Model;
  bool Success = false;
  std::optional<copilotToolResult> Result;
  std::optional<copilotSessionNote> Error;
};
constexpr auto FieldsOf(const copilotToolExecComplete*) {
  return json::Fields{
      json::Member{"toolCallId", &copilotToolExecComplete::ToolCallID},
      json::Member{"model", &copilotToolExecComplete::Model},
      json::Member{"success", &copilotToolExecComplete::Success},
      json::Member{"result", &copilotToolExecComplete::Result},
      json::Member{"error", &copilotToolExecComplete::Error},
  };
}

Message typed(std::string_view type) {
  Message m;
  m.Type = std::string(type);
  return m;
}

Result drive(ProcessRun& run, const RunTuning& tuning, const ExecOptions& opts) {
  const auto start = std::chrono::steady_clock::now();
  process::Process& proc = run.process();
  auto watcher = run.ctx().OnDone([out = proc.Stdout()] { out->Close(); });
  // The driver's own warnings go to the process default logger.
  const base::log::Logger default_logger;

  copilotRunState state(opts.Model);
  {
    base::LineReader reader(proc.Stdout(), tuning.max_line.value_or(kDefaultMaxLine));
    for (;;) {
      auto line = reader.NextView(Context::Background());
      if (!line) {
        default_logger.Warn("copilot stdout scanner error", {{"err", line.error()}});
        break;
      }
      if (!*line) break;
      auto trimmed = text::TrimSpace(**line);
      if (trimmed.empty()) continue;
      auto parsed = json::ParseStrict(trimmed);
      base::Result<copilotEvent> ev =
          parsed ? json::FromValue<copilotEvent>(*parsed) : base::Fail(parsed.error());
      if (ev && !parsed->is_object()) ev = base::Fail(Error::New("not a JSON object"));
      if (!ev) {
        default_logger.Warn("copilot event parse failed",
                            {{"err", ev.error()}, {"line", std::string(trimmed)}});
        continue;
      }
      auto messages = handleCopilotEvent(state, ev->Type, ev->Data.value_or(json::Value()),
                                         ev->SessionID, ev->ExitCode);
      for (auto& m : messages) run.Emit(std::move(m));
    }
  }
  // Our closing of the pipe after cancellation is the reading's end, not a read error.
  proc.Stdout()->Close();
  process::ExitStatus exit = proc.Wait();
  watcher.Reset();
  const auto elapsed = std::chrono::steady_clock::now() - start;

  RunReport report;
  report.status = std::move(state.status);
  report.error = std::move(state.error);
  report.output = std::move(state.output);
  report.session_id = std::move(state.sessionID);
  report.usage = std::move(state.usage);
  return EndProcessRun(run, opts.Timeout, exit, elapsed, std::move(report),
                       {.stderr_label = "copilot"});
}

}  // namespace

std::string withCopilotExitCode(const std::string& errorText, int64_t exitCode) {
  std::string note = fmt::format("copilot exited with code {}", exitCode);
  std::string trimmed(text::TrimSpace(errorText));
  if (trimmed.empty()) return note;
  if (!text::Contains(trimmed, note)) return trimmed + "; " + note;
  return trimmed;
}

std::vector<Message> handleCopilotEvent(copilotRunState& state, const std::string& type,
                                        const json::Value& data, const std::string& sessionID,
                                        int64_t exitCode) {
  std::vector<Message> out;
  if (type == "session.start") {
    auto d = json::FromValue<copilotSessionStart>(data);
    if (!d) return out;
    if (!d->SelectedModel.empty()) state.model = d->SelectedModel;
    if (!d->SessionID.empty()) state.sessionID = d->SessionID;
  } else if (type == "session.warning" || type == "session.error") {
    auto d = json::FromValue<copilotSessionNote>(data);
    if (!d) return out;
    Message m = typed(kMessageLog);
    m.Level = type == "session.warning" ? "warn" : "error";
    m.Content = d->Message;
    if (type == "session.error") {
      state.status = std::string(kStatusFailed);
      state.error = d->Message;
    }
    out.push_back(std::move(m));
  } else if (type == "assistant.turn_start") {
    Message m = typed(kMessageStatus);
    m.Status = "running";
    out.push_back(std::move(m));
  } else if (type == "assistant.message_delta") {
    auto d = json::FromValue<copilotDelta>(data);
    if (!d || d->DeltaContent.empty()) return out;
    state.output += d->DeltaContent;
    Message m = typed(kMessageText);
    m.Content = d->DeltaContent;
    out.push_back(std::move(m));
  } else if (type == "assistant.message") {
    auto d = json::FromValue<copilotAssistantMessage>(data);
    if (!d) return out;
    if (const std::string& c = d->Content; !c.empty()) {
      // The deltas of this message were usually appended already: keep one copy, and separate
      // consecutive messages by a blank line.
      if (text::HasSuffix(state.output, c)) state.output.resize(state.output.size() - c.size());
      if (!state.output.empty() && !text::HasSuffix(state.output, "\n\n")) state.output += "\n\n";
      state.output += c;
    }
    if (d->OutputTokens > 0) {
      int64_t& sum = state.usage[state.model].OutputTokens;
      sum = SaturatingAdd(sum, d->OutputTokens);
    }
    if (!d->ReasoningText.empty()) {
      Message m = typed(kMessageThinking);
      m.Content = d->ReasoningText;
      out.push_back(std::move(m));
    }
    for (const auto& req : d->ToolRequests) {
      Message m = typed(kMessageToolUse);
      m.Tool = req.Name;
      m.CallID = req.ToolCallID;
      if (req.Arguments && req.Arguments->is_object()) m.Input = *req.Arguments;
      out.push_back(std::move(m));
    }
  } else if (type == "assistant.reasoning" || type == "assistant.reasoning_delta") {
    auto d = json::FromValue<copilotDelta>(data);
    if (!d) return out;
    std::string content = d->Content.empty() ? d->DeltaContent : d->Content;
    if (content.empty()) return out;
    Message m = typed(kMessageThinking);
    m.Content = std::move(content);
    out.push_back(std::move(m));
  } else if (type == "tool.execution_complete") {
    auto d = json::FromValue<copilotToolExecComplete>(data);
    if (!d) return out;
    if (!d->Model.empty()) state.model = d->Model;
    Message m = typed(kMessageToolResult);
    m.CallID = d->ToolCallID;
    if (d->Success) {
      if (d->Result) m.Output = d->Result->Content;
    } else if (d->Error) {
      m.Output = "Error: " + d->Error->Message;
    } else if (d->Result) {
      m.Output = d->Result->Content;
    }
    out.push_back(std::move(m));
  } else if (type == "result") {
    if (!sessionID.empty()) state.sessionID = sessionID;
    if (exitCode != 0) {
      state.status = std::string(kStatusFailed);
      state.error = withCopilotExitCode(state.error, exitCode);
    }
  }
  return out;
}

std::vector<std::string> buildCopilotArgs(const base::log::Logger& logger,
                                          const ExecOptions& opts) {
  std::vector<std::string> args = {"--output-format", "json", "--allow-all", "--no-ask-user"};
  auto pair = [&](const char* flag, const std::string& value) {
    if (value.empty()) return;
    args.push_back(flag);
    args.push_back(value);
  };
  pair("--model", opts.Model);
  pair("--resume", opts.ResumeSessionID);
  auto custom = filterCustomArgs(opts.CustomArgs, BlockedFlagsFor("copilot"), logger);
  args.insert(args.end(), custom.begin(), custom.end());
  return args;
}

base::Result<Session> CopilotTool::Execute(ToolParts& parts, const Context& ctx,
                                           const std::string& prompt, const ExecOptions& opts) {
  QV_ASSIGN_OR_RETURN(std::string resolved,
                      resolveExecutable(parts.Cfg.ExecutablePath, "copilot", "copilot"));
  ProcessSpec spec;
  spec.name = "copilot";
  spec.executable = std::move(resolved);
  spec.args = buildCopilotArgs(parts.Cfg.Logger, opts);
  spec.env = buildEnv(parts.Cfg.Env);
  // The prompt is written and the input closed by the process's own writer thread.
  spec.std_in = process::Stdio::Bytes(prompt);
  spec.clock = parts.Tuning.clock;
  spec.wait_delay = parts.Tuning.wait_delay.value_or(kDefaultWaitDelay);
  spec.stderr_prefix = "[copilot:stderr] ";
  return StartProcessRun(
      parts.Runs, ctx, parts.Cfg.Logger, prompt, opts, std::move(spec),
      [tuning = parts.Tuning, opts](ProcessRun& run) { return drive(run, tuning, opts); });
}

}  // namespace qv::agent::cli
