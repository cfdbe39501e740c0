#include "agent/cli/antigravity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/fs.h"
#include "base/json.h"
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

namespace qv::agent::cli {

namespace json = base::json;
namespace process = base::process;
namespace text = base::text;
namespace fs = base::fs;

namespace {

constexpr std::string_view kName = "agy";
constexpr size_t kMaxTranscriptLine = size_t{10} << 20;

using base::regex::Regex;

const Regex& conversationPattern() {
  static const Regex re = Regex::MustCompile(
      R"(conversation=([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}))");
  return re;
}
const Regex& printTimeoutPattern() {
  static const Regex re = Regex::MustCompile(R"(Print mode: timed out after \d+ polls)");
  return re;
}
const Regex& providerErrorPattern() {
  static const Regex re = Regex::MustCompile(R"(agent executor error:\s*(.+))");
  return re;
}
const Regex& appDataPattern() {
  static const Regex re = Regex::MustCompile(R"(CLI app data directory:\s*(.+))");
  return re;
}

// How much of each end of the tool's log file is read. The tool writes the log as it likes and
// it can grow without bound; what the run looks for sits near its start (the app data directory)
// or its end (the conversation id, the print time-out, provider errors).
constexpr size_t kLogPart = size_t{1} << 20;

// The log file when it holds at most 2 * kLogPart bytes, else its first and last kLogPart bytes
// joined by a line feed; nullopt when it cannot be read.
std::optional<std::string> readLog(const std::string& logPath) {
  if (logPath.empty()) return std::nullopt;
  int fd = ::open(logPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  auto read_at = [fd](std::string& into, off_t offset, size_t n) {
    size_t start = into.size();
    into.resize(start + n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd, into.data() + start + got, n - got, offset + static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    into.resize(start + got);
  };
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const auto size = static_cast<size_t>(st.st_size);
    std::string text;
    if (size <= 2 * kLogPart) {
      read_at(text, 0, size);
    } else {
      read_at(text, 0, kLogPart);
      text.push_back('\n');
      read_at(text, static_cast<off_t>(size - kLogPart), kLogPart);
    }
    out = std::move(text);
  }
  ::close(fd);
  return out;
}

// The first group of the last match of re in the log file, or "".
std::string lastGroup(const std::string& logPath, const Regex& re) {
  auto log = readLog(logPath);
  if (!log) return "";
  auto all = re.FindAllString(*log);
  if (all.empty()) return "";
  auto match = re.FindSubmatch(all.back());
  return match ? (*match)[1] : "";
}

struct antigravityTranscriptRecord {
  std::string Type;
  std::string Source;
  std::string Status;
  std::optional<json::Value> Content;
};
constexpr auto FieldsOf(const antigravityTranscriptRecord*) {
  return json::Fields{
      json::Member{"type", &antigravityTranscriptRecord::Type},
      json::Member{"source", &antigravityTranscriptRecord::Source},
      json::Member{"status", &antigravityTranscriptRecord::Status},
      json::Member{"content", &antigravityTranscriptRecord::Content},
  };
}

Result drive(ProcessRun& run, const RunTuning& tuning, const ExecOptions& opts,
             const std::string& logPath) {
  const auto start = std::chrono::steady_clock::now();
  const base::log::Logger& logger = run.logger();
  process::Process& proc = run.process();
  auto emit = [&](Message m) { run.Emit(std::move(m)); };

  {
    Message running;
    running.Type = std::string(kMessageStatus);
    running.Status = "running";
    emit(std::move(running));
  }

  // The closer: the end of the run's context ends a read still waiting.
  auto closer = run.ctx().OnDone([out = proc.Stdout()] { out->Close(); });

  std::string output;
  {
    base::LineReader reader(proc.Stdout(), tuning.max_line.value_or(kDefaultMaxLine));
    for (;;) {
      auto line = reader.NextView(Context::Background());
      if (!line) {
        logger.Warn("agy stdout scanner error", {{"err", line.error()}});
        break;
      }
      if (!*line) break;
      std::string_view l = **line;
      if (!output.empty()) output += '\n';
      output += l;
      if (!text::TrimSpace(l).empty()) {
        Message m;
        m.Type = std::string(kMessageText);
        m.Content = std::string(l);
        emit(std::move(m));
      }
    }
  }
  // Nothing more is read: a tool still writing gets a broken pipe instead of blocking.
  proc.Stdout()->Close();
  process::ExitStatus exit = proc.Wait();
  closer.Reset();
  const auto elapsed = std::chrono::steady_clock::now() - start;

  RunReport report;
  report.output = std::move(output);
  report.session_id = readAntigravityConversationID(logPath);
  RunEndRules rules;
  // The tool reports its own time-out and provider errors only in its log.
  rules.otherwise = [&](RunReport& r) {
    if (antigravityPrintTimedOut(logPath)) {
      r.status = kStatusTimeout;
      r.error = fmt::format(
          "agy --print-timeout elapsed after {} waiting for the agent response; a long-running "
          "command likely outlived the print timeout",
          text::FormatDuration(antigravityPrintTimeout(opts.Timeout)));
    } else if (std::string providerErr = antigravityProviderError(logPath); !providerErr.empty()) {
      r.status = kStatusFailed;
      r.error = fmt::format("agy provider error: {}", providerErr);
    }
  };
  rules.stderr_label = std::string(kName);
  rules.before_log = [&](RunReport& r) {
    if (r.status != kStatusCompleted || !text::TrimSpace(r.output).empty()) return;
    std::string recovered = readAntigravityTranscriptOutput(logPath, r.session_id);
    if (recovered.empty()) return;
    Message m;
    m.Type = std::string(kMessageText);
    m.Content = recovered;
    emit(std::move(m));
    logger.Info("agy recovered empty stdout from transcript",
                {{"bytes", static_cast<int64_t>(recovered.size())}});
    r.output = std::move(recovered);
  };
  return EndProcessRun(run, opts.Timeout, exit, elapsed, std::move(report), rules);
}

}  // namespace

base::Duration antigravityPrintTimeout(base::Duration timeout) {
  if (timeout > base::Duration::zero()) return timeout;
  return std::chrono::hours(24);
}

std::string antigravityFormatTimeout(base::Duration d) {
  return text::FormatDuration(std::max<base::Duration>(d, std::chrono::seconds(1)));
}

std::vector<std::string> buildAntigravityArgs(const std::string& prompt, const std::string& logPath,
                                              base::Duration timeout,
                                              const base::log::Logger& logger,
                                              const ExecOptions& opts) {
  std::vector<std::string> args = {"-p", prompt, "--dangerously-skip-permissions"};
  if (!opts.Model.empty()) {
    args.push_back("--model");
    args.push_back(opts.Model);
  }
  args.push_back("--print-timeout");
  args.push_back(antigravityFormatTimeout(antigravityPrintTimeout(timeout)));
  args.push_back("--log-file");
  args.push_back(logPath);
  if (!opts.ResumeSessionID.empty()) {
    args.push_back("--conversation");
    args.push_back(opts.ResumeSessionID);
  }
  if (!opts.Cwd.empty()) {
    args.push_back("--add-dir");
    args.push_back(fs::Clean(opts.Cwd));
  }
  const auto& blocked = BlockedFlagsFor("antigravity");
  for (const auto* list : {&opts.ExtraArgs, &opts.CustomArgs}) {
    auto kept = filterCustomArgs(*list, blocked, logger);
    args.insert(args.end(), kept.begin(), kept.end());
  }
  return args;
}

std::optional<Error> antigravityModelError(const std::string& model,
                                           const std::vector<models::Model>& listed) {
  if (model.empty() || listed.empty()) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& m : listed) {
    if (m.ID == model) return std::nullopt;
    ids.push_back(m.ID);
  }
  return Errorf("antigravity model {} is not available from `agy models`; pick one of: {}",
                text::Quote(model), text::Join(ids, ", "));
}

std::string readAntigravityConversationID(const std::string& logPath) {
  return lastGroup(logPath, conversationPattern());
}

bool antigravityPrintTimedOut(const std::string& logPath) {
  auto log = readLog(logPath);
  return log && printTimeoutPattern().Match(*log);
}

std::string antigravityProviderError(const std::string& logPath) {
  return std::string(text::TrimSpace(lastGroup(logPath, providerErrorPattern())));
}

std::string readAntigravityAppDataDir(const std::string& logPath) {
  auto log = readLog(logPath);
  if (!log) return "";
  auto match = appDataPattern().FindSubmatch(*log);
  return match ? std::string(text::TrimSpace((*match)[1])) : "";
}

std::string readAntigravityTranscriptOutput(const std::string& logPath,
                                            const std::string& conversationID) {
  if (logPath.empty() || conversationID.empty()) return "";
  std::string appData = readAntigravityAppDataDir(logPath);
  if (appData.empty()) return "";
  std::string path =
      fs::Join(appData, "brain", conversationID, ".system_generated", "logs", "transcript.jsonl");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::vector<std::string> answers;
  {
    base::LineReader reader(fd, kMaxTranscriptLine);
    for (;;) {
      auto line = reader.NextView(Context::Background());
      if (!line || !*line) break;
      std::string_view l = text::TrimSpace(**line);
      if (l.empty()) continue;
      auto value = json::ParseStrict(l);
      if (!value || !value->is_object()) continue;
      auto record = json::FromValue<antigravityTranscriptRecord>(*value);
      if (!record) continue;
      if (record->Type == "USER_INPUT") {
        answers.clear();
      } else if (record->Type == "PLANNER_RESPONSE" && record->Source == "MODEL" &&
                 record->Status == "DONE" && record->Content && record->Content->is_string()) {
        std::string content = record->Content->get<std::string>();
        if (!text::TrimSpace(content).empty()) answers.push_back(std::move(content));
      }
    }
  }
  ::close(fd);
  return text::Join(answers, "\n\n");
}

base::Result<Session> AntigravityTool::Execute(ToolParts& parts, const Context& ctx,
                                               const std::string& prompt, const ExecOptions& opts) {
  const base::log::Logger& logger = parts.Cfg.Logger;
  std::string executable =
      parts.Cfg.ExecutablePath.empty() ? std::string(kName) : parts.Cfg.ExecutablePath;
  QV_ASSIGN_OR_RETURN(std::string resolved,
                      resolveExecutable(parts.Cfg.ExecutablePath, kName, kName));

  if (!opts.Model.empty()) {
    auto listed = models::ListModels(ctx, "antigravity", executable);
    if (auto err =
            antigravityModelError(opts.Model, listed ? *listed : std::vector<models::Model>{})) {
      return base::Fail(*err);
    }
  }

  auto log_path = fs::MakeTempFile("", "quorvantel-agy-log-*.log");
  if (!log_path) {
    return base::Fail(Wrapf(log_path.error(), "create agy log file: {}", log_path.error()));
  }

  ProcessSpec spec;
  spec.name = std::string(kName);
  spec.executable = std::move(resolved);
  spec.args = buildAntigravityArgs(prompt, *log_path, opts.Timeout, logger, opts);
  spec.env = buildEnv(parts.Cfg.Env);
  spec.clock = parts.Tuning.clock;
  spec.wait_delay = parts.Tuning.wait_delay.value_or(kDefaultWaitDelay);
  spec.stderr_prefix = "[agy:stderr] ";
  spec.cleanup = [path = *log_path] { (void)fs::Remove(path); };
  return StartProcessRun(parts.Runs, ctx, logger, prompt, opts, std::move(spec),
                         [tuning = parts.Tuning, opts, path = *log_path](ProcessRun& run) {
                           return drive(run, tuning, opts, path);
                         });
}

}  // namespace qv::agent::cli
