// Opening the run's codex thread (fork, resume or a fresh start, with the fallbacks between them),
// naming it and steering its running turn.
#include <utility>

#include "base/text.h"
#include "agent/codex/codex_client.h"

namespace qv::agent::codex {

namespace json = base::json;
namespace text = base::text;

namespace {

// Reads the string at v[a][b]. A missing key, a wrong type or a non-object all give an empty
// string, so callers need to test only for empty.
std::string StringAt(const json::Value& v, std::string_view a, std::string_view b) {
  if (!v.is_object()) return {};
  auto it = v.find(a);
  if (it == v.end() || !it->is_object()) return {};
  auto jt = it->find(b);
  return jt != it->end() && jt->is_string() ? jt->get<std::string>() : std::string();
}

// Keeps the key in the request with an explicit null instead of sending an empty string.
json::Value NullIfEmpty(const std::string& s) {
  return s.empty() ? json::Value(nullptr) : json::Value(s);
}

}  // namespace

// For example, {"turn":{"id":"turn-1"}} gives "turn-1"; invalid JSON gives an empty string.
std::string ExtractCodexTurnID(std::string_view raw) {
  auto v = json::Parse(raw);
  return v ? StringAt(*v, "turn", "id") : std::string();
}

std::string ExtractThreadID(std::string_view raw) {
  auto v = json::Parse(raw);
  return v ? StringAt(*v, "thread", "id") : std::string();
}

// The "input" key tells a turn request from a thread request, so it must be in params before this
// call; otherwise the effort ends up under config.
void ApplyCodexReasoningEffort(json::Value& params, const std::string& level) {
  if (level.empty()) return;
  if (!params.is_object()) params = json::Value::object();
  if (params.contains("input")) {
    params["effort"] = level;
    return;
  }
  // Indexing creates a missing config as null, and thread/start sets it to null itself; both
  // become an object here. An existing object keeps its other keys.
  if (!params["config"].is_object()) params["config"] = json::Value::object();
  params["config"]["model_reasoning_effort"] = level;
}

// A blank mode counts as unattended. Any other unrecognised mode does not, and the thread request
// then carries null for approval policy and sandbox.
bool CodexRunsUnattended(const ExecOptions& opts) {
  auto mode = text::TrimSpace(opts.PermissionMode);
  return mode.empty() || mode == "full_access_unattended";
}

// With a source thread ID it tries fork or resume first and returns at once if the answer holds a
// thread ID. A refused request or an answer without an ID leads on to thread/start; a transport
// error ends the attempt, since thread/start would use the same connection.
base::Result<CodexClient::ThreadOpened> CodexClient::StartOrResumeThread(
    const Context& ctx, const base::log::Logger& logger, const ExecOptions& opts) {
  const bool unattended = CodexRunsUnattended(opts);
  json::Value common = json::Value::object();
  common["cwd"] = opts.Cwd;
  common["model"] = NullIfEmpty(opts.Model);
  common["approvalPolicy"] = unattended ? json::Value("never") : json::Value(nullptr);
  common["sandbox"] = unattended ? json::Value("danger-full-access") : json::Value(nullptr);
  common["developerInstructions"] = NullIfEmpty(opts.SystemPrompt);

  auto opened = [](std::string_view raw, bool resumed) {
    ThreadOpened t;
    t.Id = ExtractThreadID(raw);
    t.Resumed = resumed;
    if (auto v = json::Parse(raw)) t.Path = StringAt(*v, "thread", "path");
    return t;
  };

  if (opts.ForkSession && opts.ResumeSessionID.empty()) {
    return base::Fail(Error::New("codex thread/fork requires a source thread ID"));
  }
  if (!opts.ResumeSessionID.empty()) {
    const bool fork = opts.ForkSession;
    const std::string method = fork ? "thread/fork" : "thread/resume";
    // A copy, so that threadId and excludeTurns do not leak into the thread/start request built
    // from common further down.
    json::Value params = common;
    params["threadId"] = opts.ResumeSessionID;
    if (fork) params["ephemeral"] = true;
    // Without it the tool refuses an ephemeral fork, and a resume answer carries the whole
    // thread history, which can exceed the line limit.
    params["excludeTurns"] = true;
    ApplyCodexReasoningEffort(params, opts.ThinkingLevel);
    auto raw = Request(ctx, method, std::move(params));
    if (!raw) {
      if (IsCodexTransportError(raw.error())) {
        logger.Warn(fmt::format("codex {} failed due to transport error; not falling back to "
                                "thread/start",
                                method),
                    {{"prior_thread_id", opts.ResumeSessionID}, {"error", raw.error()}});
        return base::Fail(Wrapf(raw.error(), "codex {} failed: {}", method, raw.error()));
      }
      logger.Warn(fork ? "codex thread/fork unavailable; falling back to ephemeral thread/start"
                       : "codex thread/resume failed; falling back to thread/start",
                  {{"prior_thread_id", opts.ResumeSessionID}, {"error", raw.error()}});
    } else {
      // A fork is a new thread, so it is reported as not resumed.
      auto t = opened(*raw, !fork);
      if (!t.Id.empty()) return t;
      logger.Warn(fork ? "codex thread/fork returned no thread ID; falling back to ephemeral "
                         "thread/start"
                       : "codex thread/resume returned no thread ID; falling back to "
                         "thread/start",
                  {{"prior_thread_id", opts.ResumeSessionID}});
    }
    // The new thread would start without the old history, so it must at least get its
    // instructions. A prompt of blanks is refused too. A plain start without a source thread never
    // reaches this check.
    if (text::TrimSpace(opts.SystemPrompt).empty()) {
      return base::Fail(
          Error::New("codex fresh-session fallback refused: system prompt is missing"));
    }
  }

  json::Value params = common;
  params["modelProvider"] = nullptr;
  params["profile"] = nullptr;
  params["config"] = nullptr;
  params["baseInstructions"] = nullptr;
  params["compactPrompt"] = nullptr;
  params["includeApplyPatchTool"] = nullptr;
  params["experimentalRawEvents"] = false;
  params["persistExtendedHistory"] = true;
  // A failed fork falls back to a thread that is still ephemeral, as the fork would have been.
  params["ephemeral"] = opts.ForkSession;
  // Must follow the null assignment to config above, which would otherwise wipe the effort.
  ApplyCodexReasoningEffort(params, opts.ThinkingLevel);
  auto raw = Request(ctx, "thread/start", std::move(params));
  if (!raw) return base::Fail(Wrapf(raw.error(), "codex thread/start failed: {}", raw.error()));
  auto t = opened(*raw, false);
  if (t.Id.empty()) return base::Fail(Error::New("codex thread/start returned no thread ID"));
  // Only a thread opened by thread/start is named; successful resumes and forks have returned
  // before this point.
  TrySetThreadName(ctx, t.Id, opts.ThreadName, logger);
  return t;
}

// Best effort: a failure is logged and the opened thread stays usable. A blank name sends no
// request at all.
void CodexClient::TrySetThreadName(const Context& ctx, const std::string& thread,
                                   const std::string& name, const base::log::Logger& logger) {
  auto trimmed = text::TrimSpace(name);
  if (trimmed.empty()) return;
  auto r = Request(ctx, "thread/name/set", {{"name", std::string(trimmed)}, {"threadId", thread}});
  if (!r) {
    logger.Warn("codex thread/name/set failed; continuing without provider-native thread title",
                {{"thread_id", thread}, {"error", r.error()}});
  }
}

// Adds text to a running turn. The turn ID must already be known, because it goes along as the
// turn the caller expects to be running. A request error is passed on unchanged.
base::Status CodexClient::SteerTurn(const Context& ctx, const std::string& thread,
                                    const std::string& turn, const std::string& t) {
  json::Value params = {{"expectedTurnId", turn},
                        {"input", json::Value::array({{{"text", t}, {"type", "text"}}})},
                        {"threadId", thread}};
  auto r = Request(ctx, "turn/steer", std::move(params));
  if (!r) return base::Fail(r.error());
  return {};
}

}  // namespace qv::agent::codex
