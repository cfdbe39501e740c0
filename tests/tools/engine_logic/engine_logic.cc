// engine_logic: the engine's turn-support logic driven by JSON lines (scenario tests and scripts).
// Built with the tests, never installed.
//
// Reads one JSON command per line on standard input and answers each with one compact JSON line,
// flushed, in order. A malformed line, an unknown op or a failing op answers {"error":"<text>"}
// and the tool goes on; it exits 0 at the end of input.
//
// Records travel in their JSON forms. An agent result R uses its field names as keys: "Status",
// "Output", "FinalResponse", "Error", "SessionID", "Usage" (model to {"InputTokens",
// "OutputTokens","CacheReadTokens","CacheWriteTokens"}) and "GuidanceIDs". A progress P uses the
// "sdlc-progress.json" form; an assignment A, prepared repositories and a plan request Q their
// JSON forms.
//
//   {"op":"statusCode","text":S,"codes":[..]}             -> {"value":B}
//   {"op":"transient","result":R}                         -> {"value":B}
//   {"op":"resumeUnavailable","result":R}                 -> {"value":B}
//   {"op":"failureMetadata","result":R}       -> {"category":..,"scope":..,"retryable":B}
//   {"op":"turnTimeout","provider":P,"timeoutMs":N}
//       -> {"timeoutMs":N,"inactivityMs":N,"deadline":B}
//   {"op":"merge","a":R,"b":R}                            -> {"result":R}
//   {"op":"planTarget","reply":S}                         -> {"found":B,"request":{..}}
//   {"op":"applyPlan","progress":P,"request":Q}
//       -> {"applied":B,"progress":P,"events":[{"type":..,"payload":{..}}..]}
//   {"op":"session","provider":P,"assignment":A}
//       -> {"restores":B,"sessionId":S,"fork":B,"transition":"FORK"|"RESUME"|"CONTINUE"}
//   {"op":"mergeProgress","current":P,"recovered":P}      -> {"progress":P} or {"error":..}
//   {"op":"resumePrompt","workspacesRoot":R,"assignment":A,"packageDir":D,"endpoint":E,
//    "token":T,"stepId":S,"feedback":F,"stepAttempt":N,"repos":[..]}   -> {"text":..}
//       without "packageDir" the normalised context is empty; the layout comes from the
//       workspaces root and the assignment, so a "recovery-summary.json" in its state directory
//       is read.
//   {"op":"contract",...the same keys without the step ones}             -> {"text":..}
//   {"op":"interaction","waitForFirst":B,"firstWaitMs":N (default 30000),"sessionId":S,
//    "items":[{"id":I,"content":C,"atMs":N,"ackWorkflow":B}..],"turns":[..]}
//       runs the comment interaction (with "waitForFirst" false: one batch taken without
//       waiting for a first item, then answered) on simulated time, with no pause controller and
//       a scripted agent "claude" playing one turn {"status","output","finalResponse","error",
//       "sessionId","tools":[names]} per call.
//       -> {"status":..,"error":..,"result":R,"acks":[{"id":I,"kind":"ack"|"ackWorkflow",
//           "status":..,"error":..,"reply":..,"effect":{..}}..],"calls":[{"method":"execute"|
//           "resume","sessionId":..,"systemPrompt":..,"prompt":..}..]}
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "task/dispatch/assignment.h"
#include "task/capsule/layout.h"
#include "task/context/normalize.h"
#include "workflow/engine/comment_interaction.h"
#include "tests/support/turn_agent.h"
#include "workflow/engine/replanning.h"
#include "workflow/engine/session_continuity.h"
#include "workflow/engine/turn_wait.h"
#include "workflow/sdlc/progress.h"

namespace qv::workflow::engine {
namespace {

namespace json = base::json;
using agent::providers::AgentResult;
using json::Value;

Status decodeUsage(const Value& v, agent::providers::TokenUsage& u) {
  return json::ObjectReader(v)
      .Field("InputTokens", u.InputTokens)
      .Field("OutputTokens", u.OutputTokens)
      .Field("CacheReadTokens", u.CacheReadTokens)
      .Field("CacheWriteTokens", u.CacheWriteTokens)
      .Finish();
}

Result<AgentResult> decodeResult(const Value& v) {
  AgentResult r;
  Value usage;
  QV_RETURN_IF_ERROR(json::ObjectReader(v)
                         .Field("Status", r.Status)
                         .Field("Output", r.Output)
                         .Field("FinalResponse", r.FinalResponse)
                         .Field("Error", r.Error)
                         .Field("SessionID", r.SessionID)
                         .Field("Usage", usage)
                         .Field("GuidanceIDs", r.GuidanceIDs)
                         .Finish());
  if (usage.is_object()) {
    for (const auto& [model, counts] : usage.items()) {
      QV_RETURN_IF_ERROR(decodeUsage(counts, r.Usage[model]), "Usage." + model);
    }
  } else if (!usage.is_null()) {
    return Fail(Error::New("Usage: not an object"));
  }
  return r;
}

Value encodeResult(const AgentResult& r) {
  Value usage = Value::object();
  for (const auto& [model, u] : r.Usage) {
    usage[model] = {{"InputTokens", u.InputTokens},
                    {"OutputTokens", u.OutputTokens},
                    {"CacheReadTokens", u.CacheReadTokens},
                    {"CacheWriteTokens", u.CacheWriteTokens}};
  }
  return {{"Status", r.Status},
          {"Output", r.Output},
          {"FinalResponse", r.FinalResponse},
          {"Error", r.Error},
          {"SessionID", r.SessionID},
          {"Usage", usage},
          {"GuidanceIDs", r.GuidanceIDs}};
}

Value encodeProgress(const sdlc::Progress& p) { return Value::parse(sdlc::EncodeProgress(p)); }

// A member of the command, or an empty value when absent.
const Value& member(const Value& cmd, const char* key) {
  static const Value kNull;
  auto it = cmd.find(key);
  return it == cmd.end() ? kNull : *it;
}

template <class T>
Result<T> field(const Value& cmd, const char* key) {
  T out{};
  QV_RETURN_IF_ERROR(json::ObjectReader(cmd).Field(key, out).Finish());
  return out;
}

Result<AgentResult> resultField(const Value& cmd, const char* key) {
  QV_ASSIGN_OR_RETURN(AgentResult r, decodeResult(member(cmd, key)), key);
  return r;
}

Result<sdlc::Progress> progressField(const Value& cmd, const char* key) {
  sdlc::Progress p;
  QV_RETURN_IF_ERROR(json::FieldsFor<sdlc::Progress>().Decode(member(cmd, key), p), key);
  return p;
}

Result<DispatchAssignment> assignmentField(const Value& cmd) {
  DispatchAssignment a;
  QV_RETURN_IF_ERROR(json::FieldsFor<DispatchAssignment>().Decode(member(cmd, "assignment"), a),
                     "assignment");
  return a;
}

// The prompt inputs of "resumePrompt" and "contract".
struct promptCommand {
  promptSource Source;
  std::vector<PreparedRepo> Repos;
  std::string Endpoint;
  std::string Token;
};

Result<promptCommand> promptInputs(const Value& cmd) {
  promptCommand pc;
  std::string root;
  std::string packageDir;
  QV_RETURN_IF_ERROR(json::ObjectReader(cmd)
                         .Field("workspacesRoot", root)
                         .Field("packageDir", packageDir)
                         .Field("endpoint", pc.Endpoint)
                         .Field("token", pc.Token)
                         .Finish());
  QV_ASSIGN_OR_RETURN(pc.Source.Assignment, assignmentField(cmd));
  const DispatchAssignment& a = pc.Source.Assignment;
  QV_ASSIGN_OR_RETURN(
      pc.Source.Layout,
      task::capsule::NewLayout(root, a.TenantID, a.WorkitemID, a.DispatchID, a.Attempt), "layout");
  if (!packageDir.empty()) {
    QV_ASSIGN_OR_RETURN(pc.Source.Context, task::context::Normalize(packageDir));
  }
  const Value& repos = member(cmd, "repos");
  if (!repos.is_null() && !repos.is_array()) return Fail(Error::New("repos: not a list"));
  if (repos.is_array()) {
    for (const Value& r : repos) {
      if (!r.is_object()) return Fail(Error::New("repos: entry is not an object"));
      pc.Repos.push_back(r.get<PreparedRepo>());
    }
  }
  return pc;
}

// The comment interaction on simulated time.
class interactionRun {
 public:
  Result<Value> Run(const Value& cmd) {
    bool waitForFirst = false;
    int64_t firstWaitMs = 30000;
    std::string sessionID;
    QV_RETURN_IF_ERROR(json::ObjectReader(cmd)
                           .Field("waitForFirst", waitForFirst)
                           .Field("firstWaitMs", firstWaitMs)
                           .Field("sessionId", sessionID)
                           .Finish());
    QV_RETURN_IF_ERROR(addTurns(member(cmd, "turns")));
    const Value& items = member(cmd, "items");
    if (!items.is_null() && !items.is_array()) return Fail(Error::New("items: not a list"));
    const size_t count = items.is_array() ? items.size() : 0;
    Chan<agent::providers::Guidance> queue(std::max<size_t>(32, count));
    for (size_t i = 0; i < count; ++i) QV_RETURN_IF_ERROR(schedule(items[i], queue));

    clock_.SetIdle([queue] { return queue.Size() == 0 && !queue.Closed(); });
    commentInteractionEnv env;
    env.Backend = &agent_;
    env.SessionID = sessionID;
    env.Guidance = queue;
    env.Waits.clock = &clock_;
    env.Waits.FirstWait = std::chrono::milliseconds(firstWaitMs);
    interactionOutcome out;
    clock_.Run([&] {
      if (waitForFirst) {
        out = runCommentInteraction(Context::Background(), env);
        return;
      }
      Result<std::vector<agent::providers::Guidance>> batch =
          receiveGuidanceBatch(Context::Background(), env.Guidance, false, env.Waits);
      if (!batch) {
        out.Status = std::string(task::dispatch::kRunStateFailed);
        out.Err = batch.error();
        return;
      }
      out = runCommentInteractionWithBatch(Context::Background(), env, std::move(*batch));
    });

    Value calls = Value::array();
    for (const testing::scriptedCall& c : agent_.Calls()) {
      calls.push_back({{"method", c.Method},
                       {"sessionId", c.SessionID},
                       {"systemPrompt", c.SystemPrompt},
                       {"prompt", c.Prompt}});
    }
    std::lock_guard lk(mu_);
    return Value{{"status", out.Status},
                 {"error", out.Err ? out.Err->Message() : ""},
                 {"result", encodeResult(out.Result)},
                 {"acks", acks_},
                 {"calls", calls}};
  }

 private:
  Status addTurns(const Value& turns) {
    if (turns.is_null()) return Ok();
    if (!turns.is_array()) return Fail(Error::New("turns: not a list"));
    for (const Value& t : turns) {
      testing::scriptedTurn turn;
      QV_RETURN_IF_ERROR(json::ObjectReader(t)
                             .Field("status", turn.Status)
                             .Field("output", turn.Output)
                             .Field("finalResponse", turn.FinalResponse)
                             .Field("error", turn.Error)
                             .Field("sessionId", turn.SessionID)
                             .Field("tools", turn.Tools)
                             .Finish(),
                         "turns");
      agent_.Add(std::move(turn));
    }
    return Ok();
  }

  Status schedule(const Value& item, const Chan<agent::providers::Guidance>& queue) {
    agent::providers::Guidance g;
    int64_t atMs = 0;
    bool ackWorkflow = false;
    QV_RETURN_IF_ERROR(json::ObjectReader(item)
                           .Field("id", g.ID)
                           .Field("content", g.Content)
                           .Field("atMs", atMs)
                           .Field("ackWorkflow", ackWorkflow)
                           .Finish(),
                       "items");
    const int64_t id = g.ID;
    g.Ack = [this, id](const std::string& status, const std::string& error,
                       const std::string& reply) {
      record(id, "ack", status, error, reply, Value::object());
    };
    if (ackWorkflow) {
      g.AckWorkflow = [this, id](const std::string& status, const std::string& error,
                                 const std::string& reply,
                                 const agent::providers::WorkflowEffect& e) {
        record(id, "ackWorkflow", status, error, reply, Value(e));
      };
    }
    clock_.At(std::chrono::milliseconds(atMs), [queue, g = std::move(g)] { queue.TrySend(g); });
    return Ok();
  }

  void record(int64_t id, const char* kind, const std::string& status, const std::string& error,
              const std::string& reply, Value effect) {
    std::lock_guard lk(mu_);
    acks_.push_back({{"id", id},
                     {"kind", kind},
                     {"status", status},
                     {"error", error},
                     {"reply", reply},
                     {"effect", std::move(effect)}});
  }

  testing::steppedClock clock_;
  testing::scriptedAgent agent_;
  std::mutex mu_;
  Value acks_ = Value::array();
};

Result<Value> handle(const Value& cmd) {
  QV_ASSIGN_OR_RETURN(std::string op, field<std::string>(cmd, "op"));
  if (op == "statusCode") {
    QV_ASSIGN_OR_RETURN(std::string text, field<std::string>(cmd, "text"));
    QV_ASSIGN_OR_RETURN(std::vector<std::string> codes,
                        field<std::vector<std::string>>(cmd, "codes"));
    return Value{{"value", containsStatusCode(text, codes)}};
  }
  if (op == "transient" || op == "resumeUnavailable" || op == "failureMetadata") {
    QV_ASSIGN_OR_RETURN(AgentResult r, resultField(cmd, "result"));
    if (op == "transient") return Value{{"value", isTransientProviderFailure(r)}};
    if (op == "resumeUnavailable") return Value{{"value", isResumeSessionUnavailable(r)}};
    failureMetadata m = failureMetadataForAgentResult(r);
    return Value{{"category", m.Category}, {"scope", m.Scope}, {"retryable", m.Retryable}};
  }
  if (op == "turnTimeout") {
    QV_ASSIGN_OR_RETURN(std::string provider, field<std::string>(cmd, "provider"));
    QV_ASSIGN_OR_RETURN(int64_t ms, field<int64_t>(cmd, "timeoutMs"));
    agent::providers::ExecOptions opts;
    const bool deadline = applyProviderTurnTimeout(provider, opts, std::chrono::milliseconds(ms));
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    return Value{
        {"timeoutMs", duration_cast<milliseconds>(opts.Timeout).count()},
        {"inactivityMs", duration_cast<milliseconds>(opts.SemanticInactivityTimeout).count()},
        {"deadline", deadline}};
  }
  if (op == "merge") {
    QV_ASSIGN_OR_RETURN(AgentResult a, resultField(cmd, "a"));
    QV_ASSIGN_OR_RETURN(AgentResult b, resultField(cmd, "b"));
    return Value{{"result", encodeResult(mergeAgentResult(std::move(a), b))}};
  }
  if (op == "planTarget") {
    QV_ASSIGN_OR_RETURN(std::string reply, field<std::string>(cmd, "reply"));
    std::optional<workflowPlanRequest> req = workflowPlanTarget(reply);
    return Value{{"found", req.has_value()},
                 {"request", Value(req.value_or(workflowPlanRequest{}))}};
  }
  if (op == "applyPlan") {
    QV_ASSIGN_OR_RETURN(sdlc::Progress progress, progressField(cmd, "progress"));
    workflowPlanRequest req;
    QV_RETURN_IF_ERROR(json::FieldsFor<workflowPlanRequest>().Decode(member(cmd, "request"), req),
                       "request");
    stepExecutionPlan plan = applyStepExecutionPlan(std::move(progress), req);
    Value events = Value::array();
    for (const stepPlanEvent& e : plan.Events) {
      events.push_back({{"type", e.Type}, {"payload", e.Payload}});
    }
    return Value{
        {"applied", plan.Applied}, {"progress", encodeProgress(plan.Progress)}, {"events", events}};
  }
  if (op == "session") {
    QV_ASSIGN_OR_RETURN(std::string provider, field<std::string>(cmd, "provider"));
    QV_ASSIGN_OR_RETURN(DispatchAssignment a, assignmentField(cmd));
    const std::string session = initialProviderSessionID(provider, a);
    const bool fork = forksProviderSession(provider, a);
    return Value{{"restores", restoresWorkspaceCheckpoint(a.Recovery.Mode)},
                 {"sessionId", session},
                 {"fork", fork},
                 {"transition", initialSessionTransition(a, session, fork)}};
  }
  if (op == "mergeProgress") {
    QV_ASSIGN_OR_RETURN(sdlc::Progress current, progressField(cmd, "current"));
    QV_ASSIGN_OR_RETURN(sdlc::Progress recovered, progressField(cmd, "recovered"));
    QV_ASSIGN_OR_RETURN(sdlc::Progress merged,
                        mergeRecoveredProgress(std::move(current), recovered));
    return Value{{"progress", encodeProgress(merged)}};
  }
  if (op == "resumePrompt" || op == "contract") {
    QV_ASSIGN_OR_RETURN(promptCommand pc, promptInputs(cmd));
    if (op == "contract") {
      return Value{{"text", renderSystemPrompt(pc.Repos, pc.Endpoint, pc.Token, pc.Source)}};
    }
    std::string stepID;
    std::string feedback;
    int64_t attempt = 0;
    QV_RETURN_IF_ERROR(json::ObjectReader(cmd)
                           .Field("stepId", stepID)
                           .Field("feedback", feedback)
                           .Field("stepAttempt", attempt)
                           .Finish());
    return Value{{"text", renderResumePrompt(pc.Repos, pc.Endpoint, pc.Token, stepID, pc.Source,
                                             feedback, attempt)}};
  }
  if (op == "interaction") {
    interactionRun run;
    return run.Run(cmd);
  }
  return Fail(Error::New("unknown op " + base::text::Quote(op)));
}

void print(const Value& v) {
  std::string line = json::Compact(v) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace
}  // namespace qv::workflow::engine

int main() {
  using namespace qv::workflow::engine;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    try {
      auto cmd = qv::base::json::ParseStrict(line);
      if (!cmd || !cmd->is_object()) {
        print(Value{
            {"error", cmd ? std::string("command is not a JSON object") : cmd.error().Message()}});
        continue;
      }
      auto answer = handle(*cmd);
      print(answer ? *answer : Value{{"error", answer.error().Message()}});
    } catch (const std::exception& e) {
      print(Value{{"error", e.what()}});
    }
  }
  return 0;
}
