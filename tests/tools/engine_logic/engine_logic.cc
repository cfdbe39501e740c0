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

// Turns each input line into one call of the engine: main parses the line, Handle picks the branch
// for its op, decodes the members that op needs, calls the engine and encodes what came back.
// Failures travel as Result values or as exceptions from JSON conversions, and main turns both
// into an error answer. Nothing is kept in memory from one command for the next; the interaction
// op builds a new InteractionRun with its own clock, agent and acknowledgement log. In such a run
// the turns and items must be registered before the clock is started.
Status DecodeUsage(const Value& v, agent::providers::TokenUsage& u) {
  return json::ObjectReader(v)
      .Field("InputTokens", u.InputTokens)
      .Field("OutputTokens", u.OutputTokens)
      .Field("CacheReadTokens", u.CacheReadTokens)
      .Field("CacheWriteTokens", u.CacheWriteTokens)
      .Finish();
}

// Usage is first taken as a raw value because its keys are model names, not a fixed set of fields;
// its entries are then decoded one by one.
Result<AgentResult> DecodeResult(const Value& v) {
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
  // A missing or null Usage leaves the map empty. An object is decoded per model, with the model
  // in the error context, such as "Usage.m1"; any other kind of value is refused.
  if (usage.is_object()) {
    for (const auto& [model, counts] : usage.items()) {
      QV_RETURN_IF_ERROR(DecodeUsage(counts, r.Usage[model]), "Usage." + model);
    }
  } else if (!usage.is_null()) {
    return Fail(Error::New("Usage: not an object"));
  }
  return r;
}

Value EncodeResult(const AgentResult& r) {
  // Starts as an object so that a result without usage prints {} and not null, which keeps the
  // answer in the form DecodeResult reads.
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

// EncodeProgress yields text; parsing it again nests the progress in the answer as an object
// instead of one escaped string.
Value ProgressValue(const sdlc::Progress& p) { return Value::parse(sdlc::EncodeProgress(p)); }

// A member of the command, or an empty value when absent.
const Value& Member(const Value& cmd, const char* key) {
  // Static, because the function returns a reference and an absent key needs something that
  // outlives the call. For a present key the reference points into cmd and is valid only as long
  // as cmd is.
  static const Value kNull;
  auto it = cmd.find(key);
  return it == cmd.end() ? kNull : *it;
}

// Reads one typed member. An absent key leaves the value-initialised default, so a command without
// "op" ends as unknown op "" and one without "timeoutMs" counts as 0.
template <class T>
Result<T> Field(const Value& cmd, const char* key) {
  T out{};
  QV_RETURN_IF_ERROR(json::ObjectReader(cmd).Field(key, out).Finish());
  return out;
}

// The key becomes the error context, so a failing "merge" tells whether "a" or "b" was malformed.
Result<AgentResult> ResultField(const Value& cmd, const char* key) {
  QV_ASSIGN_OR_RETURN(AgentResult r, DecodeResult(Member(cmd, key)), key);
  return r;
}

Result<sdlc::Progress> ProgressField(const Value& cmd, const char* key) {
  sdlc::Progress p;
  QV_RETURN_IF_ERROR(json::FieldsFor<sdlc::Progress>().Decode(Member(cmd, key), p), key);
  return p;
}

Result<DispatchAssignment> AssignmentField(const Value& cmd) {
  DispatchAssignment a;
  QV_RETURN_IF_ERROR(json::FieldsFor<DispatchAssignment>().Decode(Member(cmd, "assignment"), a),
                     "assignment");
  return a;
}

// The prompt inputs of "resumePrompt" and "contract".
struct PromptCommand {
  // Holds the assignment, the layout derived from it and, when a package directory was given, the
  // normalised context.
  PromptSource Source;
  std::vector<PreparedRepo> Repos;
  std::string Endpoint;
  std::string Token;
};

// Collects what both prompt ops share. The order is fixed: the layout is computed from ids in the
// assignment, so the assignment has to be decoded first. The first failure ends the command, and
// no partly filled inputs reach a renderer.
Result<PromptCommand> PromptInputs(const Value& cmd) {
  PromptCommand pc;
  std::string root;
  std::string package_dir;
  QV_RETURN_IF_ERROR(json::ObjectReader(cmd)
                         .Field("workspacesRoot", root)
                         .Field("packageDir", package_dir)
                         .Field("endpoint", pc.Endpoint)
                         .Field("token", pc.Token)
                         .Finish());
  QV_ASSIGN_OR_RETURN(pc.Source.Assignment, AssignmentField(cmd));
  // Refers to the copy already stored in pc, so the layout and the prompt are built from the same
  // assignment.
  const DispatchAssignment& a = pc.Source.Assignment;
  QV_ASSIGN_OR_RETURN(
      pc.Source.Layout,
      task::capsule::NewLayout(root, a.TenantID, a.WorkitemID, a.DispatchID, a.Attempt), "layout");
  if (!package_dir.empty()) {
    QV_ASSIGN_OR_RETURN(pc.Source.Context, task::context::Normalize(package_dir));
  }
  const Value& repos = Member(cmd, "repos");
  // Null covers both an absent key and an explicit null, and means no repositories.
  if (!repos.is_null() && !repos.is_array()) return Fail(Error::New("repos: not a list"));
  if (repos.is_array()) {
    for (const Value& r : repos) {
      if (!r.is_object()) return Fail(Error::New("repos: entry is not an object"));
      // This conversion reports a bad field by throwing and not through Result; the handler in
      // main turns that into the error answer.
      pc.Repos.push_back(r.get<PreparedRepo>());
    }
  }
  return pc;
}

// The comment interaction on simulated time.
class InteractionRun {
 public:
  // Sets up the script, plays it on the simulated clock and reports what happened. Meant for one
  // call per object, since turns, scheduled items and recorded acknowledgements stay in the
  // members and would mix with those of a second run.
  Result<Value> Run(const Value& cmd) {
    bool wait_for_first = false;
    int64_t first_wait_ms = 30000;
    std::string session_id;
    QV_RETURN_IF_ERROR(json::ObjectReader(cmd)
                           .Field("waitForFirst", wait_for_first)
                           .Field("firstWaitMs", first_wait_ms)
                           .Field("sessionId", session_id)
                           .Finish());
    QV_RETURN_IF_ERROR(AddTurns(Member(cmd, "turns")));
    const Value& items = Member(cmd, "items");
    if (!items.is_null() && !items.is_array()) return Fail(Error::New("items: not a list"));
    const size_t count = items.is_array() ? items.size() : 0;
    // The capacity is at least the number of items, because the timers send with TrySend and
    // ignore its answer: a full queue would lose an item without notice. Three items give a
    // capacity of 32, forty items give 40.
    Chan<agent::providers::Guidance> queue(std::max<size_t>(32, count));
    // This only registers timers and sends nothing yet, so a malformed item ends the command
    // before the interaction starts.
    for (size_t i = 0; i < count; ++i) QV_RETURN_IF_ERROR(Schedule(items[i], queue));

    // The condition holds only while the queue is empty and still open; a waiting item or a closed
    // queue makes it false. The copy captured here shares its channel with the copies in the
    // timers and in env, so it sees their sends and receives.
    clock_.SetIdle([queue] { return queue.Size() == 0 && !queue.Closed(); });
    CommentInteractionEnv env;
    // The agent and the clock are passed as pointers to members of this object, so they stay valid
    // for the whole run.
    env.Backend = &agent_;
    env.SessionID = session_id;
    env.Guidance = queue;
    env.Waits.Clock = &clock_;
    env.Waits.FirstWait = std::chrono::milliseconds(first_wait_ms);
    // Filled by reference inside the callback and read only after clock_.Run has returned.
    InteractionOutcome out;
    clock_.Run([&] {
      if (wait_for_first) {
        out = RunCommentInteraction(Context::Background(), env);
        return;
      }
      Result<std::vector<agent::providers::Guidance>> batch =
          ReceiveGuidanceBatch(Context::Background(), env.Guidance, false, env.Waits);
      // A failed receive is reported as the outcome of the interaction, not as a failure of the
      // tool: the answer keeps its usual keys, with a failed status and the message under "error".
      if (!batch) {
        out.Status = std::string(task::dispatch::kRunStateFailed);
        out.Err = batch.error();
        return;
      }
      out = RunCommentInteractionWithBatch(Context::Background(), env, std::move(*batch));
    });

    Value calls = Value::array();
    for (const testing::ScriptedCall& c : agent_.Calls()) {
      calls.push_back({{"method", c.Method},
                       {"sessionId", c.SessionID},
                       {"systemPrompt", c.SystemPrompt},
                       {"prompt", c.Prompt}});
    }
    // The acknowledgement callbacks append to acks_ under the same lock, so it is held while acks_
    // is copied into the answer.
    std::lock_guard lk(mu_);
    return Value{{"status", out.Status},
                 {"error", out.Err ? out.Err->Message() : ""},
                 {"result", EncodeResult(out.Result)},
                 {"acks", acks_},
                 {"calls", calls}};
  }

 private:
  // Queues the scripted turns in list order, which is the order the agent plays them. No list
  // means no turns. Turns added before a malformed one do no harm, since the error ends the run
  // before the clock starts.
  Status AddTurns(const Value& turns) {
    if (turns.is_null()) return Ok();
    if (!turns.is_array()) return Fail(Error::New("turns: not a list"));
    for (const Value& t : turns) {
      testing::ScriptedTurn turn;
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

  // Turns one item into guidance that arrives at its simulated time. With "atMs" 1500 it enters
  // the queue at 1500 ms on the clock, without a real wait. The callbacks hold a pointer to this
  // run, so the run must outlive every use of the guidance.
  Status Schedule(const Value& item, const Chan<agent::providers::Guidance>& queue) {
    agent::providers::Guidance g;
    int64_t at_ms = 0;
    bool ack_workflow = false;
    QV_RETURN_IF_ERROR(json::ObjectReader(item)
                           .Field("id", g.ID)
                           .Field("content", g.Content)
                           .Field("atMs", at_ms)
                           .Field("ackWorkflow", ack_workflow)
                           .Finish(),
                       "items");
    // Copied out because the callbacks are stored inside g, and g itself is moved into the timer
    // below; a reference to it would dangle.
    const int64_t id = g.ID;
    g.Ack = [this, id](const std::string& status, const std::string& error,
                       const std::string& reply) {
      Record(id, "ack", status, error, reply, Value::object());
    };
    // Without the flag AckWorkflow stays unset, so a script can cover both guidance that offers a
    // workflow acknowledgement and guidance that has only the plain one.
    if (ack_workflow) {
      g.AckWorkflow = [this, id](const std::string& status, const std::string& error,
                                 const std::string& reply,
                                 const agent::providers::WorkflowEffect& e) {
        Record(id, "ackWorkflow", status, error, reply, Value(e));
      };
    }
    // The timer owns the guidance and sends a copy. Its own copy of the queue handle keeps the
    // channel reachable when the timer fires.
    clock_.At(std::chrono::milliseconds(at_ms), [queue, g = std::move(g)] { queue.TrySend(g); });
    return Ok();
  }

  // Both kinds of acknowledgement go into one list in the order of the calls, so a test can see
  // repeated ones and which came first. A plain ack carries {} as its effect, which gives all
  // entries the same keys.
  void Record(int64_t id, const char* kind, const std::string& status, const std::string& error,
              const std::string& reply, Value effect) {
    std::lock_guard lk(mu_);
    acks_.push_back({{"id", id},
                     {"kind", kind},
                     {"status", status},
                     {"error", error},
                     {"reply", reply},
                     {"effect", std::move(effect)}});
  }

  testing::SteppedClock clock_;
  testing::ScriptedAgent agent_;
  // Guards acks_, which is written from the callbacks and read at the end of Run.
  std::mutex mu_;
  Value acks_ = Value::array();
};

// Answers one command. Each branch decodes everything it needs before calling the engine, so a
// malformed member gives an error and no partial answer. Members an op does not read are ignored.
Result<Value> Handle(const Value& cmd) {
  QV_ASSIGN_OR_RETURN(std::string op, Field<std::string>(cmd, "op"));
  if (op == "statusCode") {
    QV_ASSIGN_OR_RETURN(std::string text, Field<std::string>(cmd, "text"));
    QV_ASSIGN_OR_RETURN(std::vector<std::string> codes,
                        Field<std::vector<std::string>>(cmd, "codes"));
    return Value{{"value", ContainsStatusCode(text, codes)}};
  }
  // These three ops judge the same kind of input, so the result is decoded once and the op then
  // selects the question asked about it.
  if (op == "transient" || op == "resumeUnavailable" || op == "failureMetadata") {
    QV_ASSIGN_OR_RETURN(AgentResult r, ResultField(cmd, "result"));
    if (op == "transient") return Value{{"value", IsTransientProviderFailure(r)}};
    if (op == "resumeUnavailable") return Value{{"value", IsResumeSessionUnavailable(r)}};
    FailureMetadata m = FailureMetadataForAgentResult(r);
    return Value{{"category", m.Category}, {"scope", m.Scope}, {"retryable", m.Retryable}};
  }
  if (op == "turnTimeout") {
    QV_ASSIGN_OR_RETURN(std::string provider, Field<std::string>(cmd, "provider"));
    QV_ASSIGN_OR_RETURN(int64_t ms, Field<int64_t>(cmd, "timeoutMs"));
    // Starts from fresh options, so the answer shows what the provider's rule leaves in them and
    // not an echo of the request. The returned flag is passed on as "deadline".
    agent::providers::ExecOptions opts;
    const bool deadline = ApplyProviderTurnTimeout(provider, opts, std::chrono::milliseconds(ms));
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    // duration_cast truncates toward zero, so a part of a millisecond would be dropped from either
    // figure.
    return Value{
        {"timeoutMs", duration_cast<milliseconds>(opts.Timeout).count()},
        {"inactivityMs", duration_cast<milliseconds>(opts.SemanticInactivityTimeout).count()},
        {"deadline", deadline}};
  }
  if (op == "merge") {
    QV_ASSIGN_OR_RETURN(AgentResult a, ResultField(cmd, "a"));
    QV_ASSIGN_OR_RETURN(AgentResult b, ResultField(cmd, "b"));
    return Value{{"result", EncodeResult(MergeAgentResult(std::move(a), b))}};
  }
  if (op == "planTarget") {
    QV_ASSIGN_OR_RETURN(std::string reply, Field<std::string>(cmd, "reply"));
    std::optional<WorkflowPlanRequest> req = WorkflowPlanTarget(reply);
    // When the reply holds no plan target, a default request is encoded, so the "request" key is
    // present either way and callers must look at "found" first.
    return Value{{"found", req.has_value()},
                 {"request", Value(req.value_or(WorkflowPlanRequest{}))}};
  }
  if (op == "applyPlan") {
    QV_ASSIGN_OR_RETURN(sdlc::Progress progress, ProgressField(cmd, "progress"));
    WorkflowPlanRequest req;
    QV_RETURN_IF_ERROR(json::FieldsFor<WorkflowPlanRequest>().Decode(Member(cmd, "request"), req),
                       "request");
    // The decoded progress is moved into the call; from here on the valid one is plan.Progress,
    // which is reported whether or not the plan was applied.
    StepExecutionPlan plan = ApplyStepExecutionPlan(std::move(progress), req);
    // Starts as an array so that a plan without events prints [] and not null.
    Value events = Value::array();
    for (const StepPlanEvent& e : plan.Events) {
      events.push_back({{"type", e.Type}, {"payload", e.Payload}});
    }
    return Value{
        {"applied", plan.Applied}, {"progress", ProgressValue(plan.Progress)}, {"events", events}};
  }
  if (op == "session") {
    QV_ASSIGN_OR_RETURN(std::string provider, Field<std::string>(cmd, "provider"));
    QV_ASSIGN_OR_RETURN(DispatchAssignment a, AssignmentField(cmd));
    // Session and fork are computed first because the transition is derived from both; the answer
    // thus shows the very values the transition was based on.
    const std::string session = InitialProviderSessionID(provider, a);
    const bool fork = ForksProviderSession(provider, a);
    return Value{{"restores", RestoresWorkspaceCheckpoint(a.Recovery.Mode)},
                 {"sessionId", session},
                 {"fork", fork},
                 {"transition", InitialSessionTransition(a, session, fork)}};
  }
  if (op == "mergeProgress") {
    QV_ASSIGN_OR_RETURN(sdlc::Progress current, ProgressField(cmd, "current"));
    QV_ASSIGN_OR_RETURN(sdlc::Progress recovered, ProgressField(cmd, "recovered"));
    // The merge can refuse the pair; its error then becomes the answer in place of a progress.
    QV_ASSIGN_OR_RETURN(sdlc::Progress merged,
                        MergeRecoveredProgress(std::move(current), recovered));
    return Value{{"progress", ProgressValue(merged)}};
  }
  if (op == "resumePrompt" || op == "contract") {
    QV_ASSIGN_OR_RETURN(PromptCommand pc, PromptInputs(cmd));
    // Returns before the step members are read, so "contract" does not fail on a malformed
    // "stepId", "feedback" or "stepAttempt".
    if (op == "contract") {
      return Value{{"text", RenderSystemPrompt(pc.Repos, pc.Endpoint, pc.Token, pc.Source)}};
    }
    std::string step_id;
    std::string feedback;
    int64_t attempt = 0;
    QV_RETURN_IF_ERROR(json::ObjectReader(cmd)
                           .Field("stepId", step_id)
                           .Field("feedback", feedback)
                           .Field("stepAttempt", attempt)
                           .Finish());
    return Value{{"text", RenderResumePrompt(pc.Repos, pc.Endpoint, pc.Token, step_id, pc.Source,
                                             feedback, attempt)}};
  }
  if (op == "interaction") {
    // A new object per command, so turns and acknowledgements of an earlier interaction cannot
    // show up in this one.
    InteractionRun run;
    return run.Run(cmd);
  }
  return Fail(Error::New("unknown op " + base::text::Quote(op)));
}

// The flush matters when standard output is a pipe: the answer would otherwise sit in the buffer
// while the caller waits for it before sending the next command.
void Print(const Value& v) {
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
    // Blank lines get no answer, so a caller that pairs answers with input lines must not count
    // them. The carriage return is in the set so that an empty line ending in CRLF is blank too.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    // The try block is inside the loop, so an exception costs one command and the next line is
    // still read.
    try {
      auto cmd = qv::base::json::ParseStrict(line);
      // Valid JSON that is no object, such as [1,2], is refused here, because the member lookups
      // in Handle expect an object.
      if (!cmd || !cmd->is_object()) {
        Print(Value{
            {"error", cmd ? std::string("command is not a JSON object") : cmd.error().Message()}});
        continue;
      }
      auto answer = Handle(*cmd);
      Print(answer ? *answer : Value{{"error", answer.error().Message()}});
    } catch (const std::exception& e) {
      Print(Value{{"error", e.what()}});
    }
  }
  // Failed commands do not change the exit status; a caller has to look for "error" in the
  // answers.
  return 0;
}
