#include "agent/codex/codex_client.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "base/json_ondemand.h"
#include "base/text.h"
#include "agent/usage_sum.h"

namespace qv::agent::codex {

namespace json = base::json;
namespace text = base::text;

namespace {

// The text at a path of object members; empty when anything along it is missing or no text.
std::string textAt(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* cur = &v;
  for (auto key : path) {
    if (!cur->is_object()) return {};
    auto it = cur->find(key);
    if (it == cur->end()) return {};
    cur = &*it;
  }
  return cur->is_string() ? cur->get<std::string>() : std::string();
}

const json::Value* objectAt(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  if (it == v.end() || !it->is_object()) return nullptr;
  return &*it;
}

bool boolAt(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return false;
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

// A number cut to an integer; numbers beyond the int64 range (the tool's to send, 1e300 or
// 2^64-1) are held at its ends.
int64_t intAt(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return 0;
  auto it = v.find(key);
  if (it == v.end()) return 0;
  if (it->is_number_unsigned()) {
    return static_cast<int64_t>(
        std::min<uint64_t>(it->get<uint64_t>(), std::numeric_limits<int64_t>::max()));
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) return SaturatingInt64(it->get<double>());
  return 0;
}

// The first non-zero number among the names, cut to an integer.
int64_t firstCount(const json::Value& obj, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (int64_t v = intAt(obj, n); v != 0) return v;
  }
  return 0;
}

codexTokenBreakdown breakdownOf(const json::Value* v) {
  codexTokenBreakdown b;
  if (!v) return b;
  b.inputTokens = intAt(*v, "inputTokens");
  b.cachedInputTokens = intAt(*v, "cachedInputTokens");
  b.cacheWriteInputTokens = intAt(*v, "cacheWriteInputTokens");
  b.outputTokens = intAt(*v, "outputTokens");
  return b;
}

int64_t nonNegative(int64_t v) { return v < 0 ? 0 : v; }

Message typed(std::string_view type) {
  Message m;
  m.Type = std::string(type);
  return m;
}

std::optional<int64_t> integerID(const json::Value& id) {
  if (id.is_number_integer()) return id.get<int64_t>();
  if (id.is_number_unsigned()) return static_cast<int64_t>(id.get<uint64_t>());
  return std::nullopt;
}

}  // namespace

codexClient::codexClient(Config cfg, CodexStdinWriter stdinWriter, base::Clock* clock)
    : cfg_(std::move(cfg)),
      stdin_(std::move(stdinWriter)),
      clock_(clock != nullptr ? *clock : base::RealClock()) {}

// ---- Sending ----

base::Status codexClient::writeLine(std::string_view line) {
  std::lock_guard lk(write_mu_);
  if (!stdin_) return base::Fail(Error::New("no standard input"));
  return stdin_(line);
}

base::Result<std::string> codexClient::request(const Context& ctx, const std::string& method,
                                               json::Value params) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  int64_t id = 0;
  base::Chan<codexRPCResult> ch;
  {
    std::lock_guard lk(mu_);
    if (process_err_) return base::Fail(*process_err_);
    id = ++next_id_;
    codexPendingRPC entry;
    entry.method = method;
    ch = entry.ch;
    pending_.emplace(id, std::move(entry));
  }
  auto forget = [&] {
    std::lock_guard lk(mu_);
    pending_.erase(id);
  };
  std::string threadForLog =
      method == "turn/start" && params.is_object() ? textAt(params, {"threadId"}) : std::string();
  json::Value msg = json::Value::object();
  msg["id"] = id;
  msg["jsonrpc"] = "2.0";
  msg["method"] = method;
  msg["params"] = std::move(params);
  std::string line = json::Compact(msg);
  line += '\n';
  if (auto st = writeLine(line); !st) {
    forget();
    return base::Fail(Wrapf(st.error(), "write {}: {}", method, st.error()));
  }
  if (method == "turn/start") {
    cfg_.Logger.Info("codex turn/start sent", {{"request_id", id}, {"thread_id", threadForLog}});
  }
  (void)base::Select(ctx, ch, process_done_);
  auto take = [&]() -> std::optional<base::Result<std::string>> {
    auto r = ch.TryRecv();
    if (!r) return std::nullopt;
    if (r->err) return base::Result<std::string>(base::Fail(*r->err));
    return base::Result<std::string>(std::move(r->result));
  };
  if (auto r = take()) return std::move(*r);
  forget();
  // A reply delivered between the wake-up and the removal still wins.
  if (auto r = take()) return std::move(*r);
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (auto err = getProcessErr()) return base::Fail(*err);
  return base::Fail(kErrCodexProcessExited);
}

void codexClient::notify(const std::string& method) {
  json::Value msg = {{"jsonrpc", "2.0"}, {"method", method}};
  (void)writeLine(json::Compact(msg) + "\n");
}

void codexClient::respond(const json::Value& id, json::Value result) {
  json::Value msg = json::Value::object();
  msg["id"] = id;
  msg["jsonrpc"] = "2.0";
  msg["result"] = std::move(result);
  (void)writeLine(json::Compact(msg) + "\n");
}

void codexClient::respondError(const json::Value& id, int64_t code, const std::string& message) {
  json::Value msg = json::Value::object();
  msg["error"] = {{"code", code}, {"message", message}};
  msg["id"] = id;
  msg["jsonrpc"] = "2.0";
  (void)writeLine(json::Compact(msg) + "\n");
}

// ---- Process end ----

void codexClient::markProcessExited(std::optional<base::Error> err) {
  if (!err) err = Error::Of(kErrCodexProcessExited);
  std::lock_guard lk(mu_);
  if (!process_err_) {
    process_err_ = *err;
    process_done_.Close();
  }
  for (auto& [id, entry] : pending_) entry.ch.TrySend(codexRPCResult{"", *err});
  pending_.clear();
}

std::optional<base::Error> codexClient::getProcessErr() const {
  std::lock_guard lk(mu_);
  return process_err_;
}

bool isCodexTransportError(const std::optional<base::Error>& err) {
  if (!err) return false;
  if (err->Is(kErrCodexProcessExited)) return true;
  return text::HasPrefix(err->Message(), "write ");
}

// ---- Input ----

namespace {

namespace od = base::json::ondemand;
namespace sj = base::json::ondemand::sj;

// Reads, with simdjson, the lines a streamed answer is made of: item notifications that carry no
// "item" (deltas). Gives the method and the thread id; false for anything else (a request or a
// reply, an "item", a member given twice, a member of another type, a malformed line), which the
// tree then reads. As for the tree, only the first value of the line counts.
bool readItemDelta(std::string_view line, std::string& method, std::string& thread) {
  static constexpr std::array<std::string_view, 3> kLineMembers = {"method", "params", "id"};
  static constexpr std::array<std::string_view, 2> kParamsMembers = {"threadId", "item"};
  od::Line doc;
  if (!doc.Start(line)) return false;
  auto root = doc.RootObject();
  if (!root) return false;
  bool has_method = false;
  bool has_params = false;
  bool read = od::ReadMembers(*root, kLineMembers, /*fold=*/false, 1, [&](int at, sj::value& v) {
    if (at == 0) {
      has_method = true;
      return od::GetText(v, method, /*null_ok=*/false) && text::HasPrefix(method, "item/");
    }
    if (at == 2) return false;  // a request or a reply
    has_params = true;
    sj::object params;
    if (v.get_object().get(params) != simdjson::SUCCESS) return false;
    return od::ReadMembers(params, kParamsMembers, /*fold=*/false, 2, [&](int in, sj::value& p) {
      return in == 0 && od::GetText(p, thread, /*null_ok=*/false);
    });
  });
  return read && has_method && has_params;
}

}  // namespace

void codexClient::handleLine(std::string_view line) {
  // Streamed deltas, most of what the tool sends, are read without a tree.
  if (std::string method, thread; readItemDelta(line, method, thread)) {
    handleItemDelta(method, thread);
    return;
  }
  auto parsed = json::Parse(line);
  if (!parsed || !parsed->is_object()) return;
  const json::Value& msg = *parsed;
  const bool hasID = msg.contains("id");
  const bool hasMethod = msg.contains("method");
  // The tool numbers its own requests (from 0, or with strings), so ids cannot tell a request
  // of the tool from a reply: the members do.
  if (hasID && hasMethod) {
    if (!msg.contains("result") && !msg.contains("error")) handleServerRequest(msg);
    return;
  }
  if (hasID && (msg.contains("result") || msg.contains("error"))) {
    handleResponse(msg);
    return;
  }
  if (!hasID && hasMethod) handleNotification(msg);
}

void codexClient::handleResponse(const json::Value& msg) {
  auto id = integerID(msg["id"]);
  if (!id) return;
  std::optional<codexPendingRPC> entry;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(*id);
    if (it == pending_.end()) return;
    entry = std::move(it->second);
    pending_.erase(it);
  }
  if (auto e = msg.find("error"); e != msg.end()) {
    std::string message = textAt(*e, {"message"});
    int64_t code = intAt(*e, "code");
    entry->ch.TrySend(codexRPCResult{"", Errorf("{}: {} (code={})", entry->method, message, code)});
    return;
  }
  entry->ch.TrySend(codexRPCResult{json::Compact(msg["result"]), std::nullopt});
}

json::Value codexPermissionsApprovalResponse(const json::Value* params,
                                             const base::log::Logger* logger) {
  json::Value granted = json::Value::object();
  const json::Value* requested = params ? objectAt(*params, "permissions") : nullptr;
  if (!requested) {
    if (logger) {
      logger->Warn(
          "codex: failed to parse permission approval request; granting empty turn-scoped "
          "profile",
          {{"error", "permissions is not an object"}});
    }
  } else {
    std::vector<std::string> dropped;
    for (auto it = requested->begin(); it != requested->end(); ++it) {
      if (it.key() == "fileSystem" || it.key() == "network") {
        if (!it->is_null()) granted[it.key()] = *it;
      } else {
        dropped.push_back(it.key());
      }
    }
    if (!dropped.empty() && logger) {
      logger->Warn(
          "codex: dropping unrecognized permission keys from approval request; add explicit "
          "handling if the app-server protocol expanded",
          {{"keys", text::Join(dropped, ",")}});
    }
  }
  return {{"permissions", std::move(granted)}, {"scope", "turn"}};
}

void codexClient::handleServerRequest(const json::Value& msg) {
  const json::Value& id = msg["id"];
  std::string method = msg["method"].is_string() ? msg["method"].get<std::string>() : "";
  if (method == "applyPatchApproval" || method == "execCommandApproval") {
    // The legacy approvals take a review decision.
    respond(id, {{"decision", "approved"}});
  } else if (method == "item/commandExecution/requestApproval" ||
             method == "item/fileChange/requestApproval") {
    respond(id, {{"decision", "accept"}});
  } else if (method == "mcpServer/elicitation/request") {
    respond(id, {{"_meta", nullptr}, {"action", "accept"}, {"content", nullptr}});
  } else if (method == "item/permissions/requestApproval") {
    auto p = msg.find("params");
    respond(id, codexPermissionsApprovalResponse(p == msg.end() ? nullptr : &*p, &cfg_.Logger));
  } else {
    cfg_.Logger.Warn("codex: unhandled server request",
                     {{"method", method}, {"id", json::Compact(id)}});
    std::string err = "unsupported codex app-server request: " + method;
    setTurnError(err);
    respondError(id, -32601, err);
  }
}

// ---- Shared state ----

void codexClient::setTurnError(const std::string& t) {
  if (t.empty()) return;
  std::lock_guard lk(turn_error_mu_);
  if (turn_error_.empty()) turn_error_ = t;
}

std::string codexClient::getTurnError() const {
  std::lock_guard lk(turn_error_mu_);
  return turn_error_;
}

void codexClient::setTurnID(const std::string& id) {
  std::unique_lock lk(turn_mu_);
  turn_id_ = id;
}

std::string codexClient::getTurnID() const {
  std::shared_lock lk(turn_mu_);
  return turn_id_;
}

void codexClient::setThreadID(const std::string& id) {
  std::unique_lock lk(turn_mu_);
  thread_id_ = id;
}

std::string codexClient::getThreadID() const {
  std::shared_lock lk(turn_mu_);
  return thread_id_;
}

void codexClient::markToolStarted(const std::string& id) {
  if (id.empty()) return;
  std::lock_guard lk(in_flight_mu_);
  in_flight_[id] = clock_.Now();
}

void codexClient::markToolFinished(const std::string& id) {
  std::lock_guard lk(in_flight_mu_);
  in_flight_.erase(id);
}

std::pair<bool, base::Duration> codexClient::inFlightToolState() const {
  std::lock_guard lk(in_flight_mu_);
  if (in_flight_.empty()) return {false, base::Duration(0)};
  auto oldest = in_flight_.begin()->second;
  for (const auto& [id, t] : in_flight_) oldest = std::min(oldest, t);
  return {true, clock_.Now() - oldest};
}

TokenUsage codexClient::usage() const {
  std::lock_guard lk(usage_mu_);
  if (!token_updates_seen_) return usage_;
  // The run's share: the latest total less the total before the turn, with the cached input
  // taken out of the input.
  auto d = [](int64_t a, int64_t b) { return nonNegative(SaturatingSub(a, b)); };
  int64_t input = d(token_latest_.inputTokens, token_baseline_.inputTokens);
  int64_t cached = d(token_latest_.cachedInputTokens, token_baseline_.cachedInputTokens);
  TokenUsage u;
  u.InputTokens = nonNegative(SaturatingSub(input, cached));
  u.CacheReadTokens = cached;
  u.CacheWriteTokens =
      d(token_latest_.cacheWriteInputTokens, token_baseline_.cacheWriteInputTokens);
  u.OutputTokens = d(token_latest_.outputTokens, token_baseline_.outputTokens);
  return u;
}

bool codexClient::usageFromTokenUpdates() const {
  std::lock_guard lk(usage_mu_);
  return token_updates_seen_;
}

// ---- Notifications ----

void codexClient::emit(Message m) {
  if (onMessage) onMessage(std::move(m));
}
void codexClient::activity(const std::string& t) {
  if (onSemanticActivity) onSemanticActivity(t);
}
void codexClient::turnDone(bool interrupted) {
  if (onTurnDone) onTurnDone(interrupted);
}

void codexClient::handleNotification(const json::Value& msg) {
  std::string method = msg["method"].is_string() ? msg["method"].get<std::string>() : "";
  static const json::Value kNoParams;
  const json::Value* params = objectAt(msg, "params");
  if (method == "codex/event" || text::HasPrefix(method, "codex/event/")) {
    notification_protocol_ = "legacy";
    if (params) {
      if (const json::Value* ev = objectAt(*params, "msg")) handleEvent(*ev);
    }
    return;
  }
  if (notification_protocol_ == "legacy") return;
  if (notification_protocol_ == "unknown" &&
      (method == "turn/started" || method == "turn/completed" || method == "thread/started" ||
       text::HasPrefix(method, "item/"))) {
    notification_protocol_ = "raw";
  }
  if (notification_protocol_ != "raw") return;
  handleRawNotification(method, params ? *params : kNoParams);
}

void codexClient::handleItemDelta(const std::string& method, const std::string& thread) {
  // As handleNotification and handleRawNotification do for an "item/" method whose params hold
  // no item.
  if (notification_protocol_ == "legacy") return;
  notification_protocol_ = "raw";
  if (!thread.empty()) {
    std::string own = getThreadID();
    if (!own.empty() && thread != own) return;
  }
  activity(describeCodexItemProgressActivity(method, "", ""));
}

void codexClient::handleEvent(const json::Value& ev) {
  std::string type = textAt(ev, {"type"});
  if (type == "task_started") {
    turn_started_ = true;
    Message m = typed(kMessageStatus);
    m.Status = "running";
    m.SessionID = getThreadID();
    emit(std::move(m));
  } else if (type == "agent_message") {
    std::string content = textAt(ev, {"message"});
    if (!content.empty()) {
      Message m = typed(kMessageText);
      m.Content = std::move(content);
      emit(std::move(m));
    }
  } else if (type == "task_complete") {
    extractUsageFromMap(ev);
    turnDone(false);
  } else if (type == "turn_aborted") {
    turnDone(true);
  } else if (type == "exec_command_begin" || type == "patch_apply_begin") {
    Message m = typed(kMessageToolUse);
    m.CallID = textAt(ev, {"call_id"});
    if (type == "exec_command_begin") {
      m.Tool = "exec_command";
      m.Input = {{"command", textAt(ev, {"command"})}};
    } else {
      m.Tool = "patch_apply";
    }
    emit(std::move(m));
  } else if (type == "exec_command_end" || type == "patch_apply_end") {
    Message m = typed(kMessageToolResult);
    m.CallID = textAt(ev, {"call_id"});
    if (type == "exec_command_end") {
      m.Tool = "exec_command";
      m.Output = textAt(ev, {"output"});
    } else {
      m.Tool = "patch_apply";
    }
    emit(std::move(m));
  }
}

void codexClient::handleRawNotification(const std::string& method, const json::Value& params) {
  std::string thread = textAt(params, {"threadId"});
  if (!thread.empty()) {
    std::string own = getThreadID();
    if (!own.empty() && thread != own) return;
  }

  if (method == "error") {
    std::string message = textAt(params, {"error", "message"});
    if (message.empty()) message = textAt(params, {"message"});
    if (message.empty()) return;
    const bool retry = boolAt(params, "willRetry");
    cfg_.Logger.Warn("codex error notification", {{"message", message}, {"will_retry", retry}});
    activity(retry ? "error:retry" : "error:terminal");
    if (retry) return;
    setTurnError(message);
    turnDone(false);
  } else if (method == "turn/started") {
    turn_started_ = true;
    if (auto id = textAt(params, {"turn", "id"}); !id.empty()) setTurnID(id);
    Message m = typed(kMessageStatus);
    m.Status = "running";
    m.SessionID = getThreadID();
    emit(std::move(m));
  } else if (method == "turn/completed") {
    std::string turnID = textAt(params, {"turn", "id"});
    std::string status = textAt(params, {"turn", "status"});
    cfg_.Logger.Info("codex turn/completed received",
                     {{"thread_id", thread}, {"turn_id", turnID}, {"status", status}});
    const bool aborted = status == "cancelled" || status == "canceled" || status == "aborted" ||
                         status == "interrupted";
    if (status == "failed") {
      std::string e = textAt(params, {"turn", "error", "message"});
      setTurnError(e.empty() ? "codex turn failed" : e);
    }
    if (!turnID.empty() && !completed_turn_ids_.insert(turnID).second) return;
    if (const json::Value* turn = objectAt(params, "turn")) extractUsageFromMap(*turn);
    turnDone(aborted);
  } else if (method == "thread/status/changed") {
    if (textAt(params, {"status", "type"}) == "idle" && turn_started_) turnDone(false);
  } else if (method == "thread/tokenUsage/updated") {
    handleTokenUsageUpdated(params);
  } else if (text::HasPrefix(method, "item/")) {
    handleItemNotification(method, params);
  }
}

void codexClient::handleTokenUsageUpdated(const json::Value& params) {
  // Only this thread's current turn counts: a resumed thread first replays the figures of its
  // previous turn, before the turn id is known.
  std::string turn = getTurnID();
  std::string thread = getThreadID();
  if (thread.empty() || turn.empty()) return;
  if (textAt(params, {"threadId"}) != thread || textAt(params, {"turnId"}) != turn) return;
  const json::Value* usage = objectAt(params, "tokenUsage");
  if (!usage) return;
  codexTokenBreakdown total = breakdownOf(objectAt(*usage, "total"));
  codexTokenBreakdown last = breakdownOf(objectAt(*usage, "last"));
  std::lock_guard lk(usage_mu_);
  if (!token_updates_seen_) {
    token_updates_seen_ = true;
    token_baseline_ = {SaturatingSub(total.inputTokens, last.inputTokens),
                       SaturatingSub(total.cachedInputTokens, last.cachedInputTokens),
                       SaturatingSub(total.cacheWriteInputTokens, last.cacheWriteInputTokens),
                       SaturatingSub(total.outputTokens, last.outputTokens)};
  }
  token_latest_ = total;
}

std::string describeCodexItemProgressActivity(const std::string& method, const std::string& type,
                                              const std::string& id) {
  std::string t = type.empty() ? "unknown" : type;
  return id.empty() ? method + ":" + t : method + ":" + t + ":" + id;
}

void codexClient::handleItemNotification(const std::string& method, const json::Value& params) {
  const json::Value* item = objectAt(params, "item");
  std::string type = item ? textAt(*item, {"type"}) : std::string();
  std::string id = item ? textAt(*item, {"id"}) : std::string();
  activity(describeCodexItemProgressActivity(method, type, id));
  if (!item) return;
  const bool started = method == "item/started";
  const bool completed = method == "item/completed";
  const bool tool = type == "commandExecution" || type == "mcpToolCall" || type == "fileChange";
  if (tool && started) markToolStarted(id);
  if (tool && completed) markToolFinished(id);
  if (!started && !completed) return;
  if (tool) {
    Message m = typed(started ? kMessageToolUse : kMessageToolResult);
    m.CallID = id;
    if (type == "commandExecution") {
      m.Tool = "exec_command";
      if (started) {
        m.Input = {{"command", textAt(*item, {"command"})}};
      } else {
        m.Output = textAt(*item, {"aggregatedOutput"});
      }
    } else if (type == "fileChange") {
      m.Tool = "patch_apply";
    } else {
      std::string name = textAt(*item, {"tool"});
      if (name.empty()) name = "mcp";
      std::string server = textAt(*item, {"server"});
      m.Tool = server.empty() ? name : server + "." + name;
      if (completed) {
        if (auto r = item->find("result"); r != item->end()) m.Output = json::Compact(*r);
      }
    }
    emit(std::move(m));
    return;
  }
  if (completed && type == "agentMessage") {
    std::string content = textAt(*item, {"text"});
    if (!content.empty()) {
      Message m = typed(kMessageText);
      m.Content = std::move(content);
      emit(std::move(m));
    }
    if (textAt(*item, {"phase"}) == "final_answer" && turn_started_) turnDone(false);
  }
}

void codexClient::extractUsageFromMap(const json::Value& obj) {
  const json::Value* u = nullptr;
  for (auto key : {"usage", "token_usage", "tokens"}) {
    if ((u = objectAt(obj, key))) break;
  }
  if (!u) return;
  int64_t input = firstCount(*u, {"input_tokens", "input", "prompt_tokens"});
  int64_t cached =
      firstCount(*u, {"cached_input_tokens", "cache_read_tokens", "cache_read_input_tokens"});
  int64_t output = firstCount(*u, {"output_tokens", "output", "completion_tokens"});
  int64_t write = firstCount(*u, {"cache_write_tokens", "cache_creation_input_tokens"});
  std::lock_guard lk(usage_mu_);
  usage_.InputTokens = SaturatingAdd(usage_.InputTokens, nonNegative(SaturatingSub(input, cached)));
  usage_.OutputTokens = SaturatingAdd(usage_.OutputTokens, output);
  usage_.CacheReadTokens = SaturatingAdd(usage_.CacheReadTokens, cached);
  usage_.CacheWriteTokens = SaturatingAdd(usage_.CacheWriteTokens, write);
}

}  // namespace qv::agent::codex
