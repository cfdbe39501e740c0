#include "agent/cli/cursor.h"

#include <chrono>
#include <initializer_list>
#include <optional>
#include <utility>

#include "base/json_fields.h"
#include "base/line_reader.h"
#include "base/process.h"
#include "base/regex.h"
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

// The tool is stopped on purpose after its result; its output needs no long wait.
constexpr base::Duration kCursorWaitDelay = std::chrono::milliseconds(500);

// ---- Event records (decoded leniently; a member of the wrong JSON type drops the line) ----

struct cursorContentBlock {
  std::string Type;
  std::string Text;
  std::string ID;
  std::string Name;
  std::optional<json::Value> Input;
};
constexpr auto FieldsOf(const cursorContentBlock*) {
  return json::Fields{
      json::Member{"type", &cursorContentBlock::Type},
      json::Member{"text", &cursorContentBlock::Text},
      json::Member{"id", &cursorContentBlock::ID},
      json::Member{"name", &cursorContentBlock::Name},
      json::Member{"input", &cursorContentBlock::Input},
  };
}

struct cursorAssistantMessage {
  std::vector<cursorContentBlock> Content;
};
constexpr auto FieldsOf(const cursorAssistantMessage*) {
  return json::Fields{
      json::Member{"content", &cursorAssistantMessage::Content},
  };
}

struct cursorTextPart {
  std::string Text;
};
constexpr auto FieldsOf(const cursorTextPart*) {
  return json::Fields{json::Member{"text", &cursorTextPart::Text}};
}

struct cursorCacheTokens {
  int64_t Read = 0;
};
constexpr auto FieldsOf(const cursorCacheTokens*) {
  return json::Fields{json::Member{"read", &cursorCacheTokens::Read}};
}

struct cursorStepTokens {
  int64_t Input = 0;
  int64_t Output = 0;
  cursorCacheTokens Cache;
};
constexpr auto FieldsOf(const cursorStepTokens*) {
  return json::Fields{
      json::Member{"input", &cursorStepTokens::Input},
      json::Member{"output", &cursorStepTokens::Output},
      json::Member{"cache", &cursorStepTokens::Cache},
  };
}

struct cursorStepFinishPart {
  cursorStepTokens Tokens;
};
constexpr auto FieldsOf(const cursorStepFinishPart*) {
  return json::Fields{
      json::Member{"tokens", &cursorStepFinishPart::Tokens},
  };
}

struct cursorStreamEvent {
  std::string Type;
  std::string Subtype;
  std::string SessionID;
  std::string Model;
  std::optional<json::Value> Message;
  std::string ToolName;
  std::string ToolID;
  std::optional<json::Value> Parameters;
  std::string Output;
  std::string ResultText;
  bool IsError = false;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheReadTokens = 0;
  int64_t CacheWriteTokens = 0;
  std::optional<cursorUsage> Usage;
  std::string ErrorMsg;
  std::string Detail;
  std::optional<json::Value> Part;
};
constexpr auto FieldsOf(const cursorStreamEvent*) {
  return json::Fields{
      json::Member{"type", &cursorStreamEvent::Type},
      json::Member{"subtype", &cursorStreamEvent::Subtype},
      json::Member{"session_id", &cursorStreamEvent::SessionID},
      json::Member{"model", &cursorStreamEvent::Model},
      json::Member{"message", &cursorStreamEvent::Message},
      json::Member{"tool_name", &cursorStreamEvent::ToolName},
      json::Member{"tool_id", &cursorStreamEvent::ToolID},
      json::Member{"parameters", &cursorStreamEvent::Parameters},
      json::Member{"output", &cursorStreamEvent::Output},
      json::Member{"result", &cursorStreamEvent::ResultText},
      json::Member{"is_error", &cursorStreamEvent::IsError},
      json::Member{"inputTokens", &cursorStreamEvent::InputTokens},
      json::Member{"outputTokens", &cursorStreamEvent::OutputTokens},
      json::Member{"cacheReadTokens", &cursorStreamEvent::CacheReadTokens},
      json::Member{"cacheWriteTokens", &cursorStreamEvent::CacheWriteTokens},
      json::Member{"usage", &cursorStreamEvent::Usage},
      json::Member{"error", &cursorStreamEvent::ErrorMsg},
      json::Member{"detail", &cursorStreamEvent::Detail},
      json::Member{"part", &cursorStreamEvent::Part},
  };
}

// The first non-zero count among the aliases; a member of another type fails the whole object.
Status firstNonZero(const json::Value& v, std::initializer_list<std::string_view> keys,
                    int64_t& out) {
  out = 0;
  for (auto key : keys) {
    int64_t n = 0;
    QV_RETURN_IF_ERROR(json::ObjectReader(v).Field(key, n).Finish());
    if (n != 0) {
      out = n;
      break;
    }
  }
  return Ok();
}

std::string eventErrorText(const cursorStreamEvent& ev) {
  if (!ev.ErrorMsg.empty()) return ev.ErrorMsg;
  if (!ev.Detail.empty()) return ev.Detail;
  return ev.ResultText;
}

nlohmann::json objectOrNull(const std::optional<json::Value>& v) {
  if (v && v->is_object()) return *v;
  return nullptr;
}

Message textMessage(MessageType type, std::string content) {
  Message m;
  m.Type = std::move(type);
  m.Content = std::move(content);
  return m;
}

Result drive(ProcessRun& run, const RunTuning& tuning, const ExecOptions& opts) {
  const auto start = std::chrono::steady_clock::now();
  process::Process& proc = run.process();
  // The end of the run's context (cancellation, deadline, or our own stop after "result") closes
  // the output so that a blocked read ends at once.
  auto watcher = run.ctx().OnDone([out = proc.Stdout()] { out->Close(); });

  cursorStream stream(
      std::string(text::TrimSpace(opts.Model)), [&](Message m) { run.Emit(std::move(m)); },
      [&] { run.Cancel(); });
  {
    base::LineReader reader(proc.Stdout(), tuning.max_line.value_or(kDefaultMaxLine));
    for (;;) {
      auto line = reader.NextView(Context::Background());
      if (!line || !*line) break;  // end of output, an over-long line, a read error: not reported
      stream.HandleLine(**line);
    }
  }
  // Nothing more is read: a tool still writing gets a broken pipe instead of blocking.
  proc.Stdout()->Close();
  process::ExitStatus exit = proc.Wait();
  watcher.Reset();
  const auto elapsed = std::chrono::steady_clock::now() - start;

  RunReport report;
  report.status = stream.status();
  report.error = stream.error();
  report.output = stream.output();
  report.session_id = stream.session_id();
  report.usage = stream.usage();
  auto ctx_err = run.ctx().Err();
  const bool deadline = ctx_err && ctx_err->Is(base::kErrDeadlineExceeded);
  // Our own stop after the "result" event is a normal end, not a cancellation, and the exit it
  // brings about is no failure.
  return EndProcessRun(run, opts.Timeout, exit, elapsed, std::move(report),
                       {.context_decides = deadline || !stream.result_seen(),
                        .exit_decides = !stream.result_seen()});
}

}  // namespace

Status Decode(const json::Value& v, cursorUsage& out) {
  if (!v.is_object()) return json::ObjectReader(v).Finish();
  QV_RETURN_IF_ERROR(firstNonZero(v, {"input_tokens", "inputTokens"}, out.InputTokens));
  QV_RETURN_IF_ERROR(firstNonZero(v, {"output_tokens", "outputTokens"}, out.OutputTokens));
  QV_RETURN_IF_ERROR(firstNonZero(v,
                                  {"cached_input_tokens", "cachedInputTokens", "cacheReadTokens",
                                   "cache_read_input_tokens", "cacheReadInputTokens"},
                                  out.CacheReadInputTokens));
  QV_RETURN_IF_ERROR(firstNonZero(
      v, {"cacheWriteTokens", "cache_creation_input_tokens", "cacheCreationInputTokens"},
      out.CacheWriteInputTokens));
  return Ok();
}

std::vector<std::string> buildCursorArgs(const std::string& prompt, const base::log::Logger& logger,
                                         const ExecOptions& opts) {
  std::string p = opts.ForkSession ? "/btw " + std::string(text::TrimSpace(prompt)) : prompt;
  std::vector<std::string> args = {"-p", std::move(p), "--output-format", "stream-json", "--yolo"};
  auto pair = [&](const char* flag, const std::string& value) {
    if (value.empty()) return;
    args.push_back(flag);
    args.push_back(value);
  };
  pair("--workspace", opts.Cwd);
  pair("--model", opts.Model);
  pair("--resume", opts.ResumeSessionID);
  auto custom = filterCustomArgs(opts.CustomArgs, BlockedFlagsFor("cursor"), logger);
  args.insert(args.end(), custom.begin(), custom.end());
  return args;
}

std::string normalizeCursorStreamLine(std::string_view line) {
  static const base::regex::Regex kLabel =
      base::regex::Regex::MustCompile(R"(^(?i)(stdout|stderr)\s*[:=]?\s*)");
  line = text::TrimSpace(line);
  if (line.empty()) return "";
  if (auto m = kLabel.FindSubmatch(line)) {
    line = text::TrimSpace(line.substr((*m)[0].size()));
  }
  return std::string(line);
}

std::string cursorUsageModel(std::string_view eventModel, std::string_view requestedModel) {
  if (auto m = text::TrimSpace(eventModel); !m.empty()) return std::string(m);
  if (auto m = text::TrimSpace(requestedModel); !m.empty()) return std::string(m);
  return "cursor";
}

cursorStream::cursorStream(std::string requestedModel, Emit emit, std::function<void()> stop)
    : requested_model_(std::move(requestedModel)), emit_(std::move(emit)), stop_(std::move(stop)) {}

void cursorStream::HandleLine(std::string_view raw) {
  std::string line = normalizeCursorStreamLine(raw);
  if (line.empty() || line.front() != '{') return;
  auto parsed = json::ParseStrict(line);
  if (!parsed || !parsed->is_object()) return;
  auto decoded = json::FromValue<cursorStreamEvent>(*parsed);
  if (!decoded) return;
  cursorStreamEvent& ev = *decoded;

  if (auto sid = text::TrimSpace(ev.SessionID); !sid.empty()) session_id_ = std::string(sid);

  if (ev.Type == "system") {
    if (ev.Subtype == "init") {
      Message m;
      m.Type = std::string(kMessageStatus);
      m.Status = "running";
      emit_(std::move(m));
    } else if (ev.Subtype == "error") {
      std::string err = eventErrorText(ev);
      if (!err.empty()) emit_(textMessage(std::string(kMessageError), std::move(err)));
    }
  } else if (ev.Type == "text") {
    if (!ev.Part) return;
    auto part = json::FromValue<cursorTextPart>(*ev.Part);
    if (part && !part->Text.empty()) {
      output_ += part->Text;
      emit_(textMessage(std::string(kMessageText), part->Text));
    }
  } else if (ev.Type == "assistant") {
    if (!ev.Message) return;
    auto msg = json::FromValue<cursorAssistantMessage>(*ev.Message);
    if (!msg) return;
    for (auto& block : msg->Content) {
      if (block.Type == "text" || block.Type == "output_text") {
        if (block.Text.empty()) continue;
        output_ += block.Text;
        emit_(textMessage(std::string(kMessageText), std::move(block.Text)));
      } else if (block.Type == "thinking") {
        if (!block.Text.empty()) {
          emit_(textMessage(std::string(kMessageThinking), std::move(block.Text)));
        }
      } else if (block.Type == "tool_use") {
        Message m;
        m.Type = std::string(kMessageToolUse);
        m.Tool = block.Name;
        m.CallID = block.ID;
        m.Input = objectOrNull(block.Input);
        emit_(std::move(m));
      }
    }
  } else if (ev.Type == "tool_use") {
    Message m;
    m.Type = std::string(kMessageToolUse);
    m.Tool = ev.ToolName;
    m.CallID = ev.ToolID;
    m.Input = objectOrNull(ev.Parameters);
    emit_(std::move(m));
  } else if (ev.Type == "tool_result") {
    Message m;
    m.Type = std::string(kMessageToolResult);
    m.CallID = ev.ToolID;
    m.Output = ev.Output;
    emit_(std::move(m));
  } else if (ev.Type == "step_finish") {
    if (!ev.Part) return;
    auto part = json::FromValue<cursorStepFinishPart>(*ev.Part);
    if (!part) return;
    AddTokenUsage(step_usage_[cursorUsageModel(ev.Model, requested_model_)],
                  {part->Tokens.Input, part->Tokens.Output, part->Tokens.Cache.Read, 0});
  } else if (ev.Type == "error") {
    std::string err = eventErrorText(ev);
    if (!err.empty()) error_ = err;
    emit_(textMessage(std::string(kMessageError), std::move(err)));
  } else if (ev.Type == "result") {
    if (ev.IsError || ev.Subtype == "error") {
      status_ = std::string(kStatusFailed);
      error_ = eventErrorText(ev);
    }
    if (!ev.ResultText.empty() && output_.empty()) {
      output_ = ev.ResultText;
      emit_(textMessage(std::string(kMessageText), ev.ResultText));
    }
    const bool top_level = ev.InputTokens != 0 || ev.OutputTokens != 0 || ev.CacheReadTokens != 0 ||
                           ev.CacheWriteTokens != 0;
    std::string key = cursorUsageModel(ev.Model, requested_model_);
    if (top_level) {
      AddTokenUsage(result_usage_[key],
                    {ev.InputTokens, ev.OutputTokens, ev.CacheReadTokens, ev.CacheWriteTokens});
    } else if (ev.Usage) {
      AddTokenUsage(result_usage_[key],
                    {ev.Usage->InputTokens, ev.Usage->OutputTokens, ev.Usage->CacheReadInputTokens,
                     ev.Usage->CacheWriteInputTokens});
    }
    if (top_level || ev.Usage) result_usage_seen_ = true;
    result_seen_ = true;
    if (stop_) stop_();
  }
}

base::Result<Session> CursorTool::Execute(ToolParts& parts, const Context& ctx,
                                          const std::string& prompt, const ExecOptions& opts) {
  QV_ASSIGN_OR_RETURN(std::string resolved,
                      resolveExecutable(parts.Cfg.ExecutablePath, "cursor-agent", "cursor-agent"));
  ProcessSpec spec;
  spec.name = "cursor-agent";
  spec.pipe_name = "cursor";
  spec.executable = std::move(resolved);
  spec.args = buildCursorArgs(prompt, parts.Cfg.Logger, opts);
  spec.env = buildEnv(parts.Cfg.Env);
  spec.clock = parts.Tuning.clock;
  spec.wait_delay = parts.Tuning.wait_delay.value_or(kCursorWaitDelay);
  spec.stderr_prefix = "[cursor:stderr] ";
  return StartProcessRun(
      parts.Runs, ctx, parts.Cfg.Logger, prompt, opts, std::move(spec),
      [tuning = parts.Tuning, opts](ProcessRun& run) { return drive(run, tuning, opts); });
}

}  // namespace qv::agent::cli
