// recovery_scan: start-up recovery's decisions for a workspace root, optionally carried out.
//
//   recovery_scan [--apply] [--upload-error TEXT] [--execute-error TEXT] ROOT
//     Prints one line per decision, in order:
//       {"tenantId":..,"workitemId":..,"dispatchId":..,"attempt":N,"state":..,"lastSeq":N,
//        "action":..,"error":..,"provider":..,"sessionId":..}
//     A failed scan prints {"error":"<text>"} and exits 1. With --apply every decision is then
//     applied in order with a recording executor and uploader (no reconciler): the executor
//     prints {"execute":{"action":..,"dispatchId":..,"attempt":N},"localRecovery":B,
//     "assignment":{..}} and returns --execute-error as its error; the uploader prints
//     {"resumeUpload":{"tenantId":..,"workitemId":..,"dispatchId":..,"attempt":N}} and returns
//     --upload-error; after each call {"applied":{"dispatchId":..,"attempt":N,"action":..},
//     "error":"<text or empty>"}.
#include <cstdio>
#include <optional>
#include <string>

#include "base/json.h"
#include "task/dispatch/assignment.h"
#include "record/recoveryplan/recovery.h"

namespace {

namespace json = qv::base::json;
namespace recoveryplan = qv::record::recoveryplan;
using OJson = json::OrderedValue;

// Scans a workspace root for recovery decisions and prints them all; with --apply it then feeds
// the same decisions, in the same order, to ApplyDecision. Executor and Uploader take the place of
// real work: they print the call they receive and return a result fixed on the command line. Calls
// and outcomes therefore interleave on stdout, each call's line coming before the "applied" line
// of its decision.
void Print(const OJson& o) {
  std::string line = json::Compact(o) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Flushing per line keeps the output already produced even if a later ApplyDecision ends the
  // process early.
  std::fflush(stdout);
}

// Presence decides, not content: an option given with an empty text still produces an error, one
// whose message is empty.
qv::Status ErrorOr(const std::optional<std::string>& text) {
  if (text) return qv::Fail(qv::Error::New(*text));
  return qv::Ok();
}

// Records the assignment as ApplyDecision passes it, which may differ from the stored one, for
// example in its recovery fields. No agent is started.
struct Executor : recoveryplan::DispatchExecutor {
  std::optional<std::string> Error;
  qv::Status ExecuteRecoveredDispatch(const qv::base::Context&,
                                      const recoveryplan::DispatchAssignment& a,
                                      const recoveryplan::Decision& d) override {
    OJson o = OJson::object();
    OJson e = OJson::object();
    e["action"] = d.Action;
    e["dispatchId"] = d.Ref.DispatchID;
    e["attempt"] = d.Ref.Attempt;
    o["execute"] = e;
    o["localRecovery"] = recoveryplan::IsLocalRecovery(a);
    o["assignment"] = qv::task::dispatch::EncodeAssignment(a);
    Print(o);
    return ErrorOr(Error);
  }
};

struct Uploader : recoveryplan::Uploader {
  std::optional<std::string> Error;
  qv::Status ResumeUpload(const qv::base::Context&,
                          const recoveryplan::LocalDispatchRef& ref) override {
    OJson o = OJson::object();
    OJson r = OJson::object();
    r["tenantId"] = ref.TenantID;
    r["workitemId"] = ref.WorkitemID;
    r["dispatchId"] = ref.DispatchID;
    r["attempt"] = ref.Attempt;
    o["resumeUpload"] = r;
    Print(o);
    return ErrorOr(Error);
  }
};

int Usage() {
  std::fputs("usage: recovery_scan [--apply] [--upload-error TEXT] [--execute-error TEXT] ROOT\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool apply = false;
  Executor exec;
  Uploader up;
  std::string root;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--apply") {
      apply = true;
    } else if (a == "--upload-error" && i + 1 < argc) {
      up.Error = argv[++i];
    } else if (a == "--execute-error" && i + 1 < argc) {
      exec.Error = argv[++i];
    } else if (!a.starts_with("--") && root.empty()) {
      // An empty argument is accepted here and leaves the root empty, so the scan itself reports
      // it. A second non-empty root, or an error option in last place with no value, falls through
      // to the usage text.
      root = a;
    } else {
      return Usage();
    }
  }
  auto decisions = recoveryplan::ScanDispatches({.WorkspacesRoot = root});
  if (!decisions) {
    OJson o = OJson::object();
    o["error"] = decisions.error().Message();
    Print(o);
    return 1;
  }
  // The whole scan is printed before anything is applied, so with N decisions the first N lines
  // are the same kind of output with or without --apply.
  for (const auto& d : *decisions) {
    OJson o = OJson::object();
    o["tenantId"] = d.Ref.TenantID;
    o["workitemId"] = d.Ref.WorkitemID;
    o["dispatchId"] = d.Ref.DispatchID;
    o["attempt"] = d.Ref.Attempt;
    o["state"] = d.State;
    o["lastSeq"] = d.LastSeq;
    o["action"] = d.Action;
    o["error"] = d.Error;
    o["provider"] = d.Provider;
    o["sessionId"] = d.SessionID;
    Print(o);
  }
  if (!apply) return 0;
  // The options hold plain pointers to up and exec, which must outlive the loop below; both live
  // until main returns.
  recoveryplan::Options opts{.WorkspacesRoot = root, .Uploader = &up, .Executor = &exec};
  for (const auto& d : *decisions) {
    // A failed decision does not stop the loop or change the exit code. With --execute-error boom,
    // a failing agent resume is printed with "boom" and the next decision is still applied.
    auto st = recoveryplan::ApplyDecision(qv::base::Context::Background(), opts, d);
    OJson o = OJson::object();
    OJson a = OJson::object();
    a["dispatchId"] = d.Ref.DispatchID;
    a["attempt"] = d.Ref.Attempt;
    a["action"] = d.Action;
    o["applied"] = a;
    o["error"] = st ? std::string() : st.error().Message();
    Print(o);
  }
  return 0;
}
