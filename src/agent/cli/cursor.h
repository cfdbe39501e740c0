// The cursor backend.
//
// Each run is one `cursor-agent -p <prompt> --output-format stream-json --yolo ...`. The tool's
// JSON event lines (possibly labelled "stdout:" or "stderr=") become Messages as they arrive.
// The tool does not end on its own after it has answered, so the run stops it as soon as the
// "result" event has been read; that forced stop counts as a normal end.
//
// Thread-safety: a backend serves any number of concurrent runs; destroying it cancels the runs it
// still has going and waits for them (their results are still delivered).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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

struct CursorTool {
  // Errors before the start (nothing left running): `cursor-agent executable not found at
  // "<path>": <cause>`, "cursor stdout pipe: no pipe", "start cursor-agent: <cause>".
  base::Result<Session> Execute(ToolParts& parts, const Context& ctx, const std::string& prompt,
                                const ExecOptions& opts);
};
using CursorBackend = ToolBackend<CursorTool>;

// The argument list after the executable. A fork resumes the session and asks the prompt as a side
// question ("/btw " and the trimmed prompt).
std::vector<std::string> BuildCursorArgs(const std::string& prompt, const base::log::Logger& logger,
                                         const ExecOptions& opts);

// The line trimmed and stripped of a leading "stdout"/"stderr" label; "" for a blank line.
std::string NormalizeCursorStreamLine(std::string_view line);

// The usage key: the event's model, else the requested model (both trimmed), else "cursor".
std::string CursorUsageModel(std::string_view event_model, std::string_view requested_model);

// A "usage" object: each count is the first non-zero value among its key aliases.
struct CursorUsage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheReadInputTokens = 0;
  int64_t CacheWriteInputTokens = 0;
};
Status Decode(const base::json::Value& v, CursorUsage& out);

// The run state of one cursor stream, owned by the run's reading task. It does no I/O, so the
// protocol can be driven line by line from tests.
class CursorStream {
 public:
  using Emit = std::function<void(Message)>;
  // `stop` is called once the "result" event has been handled; it ends the tool.
  CursorStream(std::string requested_model, Emit emit, std::function<void()> stop);

  // Acts on one raw output line.
  void HandleLine(std::string_view line);

  const std::string& Output() const { return output_; }
  const std::string& SessionID() const { return session_id_; }
  const std::string& Status() const { return status_; }
  const std::string& Error() const { return error_; }
  bool ResultSeen() const { return result_seen_; }
  // The result table when any "result" event carried usage, else the step table.
  const std::map<std::string, TokenUsage>& Usage() const {
    return result_usage_seen_ ? result_usage_ : step_usage_;
  }

 private:
  std::string requested_model_;
  Emit emit_;
  std::function<void()> stop_;
  std::string output_;
  std::string session_id_;
  std::string status_{kStatusCompleted};
  std::string error_;
  bool result_seen_ = false;
  bool result_usage_seen_ = false;
  std::map<std::string, TokenUsage> step_usage_;
  std::map<std::string, TokenUsage> result_usage_;
};

}  // namespace qv::agent::cli
