// The JSON-lines stream protocol shared by the claude and codebuddy tools.
//
// Both tools print one JSON record per line on standard output ("system", "assistant", "user",
// "result", "log" and "control_request" lines) and take one user line plus control responses on
// standard input. StreamState turns the output lines of one run into Messages, control responses
// and the fields of the final Result; it does no I/O itself, so the whole protocol can be driven
// from tests line by line.
//
// Thread-safety: a StreamState belongs to the run's reading task; the helpers are pure.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "agent/backend.h"

namespace qv::agent::stream {

// Token counts as the tool writes them on assistant and result lines.
struct ClaudeUsage {
  int64_t InputTokens = 0;               // "input_tokens"
  int64_t OutputTokens = 0;              // "output_tokens"
  int64_t CacheReadInputTokens = 0;      // "cache_read_input_tokens"
  int64_t CacheCreationInputTokens = 0;  // "cache_creation_input_tokens"
};

// One entry of a result line's "modelUsage".
struct ClaudeResultModelUsage {
  int64_t InputTokens = 0;               // "inputTokens"
  int64_t OutputTokens = 0;              // "outputTokens"
  int64_t CacheReadInputTokens = 0;      // "cacheReadInputTokens"
  int64_t CacheCreationInputTokens = 0;  // "cacheCreationInputTokens"
};

struct ClaudeLogEntry {
  std::string Level;    // "level"
  std::string Message;  // "message"
};

struct ClaudeContentBlock {
  std::string Type;                       // "type"
  std::string Text;                       // "text"
  std::string ID;                         // "id"
  std::string Name;                       // "name"
  nlohmann::json Input;                   // "input" (raw; null when absent)
  std::string ToolUseID;                  // "tool_use_id"
  std::optional<nlohmann::json> Content;  // "content" (raw; absent when not present)
};

struct ClaudeMessageContent {
  std::string Role;   // "role"
  std::string Model;  // "model"
  std::vector<ClaudeContentBlock> Content;
  std::optional<ClaudeUsage> Usage;
};

struct ClaudeControlRequestPayload {
  std::string Subtype;   // "subtype"
  std::string ToolName;  // "tool_name"
  nlohmann::json Input;  // "input" (raw; null when absent)
};

// One output line.
struct ClaudeSDKMessage {
  std::string Type;
  std::optional<nlohmann::json> Message;  // "message" (raw)
  // "message" already decoded while the line was read (then Message is empty).
  std::optional<ClaudeMessageContent> DecodedMessage;
  std::string Subtype;
  std::string SessionID;   // "session_id"
  std::string Model;       // "model"
  std::string ResultText;  // "result"
  bool IsError = false;    // "is_error"
  double DurationMs = 0;   // "duration_ms"
  int64_t NumTurns = 0;    // "num_turns"
  std::optional<ClaudeUsage> Usage;
  std::map<std::string, ClaudeResultModelUsage> ModelUsage;  // "modelUsage"
  std::optional<ClaudeLogEntry> Log;
  std::string RequestID;                  // "request_id"
  std::optional<nlohmann::json> Request;  // "request" (raw)
};

// The codebuddy tool writes the same records key for key.
using CodebuddySDKMessage = ClaudeSDKMessage;
using CodebuddyMessageContent = ClaudeMessageContent;
using CodebuddyContentBlock = ClaudeContentBlock;
using CodebuddyUsage = ClaudeUsage;
using CodebuddyResultModelUsage = ClaudeResultModelUsage;
using CodebuddyLogEntry = ClaudeLogEntry;
using CodebuddyControlRequestPayload = ClaudeControlRequestPayload;

// Lenient decoders: unknown members are ignored, names match exactly first and then without
// regard to case, null leaves a field at its zero value, and a member of another JSON type than
// its field's fails the whole record (nullopt).
// DecodeSDKMessage reads the common lines with DecodeSDKMessageOnDemand and the others through
// DecodeSDKMessageTree, which parses the line into a tree first and keeps "message" raw.
std::optional<ClaudeSDKMessage> DecodeSDKMessage(std::string_view line);
std::optional<ClaudeSDKMessage> DecodeSDKMessageTree(std::string_view line);
// Reads the lines of an answer (system, assistant and user lines) with simdjson, "message"
// decoded: strings are copied once, members nobody reads are not built, and only the raw members
// ("input", a tool result's "content") become trees. It takes only the plain shape: every member
// named exactly and given once, with the JSON type of its field, and no member of a result, log
// or control line. false for anything else (`out` is unspecified then), malformed lines included:
// DecodeSDKMessageTree then decides, so both ways always agree.
bool DecodeSDKMessageOnDemand(std::string_view line, ClaudeSDKMessage& out);
// Consumes `raw` (its members are moved into the record).
std::optional<ClaudeMessageContent> DecodeMessageContent(nlohmann::json raw);
std::optional<ClaudeControlRequestPayload> DecodeControlRequest(const nlohmann::json& raw);

// The exact JSON text of a raw member as it is handed on (compact, one line).
std::string RawText(const nlohmann::json& raw);

// The user line carrying the prompt, with its trailing line feed.
base::Result<std::string> BuildClaudeInput(const std::string& prompt);

// True when a tool result's content reports that a tool was launched in the background.
bool ClaudeToolResultHasAsyncLaunch(const std::optional<nlohmann::json>& content);
bool ClaudeToolResultHasAsyncLaunch(std::string_view raw);

// The usage table a result line reports: its non-zero "modelUsage" entries, else its "usage"
// under its model (or the run's `model`); empty when it reports nothing.
std::map<std::string, TokenUsage> ClaudeResultUsage(const ClaudeSDKMessage& line,
                                                    const std::string& model);
inline std::map<std::string, TokenUsage> CodebuddyResultUsage(const CodebuddySDKMessage& line,
                                                              const std::string& model) {
  return ClaudeResultUsage(line, model);
}

// The session total a result line reports: its "modelUsage" entries with a model id and some
// count above 0. The tool counts "modelUsage" over the whole session, earlier runs included.
std::map<std::string, TokenUsage> ClaudeSessionTotal(const ClaudeSDKMessage& line);

// The usage of a run that resumed a session. "modelUsage" counts every run of the session so far
// and "usage" this run alone, so: with the session's total as it stood before this run
// (`earlier`, when known), the per-model counts of "modelUsage" less that total; otherwise, or
// when some count went down (the totals are not the session's), "usage" under the line's model,
// else the one model of "modelUsage", else the run's `model`. Empty when it reports nothing.
std::map<std::string, TokenUsage> ClaudeResumedRunUsage(
    const ClaudeSDKMessage& line, const std::string& model,
    const std::map<std::string, TokenUsage>* earlier);

// What differs between the tools that speak this protocol.
struct StreamFlavor {
  std::string Name;                // word in messages: "claude", "codebuddy"
  bool DetectAsyncLaunch = false;  // a background launch fails the run
  bool ForceForeground = false;    // control answers turn run_in_background off
};

// The run state of one stream, owned by the reading task.
class StreamState {
 public:
  using Emit = std::function<void(Message)>;
  // Writes one line (with its line feed) to the tool's input; returns the write's error.
  using WriteInput = std::function<base::Status(const std::string&)>;
  using CloseInput = std::function<void()>;

  StreamState(StreamFlavor flavor, std::string model, base::log::Logger logger, Emit emit,
              WriteInput write_input, CloseInput close_input);

  // Marks the run as one that resumed a session whose total before this run was `earlier`
  // (nullopt: not known). Call before the first line.
  void SetResumed(std::optional<std::map<std::string, TokenUsage>> earlier);

  // Acts on one output line (already split off; trimmed here, blank and undecodable lines
  // are skipped).
  void HandleLine(std::string_view line);

  // The run's output: the result line's text (when it had one) followed by any assistant text
  // after it, else all assistant text. output() returns a copy; TakeOutput moves it out and leaves
  // the output empty.
  std::string Output() const;
  std::string TakeOutput();
  // This run's usage alone, also for a run that resumed a session.
  const std::map<std::string, TokenUsage>& Usage() const { return usage_; }
  // The session's total after this run, as the last result line reported it (empty: none).
  const std::map<std::string, TokenUsage>& SessionTotal() const { return session_total_; }
  const std::string& SessionID() const { return session_id_; }
  const std::string& Status() const { return status_; }
  const std::string& Error() const { return error_; }
  bool AsyncLaunch() const { return async_launch_; }

  // Both consume the line's "message".
  void HandleAssistant(ClaudeSDKMessage& line);
  // True when a tool result reported an async launch.
  bool HandleUser(ClaudeSDKMessage& line);
  void HandleControlRequest(const ClaudeSDKMessage& line);

 private:
  StreamFlavor flavor_;
  std::string model_;
  base::log::Logger logger_;
  Emit emit_;
  WriteInput write_input_;
  CloseInput close_input_;

  std::string output_;
  std::map<std::string, TokenUsage> usage_;
  std::map<std::string, TokenUsage> session_total_;
  bool resumed_ = false;
  std::optional<std::map<std::string, TokenUsage>> earlier_total_;
  std::string session_id_;
  std::string status_{kStatusCompleted};
  std::string error_;
  bool async_launch_ = false;
};

}  // namespace qv::agent::stream
