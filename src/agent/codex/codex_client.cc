/*
 * Speaks JSON-RPC with the codex tool: lines go out through the writer, and what comes back is fed
 * to HandleLine. An incoming line settles a pending request, is answered as a request of the tool,
 * or becomes messages, activity notes and turn ends for the callbacks. Request blocks until
 * HandleLine or MarkProcessExited settles it, so lines must be fed from a thread other than the
 * waiting one. The thread and turn ids decide which raw notifications and token totals belong to
 * this run. Separate mutexes guard requests, writing, ids, turn error, tools in flight and usage,
 * but the protocol and turn-started state is used without one, so HandleLine needs one caller at a
 * time.
 */
#include "agent/codex/codex_client.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <limits>
#include <tuple>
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
std::string TextAt(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* cur = &v;
  for (auto key : path) {
    if (!cur->is_object()) return {};
    auto it = cur->find(key);
    if (it == cur->end()) return {};
    cur = &*it;
  }
  return cur->is_string() ? cur->get<std::string>() : std::string();
}

// The result points into v and is good only while v lives unchanged. A missing member and one of
// another type (null, an array) both give null, so callers need a single test.
const json::Value* ObjectAt(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  if (it == v.end() || !it->is_object()) return nullptr;
  return &*it;
}

bool BoolAt(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return false;
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

// A number cut to an integer; numbers beyond the int64 range (the tool's to send, 1e300 or
// 2^64-1) are held at its ends.
int64_t IntAt(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return 0;
  auto it = v.find(key);
  if (it == v.end()) return 0;
  // Unsigned numbers are capped before the cast: 2^64-1 becomes 2^63-1, where a plain cast would
  // give -1.
  if (it->is_number_unsigned()) {
    return static_cast<int64_t>(
        std::min<uint64_t>(it->get<uint64_t>(), std::numeric_limits<int64_t>::max()));
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) return SaturatingInt64(it->get<double>());
  return 0;
}

// The first non-zero number among the names, cut to an integer.
int64_t FirstCount(const json::Value& obj, std::initializer_list<std::string_view> names) {
  // A zero counts like a missing member, so {"input_tokens": 0, "prompt_tokens": 7} gives 7. The
  // order of the names is the order of preference.
  for (auto n : names) {
    if (int64_t v = IntAt(obj, n); v != 0) return v;
  }
  return 0;
}

CodexTokenBreakdown BreakdownOf(const json::Value* v) {
  CodexTokenBreakdown b;
  if (!v) return b;
  b.InputTokens = IntAt(*v, "inputTokens");
  b.CachedInputTokens = IntAt(*v, "cachedInputTokens");
  b.CacheWriteInputTokens = IntAt(*v, "cacheWriteInputTokens");
  b.OutputTokens = IntAt(*v, "outputTokens");
  return b;
}

// Usage figures are differences; one below zero would lower the sums it is added to, so it is held
// at 0.
int64_t NonNegative(int64_t v) { return v < 0 ? 0 : v; }

Message Typed(std::string_view type) {
  Message m;
  m.Type = std::string(type);
  return m;
}

// Request hands out whole numbers as ids, so a reply with a text id cannot be one of ours and
// gives nothing.
std::optional<int64_t> IntegerID(const json::Value& id) {
  if (id.is_number_integer()) return id.get<int64_t>();
  if (id.is_number_unsigned()) return static_cast<int64_t>(id.get<uint64_t>());
  return std::nullopt;
}

}  // namespace

// A null clock picks the real one. Here it only measures how long tool calls have been in flight.
CodexClient::CodexClient(Config cfg, StdinWriter stdin_writer, base::Clock* clock)
    : cfg_(std::move(cfg)),
      stdin_writer_(std::move(stdin_writer)),
      clock_(clock != nullptr ? *clock : base::RealClock()) {}

// ---- Sending ----

base::Status CodexClient::WriteLine(std::string_view line) {
  // Held for the whole write: a request from one thread and an answer sent while reading on
  // another must not mix within a line.
  std::lock_guard lk(write_mu_);
  if (!stdin_writer_) return base::Fail(Error::New("no standard input"));
  return stdin_writer_(line);
}

// Registers the call, writes it and waits for the reply, the end of ctx or the end of the process.
// Success gives the reply's "result" as compact JSON text; an error reply becomes a failure that
// names the method and the code.
base::Result<std::string> CodexClient::Request(const Context& ctx, const std::string& method,
                                               json::Value params) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  int64_t id = 0;
  base::Chan<RPCResult> ch;
  {
    std::lock_guard lk(mu_);
    // Checked and registered under the lock MarkProcessExited takes: a request either sees the
    // error here or is already pending when FailAll runs, so none is left waiting for an ended
    // process. Registering before the write matters too, since a quick reply would otherwise find
    // no entry.
    if (process_err_) return base::Fail(*process_err_);
    std::tie(id, ch) = pending_.Add(method);
  }
  auto forget = [&] {
    std::lock_guard lk(mu_);
    pending_.Forget(id);
  };
  // Taken now because params is moved away when the line is built.
  std::string thread_for_log =
      method == "turn/start" && params.is_object() ? TextAt(params, {"threadId"}) : std::string();
  std::string line = RPCRequestLine(id, method, std::move(params));
  if (auto st = WriteLine(line); !st) {
    forget();
    // IsCodexTransportError recognises this failure by its leading "write ", so the two must
    // change together.
    return base::Fail(Wrapf(st.error(), "write {}: {}", method, st.error()));
  }
  if (method == "turn/start") {
    cfg_.Logger.Info("codex turn/start sent", {{"request_id", id}, {"thread_id", thread_for_log}});
  }
  (void)base::Select(ctx, ch, process_done_);
  // The wake-up does not tell which of the three events came, so the channel is looked at first: a
  // reply that is there beats a cancellation or an exit at the same moment.
  auto take = [&]() -> std::optional<base::Result<std::string>> {
    auto r = ch.TryRecv();
    if (!r) return std::nullopt;
    if (r->Err) return base::Result<std::string>(base::Fail(*r->Err));
    return base::Result<std::string>(std::move(r->Result));
  };
  if (auto r = take()) return std::move(*r);
  forget();
  // A reply delivered between the wake-up and the removal still wins.
  if (auto r = take()) return std::move(*r);
  // With no reply, the caller's own cancellation is reported before the end of the process.
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (auto err = GetProcessErr()) return base::Fail(*err);
  return base::Fail(kErrCodexProcessExited);
}

// Without an id there is no reply to wait for, so nothing is registered as pending.
void CodexClient::Notify(const std::string& method) {
  json::Value msg = {{"jsonrpc", "2.0"}, {"method", method}};
  (void)WriteLine(json::Compact(msg) + "\n");
}

// The id goes back just as it came, number or text, because the tool matches the answer by it.
void CodexClient::Respond(const json::Value& id, json::Value result) {
  json::Value msg = json::Value::object();
  msg["id"] = id;
  msg["jsonrpc"] = "2.0";
  msg["result"] = std::move(result);
  (void)WriteLine(json::Compact(msg) + "\n");
}

void CodexClient::RespondError(const json::Value& id, int64_t code, const std::string& message) {
  json::Value msg = json::Value::object();
  msg["error"] = {{"code", code}, {"message", message}};
  msg["id"] = id;
  msg["jsonrpc"] = "2.0";
  (void)WriteLine(json::Compact(msg) + "\n");
}

// ---- Process end ----

void CodexClient::MarkProcessExited(std::optional<base::Error> err) {
  // A call without a cause still needs an error to hand to the waiting requests.
  if (!err) err = Error::Of(kErrCodexProcessExited);
  std::lock_guard lk(mu_);
  // The first cause is kept and the channel closed once, so a second call is harmless; it can
  // still fail requests left in the table.
  if (!process_err_) {
    process_err_ = *err;
    process_done_.Close();
  }
  pending_.FailAll(*err);
}

std::optional<base::Error> CodexClient::GetProcessErr() const {
  std::lock_guard lk(mu_);
  return process_err_;
}

// True when the process has ended or a line could not be written to it. "write turn/start: ..."
// from Request matches; an error reply, which reads "turn/start: ... (code=-1)", does not.
bool IsCodexTransportError(const std::optional<base::Error>& err) {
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
bool ReadItemDelta(std::string_view line, std::string& method, std::string& thread) {
  // The callback gets a member's position in this list: 0 is the method, 1 the params, 2 the id.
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
      // An "item" stops the quick read: its type, id and text are needed, and
      // HandleItemNotification takes them from the tree.
      return in == 0 && od::GetText(p, thread, /*null_ok=*/false);
    });
  });
  return read && has_method && has_params;
}

}  // namespace

void CodexClient::HandleLine(std::string_view line) {
  // Streamed deltas, most of what the tool sends, are read without a tree.
  if (std::string method, thread; ReadItemDelta(line, method, thread)) {
    HandleItemDelta(method, thread);
    return;
  }
  auto parsed = json::Parse(line);
  // Anything but a JSON object is dropped without an answer, so stray output does not end the run.
  if (!parsed || !parsed->is_object()) return;
  const json::Value& msg = *parsed;
  const bool has_id = msg.contains("id");
  const bool has_method = msg.contains("method");
  // The tool numbers its own requests (from 0, or with strings), so ids cannot tell a request
  // of the tool from a reply: the members do.
  if (has_id && has_method) {
    // A message with a method and also a result or an error is neither request nor reply and is
    // ignored.
    if (!msg.contains("result") && !msg.contains("error")) HandleServerRequest(msg);
    return;
  }
  if (has_id && (msg.contains("result") || msg.contains("error"))) {
    HandleResponse(msg);
    return;
  }
  if (!has_id && has_method) HandleNotification(msg);
}

void CodexClient::HandleResponse(const json::Value& msg) {
  auto id = IntegerID(msg["id"]);
  if (!id) return;
  std::optional<PendingRPC> entry;
  {
    std::lock_guard lk(mu_);
    // Taking the entry out means a request is answered once: a repeated reply, or one for a
    // request already given up, finds nothing and is dropped.
    entry = pending_.Take(*id);
  }
  if (!entry) return;
  // An error wins over a result in the same reply. Code -5 with message "bad" for thread/resume
  // gives "thread/resume: bad (code=-5)".
  if (auto e = msg.find("error"); e != msg.end()) {
    std::string message = TextAt(*e, {"message"});
    int64_t code = IntAt(*e, "code");
    entry->Ch.TrySend(RPCResult{"", Errorf("{}: {} (code={})", entry->Method, message, code)});
    return;
  }
  entry->Ch.TrySend(RPCResult{json::Compact(msg["result"]), std::nullopt});
}

// Grants what was asked under "fileSystem" and "network", for this turn only. Nulls are left out
// and other keys are dropped with a warning, so a new kind of permission is not granted unnoticed:
// {"network": {...}, "fileSystem": null, "x": 1} grants the network alone. Both pointers may be
// null; a request that cannot be read gets an empty grant.
json::Value CodexPermissionsApprovalResponse(const json::Value* params,
                                             const base::log::Logger* logger) {
  json::Value granted = json::Value::object();
  const json::Value* requested = params ? ObjectAt(*params, "permissions") : nullptr;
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

// Approvals are given without asking anyone. Each branch sends an answer, so the tool is not left
// waiting for one.
void CodexClient::HandleServerRequest(const json::Value& msg) {
  const json::Value& id = msg["id"];
  std::string method = msg["method"].is_string() ? msg["method"].get<std::string>() : "";
  if (method == "applyPatchApproval" || method == "execCommandApproval") {
    // The legacy approvals take a review decision.
    Respond(id, {{"decision", "approved"}});
  } else if (method == "item/commandExecution/requestApproval" ||
             method == "item/fileChange/requestApproval") {
    // These methods take "accept" where the legacy ones take "approved"; the words are not
    // interchangeable.
    Respond(id, {{"decision", "accept"}});
  } else if (method == "mcpServer/elicitation/request") {
    Respond(id, {{"_meta", nullptr}, {"action", "accept"}, {"content", nullptr}});
  } else if (method == "item/permissions/requestApproval") {
    auto p = msg.find("params");
    Respond(id, CodexPermissionsApprovalResponse(p == msg.end() ? nullptr : &*p, &cfg_.Logger));
  } else {
    cfg_.Logger.Warn("codex: unhandled server request",
                     {{"method", method}, {"id", json::Compact(id)}});
    std::string err = "unsupported codex app-server request: " + method;
    // Recorded as the turn's error as well, so that a turn failing over the refused request can
    // show the cause.
    SetTurnError(err);
    // -32601 is the JSON-RPC code for a method that is not found.
    RespondError(id, -32601, err);
  }
}

// ---- Shared state ----

void CodexClient::SetTurnError(const std::string& t) {
  if (t.empty()) return;
  std::lock_guard lk(turn_error_mu_);
  // The first error stays: a general "codex turn failed" that follows does not hide the message
  // that came before it.
  if (turn_error_.empty()) turn_error_ = t;
}

std::string CodexClient::GetTurnError() const {
  std::lock_guard lk(turn_error_mu_);
  return turn_error_;
}

// One lock guards the turn id and the thread id. Readers share it and get copies, which stay good
// after a later change.
void CodexClient::SetTurnID(const std::string& id) {
  std::unique_lock lk(turn_mu_);
  turn_id_ = id;
}

std::string CodexClient::GetTurnID() const {
  std::shared_lock lk(turn_mu_);
  return turn_id_;
}

void CodexClient::SetThreadID(const std::string& id) {
  std::unique_lock lk(turn_mu_);
  thread_id_ = id;
}

std::string CodexClient::GetThreadID() const {
  std::shared_lock lk(turn_mu_);
  return thread_id_;
}

void CodexClient::MarkToolStarted(const std::string& id) {
  // Calls without an id would share one entry, and the end of one would clear it for the others.
  if (id.empty()) return;
  std::lock_guard lk(in_flight_mu_);
  in_flight_[id] = clock_.Now();
}

void CodexClient::MarkToolFinished(const std::string& id) {
  std::lock_guard lk(in_flight_mu_);
  in_flight_.erase(id);
}

// Tells whether a tool call is in flight and how long the oldest has run: calls started 10 s and 3
// s ago give true and 10 s.
std::pair<bool, base::Duration> CodexClient::InFlightToolState() const {
  std::lock_guard lk(in_flight_mu_);
  if (in_flight_.empty()) return {false, base::Duration(0)};
  auto oldest = in_flight_.begin()->second;
  for (const auto& [id, t] : in_flight_) oldest = std::min(oldest, t);
  return {true, clock_.Now() - oldest};
}

// Once a token update has been seen, the running totals replace the summed usage_ completely;
// adding both would count the turn twice. With a baseline of 1000 input and 800 cached and a
// latest total of 1500 and 1100, the input grew by 500 and the cached part by 300, so 200 input
// and 300 cache-read tokens are reported.
TokenUsage CodexClient::Usage() const {
  std::lock_guard lk(usage_mu_);
  if (!token_updates_seen_) return usage_;
  // The run's share: the latest total less the total before the turn, with the cached input
  // taken out of the input.
  auto d = [](int64_t a, int64_t b) { return NonNegative(SaturatingSub(a, b)); };
  int64_t input = d(token_latest_.InputTokens, token_baseline_.InputTokens);
  int64_t cached = d(token_latest_.CachedInputTokens, token_baseline_.CachedInputTokens);
  TokenUsage u;
  u.InputTokens = NonNegative(SaturatingSub(input, cached));
  u.CacheReadTokens = cached;
  u.CacheWriteTokens =
      d(token_latest_.CacheWriteInputTokens, token_baseline_.CacheWriteInputTokens);
  u.OutputTokens = d(token_latest_.OutputTokens, token_baseline_.OutputTokens);
  return u;
}

bool CodexClient::UsageFromTokenUpdates() const {
  std::lock_guard lk(usage_mu_);
  return token_updates_seen_;
}

// ---- Notifications ----

void CodexClient::Emit(Message m) {
  if (OnMessage) OnMessage(std::move(m));
}
void CodexClient::Activity(const std::string& t) {
  if (OnSemanticActivity) OnSemanticActivity(t);
}
// One turn can be reported as done several times, by its final answer, the idle status and
// turn/completed, so the receiver must accept repeats.
void CodexClient::TurnDone(bool interrupted) {
  if (OnTurnDone) OnTurnDone(interrupted);
}

// Settles which of two notification forms the tool speaks. A codex/event message selects the
// legacy form even after raw ones, and raw notifications are ignored from then on, so a tool that
// sends both does not have its events reported twice.
void CodexClient::HandleNotification(const json::Value& msg) {
  std::string method = msg["method"].is_string() ? msg["method"].get<std::string>() : "";
  // Stands in for params that are missing or no object; lookups in it come back empty.
  static const json::Value kNoParams;
  const json::Value* params = ObjectAt(msg, "params");
  if (method == "codex/event" || text::HasPrefix(method, "codex/event/")) {
    notification_protocol_ = "legacy";
    if (params) {
      if (const json::Value* ev = ObjectAt(*params, "msg")) HandleEvent(*ev);
    }
    return;
  }
  if (notification_protocol_ == "legacy") return;
  if (notification_protocol_ == "unknown" &&
      (method == "turn/started" || method == "turn/completed" || method == "thread/started" ||
       text::HasPrefix(method, "item/"))) {
    notification_protocol_ = "raw";
  }
  // Until a turn, thread or item notification has settled the form, others such as "error" are
  // dropped here.
  if (notification_protocol_ != "raw") return;
  HandleRawNotification(method, params ? *params : kNoParams);
}

void CodexClient::HandleItemDelta(const std::string& method, const std::string& thread) {
  // As HandleNotification and HandleRawNotification do for an "item/" method whose params hold
  // no item.
  if (notification_protocol_ == "legacy") return;
  // Set before the thread check, as on the tree path: another thread's delta settles the form too.
  notification_protocol_ = "raw";
  if (!thread.empty()) {
    std::string own = GetThreadID();
    if (!own.empty() && thread != own) return;
  }
  // With no type the text ends in "unknown", for example "item/agentMessage/delta:unknown", the
  // same as the tree path gives.
  Activity(DescribeCodexItemProgressActivity(method, "", ""));
}

// Turns legacy events into the same messages as the raw form, with the same tool names. They leave
// the table of tools in flight alone.
void CodexClient::HandleEvent(const json::Value& ev) {
  std::string type = TextAt(ev, {"type"});
  if (type == "task_started") {
    turn_started_ = true;
    Message m = Typed(kMessageStatus);
    m.Status = "running";
    m.SessionID = GetThreadID();
    Emit(std::move(m));
  } else if (type == "agent_message") {
    std::string content = TextAt(ev, {"message"});
    if (!content.empty()) {
      Message m = Typed(kMessageText);
      m.Content = std::move(content);
      Emit(std::move(m));
    }
  } else if (type == "task_complete") {
    // Usage is added before the turn is reported done, so that a receiver reading Usage() at that
    // point finds it.
    ExtractUsageFromMap(ev);
    TurnDone(false);
  } else if (type == "turn_aborted") {
    TurnDone(true);
  } else if (type == "exec_command_begin" || type == "patch_apply_begin") {
    Message m = Typed(kMessageToolUse);
    m.CallID = TextAt(ev, {"call_id"});
    if (type == "exec_command_begin") {
      m.Tool = "exec_command";
      m.Input = {{"command", TextAt(ev, {"command"})}};
    } else {
      m.Tool = "patch_apply";
    }
    Emit(std::move(m));
  } else if (type == "exec_command_end" || type == "patch_apply_end") {
    Message m = Typed(kMessageToolResult);
    m.CallID = TextAt(ev, {"call_id"});
    if (type == "exec_command_end") {
      m.Tool = "exec_command";
      m.Output = TextAt(ev, {"output"});
    } else {
      m.Tool = "patch_apply";
    }
    Emit(std::move(m));
  }
}

void CodexClient::HandleRawNotification(const std::string& method, const json::Value& params) {
  std::string thread = TextAt(params, {"threadId"});
  // Only a notification naming a different thread is dropped. One without a thread id passes, and
  // so does one that comes before our own id is known.
  if (!thread.empty()) {
    std::string own = GetThreadID();
    if (!own.empty() && thread != own) return;
  }

  if (method == "error") {
    std::string message = TextAt(params, {"error", "message"});
    if (message.empty()) message = TextAt(params, {"message"});
    if (message.empty()) return;
    const bool retry = BoolAt(params, "willRetry");
    cfg_.Logger.Warn("codex error notification", {{"message", message}, {"will_retry", retry}});
    Activity(retry ? "error:retry" : "error:terminal");
    // The tool retries by itself, so the turn goes on; the activity noted above is all that is
    // reported.
    if (retry) return;
    // Set before TurnDone, whose receiver can then read the error.
    SetTurnError(message);
    TurnDone(false);
  } else if (method == "turn/started") {
    turn_started_ = true;
    // HandleTokenUsageUpdated counts nothing until this id is known.
    if (auto id = TextAt(params, {"turn", "id"}); !id.empty()) SetTurnID(id);
    Message m = Typed(kMessageStatus);
    m.Status = "running";
    m.SessionID = GetThreadID();
    Emit(std::move(m));
  } else if (method == "turn/completed") {
    std::string turn_id = TextAt(params, {"turn", "id"});
    std::string status = TextAt(params, {"turn", "status"});
    cfg_.Logger.Info("codex turn/completed received",
                     {{"thread_id", thread}, {"turn_id", turn_id}, {"status", status}});
    // An interrupted turn is reported by the flag alone. A failed one passes false and is told
    // apart only by the turn error.
    const bool aborted = status == "cancelled" || status == "canceled" || status == "aborted" ||
                         status == "interrupted";
    if (status == "failed") {
      std::string e = TextAt(params, {"turn", "error", "message"});
      SetTurnError(e.empty() ? "codex turn failed" : e);
    }
    // A second completion of the same turn stops here; its usage would otherwise be added twice.
    if (!turn_id.empty() && !completed_turn_ids_.insert(turn_id).second) return;
    if (const json::Value* turn = ObjectAt(params, "turn")) ExtractUsageFromMap(*turn);
    TurnDone(aborted);
  } else if (method == "thread/status/changed") {
    // A thread can be idle before its first turn; without the turn_started_ check that status
    // would end the run at once.
    if (TextAt(params, {"status", "type"}) == "idle" && turn_started_) TurnDone(false);
  } else if (method == "thread/tokenUsage/updated") {
    HandleTokenUsageUpdated(params);
  } else if (text::HasPrefix(method, "item/")) {
    HandleItemNotification(method, params);
  }
}

void CodexClient::HandleTokenUsageUpdated(const json::Value& params) {
  // Only this thread's current turn counts: a resumed thread first replays the figures of its
  // previous turn, before the turn id is known.
  std::string turn = GetTurnID();
  std::string thread = GetThreadID();
  // Both ids must be known, or an update lacking them would match the empty texts below.
  if (thread.empty() || turn.empty()) return;
  if (TextAt(params, {"threadId"}) != thread || TextAt(params, {"turnId"}) != turn) return;
  const json::Value* usage = ObjectAt(params, "tokenUsage");
  if (!usage) return;
  CodexTokenBreakdown total = BreakdownOf(ObjectAt(*usage, "total"));
  CodexTokenBreakdown last = BreakdownOf(ObjectAt(*usage, "last"));
  std::lock_guard lk(usage_mu_);
  // The totals cover the whole thread, so the first update fixes what came before: a total of 1500
  // with a last part of 200 gives a baseline of 1300, and a later total of 1900 then counts as
  // 600.
  if (!token_updates_seen_) {
    token_updates_seen_ = true;
    token_baseline_ = {SaturatingSub(total.InputTokens, last.InputTokens),
                       SaturatingSub(total.CachedInputTokens, last.CachedInputTokens),
                       SaturatingSub(total.CacheWriteInputTokens, last.CacheWriteInputTokens),
                       SaturatingSub(total.OutputTokens, last.OutputTokens)};
  }
  // Replaced, not added: each update already holds the sum, so a missed or repeated one does no
  // harm.
  token_latest_ = total;
}

// Gives "item/started:commandExecution:42", or "item/started:commandExecution" when there is no
// id.
std::string DescribeCodexItemProgressActivity(const std::string& method, const std::string& type,
                                              const std::string& id) {
  std::string t = type.empty() ? "unknown" : type;
  return id.empty() ? method + ":" + t : method + ":" + t + ":" + id;
}

void CodexClient::HandleItemNotification(const std::string& method, const json::Value& params) {
  const json::Value* item = ObjectAt(params, "item");
  std::string type = item ? TextAt(*item, {"type"}) : std::string();
  std::string id = item ? TextAt(*item, {"id"}) : std::string();
  // Reported before the type is looked at, so items that produce no message still count as
  // activity.
  Activity(DescribeCodexItemProgressActivity(method, type, id));
  if (!item) return;
  const bool started = method == "item/started";
  const bool completed = method == "item/completed";
  const bool tool = type == "commandExecution" || type == "mcpToolCall" || type == "fileChange";
  // Start and end are paired by item id; a call whose end does not arrive stays in flight.
  if (tool && started) MarkToolStarted(id);
  if (tool && completed) MarkToolFinished(id);
  if (!started && !completed) return;
  if (tool) {
    Message m = Typed(started ? kMessageToolUse : kMessageToolResult);
    m.CallID = id;
    if (type == "commandExecution") {
      m.Tool = "exec_command";
      if (started) {
        m.Input = {{"command", TextAt(*item, {"command"})}};
      } else {
        m.Output = TextAt(*item, {"aggregatedOutput"});
      }
    } else if (type == "fileChange") {
      m.Tool = "patch_apply";
    } else {
      std::string name = TextAt(*item, {"tool"});
      if (name.empty()) name = "mcp";
      std::string server = TextAt(*item, {"server"});
      // Server "files" and tool "read" give "files.read"; without a server it is "read", and
      // without a tool name "mcp" takes its place.
      m.Tool = server.empty() ? name : server + "." + name;
      if (completed) {
        // A result can be any JSON value, so it is passed on as JSON text.
        if (auto r = item->find("result"); r != item->end()) m.Output = json::Compact(*r);
      }
    }
    Emit(std::move(m));
    return;
  }
  if (completed && type == "agentMessage") {
    std::string content = TextAt(*item, {"text"});
    if (!content.empty()) {
      Message m = Typed(kMessageText);
      m.Content = std::move(content);
      Emit(std::move(m));
    }
    // A final answer ends the turn without waiting for turn/completed. The text is sent first so
    // that it arrives before the end, and an empty answer still ends the turn.
    if (TextAt(*item, {"phase"}) == "final_answer" && turn_started_) TurnDone(false);
  }
}

void CodexClient::ExtractUsageFromMap(const json::Value& obj) {
  const json::Value* u = nullptr;
  // The first of these names that holds an object is used; the others are not added to it.
  for (auto key : {"usage", "token_usage", "tokens"}) {
    if ((u = ObjectAt(obj, key))) break;
  }
  if (!u) return;
  int64_t input = FirstCount(*u, {"input_tokens", "input", "prompt_tokens"});
  int64_t cached =
      FirstCount(*u, {"cached_input_tokens", "cache_read_tokens", "cache_read_input_tokens"});
  int64_t output = FirstCount(*u, {"output_tokens", "output", "completion_tokens"});
  int64_t write = FirstCount(*u, {"cache_write_tokens", "cache_creation_input_tokens"});
  std::lock_guard lk(usage_mu_);
  // The sums grow with each call, and cached input is taken out of the input: 1000 input with 800
  // cached adds 200 here and 800 to the cache reads. If more is cached than was input, nothing is
  // added here.
  usage_.InputTokens = SaturatingAdd(usage_.InputTokens, NonNegative(SaturatingSub(input, cached)));
  usage_.OutputTokens = SaturatingAdd(usage_.OutputTokens, output);
  usage_.CacheReadTokens = SaturatingAdd(usage_.CacheReadTokens, cached);
  usage_.CacheWriteTokens = SaturatingAdd(usage_.CacheWriteTokens, write);
}

}  // namespace qv::agent::codex
