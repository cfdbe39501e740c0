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

std::string hermesToolNameFromTitle(std::string_view title, std::string_view kind) {
  if (title == "execute code") return "execute_code";
  size_t colon = title.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    if (kind == "edit") return "write_file";
    if (kind == "read") return "read_file";
    if (kind == "fetch") return "web_search";
    if (kind == "think") return "thinking";
    if (kind == "search") return "search_files";
    if (kind == "execute") return "terminal";
    return std::string(title.empty() ? kind : title);
  }
  std::string_view prefix = base::text::TrimSpace(title.substr(0, colon));
  if (prefix == "terminal") return "terminal";
  if (prefix == "read") return "read_file";
  if (prefix == "write") return "write_file";
  if (prefix.size() < 5) return std::string(prefix);
  if (prefix.starts_with("patch")) return "patch";
  if (prefix == "search") return "search_files";
  if (prefix == "web search") return "web_search";
  if (prefix == "extract") return "web_extract";
  if (prefix == "delegate") return "delegate_task";
  if (prefix == "analyze image") return "vision_analyze";
  return std::string(prefix);
}

std::string extractACPToolCallText(const json& items) {
  if (!items.is_array()) return "";
  std::string out;
  bool first = true;
  auto add = [&](const std::string& piece) {
    if (!first) out.push_back('\n');
    out += piece;
    first = false;
  };
  for (const json& item : items) {
    if (!item.is_object() && !item.is_null()) continue;
    std::string type;
    if (!lenient::GetString(item, "type", type)) continue;
    if (type == "diff") {
      std::string path, oldText, newText;
      if (!lenient::GetString(item, "path", path) ||
          !lenient::GetString(item, "oldText", oldText) ||
          !lenient::GetString(item, "newText", newText) || path.empty()) {
        continue;
      }
      std::string piece = "--- " + path + "\n+++ " + path;
      if (oldText.empty()) {
        piece += fmt::format("\n(new file, {} bytes)", newText.size());
      } else {
        piece += fmt::format("\n(edited: {} \u2192 {} bytes)", oldText.size(), newText.size());
      }
      add(piece);
    } else if (type == "content") {
      const json* content = lenient::Member(item, "content");
      if (content == nullptr || content->is_null()) continue;
      std::string contentType, text;
      if (!content->is_object() || !lenient::GetString(*content, "type", contentType) ||
          !lenient::GetString(*content, "text", text)) {
        continue;
      }
      if (contentType == "text" && !text.empty()) add(text);
    }
  }
  return out;
}

std::string stringifyACPValue(std::string_view raw) {
  if (internal::IsEmptyOrNull(raw)) return "";
  auto v = ParseValue(raw);
  if (!v) return std::string(raw);
  if (v->is_string()) return v->get<std::string>();
  return internal::CompactRaw(base::text::TrimSpace(raw));
}

json parseToolArgsJSON(std::string_view text) {
  std::string_view trimmed = base::text::TrimSpace(text);
  if (trimmed.empty()) return nullptr;
  if (auto v = ParseValue(trimmed)) {
    if (v->is_object()) return std::move(*v);
    if (v->is_null()) return nullptr;
  }
  return json{{"text", std::string(trimmed)}};
}

// ---- hermesClient: tool-call tracking ----

namespace {

// The fields of a tool-call payload. Decoding fails (and the payload is ignored whole) when a
// member has another JSON type than its field.
struct ToolCallPayload {
  std::string toolCallId, status, name, title, kind;
  json rawInput, input, parameters;  // objects or null
  json content = json::array();
  std::string metaToolName;
  std::string_view rawOutput, output;

  // The first of rawInput, input, parameters that is a non-empty object. Some agents open a call
  // with "rawInput":{} and send the real input in a later update, so an empty object is no input.
  const json& Input() const {
    for (const json* j : {&rawInput, &input, &parameters}) {
      if (j->is_object() && !j->empty()) return *j;
    }
    static const json kNone;
    return kNone;
  }
};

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
std::optional<ToolCallPayload> DecodeToolCall(std::string_view raw, bool withMeta,
                                              bool withOutput) {
  auto v = ParseValue(raw);
  if (!v || (!v->is_object() && !v->is_null())) return std::nullopt;
  ToolCallPayload p;
  // A start carries no status worth reading; only updates decode it.
  if (!lenient::GetString(*v, "toolCallId", p.toolCallId) ||
      (withOutput && !lenient::GetString(*v, "status", p.status)) ||
      !lenient::GetString(*v, "name", p.name) || !lenient::GetString(*v, "title", p.title) ||
      !lenient::GetString(*v, "kind", p.kind) || !GetObject(*v, "rawInput", p.rawInput) ||
      !GetObject(*v, "input", p.input) || !GetObject(*v, "parameters", p.parameters) ||
      !GetArray(*v, "content", p.content)) {
    return std::nullopt;
  }
  if (withMeta) {
    if (const json* meta = lenient::Member(*v, "_meta"); meta != nullptr && !meta->is_null()) {
      if (!meta->is_object()) return std::nullopt;
      if (const json* zelto = lenient::Member(*meta, "zelto");
          zelto != nullptr && !zelto->is_null()) {
        if (!zelto->is_object() || !lenient::GetString(*zelto, "toolName", p.metaToolName)) {
          return std::nullopt;
        }
      }
    }
  }
  if (withOutput && v->is_object()) {
    if (auto members = SplitObject(raw)) {
      p.rawOutput = FindFold(*members, "rawOutput").value_or("");
      p.output = FindFold(*members, "output").value_or("");
    }
  }
  return p;
}

}  // namespace

void hermesClient::trackTool(const std::string& callID, std::shared_ptr<pendingToolCall> call) {
  std::lock_guard lk(toolMu);
  pendingTools[callID] = std::move(call);
}

std::shared_ptr<pendingToolCall> hermesClient::getPendingTool(const std::string& callID) {
  std::lock_guard lk(toolMu);
  auto it = pendingTools.find(callID);
  return it == pendingTools.end() ? nullptr : it->second;
}

std::shared_ptr<pendingToolCall> hermesClient::takePendingTool(const std::string& callID) {
  std::lock_guard lk(toolMu);
  auto it = pendingTools.find(callID);
  if (it == pendingTools.end()) return nullptr;
  auto call = std::move(it->second);
  pendingTools.erase(it);
  return call;
}

void hermesClient::handleToolCallStart(std::string_view payload, const std::string& sessionID) {
  auto p = DecodeToolCall(payload, /*withMeta=*/true, /*withOutput=*/false);
  if (!p) return;
  std::string toolName(base::text::TrimSpace(p->metaToolName));
  if (toolName.empty()) toolName = hermesToolNameFromTitle(p->title, p->kind);
  if (toolName.empty()) toolName = p->name;

  auto call = std::make_shared<pendingToolCall>();
  call->toolName = toolName;
  call->sessionID = sessionID;
  const json& input = p->Input();
  if (input.is_null()) {
    call->argsText = extractACPToolCallText(p->content);
    trackTool(p->toolCallId, std::move(call));
    return;
  }
  call->input = input;
  call->emitted = true;
  trackTool(p->toolCallId, std::move(call));
  if (onMessage) {
    Message msg;
    msg.Type = std::string(kMessageToolUse);
    msg.Tool = toolName;
    msg.CallID = p->toolCallId;
    msg.Input = input;
    msg.SessionID = sessionID;
    onMessage(std::move(msg));
  }
}

void hermesClient::handleToolCallUpdate(std::string_view payload, const std::string& sessionID) {
  auto p = DecodeToolCall(payload, /*withMeta=*/false, /*withOutput=*/true);
  if (!p) return;
  const json& input = p->Input();
  std::string title = p->title.empty() ? p->name : p->title;

  if (p->status == "completed" || p->status == "failed") {
    auto call = takePendingTool(p->toolCallId);
    emitDeferredToolUse(call, p->toolCallId, title, p->kind, input, sessionID);
    std::string out = stringifyACPValue(p->rawOutput);
    if (out.empty()) out = stringifyACPValue(p->output);
    if (out.empty()) out = extractACPToolCallText(p->content);
    if (onMessage) {
      Message msg;
      msg.Type = std::string(kMessageToolResult);
      msg.CallID = p->toolCallId;
      msg.Output = std::move(out);
      msg.Status = p->status;
      msg.SessionID = !sessionID.empty() || call == nullptr ? sessionID : call->sessionID;
      onMessage(std::move(msg));
    }
    return;
  }

  auto call = getPendingTool(p->toolCallId);
  if (call == nullptr && !p->toolCallId.empty()) {
    call = std::make_shared<pendingToolCall>();
    call->toolName = hermesToolNameFromTitle(title, p->kind);
    if (call->toolName.empty()) call->toolName = p->name;
    call->input = input;
    call->emitted = !input.is_null();
    call->sessionID = sessionID;
    trackTool(p->toolCallId, call);
    if (call->emitted && onMessage) {
      Message msg;
      msg.Type = std::string(kMessageToolUse);
      msg.Tool = call->toolName;
      msg.CallID = p->toolCallId;
      msg.Input = input;
      msg.SessionID = sessionID;
      onMessage(std::move(msg));
    }
  }
  if (call != nullptr && !call->emitted) {
    if (!input.is_null()) {
      // The input arrived late: the call is announced now.
      call->input = input;
      call->emitted = true;
      if (onMessage) {
        Message msg;
        msg.Type = std::string(kMessageToolUse);
        msg.Tool = call->toolName;
        msg.CallID = p->toolCallId;
        msg.Input = input;
        msg.SessionID = call->sessionID.empty() ? sessionID : call->sessionID;
        onMessage(std::move(msg));
      }
      return;
    }
    std::string text = extractACPToolCallText(p->content);
    if (!text.empty()) call->argsText = std::move(text);
  }
}

void hermesClient::emitDeferredToolUse(const std::shared_ptr<pendingToolCall>& call,
                                       const std::string& callID, const std::string& title,
                                       const std::string& kind, const json& input,
                                       const std::string& sessionID) {
  if (call != nullptr && call->emitted) return;
  Message msg;
  msg.Type = std::string(kMessageToolUse);
  msg.CallID = callID;
  if (call == nullptr) {
    msg.Tool = hermesToolNameFromTitle(title, kind);
    msg.Input = input;
  } else {
    msg.Tool = call->toolName;
    if (!call->input.is_null()) {
      msg.Input = call->input;
    } else if (!input.is_null()) {
      msg.Input = input;  // the input came with the call's end
    } else {
      msg.Input = parseToolArgsJSON(call->argsText);
    }
  }
  msg.SessionID = call != nullptr && !call->sessionID.empty() ? call->sessionID : sessionID;
  if (onMessage) onMessage(std::move(msg));
}

}  // namespace qv::agent::acp
