/*
 * Runs the command-line tool once for a prompt and turns its standard output, log file and
 * transcript into one Result. Execute does the checks that can refuse a run, creates the log file
 * and hands a ProcessSpec to StartProcessRun, with Drive as the callback. Drive streams the
 * output, waits for the exit and only then consults the log through the reader functions, which
 * share nothing but the log's path. The log file must therefore outlive Drive's last read.
 */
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
// 10 << 20 is 10,485,760 bytes, the line limit given to the transcript's reader.
constexpr size_t kMaxTranscriptLine = size_t{10} << 20;

using base::regex::Regex;

// Group 1 is the bare id without "conversation=", which is what LastGroup returns. As a
// function-local static the pattern is compiled once, at first use, even when concurrent runs get
// here together.
const Regex& ConversationPattern() {
  static const Regex kRe = Regex::MustCompile(
      R"(conversation=([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}))");
  return kRe;
}
// Has no group, so it suits Match but not LastGroup, which reads group 1.
const Regex& PrintTimeoutPattern() {
  static const Regex kRe = Regex::MustCompile(R"(Print mode: timed out after \d+ polls)");
  return kRe;
}
const Regex& ProviderErrorPattern() {
  static const Regex kRe = Regex::MustCompile(R"(agent executor error:\s*(.+))");
  return kRe;
}
const Regex& AppDataPattern() {
  static const Regex kRe = Regex::MustCompile(R"(CLI app data directory:\s*(.+))");
  return kRe;
}

// How much of each end of the tool's log file is read. The tool writes the log as it likes and
// it can grow without bound; what the run looks for sits near its start (the app data directory)
// or its end (the conversation id, the print time-out, provider errors).
constexpr size_t kLogPart = size_t{1} << 20;

// The log file when it holds at most 2 * kLogPart bytes, else its first and last kLogPart bytes
// joined by a line feed; nullopt when it cannot be read.
std::optional<std::string> ReadLog(const std::string& log_path) {
  if (log_path.empty()) return std::nullopt;
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link; O_CLOEXEC
  // keeps the descriptor out of programs that other runs start meanwhile.
  int fd = ::open(log_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  // Appends up to n bytes from offset: the string is grown first, filled, then cut back to what
  // arrived. pread may return less than asked, hence the loop; an interrupted call is repeated,
  // while end of file or another error keeps the bytes read so far.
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
  // Anything but a regular file leaves out empty, which the callers treat like a log that cannot
  // be opened.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const auto size = static_cast<size_t>(st.st_size);
    std::string text;
    if (size <= 2 * kLogPart) {
      read_at(text, 0, size);
    } else {
      // For a 5 MiB log this keeps the first MiB and the one starting at 4 MiB; the 3 MiB between
      // are not seen by the patterns. The line feed keeps the cut line of the first part from
      // running into the cut line of the second.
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
std::string LastGroup(const std::string& log_path, const Regex& re) {
  auto log = ReadLog(log_path);
  if (!log) return "";
  // FindAllString gives whole matches without groups, so the last one is matched again to extract
  // its group. With "conversation=" logged for one id and later for another, the later id is
  // returned.
  auto all = re.FindAllString(*log);
  if (all.empty()) return "";
  auto match = re.FindSubmatch(all.back());
  return match ? (*match)[1] : "";
}

// One line of the transcript. Content is kept as a raw JSON value so that the reader can check for
// itself that it is a string.
struct AntigravityTranscriptRecord {
  std::string Type;
  std::string Source;
  std::string Status;
  std::optional<json::Value> Content;
};
// The pointer parameter is unused and only selects this field list by type.
constexpr auto FieldsOf(const AntigravityTranscriptRecord*) {
  return json::Fields{
      json::Member{"type", &AntigravityTranscriptRecord::Type},
      json::Member{"source", &AntigravityTranscriptRecord::Source},
      json::Member{"status", &AntigravityTranscriptRecord::Status},
      json::Member{"content", &AntigravityTranscriptRecord::Content},
  };
}

// Follows a started process to its end. The order matters: standard output is read to its end
// before Wait, and the log is examined after Wait, when the tool has exited.
Result Drive(ProcessRun& run, const RunTuning& tuning, const ExecOptions& opts,
             const std::string& log_path) {
  const auto start = std::chrono::steady_clock::now();
  const base::log::Logger& logger = run.Logger();
  process::Process& proc = run.Process();
  auto emit = [&](Message m) { run.Emit(std::move(m)); };

  {
    Message running;
    running.Type = std::string(kMessageStatus);
    running.Status = "running";
    emit(std::move(running));
  }

  // The closer: the end of the run's context ends a read still waiting.
  auto closer = run.Ctx().OnDone([out = proc.Stdout()] { out->Close(); });

  std::string output;
  // Blank lines are kept in the output but not streamed: "a", "", "b" gives the output "a\n\nb"
  // and two messages. Empty lines before the first text add nothing, because output is still empty
  // then.
  auto take_line = [&](std::string_view line) {
    if (!output.empty()) output += '\n';
    output += line;
    if (!text::TrimSpace(line).empty()) {
      Message m;
      m.Type = std::string(kMessageText);
      m.Content = std::string(line);
      emit(std::move(m));
    }
  };
  auto read = ReadOutputLines(proc.Stdout(), tuning.MaxLine.value_or(kDefaultMaxLine), take_line);
  // A read error does not end the run here; the lines taken so far still go into the report.
  if (!read) logger.Warn("agy stdout scanner error", {{"err", read.error()}});
  // Nothing more is read: a tool still writing gets a broken pipe instead of blocking.
  proc.Stdout()->Close();
  process::ExitStatus exit = proc.Wait();
  closer.Reset();
  const auto elapsed = std::chrono::steady_clock::now() - start;

  RunReport report;
  report.Output = std::move(output);
  // Read whatever the exit status was, so a failed run can also report a session to resume.
  report.SessionID = ReadAntigravityConversationID(log_path);
  RunEndRules rules;
  // The tool reports its own time-out and provider errors only in its log.
  rules.Otherwise = [&](RunReport& r) {
    // The time-out is looked for first, so a log that shows both it and a provider error gives
    // "timeout". When neither is found, the report is left as it came.
    if (AntigravityPrintTimedOut(log_path)) {
      r.Status = kStatusTimeout;
      r.Error = fmt::format(
          "agy --print-timeout elapsed after {} waiting for the agent response; a long-running "
          "command likely outlived the print timeout",
          text::FormatDuration(AntigravityPrintTimeout(opts.Timeout)));
    } else if (std::string provider_err = AntigravityProviderError(log_path);
               !provider_err.empty()) {
      r.Status = kStatusFailed;
      r.Error = fmt::format("agy provider error: {}", provider_err);
    }
  };
  rules.StderrLabel = std::string(kName);
  rules.BeforeLog = [&](RunReport& r) {
    // The transcript is a fallback for a completed run whose output is blank; in all other cases
    // the report stays untouched.
    if (r.Status != kStatusCompleted || !text::TrimSpace(r.Output).empty()) return;
    std::string recovered = ReadAntigravityTranscriptOutput(log_path, r.SessionID);
    if (recovered.empty()) return;
    // take_line streamed nothing for a blank output, so the recovered answer is sent here to let
    // Messages carry the same text as the Result.
    Message m;
    m.Type = std::string(kMessageText);
    m.Content = recovered;
    emit(std::move(m));
    logger.Info("agy recovered empty stdout from transcript",
                {{"bytes", static_cast<int64_t>(recovered.size())}});
    r.Output = std::move(recovered);
  };
  // The rule callbacks refer to Drive's locals and parameters, so they must not be kept beyond
  // this call.
  return EndProcessRun(run, opts.Timeout, exit, elapsed, std::move(report), rules);
}

}  // namespace

base::Duration AntigravityPrintTimeout(base::Duration timeout) {
  if (timeout > base::Duration::zero()) return timeout;
  // The tool is given a print limit on every run, so a run without a timeout of its own needs a
  // concrete value too.
  return std::chrono::hours(24);
}

std::string AntigravityFormatTimeout(base::Duration d) {
  // A limit of 200 ms is raised to one second. The explicit template argument is needed because
  // the two operands have different duration types.
  return text::FormatDuration(std::max<base::Duration>(d, std::chrono::seconds(1)));
}

std::vector<std::string> BuildAntigravityArgs(const std::string& prompt,
                                              const std::string& log_path, base::Duration timeout,
                                              const base::log::Logger& logger,
                                              const ExecOptions& opts) {
  std::vector<std::string> args = {"-p", prompt, "--dangerously-skip-permissions"};
  if (!opts.Model.empty()) {
    args.push_back("--model");
    args.push_back(opts.Model);
  }
  args.push_back("--print-timeout");
  args.push_back(AntigravityFormatTimeout(AntigravityPrintTimeout(timeout)));
  args.push_back("--log-file");
  args.push_back(log_path);
  if (!opts.ResumeSessionID.empty()) {
    args.push_back("--conversation");
    args.push_back(opts.ResumeSessionID);
  }
  if (!opts.Cwd.empty()) {
    args.push_back("--add-dir");
    args.push_back(fs::Clean(opts.Cwd));
  }
  const auto& blocked = BlockedFlagsFor("antigravity");
  // Both lists pass the same filter and go last, ExtraArgs before CustomArgs, so nothing in them
  // can come between a flag above and its value.
  for (const auto* list : {&opts.ExtraArgs, &opts.CustomArgs}) {
    auto kept = FilterCustomArgs(*list, blocked, logger);
    args.insert(args.end(), kept.begin(), kept.end());
  }
  return args;
}

std::optional<Error> AntigravityModelError(const std::string& model,
                                           const std::vector<models::Model>& listed) {
  // Execute passes an empty list when listing the models failed, so a failed listing lets the run
  // go ahead instead of refusing the model.
  if (model.empty() || listed.empty()) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& m : listed) {
    if (m.ID == model) return std::nullopt;
    ids.push_back(m.ID);
  }
  return Errorf("antigravity model {} is not available from `agy models`; pick one of: {}",
                text::Quote(model), text::Join(ids, ", "));
}

std::string ReadAntigravityConversationID(const std::string& log_path) {
  return LastGroup(log_path, ConversationPattern());
}

bool AntigravityPrintTimedOut(const std::string& log_path) {
  auto log = ReadLog(log_path);
  return log && PrintTimeoutPattern().Match(*log);
}

std::string AntigravityProviderError(const std::string& log_path) {
  // The copy is made within this statement, while the temporary string that the trimmed view
  // points into still exists.
  return std::string(text::TrimSpace(LastGroup(log_path, ProviderErrorPattern())));
}

std::string ReadAntigravityAppDataDir(const std::string& log_path) {
  auto log = ReadLog(log_path);
  if (!log) return "";
  // Takes the first match, unlike the readers built on LastGroup.
  auto match = AppDataPattern().FindSubmatch(*log);
  return match ? std::string(text::TrimSpace((*match)[1])) : "";
}

std::string ReadAntigravityTranscriptOutput(const std::string& log_path,
                                            const std::string& conversation_id) {
  // The id is empty when the log named none; without it there is no transcript path to build.
  if (log_path.empty() || conversation_id.empty()) return "";
  std::string app_data = ReadAntigravityAppDataDir(log_path);
  if (app_data.empty()) return "";
  std::string path =
      fs::Join(app_data, "brain", conversation_id, ".system_generated", "logs", "transcript.jsonl");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::vector<std::string> answers;
  {
    base::LineReader reader(fd, kMaxTranscriptLine);
    for (;;) {
      auto line = reader.NextView(Context::Background());
      // End of file and a read error both stop the loop, and the answers gathered so far are still
      // returned.
      if (!line || !*line) break;
      std::string_view l = text::TrimSpace(**line);
      if (l.empty()) continue;
      // A line that is not valid JSON, not an object or not convertible to the record is skipped,
      // so one bad line does not lose the others.
      auto value = json::ParseStrict(l);
      if (!value || !value->is_object()) continue;
      auto record = json::FromValue<AntigravityTranscriptRecord>(*value);
      if (!record) continue;
      if (record->Type == "USER_INPUT") {
        // Drops the answers to earlier inputs: input, "a", input, "b", "c" ends as "b\n\nc".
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

// The executable and model checks come before the log file is created, so their error exits have
// no file to delete.
base::Result<Session> AntigravityTool::Execute(ToolParts& parts, const Context& ctx,
                                               const std::string& prompt, const ExecOptions& opts) {
  const base::log::Logger& logger = parts.Cfg.Logger;
  // The model listing gets this configured path or default name, while the run itself starts the
  // resolved path.
  std::string executable =
      parts.Cfg.ExecutablePath.empty() ? std::string(kName) : parts.Cfg.ExecutablePath;
  QV_ASSIGN_OR_RETURN(std::string resolved,
                      ResolveExecutable(parts.Cfg.ExecutablePath, kName, kName));

  if (!opts.Model.empty()) {
    auto listed = models::ListModels(ctx, "antigravity", executable);
    if (auto err =
            AntigravityModelError(opts.Model, listed ? *listed : std::vector<models::Model>{})) {
      return base::Fail(*err);
    }
  }

  // A file for each run keeps concurrent runs from reading one another's conversation id or
  // errors.
  auto log_path = fs::MakeTempFile("", "quorvantel-agy-log-*.log");
  if (!log_path) {
    return base::Fail(Wrapf(log_path.error(), "create agy log file: {}", log_path.error()));
  }

  ProcessSpec spec;
  spec.Name = std::string(kName);
  spec.Executable = std::move(resolved);
  spec.Args = BuildAntigravityArgs(prompt, *log_path, opts.Timeout, logger, opts);
  spec.Env = BuildEnv(parts.Cfg.Env);
  spec.Clock = parts.Tuning.Clock;
  spec.WaitDelay = parts.Tuning.WaitDelay.value_or(kDefaultWaitDelay);
  spec.StderrPrefix = "[agy:stderr] ";
  // Holds its own copy of the path because the run continues after Execute has returned; a failed
  // removal is ignored.
  spec.Cleanup = [path = *log_path] { (void)fs::Remove(path); };
  // The callback copies the tuning, options and path for the same reason: the references given to
  // Execute may be gone while Drive is still working.
  return StartProcessRun(parts.Runs, ctx, logger, prompt, opts, std::move(spec),
                         [tuning = parts.Tuning, opts, path = *log_path](ProcessRun& run) {
                           return Drive(run, tuning, opts, path);
                         });
}

}  // namespace qv::agent::cli
