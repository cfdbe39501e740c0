/*
 * Carries one RunReport through the end of a run: Decide and the hooks rewrite it in place, and
 * what stands at the end is moved into the Result. Each deciding step cuts off the deciding steps
 * after it, while the stderr tail, BeforeLog, the log entry and AfterLog follow whoever decided.
 */
#include "agent/run_end.h"

#include <chrono>
#include <utility>

#include "base/error.h"

namespace qv::agent {

namespace {

// Decides status and error; true when the context, before_exit or the exit did.
bool Decide(ProcessRun& run, base::Duration timeout, const base::process::ExitStatus& exit,
            RunReport& report, const RunEndRules& rules) {
  if (rules.ContextDecides &&
      ContextOutcome(run.Ctx(), run.Name(), timeout, report.Status, report.Error)) {
    return true;
  }
  if (rules.BeforeExit && rules.BeforeExit(report)) return true;
  // Only a completed status gives way: a tool that reported failed and then exits with 3 keeps its
  // own error text.
  if (rules.ExitDecides && !exit.Success() && report.Status == kStatusCompleted) {
    report.Status = std::string(kStatusFailed);
    report.Error = fmt::format("{} exited with error: {}", run.Name(), ExitOrWaitErrorText(exit));
    return true;
  }
  return false;
}

}  // namespace

Result EndProcessRun(ProcessRun& run, base::Duration timeout, const base::process::ExitStatus& exit,
                     base::Duration elapsed, RunReport report, const RunEndRules& rules) {
  if (!Decide(run, timeout, exit, report, rules) && rules.Otherwise) rules.Otherwise(report);
  // Added before BeforeLog runs, so an error first set by either later hook gets no tail.
  if (!rules.StderrLabel.empty() && !report.Error.empty()) {
    if (std::string tail = run.StderrTail(); !tail.empty()) {
      report.Error += fmt::format("; {} stderr: {}", rules.StderrLabel, tail);
    }
  }
  if (rules.BeforeLog) rules.BeforeLog(report);
  run.LogFinished(report.Status, elapsed);
  if (rules.AfterLog) rules.AfterLog(report);

  Result result;
  result.Status = std::move(report.Status);
  result.Output = std::move(report.Output);
  result.Error = std::move(report.Error);
  // The cast cuts off the fraction: 7.9 ms becomes 7.
  result.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  result.SessionID = std::move(report.SessionID);
  result.Usage = std::move(report.Usage);
  return result;
}

void PutUsage(std::map<std::string, TokenUsage>& table, std::string_view key,
              const TokenUsage& usage) {
  if (usage.InputTokens > 0 || usage.OutputTokens > 0 || usage.CacheReadTokens > 0 ||
      usage.CacheWriteTokens > 0) {
    // Assigns rather than adds, so a second call with the same key replaces the earlier counts.
    table[key.empty() ? std::string("unknown") : std::string(key)] = usage;
  }
}

}  // namespace qv::agent
