#include "agent/run_end.h"

#include <chrono>
#include <utility>

#include "base/error.h"

namespace qv::agent {

namespace {

// Decides status and error; true when the context, before_exit or the exit did.
bool decide(ProcessRun& run, base::Duration timeout, const base::process::ExitStatus& exit,
            RunReport& report, const RunEndRules& rules) {
  if (rules.context_decides &&
      contextOutcome(run.ctx(), run.name(), timeout, report.status, report.error)) {
    return true;
  }
  if (rules.before_exit && rules.before_exit(report)) return true;
  if (rules.exit_decides && !exit.Success() && report.status == kStatusCompleted) {
    report.status = std::string(kStatusFailed);
    report.error = fmt::format("{} exited with error: {}", run.name(), exitOrWaitErrorText(exit));
    return true;
  }
  return false;
}

}  // namespace

Result EndProcessRun(ProcessRun& run, base::Duration timeout, const base::process::ExitStatus& exit,
                     base::Duration elapsed, RunReport report, const RunEndRules& rules) {
  if (!decide(run, timeout, exit, report, rules) && rules.otherwise) rules.otherwise(report);
  if (!rules.stderr_label.empty() && !report.error.empty()) {
    if (std::string tail = run.StderrTail(); !tail.empty()) {
      report.error += fmt::format("; {} stderr: {}", rules.stderr_label, tail);
    }
  }
  if (rules.before_log) rules.before_log(report);
  run.LogFinished(report.status, elapsed);
  if (rules.after_log) rules.after_log(report);

  Result result;
  result.Status = std::move(report.status);
  result.Output = std::move(report.output);
  result.Error = std::move(report.error);
  result.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  result.SessionID = std::move(report.session_id);
  result.Usage = std::move(report.usage);
  return result;
}

void PutUsage(std::map<std::string, TokenUsage>& table, std::string_view key,
              const TokenUsage& usage) {
  if (usage.InputTokens > 0 || usage.OutputTokens > 0 || usage.CacheReadTokens > 0 ||
      usage.CacheWriteTokens > 0) {
    table[key.empty() ? std::string("unknown") : std::string(key)] = usage;
  }
}

}  // namespace qv::agent
