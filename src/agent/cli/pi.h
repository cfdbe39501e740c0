// The pi backend.
//
// Each run is one `pi -p --mode json --session <file> ...` bound to a session file that the daemon
// names and creates under ~/.quorvantel/pi-sessions, so that a later run can continue the
// conversation by passing the file back as ResumeSessionID (only files inside that directory are
// accepted). The prompt goes to standard input, closed after it: as an argument it would be taken
// for an option or a file to attach when it begins with "-" or "@", and would fail past the
// system's limit for one argument. Answer text is cleaned by the pi text sanitizer.
//
// Thread-safety: a backend serves any number of concurrent runs; destroying it cancels the runs it
// still has going and waits for them (their results are still delivered).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "agent/backend.h"
#include "agent/tool_backend.h"

namespace qv::agent::cli {

struct PiTool {
  // Errors before the start (nothing left running): `pi executable not found at "<path>":
  // <cause>`, "pi session path: <cause>", "pi session file: <cause>" (also for a ResumeSessionID
  // outside the session directory), "pi stdout pipe: no pipe", "start pi: <cause>".
  base::Result<Session> Execute(ToolParts& parts, const Context& ctx, const std::string& prompt,
                                const ExecOptions& opts);
};
using PiBackend = ToolBackend<PiTool>;

// The argument list after the executable (the prompt goes to standard input).
std::vector<std::string> BuildPiArgs(const std::string& session_file,
                                     const base::log::Logger& logger, const ExecOptions& opts);

// (provider, model name) of "provider/model"; a model without "/" has no provider.
std::pair<std::string, std::string> SplitPiModel(std::string_view model);

// <home>/.quorvantel/pi-sessions, or the home-directory error.
base::Result<std::string> PiSessionDir();
// A new session file path in PiSessionDir() named by the current UTC time with nanoseconds.
base::Result<std::string> NewPiSessionPath();
// The file name of a new session at time t: "20250102T030405.000000006.jsonl".
std::string PiSessionFileName(base::TimePoint t);
// The session file of a run: resume (which must name a file inside dir, judged after cleaning and
// without following symbolic links below dir), or a new path when resume is empty.
base::Result<std::string> ChoosePiSessionFile(const std::string& dir, const std::string& resume);
// Creates the file's directory (with parents) and the file, empty, unless it exists; an existing
// file is neither truncated nor changed.
base::Status EnsurePiSessionFile(const std::string& path);

// A "turn_end"/"message_end" message: the fields the backend reads.
struct PiUsage {
  int64_t Input = 0;
  int64_t Output = 0;
  int64_t CacheRead = 0;
  int64_t CacheWrite = 0;
};
struct PiMessage {
  std::string Model;
  std::optional<PiUsage> Usage;
  std::string StopReason;
  std::string ErrorMessage;
};
std::optional<PiMessage> DecodePiMessage(const std::optional<base::json::Value>& raw);
// A JSON string's value; other values as their JSON text without surrounding double quotes.
std::string DecodePiString(const std::optional<base::json::Value>& raw);
// A JSON string's value; other values as their JSON text.
std::string DecodePiResult(const std::optional<base::json::Value>& raw);

// The run state of one pi stream, owned by the run's reading task; no I/O of its own.
class PiStream {
 public:
  using Emit = std::function<void(Message)>;
  PiStream(std::string requested_model, Emit emit);

  // Acts on one output line (trimmed; blank and undecodable lines skipped).
  void HandleLine(std::string_view line);
  // At the end of the output: releases the sanitizer's pending text, and fails a run whose last
  // assistant turn ended with an error or was aborted (the tool reports those only there).
  void Finish();

  const std::string& Output() const { return output_; }
  const std::string& Status() const { return status_; }
  const std::string& Error() const { return error_; }
  const std::map<std::string, TokenUsage>& Usage() const { return usage_; }

 private:
  void Fail(const std::string& text);
  void EmitText(std::string text);

  std::string requested_model_;
  Emit emit_;
  std::string output_;
  std::string pending_;
  std::string status_{kStatusCompleted};
  std::string error_;
  std::map<std::string, TokenUsage> usage_;
  std::string last_stop_reason_;
  std::string last_error_message_;
};

}  // namespace qv::agent::cli
