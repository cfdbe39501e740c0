// sdlc_run: runs the SDLC workflow loop once against a scripted agent, for scenario tests and
// scripts. Built with the tests, never installed.
//
//   sdlc_run SCENARIO_FILE
//
// SCENARIO_FILE holds one JSON object:
//   "stateDir", "workspaceDir", "artifactsOutputDir", "artifactsAcceptedDir"   directories, made
//                          when missing; the progress file is "sdlc-progress.json" in stateDir
//   "progress"             the starting progress in its "sdlc-progress.json" form
//   "sessionId", "nativeResume"   the session to continue and whether it is a native resume
//   "retryDelaysMs"        the provider retry schedule (default [1,1,1,1,1])
//   "turnTimeoutMs"        the default turn timeout (default 0)
//   "noCompletionWaiter"   run without a completion waiter
//   "turns"                one per Execute or Resume call: {"files":{rel:content}, "post":[step
//                          event..], "status", "error", "output", "sessionId", "holdMs"}; files
//                          are written under artifactsOutputDir, then the events are posted for
//                          dispatch "7", then after holdMs the call returns ("cancelled" with
//                          the context's error when the turn was ended meanwhile)
// The backend is named "claude"; the dispatch is "7" of tenant "1", workitem "2", attempt 1, with
// its ledger in stateDir. Step prompts are "STEP <id> ATTEMPT <n>\n<feedback>", resume prompts
// "RESUME <id> ATTEMPT <n>\n<feedback>", the bootstrap prompt "BOOTSTRAP"; the finalizer, the
// checkpoint flush and the session observer record their calls and succeed.
//
// It prints compact JSON lines: {"call":{..}} per backend call, {"post":{"ok":true}} or
// {"post":{"error":".."}} per scripted post, {"finalize":{..}} per finalizer call,
// {"flushes":N}, {"events":[..]}, {"progress":..} and last {"state":..,"error":..,"result":{..}}.
// It exits 0; a bad scenario file prints {"error":".."} and exits 2.
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "workflow/stepevent/step_event.h"
#include "tests/support/turn_agent.h"
#include "workflow/engine/sdlc_loop.h"
#include "workflow/engine/session_continuity.h"
#include "record/ledger/ledger.h"
#include "workflow/progress/broker.h"
#include "workflow/sdlc/progress.h"

namespace qv::workflow::engine {
namespace {

namespace fs = base::fs;
using stepevent::StepEvent;

constexpr const char* kDispatch = "7";

struct TurnScript {
  std::map<std::string, std::string> Files;
  std::vector<StepEvent> Post;
  std::string Status = "completed";
  std::string Error;
  std::string Output;
  std::string SessionID;
  int64_t HoldMs = 0;
};

struct Scenario {
  std::string StateDir, WorkspaceDir, OutputDir, AcceptedDir;
  sdlc::Progress Progress;
  std::string SessionID;
  bool NativeResume = false;
  std::vector<int64_t> RetryDelaysMs = {1, 1, 1, 1, 1};
  int64_t TurnTimeoutMs = 0;
  bool NoWaiter = false;
  std::vector<TurnScript> Turns;
};

void Print(const json::Value& v) {
  std::printf("%s\n", v.dump(-1, ' ', false, json::Value::error_handler_t::replace).c_str());
}

Status DecodeTurn(const json::Value& v, TurnScript& t) {
  if (!v.is_object()) return Fail(Error::New("not an object"));
  json::Value posts;
  QV_RETURN_IF_ERROR(json::ObjectReader(v)
                         .Field("files", t.Files)
                         .Field("status", t.Status)
                         .Field("error", t.Error)
                         .Field("output", t.Output)
                         .Field("sessionId", t.SessionID)
                         .Field("holdMs", t.HoldMs)
                         .Field("post", posts)
                         .Finish());
  if (posts.is_null()) return {};
  if (!posts.is_array()) return Fail(Error::New("post: not a list"));
  for (const auto& p : posts) {
    StepEvent ev;
    QV_RETURN_IF_ERROR(json::FieldsFor<StepEvent>().Decode(p, ev), "post");
    t.Post.push_back(std::move(ev));
  }
  return {};
}

Result<Scenario> ReadScenario(const std::string& path) {
  QV_ASSIGN_OR_RETURN(std::string text, fs::ReadFile(path), "read scenario");
  QV_ASSIGN_OR_RETURN(json::Value v, json::ParseStrict(text), "decode scenario");
  if (!v.is_object()) return Fail(Error::New("scenario: not an object"));
  Scenario s;
  json::Value progress, turns, retry;
  QV_RETURN_IF_ERROR(json::ObjectReader(v)
                         .Field("stateDir", s.StateDir)
                         .Field("workspaceDir", s.WorkspaceDir)
                         .Field("artifactsOutputDir", s.OutputDir)
                         .Field("artifactsAcceptedDir", s.AcceptedDir)
                         .Field("sessionId", s.SessionID)
                         .Field("nativeResume", s.NativeResume)
                         .Field("turnTimeoutMs", s.TurnTimeoutMs)
                         .Field("noCompletionWaiter", s.NoWaiter)
                         .Field("progress", progress)
                         .Field("turns", turns)
                         .Field("retryDelaysMs", retry)
                         .Finish(),
                     "scenario");
  if (s.StateDir.empty()) return Fail(Error::New("scenario: stateDir is required"));
  if (!retry.is_null()) {
    if (!retry.is_array()) return Fail(Error::New("retryDelaysMs: not a list"));
    s.RetryDelaysMs.clear();
    for (const auto& d : retry) {
      if (!d.is_number_integer()) return Fail(Error::New("retryDelaysMs: not an integer"));
      s.RetryDelaysMs.push_back(d.get<int64_t>());
    }
  }
  if (!progress.is_null()) {
    sdlc::Progress p;
    QV_RETURN_IF_ERROR(json::FieldsFor<sdlc::Progress>().Decode(progress, p), "progress");
    s.Progress = std::move(p);
  }
  if (!turns.is_null()) {
    if (!turns.is_array()) return Fail(Error::New("turns: not a list"));
    for (size_t i = 0; i < turns.size(); ++i) {
      TurnScript t;
      QV_RETURN_IF_ERROR(DecodeTurn(turns[i], t), "turns[" + std::to_string(i) + "]");
      s.Turns.push_back(std::move(t));
    }
  }
  for (const std::string* dir : {&s.StateDir, &s.WorkspaceDir, &s.OutputDir, &s.AcceptedDir}) {
    if (dir->empty()) continue;
    QV_RETURN_IF_ERROR(fs::MakeDirs(*dir), "create " + *dir);
  }
  return s;
}

// The scenario's turns as scripted agent turns: each writes its files, posts its events
// (recording what the broker answered) and holds, then answers as scripted.
std::vector<testing::ScriptedTurn> ScriptTurns(const Scenario& s, progress::Broker& broker,
                                               std::vector<json::Value>& posts, std::mutex& mu) {
  std::vector<testing::ScriptedTurn> out;
  for (const TurnScript& t : s.Turns) {
    testing::ScriptedTurn st;
    st.Status = t.Status;
    st.Error = t.Error;
    st.Output = t.Output;
    st.SessionID = t.SessionID;
    st.During = [t, dir = s.OutputDir, &broker, &posts, &mu] {
      for (const auto& [rel, content] : t.Files) {
        const std::string path = fs::Join(dir, rel);
        (void)fs::MakeDirs(fs::Dir(path));
        (void)fs::WriteFile(path, content);
      }
      for (const auto& ev : t.Post) {
        Status st = broker.AppendStepEvent(Context::Background(), kDispatch, ev);
        std::lock_guard lk(mu);
        posts.push_back(st ? json::Value{{"post", {{"ok", true}}}}
                           : json::Value{{"post", {{"error", st.error().Message()}}}});
      }
      if (t.HoldMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(t.HoldMs));
    };
    out.push_back(std::move(st));
  }
  return out;
}

int Run(const std::string& path) {
  Result<Scenario> got = ReadScenario(path);
  if (!got) {
    Print(json::Value{{"error", got.error().Message()}});
    return 2;
  }
  Scenario& s = *got;
  auto opened = record::ledger::Open(s.StateDir);
  if (!opened) {
    Print(json::Value{{"error", opened.error().Message()}});
    return 2;
  }
  task::dispatch::DispatchAssignment a;
  a.TenantID = "1";
  a.WorkitemID = "2";
  a.DispatchID = kDispatch;
  a.Attempt = 1;
  auto emitter = std::make_shared<EventEmitter>(Context::Background(), *opened, a, nullptr);
  progress::Broker broker;
  std::vector<json::Value> posts;
  std::mutex posts_mu;
  testing::ScriptedAgent backend(ScriptTurns(s, broker, posts, posts_mu));
  std::vector<json::Value> finalized;
  int flushes = 0;

  SdlcRunInputs in;
  in.ProgressPath = fs::Join(s.StateDir, "sdlc-progress.json");
  in.ArtifactsOutputDir = s.OutputDir;
  in.ArtifactsAcceptedDir = s.AcceptedDir;
  in.TurnTimeout = std::chrono::milliseconds(s.TurnTimeoutMs);
  in.Assignment = std::make_shared<const task::dispatch::DispatchAssignment>(a);
  in.Waiter = s.NoWaiter ? nullptr : &broker;
  in.Backend = &backend;
  in.BaseOptions.Cwd = s.WorkspaceDir;
  for (int64_t ms : s.RetryDelaysMs) in.RetrySchedule.push_back(std::chrono::milliseconds(ms));
  in.BootstrapPrompt = "BOOTSTRAP";
  in.SessionID = s.SessionID;
  in.NativeResume = s.NativeResume;
  in.StepPrompt = [](const std::string& id, const std::string& fb, int64_t n) {
    return "STEP " + id + " ATTEMPT " + std::to_string(n) + "\n" + fb;
  };
  in.ResumePrompt = [](const std::string& id, const std::string& fb, int64_t n) {
    return "RESUME " + id + " ATTEMPT " + std::to_string(n) + "\n" + fb;
  };
  in.SessionObserver = [](const std::string&) {};
  in.FinalizeAttempt = [&finalized](const Context&, const std::string& id, int64_t n,
                                    const std::string& verdict) -> Status {
    finalized.push_back(
        json::Value{{"finalize", {{"stepId", id}, {"stepAttempt", n}, {"verdict", verdict}}}});
    return {};
  };
  in.FlushCheckpoint = [&flushes](const Context&) -> Status {
    ++flushes;
    return {};
  };
  in.Emitter = emitter.get();

  SdlcRunResult r = RunSDLCWorkflow(in, s.Progress);

  for (const auto& c : backend.Calls()) {
    Print(json::Value{
        {"call", {{"method", c.Method}, {"sessionId", c.SessionID}, {"prompt", c.Prompt}}}});
  }
  for (const auto& v : posts) Print(v);
  for (const auto& v : finalized) Print(v);
  Print(json::Value{{"flushes", flushes}});
  json::Value events = json::Value::array();
  if (auto rebuilt = record::ledger::Rebuild(s.StateDir)) {
    for (const auto& e : rebuilt->Events) {
      json::Value payload = e.Payload;
      events.push_back(json::Value{{"type", e.Type}, {"payload", payload}});
    }
  }
  Print(json::Value{{"events", events}});
  json::Value written = nullptr;
  if (auto text = fs::ReadFile(in.ProgressPath)) {
    if (auto parsed = json::ParseStrict(*text)) written = *parsed;
  }
  Print(json::Value{{"progress", written}});
  Print(json::Value{{"state", r.State},
                    {"error", r.Err ? r.Err->Message() : ""},
                    {"result",
                     {{"Status", r.Result.Status},
                      {"Output", r.Result.Output},
                      {"Error", r.Result.Error},
                      {"SessionID", r.Result.SessionID}}}});
  return 0;
}

}  // namespace
}  // namespace qv::workflow::engine

int main(int argc, char** argv) {
  if (argc != 2) {
    std::printf("{\"error\":\"usage: sdlc_run SCENARIO_FILE\"}\n");
    return 2;
  }
  return qv::workflow::engine::Run(argv[1]);
}
