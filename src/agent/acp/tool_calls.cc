/*
 * Turns the payloads of tool_call and tool_call_update notifications into tool-use and tool-result
 * messages. DecodeToolCall reads a payload or rejects it whole; HandleToolCallStart then records
 * the call in pending_tools_ under its id, and HandleToolCallUpdate looks it up to add a late
 * input or content text. The Emitted flag in the shared record keeps a tracked call from being
 * announced twice. On a final status the record leaves the map, EmitDeferredToolUse makes up for a
 * missing announcement, and the result follows. tool_mu_ guards the map and is released before
 * OnMessage is called.
 */
#include "agent/acp/tool_calls.h"

#include <fmt/core.h>

#include "base/text.h"
#include "agent/acp/client.h"
#include "agent/lenient_json.h"

namespace qv::agent::acp {

using internal::FindFold;
using internal::ParseValue;
using internal::SplitObject;
using nlohmann::json;

// Comparisons are case-sensitive: "read: /a" gives "read_file", while "Read: /a" keeps "Read".
std::string HermesToolNameFromTitle(std::string_view title, std::string_view kind) {
  if (title == "execute code") return "execute_code";
  size_t colon = title.find(':');
  // A colon in first place leaves no name before it, so ":odd" is treated like a title without a
  // prefix. Here a listed kind beats the title: "run tests" with kind "execute" gives "terminal".
  if (colon == std::string_view::npos || colon == 0) {
    if (kind == "edit") return "write_file";
    if (kind == "read") return "read_file";
    if (kind == "fetch") return "web_search";
    if (kind == "think") return "thinking";
    if (kind == "search") return "search_files";
    if (kind == "execute") return "terminal";
    // With an unlisted kind the title itself is the name; the kind stands in when the title is
    // empty.
    return std::string(title.empty() ? kind : title);
  }
  std::string_view prefix = base::text::TrimSpace(title.substr(0, colon));
  if (prefix == "terminal") return "terminal";
  if (prefix == "read") return "read_file";
  if (prefix == "write") return "write_file";
  // The names tested below have at least five characters, so a shorter prefix cannot match and is
  // returned as it is.
  if (prefix.size() < 5) return std::string(prefix);
  // Matches by beginning rather than as a whole, so "patch_apply: x" also gives "patch".
  if (prefix.starts_with("patch")) return "patch";
  if (prefix == "search") return "search_files";
  if (prefix == "web search") return "web_search";
  if (prefix == "extract") return "web_extract";
  if (prefix == "delegate") return "delegate_task";
  if (prefix == "analyze image") return "vision_analyze";
  return std::string(prefix);
}

// An item of the wrong shape is skipped and the rest still count, unlike DecodeToolCall, where one
// mistyped member rejects the payload.
std::string ExtractACPToolCallText(const json& items) {
  if (!items.is_array()) return "";
  std::string out;
  bool first = true;
  auto add = [&](const std::string& piece) {
    // The newline goes before each piece but the first, so the result does not end in one.
    if (!first) out.push_back('\n');
    out += piece;
    first = false;
  };
  for (const json& item : items) {
    if (!item.is_object() && !item.is_null()) continue;
    std::string type;
    if (!lenient::GetString(item, "type", type)) continue;
    if (type == "diff") {
      std::string path, old_text, new_text;
      if (!lenient::GetString(item, "path", path) ||
          !lenient::GetString(item, "oldText", old_text) ||
          !lenient::GetString(item, "newText", new_text) || path.empty()) {
        continue;
      }
      std::string piece = "--- " + path + "\n+++ " + path;
      // An empty old text is taken to mean that the file is new. Sizes are in bytes, not
      // characters: "abc" to "abcd" reads as 3 and 4.
      if (old_text.empty()) {
        piece += fmt::format("\n(new file, {} bytes)", new_text.size());
      } else {
        piece += fmt::format("\n(edited: {} \u2192 {} bytes)", old_text.size(), new_text.size());
      }
      add(piece);
    } else if (type == "content") {
      const json* content = lenient::Member(item, "content");
      if (content == nullptr || content->is_null()) continue;
      std::string content_type, text;
      if (!content->is_object() || !lenient::GetString(*content, "type", content_type) ||
          !lenient::GetString(*content, "text", text)) {
        continue;
      }
      if (content_type == "text" && !text.empty()) add(text);
    }
  }
  return out;
}

// Text that is not valid JSON is returned unchanged, so an agent's malformed output still shows up
// in the result.
std::string StringifyACPValue(std::string_view raw) {
  if (internal::IsEmptyOrNull(raw)) return "";
  auto v = ParseValue(raw);
  if (!v) return std::string(raw);
  if (v->is_string()) return v->get<std::string>();
  // Compacts the raw text instead of dumping the parsed value, because nlohmann::json sorts object
  // keys. This way {"b":2,"a":1} keeps its order and 12.50 its last digit.
  return internal::CompactRaw(base::text::TrimSpace(raw));
}

json ParseToolArgsJSON(std::string_view text) {
  std::string_view trimmed = base::text::TrimSpace(text);
  if (trimmed.empty()) return nullptr;
  if (auto v = ParseValue(trimmed)) {
    if (v->is_object()) return std::move(*v);
    if (v->is_null()) return nullptr;
  }
  // Valid JSON that is neither an object nor null ends up here as well, since an input has to be
  // an object: "[1]" becomes {"text":"[1]"}.
  return json{{"text", std::string(trimmed)}};
}

// ---- ACPClient: tool-call tracking ----

namespace {

// The fields of a tool-call payload. Decoding fails (and the payload is ignored whole) when a
// member has another JSON type than its field.
struct ToolCallPayload {
  std::string ToolCallId, Status, Name, Title, Kind;
  json RawInput, Input, Parameters;  // objects or null
  // Stays an empty array when the payload has no content, which ExtractACPToolCallText turns into
  // "".
  json Content = json::array();
  std::string MetaToolName;
  // Views, not copies: the text they refer to must outlive this struct. They hold raw JSON so that
  // StringifyACPValue can keep key order and number spelling.
  std::string_view RawOutput, Output;

  // The first of rawInput, input, parameters that is a non-empty object. Some agents open a call
  // with "rawInput":{} and send the real input in a later update, so an empty object is no input.
  const json& EffectiveInput() const {
    for (const json* j : {&RawInput, &Input, &Parameters}) {
      if (j->is_object() && !j->empty()) return *j;
    }
    // The function returns a reference, so the null value needs static storage; a local one would
    // dangle.
    static const json kNone;
    return kNone;
  }
};

// A missing or null member succeeds and leaves `out` as it was; false means a member of the wrong
// type.
bool GetObject(const json& obj, std::string_view name, json& out) {
  const json* m = lenient::Member(obj, name);
  if (m == nullptr || m->is_null()) return true;
  if (!m->is_object()) return false;
  out = *m;
  return true;
}

bool GetArray(const json& obj, std::string_view name, json& out) {
  const json* m = lenient::Member(obj, name);
  if (m == nullptr || m->is_null()) return true;
  if (!m->is_array()) return false;
  out = *m;
  return true;
}

// withMeta: a "tool_call" (reads "_meta"); withOutput: a "tool_call_update" (reads "status",
// "rawOutput" and "output").
std::optional<ToolCallPayload> DecodeToolCall(std::string_view raw, bool with_meta,
                                              bool with_output) {
  auto v = ParseValue(raw);
  // A literal null passes as a payload with no fields set.
  if (!v || (!v->is_object() && !v->is_null())) return std::nullopt;
  ToolCallPayload p;
  // A start carries no status worth reading; only updates decode it.
  if (!lenient::GetString(*v, "toolCallId", p.ToolCallId) ||
      (with_output && !lenient::GetString(*v, "status", p.Status)) ||
      !lenient::GetString(*v, "name", p.Name) || !lenient::GetString(*v, "title", p.Title) ||
      !lenient::GetString(*v, "kind", p.Kind) || !GetObject(*v, "rawInput", p.RawInput) ||
      !GetObject(*v, "input", p.Input) || !GetObject(*v, "parameters", p.Parameters) ||
      !GetArray(*v, "content", p.Content)) {
    return std::nullopt;
  }
  if (with_meta) {
    if (const json* meta = lenient::Member(*v, "_meta"); meta != nullptr && !meta->is_null()) {
      // The metadata is optional at both levels, but a wrong type at either one rejects the
      // payload like any other mistyped field.
      if (!meta->is_object()) return std::nullopt;
      if (const json* zelto = lenient::Member(*meta, "zelto");
          zelto != nullptr && !zelto->is_null()) {
        if (!zelto->is_object() || !lenient::GetString(*zelto, "toolName", p.MetaToolName)) {
          return std::nullopt;
        }
      }
    }
  }
  if (with_output && v->is_object()) {
    // Goes back to the raw text because the parsed value no longer has the original key order.
    if (auto members = SplitObject(raw)) {
      p.RawOutput = FindFold(*members, "rawOutput").value_or("");
      p.Output = FindFold(*members, "output").value_or("");
    }
  }
  return p;
}

}  // namespace

// A call that reuses an id still being tracked replaces the earlier record.
void ACPClient::TrackTool(const std::string& call_id, std::shared_ptr<PendingToolCall> call) {
  std::lock_guard lk(tool_mu_);
  pending_tools_[call_id] = std::move(call);
}

// Leaves the record in the map. The caller shares it, so what it changes there is seen by later
// updates.
std::shared_ptr<PendingToolCall> ACPClient::GetPendingTool(const std::string& call_id) {
  std::lock_guard lk(tool_mu_);
  auto it = pending_tools_.find(call_id);
  return it == pending_tools_.end() ? nullptr : it->second;
}

// Looks up and erases under one lock, so two callers cannot both receive the same record.
std::shared_ptr<PendingToolCall> ACPClient::TakePendingTool(const std::string& call_id) {
  std::lock_guard lk(tool_mu_);
  auto it = pending_tools_.find(call_id);
  if (it == pending_tools_.end()) return nullptr;
  auto call = std::move(it->second);
  pending_tools_.erase(it);
  return call;
}

void ACPClient::HandleToolCallStart(std::string_view payload, const std::string& session_id) {
  auto p = DecodeToolCall(payload, /*withMeta=*/true, /*withOutput=*/false);
  if (!p) return;
  // The name from the metadata wins, then the one derived from title and kind, and the plain name
  // comes last. Title "read: /a" with metadata name "  Bash  " gives "Bash".
  std::string tool_name(base::text::TrimSpace(p->MetaToolName));
  if (tool_name.empty()) tool_name = HermesToolNameFromTitle(p->Title, p->Kind);
  if (tool_name.empty()) tool_name = p->Name;

  auto call = std::make_shared<PendingToolCall>();
  call->ToolName = tool_name;
  call->SessionID = session_id;
  const json& input = p->EffectiveInput();
  // Without an input nothing is announced yet. The content text is kept in case no real input ever
  // comes.
  if (input.is_null()) {
    call->ArgsText = ExtractACPToolCallText(p->Content);
    TrackTool(p->ToolCallId, std::move(call));
    return;
  }
  call->Input = input;
  // Set before the record is tracked and the message sent, so later updates find the call already
  // announced.
  call->Emitted = true;
  TrackTool(p->ToolCallId, std::move(call));
  if (OnMessage) {
    Message msg;
    msg.Type = std::string(kMessageToolUse);
    msg.Tool = tool_name;
    msg.CallID = p->ToolCallId;
    msg.Input = input;
    msg.SessionID = session_id;
    OnMessage(std::move(msg));
  }
}

void ACPClient::HandleToolCallUpdate(std::string_view payload, const std::string& session_id) {
  auto p = DecodeToolCall(payload, /*withMeta=*/false, /*withOutput=*/true);
  if (!p) return;
  const json& input = p->EffectiveInput();
  // The name takes the place of an empty title, and so goes through the same title rules.
  std::string title = p->Title.empty() ? p->Name : p->Title;

  // Exactly these two spellings end a call; "Completed" counts as progress.
  if (p->Status == "completed" || p->Status == "failed") {
    auto call = TakePendingTool(p->ToolCallId);
    // Must come before the result, so that the receiver sees the tool-use message of a call first.
    EmitDeferredToolUse(call, p->ToolCallId, title, p->Kind, input, session_id);
    std::string out = StringifyACPValue(p->RawOutput);
    // The sources are tried in the order rawOutput, output, content text. A rawOutput of "" or
    // null counts as none and lets the next one speak.
    if (out.empty()) out = StringifyACPValue(p->Output);
    if (out.empty()) out = ExtractACPToolCallText(p->Content);
    if (OnMessage) {
      Message msg;
      msg.Type = std::string(kMessageToolResult);
      msg.CallID = p->ToolCallId;
      msg.Output = std::move(out);
      msg.Status = p->Status;
      // The notification's own session wins here, and the one stored at the start fills in when it
      // is empty. EmitDeferredToolUse prefers them the other way round.
      msg.SessionID = !session_id.empty() || call == nullptr ? session_id : call->SessionID;
      OnMessage(std::move(msg));
    }
    return;
  }

  auto call = GetPendingTool(p->ToolCallId);
  // An update for an unknown id starts tracking the call. Without an id there is nothing to find
  // it by later, so such an update is dropped.
  if (call == nullptr && !p->ToolCallId.empty()) {
    call = std::make_shared<PendingToolCall>();
    call->ToolName = HermesToolNameFromTitle(title, p->Kind);
    if (call->ToolName.empty()) call->ToolName = p->Name;
    call->Input = input;
    // Keeps flag and input in step: a call that arrives with an input is announced just below, and
    // one without stays open for the next block.
    call->Emitted = !input.is_null();
    call->SessionID = session_id;
    TrackTool(p->ToolCallId, call);
    if (call->Emitted && OnMessage) {
      Message msg;
      msg.Type = std::string(kMessageToolUse);
      msg.Tool = call->ToolName;
      msg.CallID = p->ToolCallId;
      msg.Input = input;
      msg.SessionID = session_id;
      OnMessage(std::move(msg));
    }
  }
  // Once a call is announced, further inputs and content texts are ignored.
  if (call != nullptr && !call->Emitted) {
    if (!input.is_null()) {
      // The input arrived late: the call is announced now.
      call->Input = input;
      call->Emitted = true;
      if (OnMessage) {
        Message msg;
        msg.Type = std::string(kMessageToolUse);
        msg.Tool = call->ToolName;
        msg.CallID = p->ToolCallId;
        msg.Input = input;
        msg.SessionID = call->SessionID.empty() ? session_id : call->SessionID;
        OnMessage(std::move(msg));
      }
      return;
    }
    std::string text = ExtractACPToolCallText(p->Content);
    // New text replaces the old instead of being appended, and an update without text leaves the
    // earlier one in place.
    if (!text.empty()) call->ArgsText = std::move(text);
  }
}

void ACPClient::EmitDeferredToolUse(const std::shared_ptr<PendingToolCall>& call,
                                    const std::string& call_id, const std::string& title,
                                    const std::string& kind, const json& input,
                                    const std::string& session_id) {
  if (call != nullptr && call->Emitted) return;
  Message msg;
  msg.Type = std::string(kMessageToolUse);
  msg.CallID = call_id;
  // The end of a call that was not tracked: name and input can come from this update alone, and
  // the input may be null.
  if (call == nullptr) {
    msg.Tool = HermesToolNameFromTitle(title, kind);
    msg.Input = input;
  } else {
    msg.Tool = call->ToolName;
    if (!call->Input.is_null()) {
      msg.Input = call->Input;
    } else if (!input.is_null()) {
      msg.Input = input;  // the input came with the call's end
    } else {
      // Last resort, the text gathered from the content: "ls -la" becomes {"text":"ls -la"}, and
      // no text at all gives a null input.
      msg.Input = ParseToolArgsJSON(call->ArgsText);
    }
  }
  msg.SessionID = call != nullptr && !call->SessionID.empty() ? call->SessionID : session_id;
  if (OnMessage) OnMessage(std::move(msg));
}

}  // namespace qv::agent::acp
