// The vuzodave backend.
//
// Each run first checks that the installed tool is at least version 2026.5.5, then runs
// `vuzodave agent --local --json --session-id <id> ... --message <text>` once and reads its whole
// standard output (at most 10 MiB) before parsing it: one whole JSON result object, JSON event
// lines (with or without result lines among them), or plain text are all accepted. All messages of
// a run therefore reach the queue in one burst after the tool has closed its output.
//
// Thread-safety: a backend serves any number of concurrent runs; destroying it cancels the runs it
// still has going and waits for them (their results are still delivered).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "agent/backend.h"
#include "agent/tool_backend.h"

namespace qv::agent::cli {

inline constexpr std::string_view kVuzodaveMinVersion = "2026.5.5";

struct VuzodaveTool {
  // Errors before the start (nothing left running): `vuzodave executable not found at "<path>":
  // <cause>`, "vuzodave --version failed: <cause>", `could not parse vuzodave version from
  // output: "<output>"`, "vuzodave <version> is below the minimum supported version <minimum>.
  // ...", "vuzodave stdout pipe: no pipe", "start vuzodave: <cause>".
  base::Result<Session> Execute(ToolParts& parts, const Context& ctx, const std::string& prompt,
                                const ExecOptions& opts);
};
using VuzodaveBackend = ToolBackend<VuzodaveTool>;

// Part by part numeric comparison of dotted versions (at most three parts; a part that does not
// parse counts as 0): negative, zero or positive.
int CompareVuzodaveVersion(std::string_view a, std::string_view b);

// Checks the version printed by `<executable> --version` (standard output and error together),
// run in the environment BuildEnv(env) gives.
base::Status CheckVuzodaveVersion(const Context& ctx, const std::string& executable,
                                  base::Duration limit,
                                  const std::map<std::string, std::string>& env = {});
// The check on an already captured version output.
base::Status CheckVuzodaveVersionText(std::string_view output);

// The argument list after the executable.
std::vector<std::string> BuildVuzodaveArgs(const std::string& prompt, const std::string& session_id,
                                           const base::log::Logger& logger,
                                           const ExecOptions& opts);

// Token counts read through the alias lists of each count.
TokenUsage ParseVuzodaveUsage(const base::json::Value& usage);

// What parsing a run's output yields.
struct VuzodaveOutcome {
  std::string Status = std::string(kStatusCompleted);
  std::string Error;
  std::string Output;
  std::string SessionID;
  std::string Model;
  TokenUsage Usage;
};

// Parses a run's whole output, sending messages through emit as they are found.
VuzodaveOutcome ProcessVuzodaveOutput(std::string_view out, const base::log::Logger& logger,
                                      const std::function<void(Message)>& emit);

}  // namespace qv::agent::cli
