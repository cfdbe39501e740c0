// workflow_tool: drives the workflow pieces of the engine from the command line for scenario
// tests and scripts: the prompt renderers, hand-off resolution, the step state machine, the
// progress document and the bootstrap documents. Built with the tests, never installed.
//
//   workflow_tool prompt root|bootstrap|step --package DIR --assignment FILE
//                 --workspaces-root DIR [--repos FILE] [--endpoint URL] [--token TOKEN]
//                 [--step ID] [--step-attempt N] [--gate-feedback TEXT] [--session-context]
//     Reads the package (normalised) and the assignment, fills the prompt input (the package
//     directory is DIR, the other directories come from the attempt's layout under the
//     workspaces root) and writes the rendered text to standard output, nothing else. An
//     unreadable package or assignment: the error on standard error, exit status 1.
//     --repos names a JSON list of prepared repositories with the keys "name", "ref",
//     "deliveryBaseCommit", "deliveryBranch", "targetDir", "workspacePath", "mode", "commit" and
//     "branch" (an absent key is empty).
//   workflow_tool resolve --roster FILE --target TEXT
//     {"nextOwner":..,"nextRole":..,"toType":..}, or {"error":"<text>","invalidTarget":bool}.
//   workflow_tool describe --roster FILE
//     {"allowed":"<text>"}, or {"error":"<text>"}.
//   workflow_tool controller --steps FILE --intents FILE
//     Builds the state machine from a JSON list of step definitions ("id", "kind", "dependsOn",
//     "required", "timeoutSeconds", "gatePolicy", "retryBudget", "initialStatus",
//     "initialStepAttempt", "initialRetriesUsed"), then applies each element of the intents list:
//     an intent ("stepId", "action", "actor", "reason", "expectedVersion", "stepAttempt",
//     "evidenceRefs", "review": {"approved", "reviewedHead"}, "currentHead") or
//     {"checklist":{"stepId":..,"items":[..]}}. After each element one line
//     {"error":"<text or empty>","status":..,"version":N,"stepAttempt":N,"retriesUsed":N} of the
//     named step (empty status and zeros for an unknown step). A failing build: {"error":"<text>"}.
//   workflow_tool progress [--sdlc FILE] --step ID --out PATH [--mark INDEX=STATE]...
//     Loads the workflow (no --sdlc: the package has no "sdlc.json"), marks the steps in order,
//     writes the progress document to PATH and prints
//     {"currentStepId":..,"controllerSteps":[{"id":..,"initialStatus":..,"initialStepAttempt":N,
//     "initialRetriesUsed":N},..]}, or {"error":"<text>"} with nothing written.
//   workflow_tool compile --package DIR --bootstrap-dir DIR --provider P --dispatch ID
//                 --attempt N [--native PATH]...
//     {"runtimeProfilePath":..,"taskBriefPath":..}, or {"error":"<text>"}.
//
// Answers are one JSON line on standard output; an error answer exits with status 1. A malformed
// command line prints the usage on standard error and exits with status 2.
#include <charconv>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "task/dispatch/assignment.h"
#include "workflow/bootstrap/compile.h"
#include "task/capsule/layout.h"
#include "task/context/normalize.h"
#include "workflow/handoff/resolve.h"
#include "workflow/instructions/prompts.h"
#include "workflow/sdlc/controller.h"
#include "workflow/sdlc/progress.h"

namespace qv::workflow {
namespace {

namespace fs = qv::base::fs;
namespace json = qv::base::json;

int Usage() {
  std::fputs(
      "usage: workflow_tool prompt root|bootstrap|step --package DIR --assignment FILE\n"
      "                     --workspaces-root DIR [--repos FILE] [--endpoint URL] [--token T]\n"
      "                     [--step ID] [--step-attempt N] [--gate-feedback TEXT] "
      "[--session-context]\n"
      "       workflow_tool resolve --roster FILE --target TEXT\n"
      "       workflow_tool describe --roster FILE\n"
      "       workflow_tool controller --steps FILE --intents FILE\n"
      "       workflow_tool progress [--sdlc FILE] --step ID --out PATH [--mark INDEX=STATE]...\n"
      "       workflow_tool compile --package DIR --bootstrap-dir DIR --provider P --dispatch ID\n"
      "                     --attempt N [--native PATH]...\n",
      stderr);
  return 2;
}

// Flags by name; every flag but the switches takes one value and may repeat.
class Flags {
 public:
  bool Parse(int argc, char** argv, int first) {
    for (int i = first; i < argc; ++i) {
      std::string_view name = argv[i];
      if (!name.starts_with("--")) return false;
      name.remove_prefix(2);
      if (name == "session-context") {
        switches_.insert(std::string(name));
        continue;
      }
      if (i + 1 >= argc) return false;
      values_[std::string(name)].push_back(argv[++i]);
    }
    return true;
  }
  bool Has(const std::string& name) const { return values_.contains(name); }
  bool Switch(const std::string& name) const { return switches_.contains(name); }
  std::string Get(const std::string& name) const {
    auto it = values_.find(name);
    return it == values_.end() ? "" : it->second.back();
  }
  std::vector<std::string> All(const std::string& name) const {
    auto it = values_.find(name);
    return it == values_.end() ? std::vector<std::string>{} : it->second;
  }
  bool Require(std::initializer_list<const char*> names) const {
    for (const char* n : names) {
      if (!Has(n)) return false;
    }
    return true;
  }

 private:
  std::map<std::string, std::vector<std::string>> values_;
  std::set<std::string> switches_;
};

std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

int Answer(const json::OrderedValue& v, int code = 0) {
  std::printf("%s\n", json::Compact(v).c_str());
  return code;
}

int ErrorAnswer(const Error& err) {
  return Answer(json::OrderedValue{{"error", err.Message()}}, 1);
}

Result<json::Value> ReadJSON(const std::string& path) {
  QV_ASSIGN_OR_RETURN(std::string text, fs::ReadFile(path));
  return json::ParseStrict(text);
}

// ---- prompt ----

struct RepoRecord {
  task::repos::PreparedRepo Repo;
};

Status Decode(const json::Value& v, RepoRecord& out) {
  task::repos::PreparedRepo& r = out.Repo;
  return json::ObjectReader(v)
      .Field("name", r.Name)
      .Field("ref", r.Ref)
      .Field("deliveryBaseCommit", r.DeliveryBaseCommit)
      .Field("deliveryBranch", r.DeliveryBranch)
      .Field("targetDir", r.TargetDir)
      .Field("workspacePath", r.WorkspacePath)
      .Field("mode", r.Mode)
      .Field("commit", r.Commit)
      .Field("branch", r.Branch)
      .Finish();
}

int PromptFail(const Error& err) {
  std::fprintf(stderr, "workflow_tool: %s\n", err.Message().c_str());
  return 1;
}

int Prompt(std::string_view kind, const Flags& f) {
  if (kind != "root" && kind != "bootstrap" && kind != "step") return Usage();
  if (!f.Require({"package", "assignment", "workspaces-root"})) return Usage();
  std::optional<int64_t> step_attempt = 0;
  if (f.Has("step-attempt")) step_attempt = ParseInt(f.Get("step-attempt"));
  if (!step_attempt) return Usage();

  instructions::PromptInput in;
  auto ctx = task::context::Normalize(f.Get("package"));
  if (!ctx) return PromptFail(ctx.error().Wrap("read package"));
  in.Context = std::move(*ctx);
  auto assignment_text = fs::ReadFile(f.Get("assignment"));
  if (!assignment_text) return PromptFail(assignment_text.error().Wrap("read assignment"));
  auto assignment = task::dispatch::DecodeAssignment(*assignment_text);
  if (!assignment) return PromptFail(assignment.error());
  in.Assignment = std::move(*assignment);
  const auto& a = in.Assignment;
  auto layout = task::capsule::NewLayout(f.Get("workspaces-root"), a.TenantID, a.WorkitemID,
                                         a.DispatchID, a.Attempt);
  if (!layout) return PromptFail(layout.error().Wrap("layout"));
  if (f.Has("repos")) {
    auto doc = ReadJSON(f.Get("repos"));
    if (!doc) return PromptFail(doc.error().Wrap("read repos"));
    auto list = json::FromValue<std::vector<RepoRecord>>(*doc);
    if (!list) return PromptFail(list.error().Wrap("decode repos"));
    for (auto& r : *list) in.Repos.push_back(std::move(r.Repo));
  }
  in.PackageDir = f.Get("package");
  in.BootstrapDir = layout->BootstrapDir;
  in.WorkspaceDir = layout->WorkspaceDir;
  in.ContextDir = layout->ContextDir;
  in.ArtifactsOutputDir = layout->ArtifactsOutputDir;
  in.ResultDir = layout->ResultDir;
  in.RuntimeAPIEndpoint = f.Get("endpoint");
  in.DispatchToken = f.Get("token");
  in.ActiveStepID = f.Get("step");
  in.StepAttempt = *step_attempt;
  in.GateFeedback = f.Get("gate-feedback");
  in.IncludeSessionContext = f.Switch("session-context");

  std::string text;
  if (kind == "root") {
    text = instructions::RenderRootPrompt(std::move(in));
  } else if (kind == "bootstrap") {
    text = instructions::RenderBootstrapPrompt(std::move(in));
  } else {
    text = instructions::RenderStepPrompt(std::move(in));
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

// ---- resolve, describe ----

int ResolveCmd(const Flags& f) {
  if (!f.Require({"roster", "target"})) return Usage();
  auto roster = fs::ReadFile(f.Get("roster"));
  if (!roster) {
    return Answer({{"error", roster.error().Message()}, {"invalidTarget", false}}, 1);
  }
  auto target = handoff::Resolve(*roster, f.Get("target"));
  if (!target) {
    const bool invalid = target.error().As<handoff::InvalidTargetError>() != nullptr;
    return Answer({{"error", target.error().Message()}, {"invalidTarget", invalid}}, 1);
  }
  return Answer({{"nextOwner", target->NextOwner},
                 {"nextRole", target->NextRole},
                 {"toType", target->ToType}});
}

int DescribeCmd(const Flags& f) {
  if (!f.Require({"roster"})) return Usage();
  auto roster = fs::ReadFile(f.Get("roster"));
  if (!roster) return ErrorAnswer(roster.error());
  auto allowed = handoff::DescribeAllowed(*roster);
  if (!allowed) return ErrorAnswer(allowed.error());
  return Answer({{"allowed", *allowed}});
}

// ---- controller ----

struct StepRecord {
  sdlc::ControllerStep Step;
};

Status Decode(const json::Value& v, StepRecord& out) {
  sdlc::ControllerStep& s = out.Step;
  return json::ObjectReader(v)
      .Field("id", s.ID)
      .Field("kind", s.Kind)
      .Field("dependsOn", s.DependsOn)
      .Field("required", s.Required)
      .Field("timeoutSeconds", s.TimeoutSeconds)
      .Field("gatePolicy", s.GatePolicy)
      .Field("retryBudget", s.RetryBudget)
      .Field("initialStatus", s.InitialStatus)
      .Field("initialStepAttempt", s.InitialStepAttempt)
      .Field("initialRetriesUsed", s.InitialRetriesUsed)
      .Finish();
}

struct ReviewRecord {
  sdlc::ReviewVerdict Review;
};

Status Decode(const json::Value& v, ReviewRecord& out) {
  return json::ObjectReader(v)
      .Field("approved", out.Review.Approved)
      .Field("reviewedHead", out.Review.ReviewedHead)
      .Finish();
}

struct IntentRecord {
  sdlc::Intent Intent;
};

Status Decode(const json::Value& v, IntentRecord& out) {
  sdlc::Intent& in = out.Intent;
  std::optional<ReviewRecord> review;
  QV_RETURN_IF_ERROR(json::ObjectReader(v)
                         .Field("stepId", in.StepID)
                         .Field("action", in.Action)
                         .Field("actor", in.Actor)
                         .Field("reason", in.Reason)
                         .Field("expectedVersion", in.ExpectedVersion)
                         .Field("stepAttempt", in.StepAttempt)
                         .Field("evidenceRefs", in.EvidenceRefs)
                         .Field("review", review)
                         .Field("currentHead", in.CurrentHead)
                         .Finish());
  if (review) in.Review = review->Review;
  return Ok();
}

struct ChecklistRecord {
  std::string StepID;
  std::vector<sdlc::ChecklistItem> Items;
};

Status Decode(const json::Value& v, ChecklistRecord& out) {
  return json::ObjectReader(v).Field("stepId", out.StepID).Field("items", out.Items).Finish();
}

int ControllerCmd(const Flags& f) {
  if (!f.Require({"steps", "intents"})) return Usage();
  auto steps_doc = ReadJSON(f.Get("steps"));
  if (!steps_doc) return ErrorAnswer(steps_doc.error().Wrap("read steps"));
  auto steps = json::FromValue<std::vector<StepRecord>>(*steps_doc);
  if (!steps) return ErrorAnswer(steps.error().Wrap("decode steps"));
  auto intents_doc = ReadJSON(f.Get("intents"));
  if (!intents_doc) return ErrorAnswer(intents_doc.error().Wrap("read intents"));
  if (!intents_doc->is_array()) return ErrorAnswer(Error::New("decode intents: not a list"));

  std::vector<sdlc::ControllerStep> defs;
  for (auto& s : *steps) defs.push_back(std::move(s.Step));
  auto controller = sdlc::NewController(defs);
  if (!controller) return ErrorAnswer(controller.error());

  for (const auto& element : *intents_doc) {
    Status st;
    std::string step_id;
    if (element.is_object() && element.contains("checklist")) {
      auto rec = json::FromValue<ChecklistRecord>(element["checklist"]);
      if (rec) {
        step_id = rec->StepID;
        st = controller->UpdateChecklist(rec->StepID, rec->Items);
      } else {
        st = Fail(rec.error().Wrap("decode checklist"));
      }
    } else {
      auto rec = json::FromValue<IntentRecord>(element);
      if (rec) {
        step_id = rec->Intent.StepID;
        st = controller->Apply(rec->Intent);
      } else {
        st = Fail(rec.error().Wrap("decode intent"));
      }
    }
    json::OrderedValue line = {{"error", st ? "" : st.error().Message()}};
    const sdlc::StepRecord* s = controller->Step(step_id);
    line["status"] = s ? s->Status : "";
    line["version"] = s ? s->Version : 0;
    line["stepAttempt"] = s ? s->StepAttempt : 0;
    line["retriesUsed"] = s ? s->RetriesUsed : 0;
    Answer(line);
  }
  return 0;
}

// ---- progress ----

int ProgressCmd(const Flags& f) {
  if (!f.Require({"step", "out"})) return Usage();
  std::vector<std::pair<int64_t, std::string>> marks;
  for (const auto& m : f.All("mark")) {
    const size_t eq = m.find('=');
    std::optional<int64_t> index =
        eq == std::string::npos ? std::nullopt : ParseInt(std::string_view(m).substr(0, eq));
    if (!index) return ErrorAnswer(Errorf("invalid mark \"{}\": want INDEX=STATE", m));
    marks.emplace_back(*index, m.substr(eq + 1));
  }
  std::string sdlc_json;
  if (f.Has("sdlc")) {
    auto text = fs::ReadFile(f.Get("sdlc"));
    if (!text) return ErrorAnswer(text.error());
    sdlc_json = std::move(*text);
  }
  auto progress = sdlc::LoadWorkflow(sdlc_json, f.Get("step"));
  if (!progress) return ErrorAnswer(progress.error());
  for (const auto& [index, state] : marks) progress->MarkStep(index, state);
  if (auto st = progress->Write(f.Get("out")); !st) return ErrorAnswer(st.error());

  json::OrderedValue steps = json::OrderedValue::array();
  for (const auto& c : progress->ControllerSteps()) {
    steps.push_back({{"id", c.ID},
                     {"initialStatus", c.InitialStatus},
                     {"initialStepAttempt", c.InitialStepAttempt},
                     {"initialRetriesUsed", c.InitialRetriesUsed}});
  }
  return Answer({{"currentStepId", progress->CurrentStepID}, {"controllerSteps", steps}});
}

// ---- compile ----

int CompileCmd(const Flags& f) {
  if (!f.Require({"package", "bootstrap-dir", "provider", "dispatch", "attempt"})) return Usage();
  auto attempt = ParseInt(f.Get("attempt"));
  if (!attempt) return Usage();
  auto ctx = task::context::Normalize(f.Get("package"));
  if (!ctx) return ErrorAnswer(ctx.error());
  bootstrap::CompileOptions opts;
  opts.BootstrapDir = f.Get("bootstrap-dir");
  opts.Provider = f.Get("provider");
  opts.DispatchID = f.Get("dispatch");
  opts.Attempt = *attempt;
  opts.ProviderNativePaths = f.All("native");
  auto res = bootstrap::Compile(*ctx, opts);
  if (!res) return ErrorAnswer(res.error());
  return Answer(
      {{"runtimeProfilePath", res->RuntimeProfilePath}, {"taskBriefPath", res->TaskBriefPath}});
}

int Main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string_view cmd = argv[1];
  const int first = cmd == "prompt" ? 3 : 2;
  if (argc < first) return Usage();
  Flags flags;
  if (!flags.Parse(argc, argv, first)) return Usage();
  if (cmd == "prompt") return Prompt(argv[2], flags);
  if (cmd == "resolve") return ResolveCmd(flags);
  if (cmd == "describe") return DescribeCmd(flags);
  if (cmd == "controller") return ControllerCmd(flags);
  if (cmd == "progress") return ProgressCmd(flags);
  if (cmd == "compile") return CompileCmd(flags);
  return Usage();
}

}  // namespace
}  // namespace qv::workflow

int main(int argc, char** argv) { return qv::workflow::Main(argc, argv); }
