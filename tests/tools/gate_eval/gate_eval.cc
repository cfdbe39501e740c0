// gate_eval: evaluates one step completion gate from a JSON description, for scenario tests and
// scripts. Built with the tests, never installed.
//
//   gate_eval SPEC_FILE
//
// SPEC_FILE holds one JSON object with the gate's fields in lower camel case:
//   "successArtifacts"      list of paths
//   "requiredEvidence"      list of {"kind", "acceptedStates"}, as in a gate policy
//   "artifactsOutputDir", "artifactsAcceptedDir", "workspaceDir"   directories
//   "finalStep", "handoffRequired", "reworkDispatch"               booleans
//   "gitDelivery"           {"repositories", "scope", "branch", "branchPattern",
//                           "requireRemoteHead"}, as in a gate policy; absent: no git check
//   "verificationCommands"  list of {"argv", "cwd", "timeoutSeconds"}, as in a gate policy
//   "repos"                 list of prepared repositories in their JSON form ("name", "url",
//                           "ref", "deliveryBaseCommit", "deliveryBranch", "path", "targetDir",
//                           "mode", "commit", "branch", "worktreeBranch"), plus "sshPrivateKey"
//   "evidenceRefs"          the completion request's references
// Absent keys are empty; other keys are ignored. The gate checks out a repository it needs with
// a git materialiser without object cache, as the workflow loop's gate does.
//
// It prints one compact JSON line {"verdict":"completed"|"failed","reason":..,"evidenceRefs":[..]}
// and exits 0. An unreadable or invalid SPEC_FILE (or a command line without exactly one
// argument) prints {"error":"<text>"} and exits 2.
#include <cstdio>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/fs.h"
#include "base/json.h"
#include "workflow/engine/completion_gate.h"
#include "task/repos/prepare.h"
#include "workflow/sdlc/gate_policy.h"

namespace qv::workflow::engine {
namespace {

namespace fs = base::fs;
namespace json = base::json;

struct GateSpec {
  StepCompletionGate Gate;
  std::vector<std::string> EvidenceRefs;
};

// Prepared repositories keep their own JSON reader; the key text is read beside it, since the
// stored form never carries it.
Result<std::vector<task::repos::PreparedRepo>> DecodeRepos(const json::Value& v) {
  std::vector<task::repos::PreparedRepo> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Fail(Error::New("repos: not a list"));
  for (size_t i = 0; i < v.size(); ++i) {
    const json::Value& entry = v[i];
    const std::string where = "repos[" + std::to_string(i) + "]";
    if (!entry.is_object()) return Fail(Error::New(where + ": not an object"));
    task::repos::PreparedRepo repo = entry.get<task::repos::PreparedRepo>();
    Status key = json::ObjectReader(entry).Field("sshPrivateKey", repo.SshPrivateKey).Finish();
    if (!key) return Fail(key.error().Wrap(where));
    out.push_back(std::move(repo));
  }
  return out;
}

Result<GateSpec> ReadSpec(const std::string& path) {
  QV_ASSIGN_OR_RETURN(std::string raw, fs::ReadFile(path), "read spec file");
  QV_ASSIGN_OR_RETURN(json::Value v, json::ParseStrict(raw), "decode spec file");
  if (!v.is_object()) return Fail(Error::New("decode spec file: not a JSON object"));
  GateSpec spec;
  StepCompletionGate& g = spec.Gate;
  QV_RETURN_IF_ERROR(json::ObjectReader(v)
                         .Field("successArtifacts", g.SuccessArtifacts)
                         .Field("requiredEvidence", g.RequiredEvidence)
                         .Field("artifactsOutputDir", g.ArtifactsOutputDir)
                         .Field("artifactsAcceptedDir", g.ArtifactsAcceptedDir)
                         .Field("finalStep", g.FinalStep)
                         .Field("handoffRequired", g.HandoffRequired)
                         .Field("gitDelivery", g.GitDelivery)
                         .Field("verificationCommands", g.VerificationCommands)
                         .Field("workspaceDir", g.WorkspaceDir)
                         .Field("reworkDispatch", g.ReworkDispatch)
                         .Field("evidenceRefs", spec.EvidenceRefs)
                         .Finish(),
                     "decode spec file");
  if (auto it = v.find("repos"); it != v.end()) {
    QV_ASSIGN_OR_RETURN(g.Repos, DecodeRepos(*it), "decode spec file");
  }
  return spec;
}

void PrintLine(const json::OrderedValue& v) { std::printf("%s\n", json::Compact(v).c_str()); }

int Fail(const std::string& text) {
  json::OrderedValue out = json::OrderedValue::object();
  out["error"] = text;
  PrintLine(out);
  return 2;
}

int Main(int argc, char** argv) {
  if (argc != 2) return Fail("usage: gate_eval SPEC_FILE");
  auto spec = ReadSpec(argv[1]);
  if (!spec) return Fail(spec.error().Message());
  GateDecision d = spec->Gate.Evaluate(base::Context::Background(), std::move(spec->EvidenceRefs));
  json::OrderedValue out = json::OrderedValue::object();
  out["verdict"] = d.Verdict;
  out["reason"] = d.Reason;
  out["evidenceRefs"] = json::OrderedValue(d.EvidenceRefs);  // [] when empty
  PrintLine(out);
  return 0;
}

}  // namespace
}  // namespace qv::workflow::engine

int main(int argc, char** argv) { return qv::workflow::engine::Main(argc, argv); }
