// The end of a backend run that drives one child process: the one place where what the tool
// reported, the end of the run's context and the tool's exit are weighed into the run's Result.
//
// The order is the same for every backend: the end of the run's context decides first ("timeout"
// with "<name> timed out after <timeout>", "aborted" with "execution cancelled"); then a failed
// exit fails a run the tool still reported completed ("<name> exited with error: <exit>"); then
// the backend's own checks. The finish is logged ("<name> finished") after the backend had its
// last word, and the Result carries the duration given.
//
// Thread-safety: called once, on the run's own task, after the process was reaped.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/process.h"
#include "agent/backend.h"
#include "agent/process_run.h"

namespace qv::agent {

// What a driver learned from the tool's output.
struct RunReport {
  std::string Status{kStatusCompleted};
  std::string Error;
  std::string Output;
  std::string SessionID;
  std::map<std::string, TokenUsage> Usage;
};

// How one backend's end of a run differs from the common one; the defaults are the common one.
struct RunEndRules {
  // The end of the run's context decides the outcome; false where the backend ended the context
  // itself as part of a normal end.
  bool ContextDecides = true;
  // A failed exit fails a run still completed; false where the tool was stopped on purpose.
  bool ExitDecides = true;
  // Weighed before the exit when the context did not decide; true when it decided the outcome.
  std::function<bool(RunReport&)> BeforeExit;
  // Weighed when neither the context, before_exit nor the exit decided.
  std::function<void(RunReport&)> Otherwise;
  // When not empty, an error is followed by "; <stderr_label> stderr: <tail>" when the tool's
  // standard error left a tail.
  std::string StderrLabel;
  // The backend's last word on the report, just before the finish is logged.
  std::function<void(RunReport&)> BeforeLog;
  // Runs after the finish is logged and before the Result is made, for a backend that ends its
  // tool only then and learns the rest of the report (output, error text, usage) from that end.
  // It leaves the status as logged.
  std::function<void(RunReport&)> AfterLog;
};

// Decides the run's outcome from report (see the file comment), logs the finish and returns the
// Result. `timeout` is the run's ExecOptions::Timeout; `elapsed` the run's duration.
Result EndProcessRun(ProcessRun& run, base::Duration timeout, const base::process::ExitStatus& exit,
                     base::Duration elapsed, RunReport report, const RunEndRules& rules = {});

// Puts usage into table under key ("unknown" when key is empty), unless every count is zero.
void PutUsage(std::map<std::string, TokenUsage>& table, std::string_view key,
              const TokenUsage& usage);

}  // namespace qv::agent
