#include "agent/cli/vuzodave.h"

#include <charconv>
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

constexpr base::Duration kVersionTimeout = std::chrono::seconds(10);

struct vuzodaveErrorData {
  std::string Message;
};
constexpr auto FieldsOf(const vuzodaveErrorData*) {
  return json::Fields{
      json::Member{"message", &vuzodaveErrorData::Message},
  };
}

struct vuzodaveError {
  std::string Name;
  std::optional<vuzodaveErrorData> Data;
  std::string Message;
};
constexpr auto FieldsOf(const vuzodaveError*) {
  return json::Fields{
      json::Member{"name", &vuzodaveError::Name},
      json::Member{"data", &vuzodaveError::Data},
      json::Member{"message", &vuzodaveError::Message},
  };
}

struct vuzodaveEvent {
  std::string Type;
  std::string SessionID;
  std::string Text;
  std::string Tool;
  std::string CallID;
  std::optional<json::Value> Input;
  std::optional<json::Value> Usage;
  std::string Phase;
  std::optional<vuzodaveError> Error;
  std::string Message;
};
constexpr json::Fields kVuzodaveEventFields{
    json::Member{"type", &vuzodaveEvent::Type},
    json::Member{"sessionId", &vuzodaveEvent::SessionID},
    json::Member{"text", &vuzodaveEvent::Text},
    json::Member{"tool", &vuzodaveEvent::Tool},
    json::Member{"callId", &vuzodaveEvent::CallID},
    json::Member{"input", &vuzodaveEvent::Input},
    json::Member{"usage", &vuzodaveEvent::Usage},
    json::Member{"phase", &vuzodaveEvent::Phase},
    json::Member{"error", &vuzodaveEvent::Error},
    json::Member{"message", &vuzodaveEvent::Message},
};

Status Decode(const json::Value& v, vuzodaveEvent& out) {
  QV_RETURN_IF_ERROR(kVuzodaveEventFields.Decode(v, out));
  if (out.Usage && !out.Usage->is_object()) return base::Fail(Error::New("usage is not an object"));
  return Ok();
}

struct vuzodavePayload {
  std::string Text;
};
constexpr auto FieldsOf(const vuzodavePayload*) {
  return json::Fields{json::Member{"text", &vuzodavePayload::Text}};
}

struct vuzodaveMeta {
  int64_t DurationMs = 0;
  std::optional<json::Value> AgentMeta;
};
constexpr json::Fields kVuzodaveMetaFields{
    json::Member{"durationMs", &vuzodaveMeta::DurationMs},
    json::Member{"agentMeta", &vuzodaveMeta::AgentMeta},
};

Status Decode(const json::Value& v, vuzodaveMeta& out) {
  QV_RETURN_IF_ERROR(kVuzodaveMetaFields.Decode(v, out));
  if (out.AgentMeta && !out.AgentMeta->is_object()) {
    return base::Fail(Error::New("agentMeta is not an object"));
  }
  return Ok();
}
struct vuzodaveResult {
  std::optional<std::vector<vuzodavePayload>> Payloads;
  vuzodaveMeta Meta;
};
constexpr auto FieldsOf(const vuzodaveResult*) {
  return json::Fields{
      json::Member{"payloads", &vuzodaveResult::Payloads},
      json::Member{"meta", &vuzodaveResult::Meta},
  };
}

// A result object: begins with "{", decodes, and carries "payloads" (an empty list counts) or a
// non-zero "durationMs".
std::optional<vuzodaveResult> tryParseVuzodaveResult(std::string_view s) {
  if (s.empty() || s.front() != '{') return std::nullopt;
  auto v = json::ParseStrict(s);
  if (!v || !v->is_object()) return std::nullopt;
  auto r = json::FromValue<vuzodaveResult>(*v);
  if (!r) return std::nullopt;
  const json::Value* payloads = nullptr;
  if (auto it = v->find("payloads"); it != v->end() && it->is_array()) payloads = &*it;
  if (payloads == nullptr && r->Meta.DurationMs == 0) return std::nullopt;
  return *r;
}

std::optional<vuzodaveEvent> tryParseVuzodaveEvent(std::string_view s) {
  if (s.empty() || s.front() != '{') return std::nullopt;
  auto v = json::ParseStrict(s);
  if (!v || !v->is_object()) return std::nullopt;
  auto ev = json::FromValue<vuzodaveEvent>(*v);
  if (!ev || ev->Type.empty()) return std::nullopt;
  return *ev;
}

std::string errorMessage(const vuzodaveEvent& ev) {
  if (ev.Error) {
    if (ev.Error->Data && !ev.Error->Data->Message.empty()) return ev.Error->Data->Message;
    if (!ev.Error->Message.empty()) return ev.Error->Message;
    if (!ev.Error->Name.empty()) return ev.Error->Name;
  }
  if (!ev.Text.empty()) return ev.Text;
  if (!ev.Message.empty()) return ev.Message;
  return "unknown vuzodave error";
}

Message textMessage(std::string text) {
  Message m;
  m.Type = std::string(kMessageText);
  m.Content = std::move(text);
  return m;
}

// Appends the payload texts to acc (sending each) and returns the result's outcome.
vuzodaveOutcome buildVuzodaveEventResult(const vuzodaveResult& r, std::string& acc,
                                         const std::function<void(Message)>& emit) {
  vuzodaveOutcome o;
  if (r.Payloads) {
    for (const auto& p : *r.Payloads) {
      if (p.Text.empty()) continue;
      acc += p.Text;
      emit(textMessage(p.Text));
    }
  }
  if (r.Meta.AgentMeta) {
    const json::Value& meta = *r.Meta.AgentMeta;
    if (auto it = meta.find("sessionId"); it != meta.end() && it->is_string()) {
      o.sessionID = it->get<std::string>();
    }
    if (auto it = meta.find("model"); it != meta.end() && it->is_string()) {
      o.model = std::string(text::TrimSpace(it->get<std::string>()));
    }
    if (auto it = meta.find("usage"); it != meta.end() && it->is_object()) {
      o.usage = parseVuzodaveUsage(*it);
    }
  }
  o.output = acc;
  return o;
}

bool anyPositive(const TokenUsage& u) {
  return u.InputTokens > 0 || u.OutputTokens > 0 || u.CacheReadTokens > 0 || u.CacheWriteTokens > 0;
}

std::optional<vuzodaveOutcome> parseWholeBufferVuzodaveResult(
    std::string_view out, const std::function<void(Message)>& emit) {
  auto trimmed = text::TrimSpace(out);
  if (trimmed.empty()) return std::nullopt;
  auto r = tryParseVuzodaveResult(trimmed);
  if (!r) {
    // Log lines before a pretty-printed object: try from the first line that opens one.
    size_t pos = 0;
    while (pos < trimmed.size()) {
      if (trimmed[pos] == '{') {
        r = tryParseVuzodaveResult(text::TrimSpace(trimmed.substr(pos)));
        break;
      }
      size_t nl = trimmed.find('\n', pos);
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
  }
  if (!r) return std::nullopt;
  std::string acc;
  return buildVuzodaveEventResult(*r, acc, emit);
}

// Reads the whole output, keeping at most max bytes; an error when there is more or a read fails.
base::Result<std::string> readAll(base::Pipe& pipe, size_t max) {
  std::string out;
  std::vector<char> buf(size_t{64} << 10);
  for (;;) {
    auto n = pipe.Read(Context::Background(), buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > max) {
      return base::Fail(Errorf("output exceeds {} bytes", max));
    }
    out.append(buf.data(), *n);
  }
}

Result drive(ProcessRun& run, const RunTuning& tuning, const ExecOptions& opts) {
  const auto start = std::chrono::steady_clock::now();
  process::Process& proc = run.process();
  auto watcher = run.ctx().OnDone([out = proc.Stdout()] { out->Close(); });

  vuzodaveOutcome outcome;
  auto data = readAll(*proc.Stdout(), tuning.max_line.value_or(kDefaultMaxLine));
  // Nothing more is read: a tool still writing gets a broken pipe instead of blocking.
  proc.Stdout()->Close();
  if (!data) {
    outcome.status = std::string(kStatusFailed);
    outcome.error = fmt::format("read stdout: {}", data.error().Message());
  } else {
    outcome =
        processVuzodaveOutput(*data, run.logger(), [&](Message m) { run.Emit(std::move(m)); });
  }
  process::ExitStatus exit = proc.Wait();
  watcher.Reset();
  const auto elapsed = std::chrono::steady_clock::now() - start;

  RunReport report;
  report.status = std::move(outcome.status);
  report.error = std::move(outcome.error);
  report.output = std::move(outcome.output);
  report.session_id = std::move(outcome.sessionID);
  PutUsage(report.usage, !outcome.model.empty() ? outcome.model : opts.Model, outcome.usage);
  return EndProcessRun(run, opts.Timeout, exit, elapsed, std::move(report));
}

}  // namespace

TokenUsage parseVuzodaveUsage(const json::Value& usage) {
  auto count = [&](std::initializer_list<const char*> keys) -> int64_t {
    if (!usage.is_object()) return 0;
    for (const char* key : keys) {
      auto it = usage.find(key);
      if (it == usage.end() || !it->is_number()) continue;
      auto n = SaturatingInt64(it->get<double>());
      if (it->is_number_integer()) n = it->get<int64_t>();
      if (n != 0) return n;
    }
    return 0;
  };
  TokenUsage u;
  u.InputTokens = count({"input", "inputTokens", "input_tokens"});
  u.OutputTokens = count({"output", "outputTokens", "output_tokens"});
  u.CacheReadTokens = count({"cacheRead", "cachedInputTokens", "cached_input_tokens", "cache_read",
                             "cache_read_input_tokens"});
  u.CacheWriteTokens = count(
      {"cacheWrite", "cacheCreationInputTokens", "cache_creation_input_tokens", "cache_write"});
  return u;
}

vuzodaveOutcome processVuzodaveOutput(std::string_view out, const base::log::Logger& logger,
                                      const std::function<void(Message)>& emit) {
  if (auto whole = parseWholeBufferVuzodaveResult(out, emit)) return *whole;

  vuzodaveOutcome o;
  bool events = false;
  std::string acc;
  TokenUsage steps;
  std::vector<std::string> raw;
  for (const auto& raw_line : text::Split(out, "\n")) {
    std::string_view line = text::TrimSpace(raw_line);
    if (line.empty()) continue;
    if (auto ev = tryParseVuzodaveEvent(line)) {
      if (!ev->SessionID.empty()) o.sessionID = ev->SessionID;
      events = true;
      const std::string& t = ev->Type;
      if (t == "text") {
        if (!ev->Text.empty()) {
          acc += ev->Text;
          emit(textMessage(ev->Text));
        }
      } else if (t == "tool_use") {
        Message m;
        m.Type = std::string(kMessageToolUse);
        m.Tool = ev->Tool;
        m.CallID = ev->CallID;
        if (ev->Input && ev->Input->is_object()) m.Input = *ev->Input;
        emit(std::move(m));
      } else if (t == "tool_result") {
        Message m;
        m.Type = std::string(kMessageToolResult);
        m.Tool = ev->Tool;
        m.CallID = ev->CallID;
        m.Output = ev->Text;
        emit(std::move(m));
      } else if (t == "step_start") {
        Message m;
        m.Type = std::string(kMessageStatus);
        m.Status = "running";
        emit(std::move(m));
      } else if (t == "step_finish") {
        if (ev->Usage) {
          AddTokenUsage(steps, parseVuzodaveUsage(*ev->Usage));
        }
      } else if (t == "error" ||
                 (t == "lifecycle" &&
                  (ev->Phase == "error" || ev->Phase == "failed" || ev->Phase == "cancelled"))) {
        std::string msg = errorMessage(*ev);
        if (t == "error") {
          logger.Warn("vuzodave error event", {{"error", msg}});
        } else {
          logger.Warn("vuzodave lifecycle failure", {{"phase", ev->Phase}, {"error", msg}});
        }
        Message m;
        m.Type = std::string(kMessageError);
        m.Content = msg;
        emit(std::move(m));
        o.status = std::string(kStatusFailed);
        o.error = std::move(msg);
      }
    } else if (auto r = tryParseVuzodaveResult(line)) {
      vuzodaveOutcome ro = buildVuzodaveEventResult(*r, acc, emit);
      if (!ro.sessionID.empty()) o.sessionID = ro.sessionID;
      if (!ro.model.empty()) o.model = ro.model;
      if (anyPositive(ro.usage)) steps = ro.usage;
      events = true;
    } else {
      logger.Debug("[vuzodave:stdout] " + std::string(line));
      raw.emplace_back(line);
    }
  }
  if (events) {
    o.output = std::move(acc);
    o.usage = steps;
    return o;
  }
  std::string joined(text::TrimSpace(text::Join(raw, "\n")));
  if (!joined.empty()) {
    o.output = std::move(joined);
    return o;
  }
  o.status = std::string(kStatusFailed);
  o.error = "vuzodave returned no parseable output";
  return o;
}

int compareVuzodaveVersion(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view v) {
    std::vector<long long> out;
    for (const auto& p : text::Split(v, ".")) {
      if (out.size() == 3) break;
      long long n = 0;
      auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
      out.push_back(ec == std::errc() && ptr == p.data() + p.size() ? n : 0);
    }
    out.resize(3, 0);
    return out;
  };
  auto pa = parts(a), pb = parts(b);
  for (size_t i = 0; i < 3; ++i) {
    if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
  }
  return 0;
}

base::Status checkVuzodaveVersionText(std::string_view output) {
  static const base::regex::Regex kVersion =
      base::regex::Regex::MustCompile(R"((\d+)\.(\d+)\.(\d+))");
  auto m = kVersion.FindSubmatch(output);
  if (!m) {
    return base::Fail(Errorf("could not parse vuzodave version from output: {}",
                             text::Quote(text::TrimSpace(output))));
  }
  const std::string& found = (*m)[0];
  if (compareVuzodaveVersion(found, kVuzodaveMinVersion) < 0) {
    return base::Fail(Errorf(
        "vuzodave {} is below the minimum supported version {}. Run `vuzodave update` to upgrade "
        "and try again.",
        found, kVuzodaveMinVersion));
  }
  return Ok();
}

base::Status checkVuzodaveVersion(const Context& ctx, const std::string& executable,
                                  base::Duration limit,
                                  const std::map<std::string, std::string>& env) {
  auto [vctx, cancel] = Context::WithTimeout(ctx, limit);
  process::Command cmd;
  cmd.argv = {executable, "--version"};
  cmd.env = buildEnv(env);
  cmd.wait_delay = std::chrono::seconds(2);
  auto out = process::Output(vctx, std::move(cmd));
  cancel();
  if (!out) return base::Fail(Wrapf(out.error(), "vuzodave --version failed: {}", out.error()));
  if (!out->status.Success()) {
    std::string why = out->status.wait_error.empty() ? out->status.Text() : out->status.wait_error;
    if (auto e = vctx.Err(); e && e->Is(base::kErrDeadlineExceeded)) why = e->Message();
    return base::Fail(Errorf("vuzodave --version failed: {}", why));
  }
  return checkVuzodaveVersionText(out->out + out->err);
}

std::vector<std::string> buildVuzodaveArgs(const std::string& prompt, const std::string& sessionID,
                                           const base::log::Logger& logger,
                                           const ExecOptions& opts) {
  std::vector<std::string> args = {"agent"};
  if (opts.VuzodaveMode != "gateway") args.push_back("--local");
  args.push_back("--json");
  args.push_back("--session-id");
  args.push_back(sessionID);
  if (opts.Timeout > base::Duration::zero()) {
    args.push_back("--timeout");
    args.push_back(
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(opts.Timeout).count()));
  }
  auto custom = filterCustomArgs(opts.CustomArgs, BlockedFlagsFor("vuzodave"), logger);
  bool names_agent = false;
  for (const auto& a : custom) {
    if (a == "--agent" || a.starts_with("--agent=")) names_agent = true;
  }
  if (!opts.Model.empty() && !names_agent) {
    args.push_back("--agent");
    args.push_back(opts.Model);
  }
  args.insert(args.end(), custom.begin(), custom.end());
  args.push_back("--message");
  args.push_back(opts.SystemPrompt.empty() ? prompt : opts.SystemPrompt + "\n\n" + prompt);
  return args;
}

base::Result<Session> VuzodaveTool::Execute(ToolParts& parts, const Context& ctx,
                                            const std::string& prompt, const ExecOptions& opts) {
  const base::log::Logger& logger = parts.Cfg.Logger;
  std::string executable = parts.Cfg.ExecutablePath.empty() ? "vuzodave" : parts.Cfg.ExecutablePath;
  QV_RETURN_IF_ERROR(resolveExecutable(parts.Cfg.ExecutablePath, "vuzodave", "vuzodave"));
  QV_RETURN_IF_ERROR(checkVuzodaveVersion(
      ctx, executable, parts.Tuning.version_timeout.value_or(kVersionTimeout), parts.Cfg.Env));

  std::string session_id = opts.ResumeSessionID;
  if (session_id.empty()) {
    session_id = fmt::format("quorvantel-{}", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  base::RealClock().Now().time_since_epoch())
                                                  .count());
  }
  ProcessSpec spec;
  spec.name = "vuzodave";
  spec.executable = executable;
  spec.args = buildVuzodaveArgs(prompt, session_id, logger, opts);
  spec.env = buildEnv(parts.Cfg.Env);
  spec.clock = parts.Tuning.clock;
  spec.wait_delay = parts.Tuning.wait_delay.value_or(kDefaultWaitDelay);
  spec.stderr_prefix = "[vuzodave:stderr] ";
  return StartProcessRun(
      parts.Runs, ctx, logger, prompt, opts, std::move(spec),
      [tuning = parts.Tuning, opts](ProcessRun& run) { return drive(run, tuning, opts); });
}

}  // namespace qv::agent::cli
