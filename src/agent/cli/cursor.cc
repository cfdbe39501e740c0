/*
 * Runs the cursor-agent command line tool and turns its stream of JSON lines into Messages and one
 * final Result. Execute resolves the binary, fills a ProcessSpec and hands Drive to
 * StartProcessRun. Drive feeds each output line to a CursorStream, whose HandleLine emits messages
 * at once and gathers output, session id, status, error and token counts. A "result" event calls
 * back into the run to cancel it, which closes the output and ends the reading. Only after the
 * process has exited does Drive copy the gathered state into the report for EndProcessRun.
 */
#include "agent/cli/cursor.h"

#include <chrono>
#include <initializer_list>
#include <optional>
#include <utility>

#include "base/json_fields.h"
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

struct CursorContentBlock {
  std::string Type;
  std::string Text;
  std::string ID;
  std::string Name;
  // Kept as raw JSON so that an input of an unexpected shape does not fail the whole message;
  // ObjectOrNull sorts it out later.
  std::optional<json::Value> Input;
};
constexpr auto FieldsOf(const CursorContentBlock*) {
  return json::Fields{
      json::Member{"type", &CursorContentBlock::Type},
      json::Member{"text", &CursorContentBlock::Text},
      json::Member{"id", &CursorContentBlock::ID},
      json::Member{"name", &CursorContentBlock::Name},
      json::Member{"input", &CursorContentBlock::Input},
  };
}

struct CursorAssistantMessage {
  std::vector<CursorContentBlock> Content;
};
constexpr auto FieldsOf(const CursorAssistantMessage*) {
  return json::Fields{
      json::Member{"content", &CursorAssistantMessage::Content},
  };
}

struct CursorTextPart {
  std::string Text;
};
constexpr auto FieldsOf(const CursorTextPart*) {
  return json::Fields{json::Member{"text", &CursorTextPart::Text}};
}

// Only reads are decoded here, so usage taken from "step_finish" events has a cache write count of
// 0.
struct CursorCacheTokens {
  int64_t Read = 0;
};
constexpr auto FieldsOf(const CursorCacheTokens*) {
  return json::Fields{json::Member{"read", &CursorCacheTokens::Read}};
}

struct CursorStepTokens {
  int64_t Input = 0;
  int64_t Output = 0;
  CursorCacheTokens Cache;
};
constexpr auto FieldsOf(const CursorStepTokens*) {
  return json::Fields{
      json::Member{"input", &CursorStepTokens::Input},
      json::Member{"output", &CursorStepTokens::Output},
      json::Member{"cache", &CursorStepTokens::Cache},
  };
}

struct CursorStepFinishPart {
  CursorStepTokens Tokens;
};
constexpr auto FieldsOf(const CursorStepFinishPart*) {
  return json::Fields{
      json::Member{"tokens", &CursorStepFinishPart::Tokens},
  };
}

// One flat record serves all event types; members an event does not carry keep their defaults.
// Message and Part stay raw because their shape depends on Type, and the branch that needs them
// decodes them. A bad part therefore loses only that payload:
// {"type":"text","session_id":"s","part":{"text":5}} still records the session id.
struct CursorStreamEvent {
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
  // Filled through Decode(CursorUsage). Presence matters apart from the counts: an object with
  // only zeros still makes the result table the one that is reported.
  std::optional<CursorUsage> Usage;
  std::string ErrorMsg;
  std::string Detail;
  std::optional<json::Value> Part;
};
constexpr auto FieldsOf(const CursorStreamEvent*) {
  return json::Fields{
      json::Member{"type", &CursorStreamEvent::Type},
      json::Member{"subtype", &CursorStreamEvent::Subtype},
      json::Member{"session_id", &CursorStreamEvent::SessionID},
      json::Member{"model", &CursorStreamEvent::Model},
      json::Member{"message", &CursorStreamEvent::Message},
      json::Member{"tool_name", &CursorStreamEvent::ToolName},
      json::Member{"tool_id", &CursorStreamEvent::ToolID},
      json::Member{"parameters", &CursorStreamEvent::Parameters},
      json::Member{"output", &CursorStreamEvent::Output},
      json::Member{"result", &CursorStreamEvent::ResultText},
      json::Member{"is_error", &CursorStreamEvent::IsError},
      json::Member{"inputTokens", &CursorStreamEvent::InputTokens},
      json::Member{"outputTokens", &CursorStreamEvent::OutputTokens},
      json::Member{"cacheReadTokens", &CursorStreamEvent::CacheReadTokens},
      json::Member{"cacheWriteTokens", &CursorStreamEvent::CacheWriteTokens},
      json::Member{"usage", &CursorStreamEvent::Usage},
      json::Member{"error", &CursorStreamEvent::ErrorMsg},
      json::Member{"detail", &CursorStreamEvent::Detail},
      json::Member{"part", &CursorStreamEvent::Part},
  };
}

// The first non-zero count among the aliases; a member of another type fails the whole object.
Status FirstNonZero(const json::Value& v, std::initializer_list<std::string_view> keys,
                    int64_t& out) {
  out = 0;
  for (auto key : keys) {
    // Each alias is read on its own, and a missing one leaves n at 0, so the search goes on. For
    // {"input_tokens":0,"inputTokens":7} the first pass gives 0 and the second gives 7. Aliases
    // after the first non-zero one are not read, so their type is not checked either.
    int64_t n = 0;
    QV_RETURN_IF_ERROR(json::ObjectReader(v).Field(key, n).Finish());
    if (n != 0) {
      out = n;
      break;
    }
  }
  return Ok();
}

// Picks the most specific text present: "error", then "detail", then "result". It may return an
// empty string, and each caller decides what that means.
std::string EventErrorText(const CursorStreamEvent& ev) {
  if (!ev.ErrorMsg.empty()) return ev.ErrorMsg;
  if (!ev.Detail.empty()) return ev.Detail;
  return ev.ResultText;
}

// Tool input is passed on only when it is a JSON object; an array such as [1], a scalar or an
// absent value becomes null.
nlohmann::json ObjectOrNull(const std::optional<json::Value>& v) {
  if (v && v->is_object()) return *v;
  return nullptr;
}

Message TextMessage(MessageType type, std::string content) {
  Message m;
  m.Type = std::move(type);
  m.Content = std::move(content);
  return m;
}

// Runs one tool process to its end and returns its result. The order matters: read until the
// output ends, close it, wait for the exit, and only then read the stream's state and the
// context's error.
Result Drive(ProcessRun& run, const RunTuning& tuning, const ExecOptions& opts) {
  const auto start = std::chrono::steady_clock::now();
  process::Process& proc = run.Process();
  // The end of the run's context (cancellation, deadline, or our own stop after "result") closes
  // the output so that a blocked read ends at once.
  auto watcher = run.Ctx().OnDone([out = proc.Stdout()] { out->Close(); });

  // Both callbacks hold run by reference, which is sound because the stream is a local of this
  // function and is called only from the reading loop below.
  CursorStream stream(
      std::string(text::TrimSpace(opts.Model)), [&](Message m) { run.Emit(std::move(m)); },
      [&] { run.Cancel(); });
  // An over-long line or a read error ends the reading unreported.
  (void)ReadOutputLines(proc.Stdout(), tuning.MaxLine.value_or(kDefaultMaxLine),
                        [&](std::string_view line) { stream.HandleLine(line); });
  // Nothing more is read: a tool still writing gets a broken pipe instead of blocking.
  proc.Stdout()->Close();
  process::ExitStatus exit = proc.Wait();
  // The watcher stays registered until the process has exited, so a cancellation at any point up
  // to then still closes the output.
  watcher.Reset();
  const auto elapsed = std::chrono::steady_clock::now() - start;

  RunReport report;
  report.Status = stream.Status();
  report.Error = stream.Error();
  report.Output = stream.Output();
  report.SessionID = stream.SessionID();
  report.Usage = stream.Usage();
  auto ctx_err = run.Ctx().Err();
  // Our own stop also ends the context, so an error there is not enough to tell how the run went.
  // With a result seen and no deadline, both flags below are false and the stream's status stands.
  // Without a result both are true, so a cancellation or an exit status 3 decides. A passed
  // deadline counts even after a result.
  const bool deadline = ctx_err && ctx_err->Is(base::kErrDeadlineExceeded);
  // Our own stop after the "result" event is a normal end, not a cancellation, and the exit it
  // brings about is no failure.
  return EndProcessRun(
      run, opts.Timeout, exit, elapsed, std::move(report),
      {.ContextDecides = deadline || !stream.ResultSeen(), .ExitDecides = !stream.ResultSeen()});
}

}  // namespace

// Tries several spellings for each count. The first error ends the decoding, and counts read
// before it stay in out. As a member of CursorStreamEvent, a usage that fails here drops the whole
// event.
Status Decode(const json::Value& v, CursorUsage& out) {
  if (!v.is_object()) return json::ObjectReader(v).Finish();
  QV_RETURN_IF_ERROR(FirstNonZero(v, {"input_tokens", "inputTokens"}, out.InputTokens));
  QV_RETURN_IF_ERROR(FirstNonZero(v, {"output_tokens", "outputTokens"}, out.OutputTokens));
  // The aliases are alternatives and are not summed, so an object that gives the same count under
  // two names is counted once.
  QV_RETURN_IF_ERROR(FirstNonZero(v,
                                  {"cached_input_tokens", "cachedInputTokens", "cacheReadTokens",
                                   "cache_read_input_tokens", "cacheReadInputTokens"},
                                  out.CacheReadInputTokens));
  QV_RETURN_IF_ERROR(FirstNonZero(
      v, {"cacheWriteTokens", "cache_creation_input_tokens", "cacheCreationInputTokens"},
      out.CacheWriteInputTokens));
  return Ok();
}

std::vector<std::string> BuildCursorArgs(const std::string& prompt, const base::log::Logger& logger,
                                         const ExecOptions& opts) {
  // Only the fork form trims the prompt: "  fix it\n" becomes "/btw fix it", while a plain run
  // passes the text unchanged.
  std::string p = opts.ForkSession ? "/btw " + std::string(text::TrimSpace(prompt)) : prompt;
  std::vector<std::string> args = {"-p", std::move(p), "--output-format", "stream-json", "--yolo"};
  // Leaves out flag and value together when the value is empty; a flag without its value would
  // take the next argument as its own.
  auto pair = [&](const char* flag, const std::string& value) {
    if (value.empty()) return;
    args.push_back(flag);
    args.push_back(value);
  };
  pair("--workspace", opts.Cwd);
  pair("--model", opts.Model);
  pair("--resume", opts.ResumeSessionID);
  // Custom arguments go last and pass through the filter first, so they cannot repeat flags this
  // function controls, such as --output-format, on which the parsing of the output depends.
  auto custom = FilterCustomArgs(opts.CustomArgs, BlockedFlagsFor("cursor"), logger);
  args.insert(args.end(), custom.begin(), custom.end());
  return args;
}

std::string NormalizeCursorStreamLine(std::string_view line) {
  // Compiled once, on first use. The match is anchored at the start, ignores case and takes the
  // separator with the spaces around it, so for StdErr  =  {"a":1} everything before the brace is
  // cut. The separator is optional.
  static const base::regex::Regex kLabel =
      base::regex::Regex::MustCompile(R"(^(?i)(stdout|stderr)\s*[:=]?\s*)");
  line = text::TrimSpace(line);
  if (line.empty()) return "";
  if (auto m = kLabel.FindSubmatch(line)) {
    line = text::TrimSpace(line.substr((*m)[0].size()));
  }
  return std::string(line);
}

// The result is never empty, so it can serve directly as a key in the usage tables.
std::string CursorUsageModel(std::string_view event_model, std::string_view requested_model) {
  if (auto m = text::TrimSpace(event_model); !m.empty()) return std::string(m);
  if (auto m = text::TrimSpace(requested_model); !m.empty()) return std::string(m);
  return "cursor";
}

// stop may be empty, since it is checked before the call; emit is called unchecked and must be a
// valid function.
CursorStream::CursorStream(std::string requested_model, Emit emit, std::function<void()> stop)
    : requested_model_(std::move(requested_model)),
      emit_(std::move(emit)),
      stop_(std::move(stop)) {}

// Normalizes, parses and dispatches one line. Lines that are not a decodable JSON object are
// skipped silently, since the tool may mix plain text into its output; event types without a
// branch change nothing but the session id.
void CursorStream::HandleLine(std::string_view raw) {
  std::string line = NormalizeCursorStreamLine(raw);
  if (line.empty() || line.front() != '{') return;
  auto parsed = json::ParseStrict(line);
  if (!parsed || !parsed->is_object()) return;
  auto decoded = json::FromValue<CursorStreamEvent>(*parsed);
  if (!decoded) return;
  CursorStreamEvent& ev = *decoded;

  // Done before the dispatch because an event of whatever type may carry the id. The last
  // non-blank id wins, and a blank one does not erase it.
  if (auto sid = text::TrimSpace(ev.SessionID); !sid.empty()) session_id_ = std::string(sid);

  if (ev.Type == "system") {
    if (ev.Subtype == "init") {
      Message m;
      m.Type = std::string(kMessageStatus);
      m.Status = "running";
      emit_(std::move(m));
    } else if (ev.Subtype == "error") {
      // Only reported as a message, and only if there is a text; the run's status and error stay
      // as they are.
      std::string err = EventErrorText(ev);
      if (!err.empty()) emit_(TextMessage(std::string(kMessageError), std::move(err)));
    }
  } else if (ev.Type == "text") {
    if (!ev.Part) return;
    auto part = json::FromValue<CursorTextPart>(*ev.Part);
    if (part && !part->Text.empty()) {
      output_ += part->Text;
      emit_(TextMessage(std::string(kMessageText), part->Text));
    }
  } else if (ev.Type == "assistant") {
    if (!ev.Message) return;
    auto msg = json::FromValue<CursorAssistantMessage>(*ev.Message);
    if (!msg) return;
    for (auto& block : msg->Content) {
      if (block.Type == "text" || block.Type == "output_text") {
        if (block.Text.empty()) continue;
        // The append must come before the move in the next line, which leaves block.Text
        // unspecified.
        output_ += block.Text;
        emit_(TextMessage(std::string(kMessageText), std::move(block.Text)));
      } else if (block.Type == "thinking") {
        // Thinking is passed on as a message but kept out of output_, so it does not become part
        // of the final answer.
        if (!block.Text.empty()) {
          emit_(TextMessage(std::string(kMessageThinking), std::move(block.Text)));
        }
      } else if (block.Type == "tool_use") {
        Message m;
        m.Type = std::string(kMessageToolUse);
        m.Tool = block.Name;
        m.CallID = block.ID;
        m.Input = ObjectOrNull(block.Input);
        emit_(std::move(m));
      }
    }
  } else if (ev.Type == "tool_use") {
    Message m;
    m.Type = std::string(kMessageToolUse);
    m.Tool = ev.ToolName;
    m.CallID = ev.ToolID;
    m.Input = ObjectOrNull(ev.Parameters);
    emit_(std::move(m));
  } else if (ev.Type == "tool_result") {
    Message m;
    m.Type = std::string(kMessageToolResult);
    // No tool name is set here; CallID is what ties the result to its earlier tool use.
    m.CallID = ev.ToolID;
    m.Output = ev.Output;
    emit_(std::move(m));
  } else if (ev.Type == "step_finish") {
    if (!ev.Part) return;
    auto part = json::FromValue<CursorStepFinishPart>(*ev.Part);
    if (!part) return;
    // Indexing creates a zeroed entry for a new model, and the counts of later steps are added to
    // it. Two steps of m1 with inputs 10 and 5 give 15.
    AddTokenUsage(step_usage_[CursorUsageModel(ev.Model, requested_model_)],
                  {part->Tokens.Input, part->Tokens.Output, part->Tokens.Cache.Read, 0});
  } else if (ev.Type == "error") {
    std::string err = EventErrorText(ev);
    // An event without a text keeps the earlier error but is still emitted. The status does not
    // change here, so a run can end completed with an error text. The string is copied because the
    // next line moves it.
    if (!err.empty()) error_ = err;
    emit_(TextMessage(std::string(kMessageError), std::move(err)));
  } else if (ev.Type == "result") {
    if (ev.IsError || ev.Subtype == "error") {
      status_ = std::string(kStatusFailed);
      // Unlike an "error" event, a failed result replaces the earlier error text even with an
      // empty one.
      error_ = EventErrorText(ev);
    }
    // The result repeats the text that was streamed, so it is used only when nothing has been
    // collected. After "Hel" and "lo", a result of "Hello" adds nothing.
    if (!ev.ResultText.empty() && output_.empty()) {
      output_ = ev.ResultText;
      emit_(TextMessage(std::string(kMessageText), ev.ResultText));
    }
    // Counts on the event itself take precedence over its usage object: with inputTokens 3 and a
    // usage of 99, 3 is recorded. Adding both would count the same tokens twice.
    const bool top_level = ev.InputTokens != 0 || ev.OutputTokens != 0 || ev.CacheReadTokens != 0 ||
                           ev.CacheWriteTokens != 0;
    std::string key = CursorUsageModel(ev.Model, requested_model_);
    if (top_level) {
      AddTokenUsage(result_usage_[key],
                    {ev.InputTokens, ev.OutputTokens, ev.CacheReadTokens, ev.CacheWriteTokens});
    } else if (ev.Usage) {
      AddTokenUsage(result_usage_[key],
                    {ev.Usage->InputTokens, ev.Usage->OutputTokens, ev.Usage->CacheReadInputTokens,
                     ev.Usage->CacheWriteInputTokens});
    }
    // Switches Usage() from the step table to the result table for good. A result without counts
    // leaves the step totals in force.
    if (top_level || ev.Usage) result_usage_seen_ = true;
    result_seen_ = true;
    // Called last, when the result's status, text and usage are already stored.
    if (stop_) stop_();
  }
}

base::Result<Session> CursorTool::Execute(ToolParts& parts, const Context& ctx,
                                          const std::string& prompt, const ExecOptions& opts) {
  // Resolved first, so a missing executable is returned as an error before a process or run
  // exists.
  QV_ASSIGN_OR_RETURN(std::string resolved,
                      ResolveExecutable(parts.Cfg.ExecutablePath, "cursor-agent", "cursor-agent"));
  ProcessSpec spec;
  spec.Name = "cursor-agent";
  // Name appears in run messages such as "cursor-agent exited with error", while PipeName is the
  // shorter word used in pipe errors.
  spec.PipeName = "cursor";
  spec.Executable = std::move(resolved);
  spec.Args = BuildCursorArgs(prompt, parts.Cfg.Logger, opts);
  spec.Env = BuildEnv(parts.Cfg.Env);
  spec.Clock = parts.Tuning.Clock;
  spec.WaitDelay = parts.Tuning.WaitDelay.value_or(kCursorWaitDelay);
  spec.StderrPrefix = "[cursor:stderr] ";
  // The run goes on after Execute has returned, so the callback keeps its own copies of the tuning
  // and the options.
  return StartProcessRun(
      parts.Runs, ctx, parts.Cfg.Logger, prompt, opts, std::move(spec),
      [tuning = parts.Tuning, opts](ProcessRun& run) { return Drive(run, tuning, opts); });
}

}  // namespace qv::agent::cli
