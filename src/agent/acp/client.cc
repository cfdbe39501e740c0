#include "agent/acp/client.h"

#include <fmt/core.h>

#include <cmath>
#include <exception>
#include <limits>

#include "base/json.h"
#include "base/text.h"
#include "agent/acp/chunk_line.h"
#include "agent/acp/session_update.h"
#include "agent/lenient_json.h"

namespace qv::agent::acp {

using internal::FindExact;
using internal::FindFold;
using internal::ParseValue;
using internal::RawMember;
using internal::SplitObject;
using nlohmann::json;

std::string acpRPCError::Text() const {
  if (!Data.empty()) return fmt::format("{}: {} (code={}, data={})", Method, Message, Code, Data);
  return fmt::format("{}: {} (code={})", Method, Message, Code);
}

base::Error newACPRPCError(acpRPCError e) {
  return base::Error::Make<acpRPCErrorDetail>(std::move(e));
}

const acpRPCError* asACPRPCError(const base::Error& err) {
  const auto* d = err.As<acpRPCErrorDetail>();
  return d == nullptr ? nullptr : &d->rpc;
}

namespace {

// The reply's "id" as a request number: an integer (null reads as 0), else a number truncated
// toward zero; anything else (a string id, say) matches no request.
std::optional<int64_t> ReplyID(const json& value) {
  const json* v = &value;
  if (v->is_null()) return 0;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return static_cast<int64_t>(u);
    }
  }
  if (v->is_number()) {
    double d = std::trunc(v->get<double>());
    // Out of range matches no request (and must not be converted).
    if (d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// The error member of a reply, decoded field by field: a field of the wrong type stays zero.
acpRPCError DecodeRPCError(const std::string& method, std::string_view raw) {
  acpRPCError e;
  e.Method = method;
  auto members = SplitObject(raw);
  if (!members) return e;
  if (auto code = FindFold(*members, "code")) {
    if (auto v = ParseValue(*code); v && v->is_number_integer()) {
      if (!v->is_number_unsigned() ||
          v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        e.Code = v->get<int64_t>();
      }
    }
  }
  if (auto msg = FindFold(*members, "message")) {
    if (auto v = ParseValue(*msg); v && v->is_string()) e.Message = v->get<std::string>();
  }
  if (auto data = FindFold(*members, "data"); data && !internal::IsEmptyOrNull(*data)) {
    auto v = ParseValue(*data);
    if (v && v->is_string()) {
      e.Data = v->get<std::string>();
    } else {
      e.Data = std::string(*data);
    }
  }
  return e;
}

// The option a permission request is answered with: the first offered option of kind
// "allow_always", else of kind "allow_once". Agents reject option ids they did not offer (or take
// them as a refusal), so "approve_for_session" is sent only when nothing suitable is offered.
std::string PermissionOptionID(const json& doc) {
  // The decoded line keeps the last of duplicate members, as FindExact does.
  auto params = doc.find("params");
  if (params == doc.end()) return "approve_for_session";
  const json* v = &*params;
  if (!v->is_object()) return "approve_for_session";
  const json* options = lenient::Member(*v, "options");
  if (options == nullptr || !options->is_array()) return "approve_for_session";
  for (std::string_view wanted : {"allow_always", "allow_once"}) {
    for (const json& o : *options) {
      if (!o.is_object()) continue;
      std::string kind, id;
      if (!lenient::GetString(o, "kind", kind) || !lenient::GetString(o, "optionId", id)) continue;
      if (kind == wanted && !id.empty()) return id;
    }
  }
  return "approve_for_session";
}

}  // namespace

base::Status hermesClient::writeLine(std::string_view line) {
  std::lock_guard lk(writeMu);
  if (!stdinWriter) return base::Fail(base::Error::New("agent stdin is not connected"));
  return stdinWriter(line);
}

base::Result<std::string> hermesClient::request(const Context& ctx, const std::string& method,
                                                const json& params) {
  int64_t id = 0;
  base::Chan<rpcResult> ch(1);
  {
    std::lock_guard lk(mu);
    id = nextID++;
    pendingRPC entry;
    entry.method = method;
    ch = entry.ch;
    pending.emplace(id, std::move(entry));
  }
  auto removeEntry = [&] {
    std::lock_guard lk(mu);
    pending.erase(id);
  };

  json req = json::object();
  req["id"] = id;
  req["jsonrpc"] = "2.0";
  req["method"] = method;
  req["params"] = params;
  std::string line;
  try {
    line = base::json::CompactSorted(req);
  } catch (const std::exception& e) {
    removeEntry();
    return base::Fail(base::Error::New(e.what()));
  }
  line.push_back('\n');

  if (auto st = writeLine(line); !st) {
    removeEntry();
    return base::Fail(base::Wrapf(st.error(), "write {}: {}", method, st.error()));
  }

  auto reply = ch.Recv(ctx);
  if (!reply) {
    removeEntry();
    return base::Fail(ctx.Err().value_or(base::Error::Of(base::kErrCanceled)));
  }
  if (reply->err) return base::Fail(*reply->err);
  return std::move(reply->result);
}

void hermesClient::closeAllPending(const base::Error& err) {
  std::lock_guard lk(mu);
  for (auto& [id, entry] : pending) entry.ch.TrySend(rpcResult{"", err});
  pending.clear();
}

void hermesClient::handleLine(std::string_view line) {
  try {
    // Answer and reasoning chunks, most of what an agent sends, are read without a tree.
    if (auto chunk = readChunkLine(line)) {
      if (acceptNotification && !acceptNotification(std::string(chunk->kind))) return;
      if (onActivity) onActivity(std::string(chunk->kind));
      if (chunk->text.empty() || !onMessage) return;
      Message msg;
      msg.Type =
          std::string(chunk->kind == kUpdateAgentMessageChunk ? kMessageText : kMessageThinking);
      msg.Content = std::move(chunk->text);
      msg.SessionID = std::move(chunk->sessionID);
      onMessage(std::move(msg));
      return;
    }
    // One parse of the whole line; members are then read from it, or located in the line's text
    // without parsing it again.
    auto doc = ParseValue(line);
    if (!doc || !doc->is_object()) return;
    auto members = internal::SplitValidObject(line);
    bool hasID = FindExact(members, "id").has_value();
    bool hasMethod = FindExact(members, "method").has_value();
    // A line with a method is the agent's own request whatever its id: agents number their
    // requests independently, so an id alone says nothing about whose line it is.
    if (hasID && hasMethod) {
      handleAgentRequest(*doc);
    } else if (hasID && (FindExact(members, "result") || FindExact(members, "error"))) {
      handleResponse(members, *doc);
    } else if (hasMethod) {
      handleNotification(members, *doc);
    }
  } catch (const std::exception& e) {
    // Outside data must never end the reader task; a fault here is ours, so say so loudly.
    cfg.Logger.Warn("handle agent line", {{"error", std::string(e.what())}});
  }
}

void hermesClient::handleResponse(const std::vector<RawMember>& members, const json& doc) {
  auto id = ReplyID(doc.at("id"));
  if (!id) return;
  std::optional<pendingRPC> entry;
  {
    std::lock_guard lk(mu);
    auto it = pending.find(*id);
    if (it == pending.end()) return;
    entry = std::move(it->second);
    pending.erase(it);
  }
  if (auto errRaw = FindExact(members, "error")) {
    entry->ch.TrySend(rpcResult{"", newACPRPCError(DecodeRPCError(entry->method, *errRaw))});
    return;
  }
  std::string_view result = FindExact(members, "result").value_or(std::string_view{});
  if (entry->method == "session/prompt") extractPromptResult(result);
  entry->ch.TrySend(rpcResult{std::string(result), std::nullopt});
}

void hermesClient::handleAgentRequest(const json& doc) {
  std::string method;
  if (const json& v = doc.at("method"); v.is_string()) method = v.get<std::string>();
  // The agent's id goes back verbatim, whatever its type.
  const json& id = doc.at("id");

  json reply = json::object();
  reply["id"] = id;
  reply["jsonrpc"] = "2.0";
  if (method == "session/request_permission") {
    reply["result"] = {
        {"outcome", {{"optionId", PermissionOptionID(doc)}, {"outcome", "selected"}}}};
    cfg.Logger.Debug("auto-approved agent permission request", {{"method", method}});
  } else {
    reply["error"] = {{"code", -32601}, {"message", "method not found: " + method}};
    cfg.Logger.Debug("unhandled agent\u2192client request", {{"method", method}});
  }

  std::string line;
  try {
    line = base::json::CompactSorted(reply);
  } catch (const std::exception& e) {
    cfg.Logger.Warn("marshal agent-request response",
                    {{"method", method}, {"error", std::string(e.what())}});
    return;
  }
  line.push_back('\n');
  if (auto st = writeLine(line); !st) {
    cfg.Logger.Warn("write agent-request response", {{"method", method}, {"error", st.error()}});
  }
}

bool hermesClient::hasPendingTools() const {
  std::lock_guard lk(toolMu);
  return !pendingTools.empty();
}

void hermesClient::ResetPendingTools() {
  std::lock_guard lk(toolMu);
  pendingTools.clear();
}

TokenUsage hermesClient::Usage() const {
  std::lock_guard lk(usageMu);
  return usage;
}

void hermesClient::UpdateUsage(const std::function<void(TokenUsage&)>& fn) {
  std::lock_guard lk(usageMu);
  fn(usage);
}

bool isACPSessionNotFound(const base::Error& err) {
  const acpRPCError* rpc = asACPRPCError(err);
  if (rpc == nullptr) return false;
  std::string text = base::text::ToLower(rpc->Message + " " + rpc->Data);
  // -32002 is the protocol's own "Resource not found", which some agents give for an unknown
  // session on resume or load.
  if (rpc->Code == -32002) return text.find("not found") != std::string::npos;
  if (rpc->Code != -32603 && rpc->Code != -32602) return false;
  for (std::string_view phrase : {"session not found", "no session found",
                                  "invalid session identifier", "invalid_session_identifier"}) {
    if (text.find(phrase) != std::string::npos) return true;
  }
  return false;
}

std::pair<std::string, bool> resolveResumedSessionID(const std::string& requested,
                                                     std::string_view rawResult) {
  auto v = ParseValue(rawResult);
  std::string id;
  if (!v || (!v->is_object() && !v->is_null()) || !lenient::GetString(*v, "sessionId", id) ||
      id.empty()) {
    return {requested, false};
  }
  return {id, id != requested};
}

std::string extractACPCurrentModelID(std::string_view rawResult) {
  auto v = ParseValue(rawResult);
  if (!v || (!v->is_object() && !v->is_null())) return "";
  std::string modelsCurrent, modelsCurrentSnake, current, currentSnake;
  if (const json* models = lenient::Member(*v, "models"); models != nullptr && !models->is_null()) {
    if (!models->is_object() || !lenient::GetString(*models, "currentModelId", modelsCurrent) ||
        !lenient::GetString(*models, "current_model_id", modelsCurrentSnake)) {
      return "";
    }
  }
  if (!lenient::GetString(*v, "currentModelId", current) ||
      !lenient::GetString(*v, "current_model_id", currentSnake)) {
    return "";
  }
  for (const std::string* s : {&modelsCurrent, &modelsCurrentSnake, &current, &currentSnake}) {
    std::string_view t = base::text::TrimSpace(*s);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

}  // namespace qv::agent::acp
