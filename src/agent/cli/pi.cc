#include "agent/cli/pi.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <utility>

#include "base/fs.h"
#include "base/json_fields.h"
#include "base/line_reader.h"
#include "base/process.h"
#include "base/text.h"
#include "agent/custom_args.h"
#include "agent/env.h"
#include "agent/cli/pi_sanitize.h"
#include "agent/plumbing.h"
#include "agent/process_run.h"
#include "agent/run_end.h"
#include "agent/usage_sum.h"

namespace qv::agent::cli {

namespace json = qv::base::json;
namespace process = base::process;
namespace text = base::text;
namespace fs = base::fs;

constexpr auto FieldsOf(const piUsage*) {
  return json::Fields{
      json::Member{"input", &piUsage::Input},
      json::Member{"output", &piUsage::Output},
      json::Member{"cacheRead", &piUsage::CacheRead},
      json::Member{"cacheWrite", &piUsage::CacheWrite},
  };
}

constexpr auto FieldsOf(const piMessage*) {
  return json::Fields{
      json::Member{"model", &piMessage::Model},
      json::Member{"usage", &piMessage::Usage},
      json::Member{"stopReason", &piMessage::StopReason},
      json::Member{"errorMessage", &piMessage::ErrorMessage},
  };
}

namespace {

// A pi event line may carry a whole session's messages.
constexpr size_t kPiMaxLine = size_t{32} << 20;

struct piAssistantMessageEvent {
  std::string Type;
  std::string Delta;
};
constexpr auto FieldsOf(const piAssistantMessageEvent*) {
  return json::Fields{
      json::Member{"type", &piAssistantMessageEvent::Type},
      json::Member{"delta", &piAssistantMessageEvent::Delta},
  };
}

struct piStreamEvent {
  std::string Type;
  std::optional<piAssistantMessageEvent> AssistantMessageEvent;
  std::string ToolCallID;
  std::string ToolName;
  std::optional<json::Value> Args;
  std::optional<json::Value> Result;
  std::optional<json::Value> Message;
  bool Success = false;
  std::string FinalError;
};
constexpr auto FieldsOf(const piStreamEvent*) {
  return json::Fields{
      json::Member{"type", &piStreamEvent::Type},
      json::Member{"assistantMessageEvent", &piStreamEvent::AssistantMessageEvent},
      json::Member{"toolCallId", &piStreamEvent::ToolCallID},
      json::Member{"toolName", &piStreamEvent::ToolName},
      json::Member{"args", &piStreamEvent::Args},
      json::Member{"result", &piStreamEvent::Result},
      json::Member{"message", &piStreamEvent::Message},
      json::Member{"success", &piStreamEvent::Success},
      json::Member{"finalError", &piStreamEvent::FinalError},
  };
}

Message typed(std::string_view type) {
  Message m;
  m.Type = std::string(type);
  return m;
}

Result drive(ProcessRun& run, const RunTuning& tuning, const ExecOptions& opts,
             const std::string& sessionFile) {
  const auto start = std::chrono::steady_clock::now();
  process::Process& proc = run.process();
  auto watcher = run.ctx().OnDone([out = proc.Stdout()] { out->Close(); });

  piStream stream(opts.Model, [&](Message m) { run.Emit(std::move(m)); });
  {
    base::LineReader reader(proc.Stdout(), tuning.max_line.value_or(kPiMaxLine));
    for (;;) {
      auto line = reader.NextView(Context::Background());
      if (!line || !*line) break;  // end of output, an over-long line, a read error: not reported
      stream.HandleLine(**line);
    }
  }
  proc.Stdout()->Close();
  stream.Finish();
  process::ExitStatus exit = proc.Wait();
  watcher.Reset();
  const auto elapsed = std::chrono::steady_clock::now() - start;

  RunReport report;
  report.status = stream.status();
  report.error = stream.error();
  report.output = stream.output();
  report.session_id = sessionFile;
  report.usage = stream.usage();
  return EndProcessRun(run, opts.Timeout, exit, elapsed, std::move(report));
}

}  // namespace

std::optional<piMessage> decodePiMessage(const std::optional<json::Value>& raw) {
  if (!raw || raw->is_null()) return std::nullopt;
  auto m = json::FromValue<piMessage>(*raw);
  if (!m || !raw->is_object()) return std::nullopt;
  return *m;
}

std::string decodePiString(const std::optional<json::Value>& raw) {
  if (!raw) return "";
  if (raw->is_string()) return raw->get<std::string>();
  std::string s = json::Compact(*raw);
  size_t b = s.find_first_not_of('"');
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of('"');
  return s.substr(b, e - b + 1);
}

std::string decodePiResult(const std::optional<json::Value>& raw) {
  if (!raw) return "";
  if (raw->is_string()) return raw->get<std::string>();
  return json::Compact(*raw);
}

piStream::piStream(std::string requestedModel, Emit emit)
    : requested_model_(std::move(requestedModel)), emit_(std::move(emit)) {}

void piStream::fail(const std::string& text) {
  if (status_ != kStatusCompleted) return;  // the first failure wins
  status_ = std::string(kStatusFailed);
  error_ = text;
}

void piStream::emitText(std::string text) {
  if (text.empty()) return;
  output_ += text;
  Message m = typed(kMessageText);
  m.Content = std::move(text);
  emit_(std::move(m));
}

void piStream::HandleLine(std::string_view raw) {
  auto line = text::TrimSpace(raw);
  if (line.empty()) return;
  auto parsed = json::ParseStrict(line);
  if (!parsed || !parsed->is_object()) return;
  auto decoded = json::FromValue<piStreamEvent>(*parsed);
  if (!decoded) return;
  piStreamEvent& ev = *decoded;

  if (ev.Type == "agent_start") {
    Message m = typed(kMessageStatus);
    m.Status = "running";
    emit_(std::move(m));
  } else if (ev.Type == "turn_start") {
    // The run's output is the answer of its last turn; text held back from an earlier turn goes.
    output_.clear();
    pending_.clear();
  } else if (ev.Type == "message_update") {
    if (!ev.AssistantMessageEvent) return;
    const auto& delta = *ev.AssistantMessageEvent;
    if (delta.Type == "text_delta") {
      emitText(drainPiTextBuffer(pending_, delta.Delta));
    } else if (delta.Type == "thinking_delta" && !delta.Delta.empty()) {
      Message m = typed(kMessageThinking);
      m.Content = delta.Delta;
      emit_(std::move(m));
    }
  } else if (ev.Type == "tool_execution_start") {
    Message m = typed(kMessageToolUse);
    m.Tool = ev.ToolName;
    m.CallID = ev.ToolCallID;
    if (ev.Args && ev.Args->is_object()) m.Input = *ev.Args;
    emit_(std::move(m));
  } else if (ev.Type == "tool_execution_end") {
    Message m = typed(kMessageToolResult);
    m.CallID = ev.ToolCallID;
    m.Output = decodePiResult(ev.Result);
    emit_(std::move(m));
  } else if (ev.Type == "turn_end" || ev.Type == "message_end") {
    auto msg = decodePiMessage(ev.Message);
    if (!msg) return;
    if (!msg->StopReason.empty()) {
      last_stop_reason_ = msg->StopReason;
      last_error_message_ = msg->ErrorMessage;
    }
    if (ev.Type == "turn_end" && msg->Usage) {
      std::string key = !msg->Model.empty()         ? msg->Model
                        : !requested_model_.empty() ? requested_model_
                                                    : "unknown";
      AddTokenUsage(usage_[key], {msg->Usage->Input, msg->Usage->Output, msg->Usage->CacheRead,
                                  msg->Usage->CacheWrite});
    }
  } else if (ev.Type == "auto_retry_end") {
    if (!ev.Success) {
      fail(ev.FinalError.empty() ? "pi exhausted automatic retries" : ev.FinalError);
    }
  } else if (ev.Type == "error") {
    std::string text = decodePiString(ev.Message);
    Message m = typed(kMessageError);
    m.Content = text;
    emit_(std::move(m));
    fail(text);
  }
}

void piStream::Finish() {
  emitText(flushPiTextBuffer(pending_));
  if (last_stop_reason_ == "error" || last_stop_reason_ == "aborted") {
    fail(!last_error_message_.empty()
             ? last_error_message_
             : fmt::format("pi turn ended with stop reason {}", text::Quote(last_stop_reason_)));
  }
}

std::pair<std::string, std::string> splitPiModel(std::string_view model) {
  model = text::TrimSpace(model);
  size_t slash = model.find('/');
  if (slash == std::string_view::npos) return {"", std::string(model)};
  return {std::string(text::TrimSpace(model.substr(0, slash))),
          std::string(text::TrimSpace(model.substr(slash + 1)))};
}

std::vector<std::string> buildPiArgs(const std::string& sessionFile,
                                     const base::log::Logger& logger, const ExecOptions& opts) {
  std::vector<std::string> args = {"-p", "--mode", "json"};
  if (!sessionFile.empty()) {
    args.push_back("--session");
    args.push_back(sessionFile);
  }
  if (!opts.Model.empty()) {
    auto [provider, name] = splitPiModel(opts.Model);
    if (!provider.empty()) {
      args.push_back("--provider");
      args.push_back(provider);
    }
    if (!name.empty()) {
      args.push_back("--model");
      args.push_back(name);
    }
  }
  if (!opts.SystemPrompt.empty()) {
    args.push_back("--append-system-prompt");
    args.push_back(opts.SystemPrompt);
  }
  auto custom = filterCustomArgs(opts.CustomArgs, BlockedFlagsFor("pi"), logger);
  args.insert(args.end(), custom.begin(), custom.end());
  return args;
}

base::Result<std::string> piSessionDir() {
  auto home = fs::HomeDir();
  if (!home) return base::Fail(home.error());
  return fs::Join(*home, ".quorvantel", "pi-sessions");
}

std::string piSessionFileName(base::TimePoint t) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  return fmt::format("{}.{:09d}.jsonl", buf, nanos);
}

base::Result<std::string> newPiSessionPath() {
  QV_ASSIGN_OR_RETURN(std::string dir, piSessionDir());
  return fs::Join(dir, piSessionFileName(base::RealClock().Now()));
}

base::Result<std::string> choosePiSessionFile(const std::string& dir, const std::string& resume) {
  const std::string root = fs::Clean(dir);
  auto refuse = [&] {
    return base::Fail(Errorf("session {} is not a file inside {}", text::Quote(resume), root));
  };
  const std::string path = fs::Clean(resume);
  if (!fs::IsAbs(path) || !fs::IsWithin(root, path) || path == root) return refuse();
  // No symbolic link below the session directory may lead the tool elsewhere.
  auto rel = fs::Rel(root, path);
  if (!rel) return refuse();
  std::string cur = root;
  for (const auto& part : text::Split(*rel, "/")) {
    cur = fs::Join(cur, part);
    auto info = fs::Lstat(cur);
    if (!info) break;  // the rest does not exist yet and will be created
    if (info->IsSymlink()) return refuse();
    if (cur != path && !info->IsDir()) return refuse();
    if (cur == path && !info->IsRegular()) return refuse();
  }
  return path;
}

base::Status ensurePiSessionFile(const std::string& path) {
  QV_RETURN_IF_ERROR(fs::MakeDirs(fs::Dir(path), fs::kDirMode));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, fs::kFileMode);
  if (fd < 0) return base::Fail(fs::MakePathError("open", path, errno));
  ::close(fd);
  return Ok();
}

base::Result<Session> PiTool::Execute(ToolParts& parts, const Context& ctx,
                                      const std::string& prompt, const ExecOptions& opts) {
  QV_ASSIGN_OR_RETURN(std::string resolved,
                      resolveExecutable(parts.Cfg.ExecutablePath, "pi", "pi"));

  auto dir = piSessionDir();
  if (!dir) return base::Fail(Wrapf(dir.error(), "pi session path: {}", dir.error()));
  std::string session_file;
  if (opts.ResumeSessionID.empty()) {
    session_file = fs::Join(*dir, piSessionFileName(base::RealClock().Now()));
  } else {
    auto chosen = choosePiSessionFile(*dir, opts.ResumeSessionID);
    if (!chosen) return base::Fail(Wrapf(chosen.error(), "pi session file: {}", chosen.error()));
    session_file = *chosen;
  }
  if (auto st = ensurePiSessionFile(session_file); !st) {
    return base::Fail(Wrapf(st.error(), "pi session file: {}", st.error()));
  }

  ProcessSpec spec;
  spec.name = "pi";
  spec.executable = std::move(resolved);
  spec.args = buildPiArgs(session_file, parts.Cfg.Logger, opts);
  spec.env = buildEnv(parts.Cfg.Env);
  // The prompt is written and the input closed by the process's own writer thread.
  spec.std_in = process::Stdio::Bytes(prompt);
  spec.clock = parts.Tuning.clock;
  spec.wait_delay = parts.Tuning.wait_delay.value_or(kDefaultWaitDelay);
  spec.stderr_prefix = "[pi:stderr] ";
  return StartProcessRun(parts.Runs, ctx, parts.Cfg.Logger, prompt, opts, std::move(spec),
                         [tuning = parts.Tuning, opts, session_file](ProcessRun& run) {
                           return drive(run, tuning, opts, session_file);
                         });
}

}  // namespace qv::agent::cli
