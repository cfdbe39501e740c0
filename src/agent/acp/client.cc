#include "agent/acp/client.h"

#include <fmt/core.h>

#include <cmath>
#include <exception>
#include <limits>
#include <tuple>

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

std::string AcpRPCError::Text() const {
  if (!Data.empty()) return fmt::format("{}: {} (code={}, data={})", Method, Message, Code, Data);
  return fmt::format("{}: {} (code={})", Method, Message, Code);
}

base::Error NewACPRPCError(AcpRPCError e) {
  return base::Error::Make<AcpRPCErrorDetail>(std::move(e));
}

const AcpRPCError* AsACPRPCError(const base::Error& err) {
  const auto* d = err.As<AcpRPCErrorDetail>();
  return d == nullptr ? nullptr : &d->Rpc;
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
AcpRPCError DecodeRPCError(const std::string& method, std::string_view raw) {
  AcpRPCError e;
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

base::Status ACPClient::WriteLine(std::string_view line) {
  std::lock_guard lk(write_mu_);
  if (!StdinWriter) return base::Fail(base::Error::New("agent stdin is not connected"));
  return StdinWriter(line);
}

base::Result<std::string> ACPClient::Request(const Context& ctx, const std::string& method,
                                             const json& params) {
  int64_t id = 0;
  base::Chan<RPCResult> ch(1);
  {
    std::lock_guard lk(mu_);
    std::tie(id, ch) = pending_.Add(method);
  }
  auto remove_entry = [&] {
    std::lock_guard lk(mu_);
    pending_.Forget(id);
  };

  std::string line;
  try {
    line = RPCRequestLine(id, method, params);
  } catch (const std::exception& e) {
    remove_entry();
    return base::Fail(base::Error::New(e.what()));
  }

  if (auto st = WriteLine(line); !st) {
    remove_entry();
    return base::Fail(base::Wrapf(st.error(), "write {}: {}", method, st.error()));
  }

  auto reply = ch.Recv(ctx);
  if (!reply) {
    remove_entry();
    return base::Fail(ctx.Err().value_or(base::Error::Of(base::kErrCanceled)));
  }
  if (reply->Err) return base::Fail(*reply->Err);
  return std::move(reply->Result);
}

void ACPClient::CloseAllPending(const base::Error& err) {
  std::lock_guard lk(mu_);
  pending_.FailAll(err);
}

void ACPClient::HandleLine(std::string_view line) {
  try {
    // Answer and reasoning chunks, most of what an agent sends, are read without a tree.
    if (auto chunk = ReadChunkLine(line)) {
      if (AcceptNotification && !AcceptNotification(std::string(chunk->Kind))) return;
      if (OnActivity) OnActivity(std::string(chunk->Kind));
      if (chunk->Text.empty() || !OnMessage) return;
      Message msg;
      msg.Type =
          std::string(chunk->Kind == kUpdateAgentMessageChunk ? kMessageText : kMessageThinking);
      msg.Content = std::move(chunk->Text);
      msg.SessionID = std::move(chunk->SessionID);
      OnMessage(std::move(msg));
      return;
    }
    // One parse of the whole line; members are then read from it, or located in the line's text
    // without parsing it again.
    auto doc = ParseValue(line);
    if (!doc || !doc->is_object()) return;
    auto members = internal::SplitValidObject(line);
    bool has_id = FindExact(members, "id").has_value();
    bool has_method = FindExact(members, "method").has_value();
    // A line with a method is the agent's own request whatever its id: agents number their
    // requests independently, so an id alone says nothing about whose line it is.
    if (has_id && has_method) {
      HandleAgentRequest(*doc);
    } else if (has_id && (FindExact(members, "result") || FindExact(members, "error"))) {
      HandleResponse(members, *doc);
    } else if (has_method) {
      HandleNotification(members, *doc);
    }
  } catch (const std::exception& e) {
    // Outside data must never end the reader task; a fault here is ours, so say so loudly.
    Cfg.Logger.Warn("handle agent line", {{"error", std::string(e.what())}});
  }
}

void ACPClient::HandleResponse(const std::vector<RawMember>& members, const json& doc) {
  auto id = ReplyID(doc.at("id"));
  if (!id) return;
  std::optional<PendingRPC> entry;
  {
    std::lock_guard lk(mu_);
    entry = pending_.Take(*id);
  }
  if (!entry) return;
  if (auto err_raw = FindExact(members, "error")) {
    entry->Ch.TrySend(RPCResult{"", NewACPRPCError(DecodeRPCError(entry->Method, *err_raw))});
    return;
  }
  std::string_view result = FindExact(members, "result").value_or(std::string_view{});
  if (entry->Method == "session/prompt") ExtractPromptResult(result);
  entry->Ch.TrySend(RPCResult{std::string(result), std::nullopt});
}

void ACPClient::HandleAgentRequest(const json& doc) {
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
    Cfg.Logger.Debug("auto-approved agent permission request", {{"method", method}});
  } else {
    reply["error"] = {{"code", -32601}, {"message", "method not found: " + method}};
    Cfg.Logger.Debug("unhandled agent\u2192client request", {{"method", method}});
  }

  std::string line;
  try {
    line = base::json::CompactSorted(reply);
  } catch (const std::exception& e) {
    Cfg.Logger.Warn("marshal agent-request response",
                    {{"method", method}, {"error", std::string(e.what())}});
    return;
  }
  line.push_back('\n');
  if (auto st = WriteLine(line); !st) {
    Cfg.Logger.Warn("write agent-request response", {{"method", method}, {"error", st.error()}});
  }
}

bool ACPClient::HasPendingTools() const {
  std::lock_guard lk(tool_mu_);
  return !pending_tools_.empty();
}

void ACPClient::ResetPendingTools() {
  std::lock_guard lk(tool_mu_);
  pending_tools_.clear();
}

TokenUsage ACPClient::Usage() const {
  std::lock_guard lk(usage_mu_);
  return usage_;
}

void ACPClient::UpdateUsage(const std::function<void(TokenUsage&)>& fn) {
  std::lock_guard lk(usage_mu_);
  fn(usage_);
}

bool IsACPSessionNotFound(const base::Error& err) {
  const AcpRPCError* rpc = AsACPRPCError(err);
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

std::pair<std::string, bool> ResolveResumedSessionID(const std::string& requested,
                                                     std::string_view raw_result) {
  auto v = ParseValue(raw_result);
  std::string id;
  if (!v || (!v->is_object() && !v->is_null()) || !lenient::GetString(*v, "sessionId", id) ||
      id.empty()) {
    return {requested, false};
  }
  return {id, id != requested};
}

std::string ExtractACPCurrentModelID(std::string_view raw_result) {
  auto v = ParseValue(raw_result);
  if (!v || (!v->is_object() && !v->is_null())) return "";
  std::string models_current, models_current_snake, current, current_snake;
  if (const json* models = lenient::Member(*v, "models"); models != nullptr && !models->is_null()) {
    if (!models->is_object() || !lenient::GetString(*models, "currentModelId", models_current) ||
        !lenient::GetString(*models, "current_model_id", models_current_snake)) {
      return "";
    }
  }
  if (!lenient::GetString(*v, "currentModelId", current) ||
      !lenient::GetString(*v, "current_model_id", current_snake)) {
    return "";
  }
  for (const std::string* s : {&models_current, &models_current_snake, &current, &current_snake}) {
    std::string_view t = base::text::TrimSpace(*s);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

}  // namespace qv::agent::acp
