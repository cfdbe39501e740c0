/*
 * A run checks the executable and its version, starts the agent command, and reads standard output
 * to its end before parsing any of it, so messages reach the caller only then. The parser first
 * tries the output as one result object, then goes line by line and takes each line as an event, a
 * result or plain text. Both ways fill one VuzodaveOutcome, which Drive joins with the exit status
 * in the run's report. Standard output has to be read and closed before the process is waited for.
 */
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

// Used when the tuning sets no version timeout.
constexpr base::Duration kVersionTimeout = std::chrono::seconds(10);

struct VuzodaveErrorData {
  std::string Message;
};
constexpr auto FieldsOf(const VuzodaveErrorData*) {
  return json::Fields{
      json::Member{"message", &VuzodaveErrorData::Message},
  };
}

// The text can sit in data.message, in message, or only in name; ErrorMessage chooses among them.
struct VuzodaveError {
  std::string Name;
  std::optional<VuzodaveErrorData> Data;
  std::string Message;
};
constexpr auto FieldsOf(const VuzodaveError*) {
  return json::Fields{
      json::Member{"name", &VuzodaveError::Name},
      json::Member{"data", &VuzodaveError::Data},
      json::Member{"message", &VuzodaveError::Message},
  };
}

// One flat shape serves all event types. Type decides which of the other fields
// ProcessVuzodaveOutput reads, so a field may be empty without being an error.
struct VuzodaveEvent {
  std::string Type;
  std::string SessionID;
  std::string Text;
  std::string Tool;
  std::string CallID;
  std::optional<json::Value> Input;
  std::optional<json::Value> Usage;
  std::string Phase;
  std::optional<VuzodaveError> Error;
  std::string Message;
};
constexpr json::Fields kVuzodaveEventFields{
    json::Member{"type", &VuzodaveEvent::Type},
    json::Member{"sessionId", &VuzodaveEvent::SessionID},
    json::Member{"text", &VuzodaveEvent::Text},
    json::Member{"tool", &VuzodaveEvent::Tool},
    json::Member{"callId", &VuzodaveEvent::CallID},
    json::Member{"input", &VuzodaveEvent::Input},
    json::Member{"usage", &VuzodaveEvent::Usage},
    json::Member{"phase", &VuzodaveEvent::Phase},
    json::Member{"error", &VuzodaveEvent::Error},
    json::Member{"message", &VuzodaveEvent::Message},
};

Status Decode(const json::Value& v, VuzodaveEvent& out) {
  QV_RETURN_IF_ERROR(kVuzodaveEventFields.Decode(v, out));
  // Usage is kept as raw JSON because its key names vary; only its being an object is checked
  // here. Any other kind of value fails the whole decoding, not just this field.
  if (out.Usage && !out.Usage->is_object()) return base::Fail(Error::New("usage is not an object"));
  return Ok();
}

struct VuzodavePayload {
  std::string Text;
};
constexpr auto FieldsOf(const VuzodavePayload*) {
  return json::Fields{json::Member{"text", &VuzodavePayload::Text}};
}

struct VuzodaveMeta {
  int64_t DurationMs = 0;
  std::optional<json::Value> AgentMeta;
};
constexpr json::Fields kVuzodaveMetaFields{
    json::Member{"durationMs", &VuzodaveMeta::DurationMs},
    json::Member{"agentMeta", &VuzodaveMeta::AgentMeta},
};

Status Decode(const json::Value& v, VuzodaveMeta& out) {
  QV_RETURN_IF_ERROR(kVuzodaveMetaFields.Decode(v, out));
  // The same rule as for an event's usage: the content is read later, key by key, but it has to be
  // an object.
  if (out.AgentMeta && !out.AgentMeta->is_object()) {
    return base::Fail(Error::New("agentMeta is not an object"));
  }
  return Ok();
}
struct VuzodaveResult {
  std::optional<std::vector<VuzodavePayload>> Payloads;
  VuzodaveMeta Meta;
};
constexpr auto FieldsOf(const VuzodaveResult*) {
  return json::Fields{
      json::Member{"payloads", &VuzodaveResult::Payloads},
      json::Member{"meta", &VuzodaveResult::Meta},
  };
}

// A result object: begins with "{", decodes, and carries "payloads" (an empty list counts) or a
// non-zero "durationMs".
std::optional<VuzodaveResult> TryParseVuzodaveResult(std::string_view s) {
  if (s.empty() || s.front() != '{') return std::nullopt;
  auto v = json::ParseStrict(s);
  if (!v || !v->is_object()) return std::nullopt;
  auto r = json::FromValue<VuzodaveResult>(*v);
  if (!r) return std::nullopt;
  const json::Value* payloads = nullptr;
  // Looked up in the raw object so that an empty array counts and a null or missing list does not:
  // {"payloads":[]} is a result, while {"durationMs":0} is not.
  if (auto it = v->find("payloads"); it != v->end() && it->is_array()) payloads = &*it;
  if (payloads == nullptr && r->Meta.DurationMs == 0) return std::nullopt;
  return *r;
}

std::optional<VuzodaveEvent> TryParseVuzodaveEvent(std::string_view s) {
  if (s.empty() || s.front() != '{') return std::nullopt;
  auto v = json::ParseStrict(s);
  if (!v || !v->is_object()) return std::nullopt;
  auto ev = json::FromValue<VuzodaveEvent>(*v);
  // The type is what marks an event. A line without one may still be a result object, which the
  // caller tries next.
  if (!ev || ev->Type.empty()) return std::nullopt;
  return *ev;
}

// Goes from the most specific text to the least and falls back to a fixed one, so the result is
// never empty and a failed run always has an error to show.
std::string ErrorMessage(const VuzodaveEvent& ev) {
  if (ev.Error) {
    if (ev.Error->Data && !ev.Error->Data->Message.empty()) return ev.Error->Data->Message;
    if (!ev.Error->Message.empty()) return ev.Error->Message;
    if (!ev.Error->Name.empty()) return ev.Error->Name;
  }
  if (!ev.Text.empty()) return ev.Text;
  if (!ev.Message.empty()) return ev.Message;
  return "unknown vuzodave error";
}

Message TextMessage(std::string text) {
  Message m;
  m.Type = std::string(kMessageText);
  m.Content = std::move(text);
  return m;
}

// Appends the payload texts to acc (sending each) and returns the result's outcome.
VuzodaveOutcome BuildVuzodaveEventResult(const VuzodaveResult& r, std::string& acc,
                                         const std::function<void(Message)>& emit) {
  VuzodaveOutcome o;
  if (r.Payloads) {
    for (const auto& p : *r.Payloads) {
      // Empty texts are skipped so that no empty message is sent.
      if (p.Text.empty()) continue;
      acc += p.Text;
      emit(TextMessage(p.Text));
    }
  }
  if (r.Meta.AgentMeta) {
    const json::Value& meta = *r.Meta.AgentMeta;
    // The metadata is raw JSON, so each entry's type is checked before it is read; an entry of the
    // wrong type is ignored and the result still counts.
    if (auto it = meta.find("sessionId"); it != meta.end() && it->is_string()) {
      o.SessionID = it->get<std::string>();
    }
    if (auto it = meta.find("model"); it != meta.end() && it->is_string()) {
      o.Model = std::string(text::TrimSpace(it->get<std::string>()));
    }
    if (auto it = meta.find("usage"); it != meta.end() && it->is_object()) {
      o.Usage = ParseVuzodaveUsage(*it);
    }
  }
  // This is everything in acc, including text the caller collected before this result, not just
  // the payloads added here.
  o.Output = acc;
  return o;
}

// Tells a result that reports usage from one that does not, so that an all-zero usage cannot wipe
// out the sum of the steps.
bool AnyPositive(const TokenUsage& u) {
  return u.InputTokens > 0 || u.OutputTokens > 0 || u.CacheReadTokens > 0 || u.CacheWriteTokens > 0;
}

std::optional<VuzodaveOutcome> ParseWholeBufferVuzodaveResult(
    std::string_view out, const std::function<void(Message)>& emit) {
  auto trimmed = text::TrimSpace(out);
  if (trimmed.empty()) return std::nullopt;
  auto r = TryParseVuzodaveResult(trimmed);
  if (!r) {
    // Log lines before a pretty-printed object: try from the first line that opens one.
    size_t pos = 0;
    while (pos < trimmed.size()) {
      if (trimmed[pos] == '{') {
        // Only the first line that begins with "{" is tried. For "log" followed by a line "{", the
        // search moves from position 0 to 4 and parses from there to the end. If that fails, the
        // output is left to the line-by-line parser.
        r = TryParseVuzodaveResult(text::TrimSpace(trimmed.substr(pos)));
        break;
      }
      size_t nl = trimmed.find('\n', pos);
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
  }
  if (!r) return std::nullopt;
  std::string acc;
  return BuildVuzodaveEventResult(*r, acc, emit);
}

// Reads the whole output, keeping at most max bytes; an error when there is more or a read fails.
base::Result<std::string> ReadAll(base::Pipe& pipe, size_t max) {
  std::string out;
  std::vector<char> buf(size_t{64} << 10);
  for (;;) {
    auto n = pipe.Read(Context::Background(), buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    // Checked before appending, so the kept text never grows past max; exactly max bytes are
    // accepted. On an error the text read so far is discarded.
    if (out.size() + *n > max) {
      return base::Fail(Errorf("output exceeds {} bytes", max));
    }
    out.append(buf.data(), *n);
  }
}

Result Drive(ProcessRun& run, const RunTuning& tuning, const ExecOptions& opts) {
  const auto start = std::chrono::steady_clock::now();
  process::Process& proc = run.Process();
  // ReadAll reads with a background context, so cancelling the run does not reach it directly.
  // Closing the pipe is what ends a blocked read.
  auto watcher = run.Ctx().OnDone([out = proc.Stdout()] { out->Close(); });

  VuzodaveOutcome outcome;
  // The line limit is applied to the whole output here, because the output is parsed as one piece.
  auto data = ReadAll(*proc.Stdout(), tuning.MaxLine.value_or(kDefaultMaxLine));
  // Nothing more is read: a tool still writing gets a broken pipe instead of blocking.
  proc.Stdout()->Close();
  // After a failed read nothing is parsed, so a truncated output emits no messages and the report
  // carries the read error.
  if (!data) {
    outcome.Status = std::string(kStatusFailed);
    outcome.Error = fmt::format("read stdout: {}", data.error().Message());
  } else {
    outcome =
        ProcessVuzodaveOutput(*data, run.Logger(), [&](Message m) { run.Emit(std::move(m)); });
  }
  process::ExitStatus exit = proc.Wait();
  watcher.Reset();
  const auto elapsed = std::chrono::steady_clock::now() - start;

  RunReport report;
  report.Status = std::move(outcome.Status);
  report.Error = std::move(outcome.Error);
  report.Output = std::move(outcome.Output);
  report.SessionID = std::move(outcome.SessionID);
  // The model named by the tool takes precedence; the requested one is used only when the output
  // named none.
  PutUsage(report.Usage, !outcome.Model.empty() ? outcome.Model : opts.Model, outcome.Usage);
  return EndProcessRun(run, opts.Timeout, exit, elapsed, std::move(report));
}

}  // namespace

// Each counter has several spellings, and the first one with a non-zero number is used; they are
// alternatives and are never added up. Missing keys and values that are not numbers count as zero.
TokenUsage ParseVuzodaveUsage(const json::Value& usage) {
  auto count = [&](std::initializer_list<const char*> keys) -> int64_t {
    if (!usage.is_object()) return 0;
    for (const char* key : keys) {
      auto it = usage.find(key);
      if (it == usage.end() || !it->is_number()) continue;
      auto n = SaturatingInt64(it->get<double>());
      // Integers are read again directly, because a double cannot hold every integer above 2^53
      // exactly.
      if (it->is_number_integer()) n = it->get<int64_t>();
      // A zero does not end the search: {"input":0,"inputTokens":7} gives 7.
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

VuzodaveOutcome ProcessVuzodaveOutput(std::string_view out, const base::log::Logger& logger,
                                      const std::function<void(Message)>& emit) {
  // Has to come first: a result object printed over several lines would fall apart into plain text
  // lines in the loop below.
  if (auto whole = ParseWholeBufferVuzodaveResult(out, emit)) return *whole;

  VuzodaveOutcome o;
  // Set once any line is recognised as an event or a result. It decides at the end whether the
  // plain lines count as the answer.
  bool events = false;
  std::string acc;
  TokenUsage steps;
  std::vector<std::string> raw;
  for (const auto& raw_line : text::Split(out, "\n")) {
    std::string_view line = text::TrimSpace(raw_line);
    if (line.empty()) continue;
    if (auto ev = TryParseVuzodaveEvent(line)) {
      // The last id seen wins, and an event without one leaves the earlier id in place.
      if (!ev->SessionID.empty()) o.SessionID = ev->SessionID;
      events = true;
      const std::string& t = ev->Type;
      if (t == "text") {
        if (!ev->Text.empty()) {
          acc += ev->Text;
          emit(TextMessage(ev->Text));
        }
      } else if (t == "tool_use") {
        Message m;
        m.Type = std::string(kMessageToolUse);
        m.Tool = ev->Tool;
        m.CallID = ev->CallID;
        // Input that is not an object is left out, and the tool call is still reported.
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
          // Steps report their own usage, so the counts are added up.
          AddTokenUsage(steps, ParseVuzodaveUsage(*ev->Usage));
        }
      } else if (t == "error" ||
                 (t == "lifecycle" &&
                  (ev->Phase == "error" || ev->Phase == "failed" || ev->Phase == "cancelled"))) {
        std::string msg = ErrorMessage(*ev);
        if (t == "error") {
          logger.Warn("vuzodave error event", {{"error", msg}});
        } else {
          logger.Warn("vuzodave lifecycle failure", {{"phase", ev->Phase}, {"error", msg}});
        }
        Message m;
        m.Type = std::string(kMessageError);
        // Copied here because msg is moved into the outcome afterwards.
        m.Content = msg;
        emit(std::move(m));
        // No later line resets this, so a run that reported an error stays failed even if text
        // follows. With several errors, the last one is kept.
        o.Status = std::string(kStatusFailed);
        o.Error = std::move(msg);
      }
    } else if (auto r = TryParseVuzodaveResult(line)) {
      // The payload texts go to the same acc as the event texts, so the final output keeps the
      // order of the lines. The outcome's own Output is therefore not used.
      VuzodaveOutcome ro = BuildVuzodaveEventResult(*r, acc, emit);
      if (!ro.SessionID.empty()) o.SessionID = ro.SessionID;
      if (!ro.Model.empty()) o.Model = ro.Model;
      // A result's usage replaces the sum of the steps instead of adding to it. After steps of 10
      // and 5 input tokens, a result that says 15 leaves 15, not 30.
      if (AnyPositive(ro.Usage)) steps = ro.Usage;
      events = true;
    } else {
      logger.Debug("[vuzodave:stdout] " + std::string(line));
      raw.emplace_back(line);
    }
  }
  // Among recognised lines, plain ones are taken for log output: they went to the debug log and
  // are not part of the answer.
  if (events) {
    o.Output = std::move(acc);
    o.Usage = steps;
    return o;
  }
  // When nothing was recognised, the plain text is the answer. Blank lines were already skipped,
  // so they do not survive in it.
  std::string joined(text::TrimSpace(text::Join(raw, "\n")));
  if (!joined.empty()) {
    o.Output = std::move(joined);
    return o;
  }
  o.Status = std::string(kStatusFailed);
  o.Error = "vuzodave returned no parseable output";
  return o;
}

// Compares up to three parts as numbers, so "1.10.0" is above "1.9.9", which a text comparison
// would reverse. Missing parts are zero, which makes "1.2" equal to "1.2.0".
int CompareVuzodaveVersion(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view v) {
    std::vector<long long> out;
    for (const auto& p : text::Split(v, ".")) {
      if (out.size() == 3) break;
      long long n = 0;
      auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
      // The part has to be a number in full. "3-beta" counts as 0, as does a number too large for
      // the type, so "1.2.3-beta" compares like "1.2.0".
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

base::Status CheckVuzodaveVersionText(std::string_view output) {
  static const base::regex::Regex kVersion =
      base::regex::Regex::MustCompile(R"((\d+)\.(\d+)\.(\d+))");
  // The match may sit anywhere in the text, so a name or a "v" before the number does no harm. The
  // first match is the one that counts.
  auto m = kVersion.FindSubmatch(output);
  if (!m) {
    return base::Fail(Errorf("could not parse vuzodave version from output: {}",
                             text::Quote(text::TrimSpace(output))));
  }
  const std::string& found = (*m)[0];
  if (CompareVuzodaveVersion(found, kVuzodaveMinVersion) < 0) {
    return base::Fail(Errorf(
        "vuzodave {} is below the minimum supported version {}. Run `vuzodave update` to upgrade "
        "and try again.",
        found, kVuzodaveMinVersion));
  }
  return Ok();
}

base::Status CheckVuzodaveVersion(const Context& ctx, const std::string& executable,
                                  base::Duration limit,
                                  const std::map<std::string, std::string>& env) {
  auto [vctx, cancel] = Context::WithTimeout(ctx, limit);
  process::Command cmd;
  cmd.Argv = {executable, "--version"};
  // The same environment as the run itself gets, so the check asks the executable under the
  // conditions it will run in.
  cmd.Env = BuildEnv(env);
  cmd.WaitDelay = std::chrono::seconds(2);
  auto out = process::Output(vctx, std::move(cmd));
  cancel();
  if (!out) return base::Fail(Wrapf(out.error(), "vuzodave --version failed: {}", out.error()));
  if (!out->Status.Success()) {
    std::string why = out->Status.WaitError.empty() ? out->Status.Text() : out->Status.WaitError;
    // The context has been cancelled by now in any case, so only a deadline error says something
    // about the failure. It then replaces the exit text, which would merely show that the process
    // was ended.
    if (auto e = vctx.Err(); e && e->Is(base::kErrDeadlineExceeded)) why = e->Message();
    return base::Fail(Errorf("vuzodave --version failed: {}", why));
  }
  // Both streams are searched, since a version may be printed on either; standard output comes
  // first, so its number wins.
  return CheckVuzodaveVersionText(out->Out + out->Err);
}

std::vector<std::string> BuildVuzodaveArgs(const std::string& prompt, const std::string& session_id,
                                           const base::log::Logger& logger,
                                           const ExecOptions& opts) {
  std::vector<std::string> args = {"agent"};
  // Every mode other than "gateway" runs locally, including an empty one.
  if (opts.VuzodaveMode != "gateway") args.push_back("--local");
  args.push_back("--json");
  args.push_back("--session-id");
  args.push_back(session_id);
  if (opts.Timeout > base::Duration::zero()) {
    args.push_back("--timeout");
    // Whole seconds, rounded down: 90.5 seconds become "90". Without a positive timeout the flag
    // is left out.
    args.push_back(
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(opts.Timeout).count()));
  }
  // Filtered before the search below, so that only arguments that really reach the tool can
  // suppress the model's "--agent".
  auto custom = FilterCustomArgs(opts.CustomArgs, BlockedFlagsFor("vuzodave"), logger);
  bool names_agent = false;
  for (const auto& a : custom) {
    // Both spellings count, "--agent x" and "--agent=x".
    if (a == "--agent" || a.starts_with("--agent=")) names_agent = true;
  }
  // The model is passed as the agent's name. An agent named in the custom arguments takes
  // precedence, and the flag is not given twice.
  if (!opts.Model.empty() && !names_agent) {
    args.push_back("--agent");
    args.push_back(opts.Model);
  }
  args.insert(args.end(), custom.begin(), custom.end());
  args.push_back("--message");
  // The system prompt has no flag of its own here; it is put before the prompt, separated by a
  // blank line.
  args.push_back(opts.SystemPrompt.empty() ? prompt : opts.SystemPrompt + "\n\n" + prompt);
  return args;
}

base::Result<Session> VuzodaveTool::Execute(ToolParts& parts, const Context& ctx,
                                            const std::string& prompt, const ExecOptions& opts) {
  const base::log::Logger& logger = parts.Cfg.Logger;
  std::string executable = parts.Cfg.ExecutablePath.empty() ? "vuzodave" : parts.Cfg.ExecutablePath;
  // Comes before the version check, so that a missing executable is reported as such and not as a
  // failed version call.
  QV_RETURN_IF_ERROR(ResolveExecutable(parts.Cfg.ExecutablePath, "vuzodave", "vuzodave"));
  QV_RETURN_IF_ERROR(CheckVuzodaveVersion(
      ctx, executable, parts.Tuning.VersionTimeout.value_or(kVersionTimeout), parts.Cfg.Env));

  std::string session_id = opts.ResumeSessionID;
  if (session_id.empty()) {
    // A new session gets its id here, from the clock in nanoseconds, because the command line
    // carries one in every case.
    session_id = fmt::format("quorvantel-{}", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  base::RealClock().Now().time_since_epoch())
                                                  .count());
  }
  ProcessSpec spec;
  spec.Name = "vuzodave";
  spec.Executable = executable;
  spec.Args = BuildVuzodaveArgs(prompt, session_id, logger, opts);
  spec.Env = BuildEnv(parts.Cfg.Env);
  spec.Clock = parts.Tuning.Clock;
  spec.WaitDelay = parts.Tuning.WaitDelay.value_or(kDefaultWaitDelay);
  spec.StderrPrefix = "[vuzodave:stderr] ";
  // The run can go on after this call has returned, so the driver holds its own copies of the
  // tuning and the options.
  return StartProcessRun(
      parts.Runs, ctx, logger, prompt, opts, std::move(spec),
      [tuning = parts.Tuning, opts](ProcessRun& run) { return Drive(run, tuning, opts); });
}

}  // namespace qv::agent::cli
