/*
 * Runs one chat turn from admission to acknowledgement. A turn first claims its id in the
 * connection's active set, then waits for a pool slot, and only then prepares its directory,
 * prompt and capabilities and calls the backend. While the backend runs, its events go through a
 * sink that numbers them and sends them as frames. The result is written to the conversation's
 * history before the acknowledgement goes out. Failures travel as Status or Result values up to an
 * acknowledgement, and the outer handler turns exceptions into one as well, while scope guards
 * give back the slot and the id.
 */
#include "daemon/conversation/conversation_turns.h"

#include <exception>

#include "base/fs.h"
#include "base/http.h"
#include "base/log.h"
#include "base/scope_guard.h"
#include "base/text.h"
#include "base/unicode.h"
#include "daemon/conversation/conversation_capabilities.h"
#include "daemon/conversation/conversation_history.h"
#include "daemon/websocket/frames_out.h"

namespace qv::daemon::conversation {

namespace fs = base::fs;
namespace json = base::json;
namespace log = base::log;
namespace text = base::text;
namespace ws = websocket;
using daemon::config::Config;
using ws::ConversationTurnFrame;

namespace {

constexpr std::string_view kSuccess = "SUCCESS";
constexpr std::string_view kFailed = "FAILED";

// Acknowledgements are best effort: the server learns of a lost one from the connection's end.
void SendQuietly(FrameSender& sender, const ws::Frame& frame) {
  // Both an error status and an exception are swallowed, so this can be called from a catch block
  // or just before a return without starting a second failure.
  try {
    (void)sender.SendJSON(frame);
  } catch (...) {
  }
}

// Rethrowing is the only portable way to look inside an exception_ptr. Anything not derived from
// std::exception has no text to offer and gets the bare phrase.
std::string ExceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return std::string("unexpected exception: ") + ex.what();
  } catch (...) {
    return "unexpected exception";
  }
}

// Keeps the turn's MCP token out of a text that goes to the log, whatever produced the text.
std::string WithoutToken(std::string text, std::string_view token) {
  // A blank token must not reach ReplaceAll: there is nothing to hide, and a token of spaces would
  // redact the ordinary spaces of the message.
  if (base::text::TrimUnicodeSpace(token).empty()) return text;
  text = text::ReplaceAll(text, token, "[REDACTED]");
  // An error that quotes a URL can hold the token in its escaped form, which the first replacement
  // does not match. When escaping changes nothing, the first pass has already covered it.
  const std::string escaped = base::http::QueryEscape(token);
  if (escaped != token) text = text::ReplaceAll(text, escaped, "[REDACTED]");
  return text;
}

}  // namespace

// ---- ActiveConversationTurns ----

bool ActiveConversationTurns::Start(int64_t turn_id) {
  if (turn_id <= 0) return false;
  std::lock_guard lock(mu_);
  // The insert is both the test and the claim under one lock, so of two threads starting the same
  // id exactly one gets true.
  return turn_i_ds_.insert(turn_id).second;
}

void ActiveConversationTurns::Done(int64_t turn_id) {
  if (turn_id <= 0) return;
  std::lock_guard lock(mu_);
  turn_i_ds_.erase(turn_id);
}

std::vector<int64_t> ActiveConversationTurns::Snapshot() const {
  std::lock_guard lock(mu_);
  // The copy is made while the lock is held; the caller's vector does not follow later Start or
  // Done calls.
  return {turn_i_ds_.begin(), turn_i_ds_.end()};
}

// ---- ConversationBackendCache ----

Result<std::shared_ptr<agent::providers::AgentBackend>> ConversationBackendCache::Get(
    std::string_view provider) {
  const std::string name(base::text::TrimUnicodeSpace(provider));
  // A name of spaces only trims to empty and is refused here, before the lock is taken or a
  // creation is tried.
  if (name.empty()) return Fail(Error::New("conversation provider is required"));
  // Held while creating, so that a provider's backend is made once.
  std::lock_guard lock(mu_);
  if (auto it = backends_.find(name); it != backends_.end()) return it->second;
  // A failed creation returns from here, before the emplace, so the next Get for that name tries
  // again.
  QV_ASSIGN_OR_RETURN(std::shared_ptr<agent::providers::AgentBackend> backend,
                      agent::providers::NewAgentBackend(name));
  backends_.emplace(name, backend);
  return backend;
}

// ---- the event sink ----

agent::providers::EventSink ConversationEventSink(std::shared_ptr<FrameSender> sender,
                                                  const ConversationTurnFrame& frame) {
  // The sink may be copied and called from several threads, so its state sits behind one shared
  // pointer: all copies draw from the same counter. The ids are copied out of the frame, which
  // lets the sink outlive the frame.
  struct State {
    std::shared_ptr<FrameSender> Sender;
    int64_t ConversationId;
    int64_t TurnId;
    int64_t DispatchAttempt;
    std::atomic<int64_t> Seq{0};
  };
  auto st = std::make_shared<State>();
  st->Sender = std::move(sender);
  st->ConversationId = frame.ConversationID;
  st->TurnId = frame.TurnID;
  st->DispatchAttempt = frame.DispatchAttempt;
  auto send = [st](const agent::providers::ProviderEvent& event) {
    // Every event takes its number first, so a dropped event leaves a gap the server can see.
    const int64_t seq = ++st->Seq;
    std::string payload;
    try {
      // Encoding comes before any frame is built, so an event that cannot be encoded sends
      // nothing, although its number is used up.
      json::Value encoded = event;
      payload = json::Compact(encoded);
    } catch (const std::exception& e) {
      log::Printf("conversation event marshal conversationId={} turnId={} seq={}: {}",
                  st->ConversationId, st->TurnId, seq, e.what());
      return;
    } catch (...) {
      log::Printf("conversation event marshal conversationId={} turnId={} seq={}: {}",
                  st->ConversationId, st->TurnId, seq, "unknown error");
      return;
    }
    try {
      // A large payload yields several frames that share one seq. After the first refused frame
      // the rest of this event is given up, as the receiver could not join an incomplete payload;
      // later events are still tried.
      for (const ws::Frame& f : ws::ConversationTurnEventFrames(
               st->ConversationId, st->TurnId, st->DispatchAttempt, seq, event.Type, payload)) {
        Status sent = st->Sender->SendJSON(f);
        if (!sent) {
          log::Printf("conversation event send conversationId={} turnId={} seq={}: {}",
                      st->ConversationId, st->TurnId, seq, sent.error().Message());
          return;
        }
      }
    } catch (...) {
      log::Printf("conversation event send conversationId={} turnId={} seq={}: {}",
                  st->ConversationId, st->TurnId, seq, ExceptionText(std::current_exception()));
    }
  };
  return [send](std::vector<agent::providers::ProviderEvent>&& events) {
    for (const agent::providers::ProviderEvent& event : events) send(event);
  };
}

// ---- turns ----

std::string ConversationDir(std::string_view workspace_root, int64_t conversation_id) {
  return fs::Join(workspace_root, "conversations", fmt::format("conv_{}", conversation_id));
}

void HandleConversationTurn(const Context& ctx, const std::shared_ptr<FrameSender>& sender,
                            const std::shared_ptr<agent::providers::AgentBackend>& backend,
                            const Config& cfg, const ConversationTurnFrame& frame,
                            const ConversationTurnOptions& options) {
  // Every way out of this function after this point, other than an exception, ends in exactly one
  // call of ack, directly or through fail.
  auto ack = [&](std::string_view status, std::string_view error, std::string_view reply,
                 std::string_view session_id) {
    SendQuietly(*sender, ws::ConversationTurnAckFrameWithAttempt(frame.ConversationID, frame.TurnID,
                                                                 status, error, reply, session_id,
                                                                 frame.DispatchAttempt));
  };
  auto fail = [&](const Error& err) { ack(kFailed, err.Message(), "", ""); };

  const std::string dir = ConversationDir(cfg.WorkspaceRoot, frame.ConversationID);
  // The directory has to exist first, since the system prompt, the capabilities, the history and
  // the agent's working directory all use it.
  if (Status st = fs::MakeDirs(dir, fs::kDirMode); !st) return fail(st.error());

  Result<LoadedSystemPrompt> system = LoadConversationSystemPrompt(dir, frame.SystemPrompt);
  if (!system) return fail(system.error());

  base::Clock& clock = options.Clock ? *options.Clock : base::RealClock();
  const base::TimePoint began = clock.Now();
  // The budget is a child of the turn's context and covers only the preparation. The agent run
  // below gets ctx itself, so the ten seconds do not limit it.
  auto [caps_ctx, cancel_caps] = Context::WithTimeout(ctx, kConversationCapabilityBudget, clock);
  Result<PreparedConversationCapabilities> prepared = PrepareConversationCapabilitiesCached(
      caps_ctx, backend->Name(), dir, cfg, frame, options.CapabilitySource);
  cancel_caps();
  PreparedConversationCapabilities caps;
  if (prepared) {
    caps = std::move(*prepared);
  } else {
    // Tells the two kinds of failure apart. If the turn's own context has ended, the turn fails;
    // if only the budget ran out or the preparation failed, ctx is still live and the turn goes on
    // with the empty caps.
    if (std::optional<Error> ended = ctx.Err()) return fail(*ended);
    log::Printf(
        "WARN conversation capabilities unavailable; continuing without platform capabilities "
        "conversationId={} turnId={} elapsed={} error={}",
        frame.ConversationID, frame.TurnID, text::FormatDuration(clock.Now() - began),
        WithoutToken(prepared.error().Message(), frame.MCPToken));
  }

  std::string message = frame.Content;
  // A changed system prompt means the old session will not be resumed, so the message is wrapped
  // with earlier history to keep the thread of the talk. Otherwise the content goes out as
  // received.
  if (system->Changed) {
    Result<std::string> continued = ConversationContinuationPrompt(dir, frame.Content);
    if (!continued) return fail(continued.error());
    message = std::move(*continued);
  }

  agent::providers::ExecOptions exec;
  exec.Cwd = dir;
  exec.Model = cfg.DefaultModel;
  exec.ThinkingLevel = cfg.DefaultThinkingLevel;
  // The repository context goes in front of the message; with no capabilities it is empty and the
  // prompt is just the message.
  exec.Prompt = caps.RepositoryContextPrompt + message;
  exec.SystemPrompt = system->Prompt;
  exec.Env = caps.Env;
  exec.McpConfigPath = caps.McpConfigPath;
  exec.EventSink = ConversationEventSink(sender, frame);
  const std::string name = backend->Name();
  // The key ties a kept process to its conversation, and the fingerprint to the agent version:
  // conversation 11 with version 42 gives "conversation:11" and "zelto:42". Other backends leave
  // the reuse fields at their defaults.
  if (name == "zelto") {
    exec.ProcessReuseKey = fmt::format("conversation:{}", frame.ConversationID);
    exec.ProcessReuseFingerprint = fmt::format("{}:{}", name, frame.AgentVersionID);
    exec.ProcessReuseIdleTTL = kConversationProcessReuseTTL;
  }

  agent::providers::AgentResult result;
  // Resuming needs both a session reference and an unchanged prompt. A changed prompt wins over a
  // reference that the server still sends.
  if (!frame.CLISessionRef.empty() && !system->Changed) {
    log::Printf("conversation turn (resume={}) conversationId={} turnId={}", frame.CLISessionRef,
                frame.ConversationID, frame.TurnID);
    result = backend->Resume(ctx, frame.CLISessionRef, exec);
  } else {
    if (system->Changed) {
      log::Printf(
          "conversation identity changed; starting fresh session conversationId={} turnId={}",
          frame.ConversationID, frame.TurnID);
    }
    log::Printf("conversation turn (fresh) conversationId={} turnId={}", frame.ConversationID,
                frame.TurnID);
    result = backend->Execute(ctx, exec);
  }

  // Starts as failed, so any result status other than completed is reported as a failure.
  std::string_view status = kFailed;
  if (result.Status == agent::providers::kAgentCompleted) {
    // Stores frame.Content rather than message, or a continuation prompt would be nested inside
    // later ones. A failed write is only logged, since the reply exists and the user should still
    // get it.
    if (Status st = AppendConversationHistory(dir, frame.Content, result.Output); !st) {
      log::Printf("conversation history persist failed conversationId={} turnId={}: {}",
                  frame.ConversationID, frame.TurnID, st.error().Message());
    }
    status = kSuccess;
  }
  // Error, output and session id are passed on for failed runs too, so a partial reply and its
  // session reach the server.
  ack(status, result.Error, result.Output, result.SessionID);
}

void HandleAdmittedConversationTurn(const Context& ctx,
                                    const std::shared_ptr<daemon::slots::Pool>& pool,
                                    const std::shared_ptr<ActiveConversationTurns>& active,
                                    const std::shared_ptr<FrameSender>& sender,
                                    const std::shared_ptr<agent::providers::AgentBackend>& backend,
                                    const Config& cfg, const ConversationTurnFrame& frame,
                                    const ConversationTurnOptions& options) {
  // Returns before the guards exist. A duplicate therefore cannot remove the entry of the turn
  // that is still running under the same id.
  if (!active || !active->Start(frame.TurnID)) {
    log::Printf("conversation turn duplicate ignored conversationId={} turnId={}",
                frame.ConversationID, frame.TurnID);
    return;
  }
  // The reference stays valid because the caller's shared pointer lives until this function
  // returns.
  base::ScopeGuard done([&active = *active, id = frame.TurnID] { active.Done(id); });

  // Declared before its guard, so the guard runs while the pointer still exists. Guards unwind in
  // reverse: the slot is released first and the turn id is freed last.
  daemon::slots::ReservationPtr slot;
  base::ScopeGuard release([&slot] {
    if (slot) slot->Release();
  });

  try {
    // Blocks until a slot is free or ctx ends. On failure slot stays null, and the release guard
    // then does nothing.
    Result<daemon::slots::ReservationPtr> reserved =
        pool->Reserve(ctx, fmt::format("conversation:{}", frame.TurnID));
    if (!reserved) {
      SendQuietly(*sender,
                  ws::ConversationTurnAckFrame(
                      frame.ConversationID, frame.TurnID, kFailed,
                      "conversation capacity wait: " + reserved.error().Message(), "", ""));
      return;
    }
    slot = std::move(*reserved);
    HandleConversationTurn(ctx, sender, backend, cfg, frame, options);
  } catch (...) {
    // Reached when the reservation or the turn throws. The slot is still held while this
    // acknowledgement is sent; the guards run on return.
    const std::string why = ExceptionText(std::current_exception());
    log::Printf("conversation turn failed conversationId={} turnId={}: {}", frame.ConversationID,
                frame.TurnID, why);
    SendQuietly(*sender,
                ws::ConversationTurnAckFrameWithAttempt(frame.ConversationID, frame.TurnID, kFailed,
                                                        why, "", "", frame.DispatchAttempt));
  }
}

}  // namespace qv::daemon::conversation
