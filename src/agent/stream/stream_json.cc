/*
 * Decodes the tool's JSON output lines into typed records and folds them into the state of one
 * run. HandleLine is the entry point: it trims and decodes a line, then acts on its type by
 * emitting messages, adding up output and usage, or answering a control request through the write
 * callback. A result line settles output, usage and status and closes the tool's input. SetResumed
 * has to come before that line, because it decides how the reported counts are read. Records are
 * consumed as they are handled, so strings and raw JSON are moved along rather than copied where
 * possible.
 */
#include "agent/stream/stream_json.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "agent/lenient_json.h"
#include "agent/usage_sum.h"

namespace qv::agent::stream {

using nlohmann::json;
namespace L = lenient;

namespace {

// An absent count stays 0, but one of the wrong type rejects the record, and GetRecord turns that
// into a failure of the whole line or message.
std::optional<ClaudeUsage> DecodeUsage(const json& j) {
  if (!j.is_object()) return std::nullopt;
  ClaudeUsage u;
  if (!L::GetInt64(j, "input_tokens", u.InputTokens) ||
      !L::GetInt64(j, "output_tokens", u.OutputTokens) ||
      !L::GetInt64(j, "cache_read_input_tokens", u.CacheReadInputTokens) ||
      !L::GetInt64(j, "cache_creation_input_tokens", u.CacheCreationInputTokens)) {
    return std::nullopt;
  }
  return u;
}

std::optional<ClaudeResultModelUsage> DecodeModelUsage(const json& j) {
  // GetRecord filters null out before DecodeUsage, but "modelUsage" entries come here directly. A
  // null entry becomes all zeros, and ClaudeSessionTotal later leaves it out.
  if (j.is_null()) return ClaudeResultModelUsage{};
  if (!j.is_object()) return std::nullopt;
  ClaudeResultModelUsage u;
  if (!L::GetInt64(j, "inputTokens", u.InputTokens) ||
      !L::GetInt64(j, "outputTokens", u.OutputTokens) ||
      !L::GetInt64(j, "cacheReadInputTokens", u.CacheReadInputTokens) ||
      !L::GetInt64(j, "cacheCreationInputTokens", u.CacheCreationInputTokens)) {
    return std::nullopt;
  }
  return u;
}

// An optional sub-record: absent or null leaves `out` empty; a non-object fails.
template <class T, class F>
bool GetRecord(const json& obj, std::string_view name, std::optional<T>& out, F decode) {
  const json* m = L::Member(obj, name);
  if (m == nullptr || m->is_null()) return true;
  auto v = decode(*m);
  if (!v) return false;
  out = std::move(v);
  return true;
}

// Moves members out of `j`, so an element can be decoded once. A null element gives a block with
// an empty type, which HandleAssistant and HandleUser pass over.
std::optional<ClaudeContentBlock> DecodeBlock(json& j) {
  ClaudeContentBlock b;
  if (j.is_null()) return b;
  if (!j.is_object()) return std::nullopt;
  std::optional<json> input;
  if (!L::TakeString(j, "type", b.Type) || !L::TakeString(j, "text", b.Text) ||
      !L::TakeString(j, "id", b.ID) || !L::TakeString(j, "name", b.Name) ||
      !L::TakeString(j, "tool_use_id", b.ToolUseID)) {
    return std::nullopt;
  }
  L::TakeRaw(j, "input", input);
  if (input) b.Input = std::move(*input);
  L::TakeRaw(j, "content", b.Content);
  return b;
}

bool IsAsyncLaunchedObject(const json& j) {
  if (!j.is_object()) return false;
  auto it = j.find("status");
  return it != j.end() && it->is_string() && it->get_ref<const std::string&>() == "async_launched";
}

TokenUsage FromUsage(const ClaudeUsage& u) {
  return {u.InputTokens, u.OutputTokens, u.CacheReadInputTokens, u.CacheCreationInputTokens};
}

// One positive count is enough to keep an entry: 0, 3, 0, 0 is kept, while 0, -1, 0, 0 counts as
// nothing.
bool AllNonPositive(int64_t a, int64_t b, int64_t c, int64_t d) {
  return a <= 0 && b <= 0 && c <= 0 && d <= 0;
}

}  // namespace

std::optional<ClaudeSDKMessage> DecodeSDKMessage(std::string_view line) {
  // `m` lives just for this statement: a failed fast read may leave it half filled, so the tree
  // decoder starts from a fresh record.
  if (ClaudeSDKMessage m; DecodeSDKMessageOnDemand(line, m)) return m;
  return DecodeSDKMessageTree(line);
}

// A malformed "message" does not fail the line here, since it stays undecoded; it is dropped when
// HandleAssistant or HandleUser asks TakeContent for it.
std::optional<ClaudeSDKMessage> DecodeSDKMessageTree(std::string_view line) {
  auto parsed = L::Parse(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  json& j = *parsed;
  ClaudeSDKMessage m;
  if (!L::GetString(j, "type", m.Type) || !L::GetString(j, "subtype", m.Subtype) ||
      !L::GetString(j, "session_id", m.SessionID) || !L::GetString(j, "model", m.Model) ||
      !L::GetString(j, "result", m.ResultText) || !L::GetBool(j, "is_error", m.IsError) ||
      !L::GetDouble(j, "duration_ms", m.DurationMs) || !L::GetInt64(j, "num_turns", m.NumTurns) ||
      !L::GetString(j, "request_id", m.RequestID)) {
    return std::nullopt;
  }
  L::TakeRaw(j, "message", m.Message);
  L::TakeRaw(j, "request", m.Request);
  if (!GetRecord(j, "usage", m.Usage, DecodeUsage)) return std::nullopt;
  if (!GetRecord(j, "log", m.Log, [](const json& v) -> std::optional<ClaudeLogEntry> {
        if (!v.is_object()) return std::nullopt;
        ClaudeLogEntry e;
        if (!L::GetString(v, "level", e.Level) || !L::GetString(v, "message", e.Message)) {
          return std::nullopt;
        }
        return e;
      })) {
    return std::nullopt;
  }
  if (const json* mu = L::Member(j, "modelUsage"); mu != nullptr && !mu->is_null()) {
    if (!mu->is_object()) return std::nullopt;
    for (auto it = mu->begin(); it != mu->end(); ++it) {
      auto u = DecodeModelUsage(it.value());
      if (!u) return std::nullopt;
      m.ModelUsage[it.key()] = *u;
    }
  }
  return m;
}

std::optional<ClaudeMessageContent> DecodeMessageContent(json raw) {
  ClaudeMessageContent c;
  if (raw.is_null()) return c;
  if (!raw.is_object()) return std::nullopt;
  if (!L::TakeString(raw, "role", c.Role) || !L::TakeString(raw, "model", c.Model)) {
    return std::nullopt;
  }
  if (json* content = L::Member(raw, "content"); content != nullptr && !content->is_null()) {
    // Plain string content, as in {"role":"user","content":"hi"}, fails here and the message is
    // skipped; absent or null content gives a message without blocks.
    if (!content->is_array()) return std::nullopt;
    c.Content.reserve(content->size());
    for (auto& el : *content) {
      auto b = DecodeBlock(el);
      if (!b) return std::nullopt;
      c.Content.push_back(std::move(*b));
    }
  }
  if (!GetRecord(raw, "usage", c.Usage, DecodeUsage)) return std::nullopt;
  return c;
}

std::optional<ClaudeControlRequestPayload> DecodeControlRequest(const json& raw) {
  ClaudeControlRequestPayload p;
  if (raw.is_null()) return p;
  if (!raw.is_object()) return std::nullopt;
  if (!L::GetString(raw, "subtype", p.Subtype) || !L::GetString(raw, "tool_name", p.ToolName)) {
    return std::nullopt;
  }
  std::optional<json> input;
  L::GetRaw(raw, "input", input);
  if (input) p.Input = std::move(*input);
  return p;
}

std::string RawText(const json& raw) {
  // Indent -1 keeps the text on one line. The replace handler writes U+FFFD for invalid UTF-8,
  // where the default handler would throw.
  return raw.dump(-1, ' ', false, json::error_handler_t::replace);
}

base::Result<std::string> BuildClaudeInput(const std::string& prompt) {
  json line = {
      {"type", "user"},
      {"message",
       {{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", prompt}}})}}}};
  // dump escapes line feeds inside the prompt, so the appended one is the only raw one and a
  // prompt of several lines stays a single record.
  try {
    // Bytes that are not UTF-8 become U+FFFD instead of failing the run.
    return line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  } catch (const std::exception& e) {
    return base::Fail(Error::New(e.what()));
  }
}

// Looks in three places: the object itself, the elements of its "content" array, and the elements
// of a top-level array. It goes no deeper, so [{"status":"async_launched"}] is true but
// [{"content":[{"status":"async_launched"}]}] is false. A JSON string is not parsed, even when its
// text holds such an object.
bool ClaudeToolResultHasAsyncLaunch(const std::optional<json>& content) {
  if (!content) return false;
  const json& j = *content;
  if (j.is_object()) {
    if (IsAsyncLaunchedObject(j)) return true;
    auto it = j.find("content");
    if (it != j.end() && it->is_array()) {
      for (const auto& el : *it) {
        if (IsAsyncLaunchedObject(el)) return true;
      }
    }
    return false;
  }
  if (j.is_array()) {
    for (const auto& el : j) {
      if (IsAsyncLaunchedObject(el)) return true;
    }
  }
  return false;
}

bool ClaudeToolResultHasAsyncLaunch(std::string_view raw) {
  if (base::text::TrimSpace(raw).empty()) return false;
  auto parsed = L::Parse(raw);
  if (!parsed) return false;
  return ClaudeToolResultHasAsyncLaunch(std::optional<json>(std::move(*parsed)));
}

std::map<std::string, TokenUsage> ClaudeSessionTotal(const ClaudeSDKMessage& line) {
  std::map<std::string, TokenUsage> out;
  for (const auto& [id, u] : line.ModelUsage) {
    if (id.empty() || AllNonPositive(u.InputTokens, u.OutputTokens, u.CacheReadInputTokens,
                                     u.CacheCreationInputTokens)) {
      continue;
    }
    out[id] = {u.InputTokens, u.OutputTokens, u.CacheReadInputTokens, u.CacheCreationInputTokens};
  }
  return out;
}

namespace {

// The line's "usage" under `key`; empty without "usage", with an empty key or nothing counted.
std::map<std::string, TokenUsage> LineUsageAs(const ClaudeSDKMessage& line,
                                              const std::string& key) {
  std::map<std::string, TokenUsage> out;
  if (!line.Usage) return out;
  const ClaudeUsage& u = *line.Usage;
  if (key.empty() || AllNonPositive(u.InputTokens, u.OutputTokens, u.CacheReadInputTokens,
                                    u.CacheCreationInputTokens)) {
    return out;
  }
  out[key] = FromUsage(u);
  return out;
}

// total less earlier per model; nullopt when a count went down. Models without tokens in this
// run are left out.
std::optional<std::map<std::string, TokenUsage>> TotalSince(
    const std::map<std::string, TokenUsage>& total,
    const std::map<std::string, TokenUsage>& earlier) {
  for (const auto& [id, before] : earlier) {
    // A model missing from the new total is treated like a count that went down: a running total
    // cannot lose a model.
    if (!total.contains(id)) return std::nullopt;
  }
  std::map<std::string, TokenUsage> out;
  for (const auto& [id, now] : total) {
    TokenUsage before;
    if (auto it = earlier.find(id); it != earlier.end()) before = it->second;
    // All four counts are checked before subtracting, so no difference is negative. Example: 50,
    // 25, 200, 6 less 30, 15, 100, 4 gives 20, 10, 100, 2.
    if (now.InputTokens < before.InputTokens || now.OutputTokens < before.OutputTokens ||
        now.CacheReadTokens < before.CacheReadTokens ||
        now.CacheWriteTokens < before.CacheWriteTokens) {
      return std::nullopt;
    }
    TokenUsage d{now.InputTokens - before.InputTokens, now.OutputTokens - before.OutputTokens,
                 now.CacheReadTokens - before.CacheReadTokens,
                 now.CacheWriteTokens - before.CacheWriteTokens};
    if (d != TokenUsage{}) out[id] = d;
  }
  return out;
}

}  // namespace

std::map<std::string, TokenUsage> ClaudeResultUsage(const ClaudeSDKMessage& line,
                                                    const std::string& model) {
  if (auto out = ClaudeSessionTotal(line); !out.empty()) return out;
  return LineUsageAs(line, line.Model.empty() ? model : line.Model);
}

std::map<std::string, TokenUsage> ClaudeResumedRunUsage(
    const ClaudeSDKMessage& line, const std::string& model,
    const std::map<std::string, TokenUsage>* earlier) {
  std::map<std::string, TokenUsage> total = ClaudeSessionTotal(line);
  if (earlier != nullptr && !total.empty()) {
    // An empty difference is still an answer: equal totals mean no tokens in this run, and the
    // empty table is returned without falling back to "usage". Just nullopt leads to the fallback.
    if (auto since = TotalSince(total, *earlier)) return std::move(*since);
  }
  std::string key = line.Model;
  // "usage" names no model, so the table supplies the key when it has exactly one. With two or
  // more there is no telling which one to charge, and the run's model is used.
  if (key.empty() && total.size() == 1) key = total.begin()->first;
  if (key.empty()) key = model;
  return LineUsageAs(line, key);
}

StreamState::StreamState(StreamFlavor flavor, std::string model, base::log::Logger logger,
                         Emit emit, WriteInput write_input, CloseInput close_input)
    : flavor_(std::move(flavor)),
      model_(std::move(model)),
      logger_(std::move(logger)),
      emit_(std::move(emit)),
      write_input_(std::move(write_input)),
      close_input_(std::move(close_input)) {}

void StreamState::SetResumed(std::optional<std::map<std::string, TokenUsage>> earlier) {
  // Set even when `earlier` is not known: HandleLine must then still avoid taking the session-wide
  // "modelUsage" for this run's own counts.
  resumed_ = true;
  earlier_total_ = std::move(earlier);
}

std::string StreamState::Output() const { return output_; }

std::string StreamState::TakeOutput() { return std::exchange(output_, std::string()); }

void StreamState::HandleLine(std::string_view raw_line) {
  std::string_view line = base::text::TrimSpace(raw_line);
  if (line.empty()) return;
  auto decoded = DecodeSDKMessage(line);
  if (!decoded) return;
  ClaudeSDKMessage& m = *decoded;
  if (m.Type == "system") {
    if (!m.SessionID.empty()) session_id_ = m.SessionID;
    Message msg;
    msg.Type = kMessageStatus;
    msg.Status = "running";
    msg.SessionID = session_id_;
    emit_(std::move(msg));
  } else if (m.Type == "assistant") {
    HandleAssistant(m);
  } else if (m.Type == "user") {
    // HandleUser has to stay on the left of the &&: it emits the tool results, which must happen
    // for a flavor that ignores async launches too.
    if (HandleUser(m) && flavor_.DetectAsyncLaunch) async_launch_ = true;
  } else if (m.Type == "result") {
    session_id_ = m.SessionID;
    // Replaces the collected assistant text instead of extending it: texts "a" and "b" followed by
    // a result "ab" give "ab", not "abab".
    if (!m.ResultText.empty()) output_ = m.ResultText;
    auto usage = resumed_
                     ? ClaudeResumedRunUsage(m, model_, earlier_total_ ? &*earlier_total_ : nullptr)
                     : ClaudeResultUsage(m, model_);
    // Replaces the counts HandleAssistant summed: messages of 4 and 6 input tokens and a result of
    // 12 give 12, not 22. A result that reports nothing leaves the sum in place.
    if (!usage.empty()) usage_ = std::move(usage);
    if (auto total = ClaudeSessionTotal(m); !total.empty()) session_total_ = std::move(total);
    if (m.IsError) {
      status_ = kStatusFailed;
      error_ = m.ResultText;
    }
    // Not closed earlier, because HandleControlRequest still has to write its answers to this
    // input while the run is going on.
    close_input_();
  } else if (m.Type == "log") {
    if (m.Log) {
      Message msg;
      msg.Type = kMessageLog;
      msg.Content = m.Log->Message;
      msg.Level = m.Log->Level;
      emit_(std::move(msg));
    }
  } else if (m.Type == "control_request") {
    HandleControlRequest(m);
  }
}

namespace {

// The line's message content, decoded already or from its raw "message"; nullopt when there is
// none or it does not decode.
std::optional<ClaudeMessageContent> TakeContent(ClaudeSDKMessage& line) {
  // Moving from the optional leaves it engaged with a hollowed-out value, so a second call on the
  // same line would return that rather than nullopt. Call this once per line.
  if (line.DecodedMessage) return std::move(line.DecodedMessage);
  if (!line.Message) return std::nullopt;
  return DecodeMessageContent(std::move(*line.Message));
}

}  // namespace

void StreamState::HandleAssistant(ClaudeSDKMessage& line) {
  auto content = TakeContent(line);
  if (!content) return;
  if (content->Usage && !content->Model.empty()) {
    // The map creates a zero entry on first use, so several messages of one model add up under its
    // name.
    AddTokenUsage(usage_[content->Model],
                  {content->Usage->InputTokens, content->Usage->OutputTokens,
                   content->Usage->CacheReadInputTokens, content->Usage->CacheCreationInputTokens});
  }
  for (auto& block : content->Content) {
    if (block.Type == "text") {
      if (block.Text.empty()) continue;
      // Must run before the text is moved into the message below, or nothing would be appended.
      output_ += block.Text;
      Message msg;
      msg.Type = kMessageText;
      msg.Content = std::move(block.Text);
      emit_(std::move(msg));
    } else if (block.Type == "thinking") {
      if (block.Text.empty()) continue;
      Message msg;
      msg.Type = kMessageThinking;
      msg.Content = std::move(block.Text);
      emit_(std::move(msg));
    } else if (block.Type == "tool_use") {
      Message msg;
      msg.Type = kMessageToolUse;
      msg.Tool = std::move(block.Name);
      msg.CallID = std::move(block.ID);
      // An input that is not an object is left out, as when there is none.
      if (block.Input.is_object()) msg.Input = std::move(block.Input);
      emit_(std::move(msg));
    }
  }
}

bool StreamState::HandleUser(ClaudeSDKMessage& line) {
  auto content = TakeContent(line);
  if (!content) return false;
  bool async = false;
  for (const auto& block : content->Content) {
    if (block.Type != "tool_result") continue;
    Message msg;
    msg.Type = kMessageToolResult;
    msg.CallID = block.ToolUseID;
    if (block.Content) {
      msg.Output = RawText(*block.Content);
      // The loop goes on after a hit, so the remaining tool results are still emitted.
      if (ClaudeToolResultHasAsyncLaunch(block.Content)) async = true;
    }
    emit_(std::move(msg));
  }
  return async;
}

void StreamState::HandleControlRequest(const ClaudeSDKMessage& line) {
  if (!line.Request) return;
  auto payload = DecodeControlRequest(*line.Request);
  if (!payload) return;
  // The answer carries an object in any case: a missing, null or non-object input becomes {}.
  json input = payload->Input.is_object() ? payload->Input : json::object();
  if (flavor_.ForceForeground) {
    auto it = input.find("run_in_background");
    // The type is checked first because get<bool> throws on other types. A string "true" is left
    // as it is, and a missing key is not added.
    if (it != input.end() && it->is_boolean() && it->get<bool>()) {
      *it = false;
      logger_.Info(flavor_.Name + ": forced foreground tool execution",
                   {{"request_id", line.RequestID}, {"tool", payload->ToolName}});
    }
  }
  json response = {{"type", "control_response"},
                   {"response",
                    {{"subtype", "success"},
                     {"request_id", line.RequestID},
                     {"response", {{"behavior", "allow"}, {"updatedInput", std::move(input)}}}}}};
  std::string text;
  try {
    text = response.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  } catch (const std::exception& e) {
    logger_.Warn(flavor_.Name + ": failed to marshal control response", {{"error", e.what()}});
    return;
  }
  // A failed write is logged and leaves the run's status and error as they were.
  if (auto st = write_input_(text); !st) {
    logger_.Warn(flavor_.Name + ": failed to write control response",
                 {{"error", st.error().Message()}});
  }
}

}  // namespace qv::agent::stream
