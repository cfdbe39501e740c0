// observability_tool: builds an attempt's observability files from the command line.
//
//   observability_tool summary|trace --workspaces-root DIR --tenant T --workitem W --dispatch D
//                      --attempt N
//     Works on that attempt's layout with the options a dispatch's delivery passes.
//     summary: prints the summary with the keys of "summary.json" (one compact line), or
//       {"error":"<text>"} and exit 1.
//     trace: prints {"written":true,"sessions":N,"runtimeEvents":M}, {"written":false} for an
//       empty ledger, or {"error":"<text>"} and exit 1.
#include <cstdio>
#include <map>
#include <string>

#include "base/fs.h"
#include "base/json.h"
#include "task/capsule/layout.h"
#include "record/ledger/ledger.h"
#include "record/observability/summary.h"
#include "record/observability/trace.h"

namespace {

namespace json = qv::base::json;
namespace fs = qv::base::fs;
namespace obs = qv::record::observability;
using OJson = json::OrderedValue;

// Resolves a set of command-line flags to one attempt's layout, then either builds that attempt's
// summary or replays its ledger into a trace. The layout supplies the input and output paths, so
// summary and trace look at the same state directory. Once the flags are paired up, a failure ends
// in Fail, which prints one JSON object on stdout and yields exit code 1; usage errors go to
// stderr with code 2. For a trace, the ledger events must all reach the stream before Finish is
// called.
void Print(const OJson& o) {
  std::string line = json::Compact(o) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
}

int Fail(const std::string& text) {
  OJson o = OJson::object();
  o["error"] = text;
  Print(o);
  return 1;
}

int Usage() {
  std::fputs(
      "usage: observability_tool summary|trace --workspaces-root DIR --tenant T "
      "--workitem W --dispatch D --attempt N\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string cmd = argv[1];
  std::map<std::string, std::string> flags;
  // Flags are read as name and value pairs, so the index moves by two and a trailing name without
  // a value gives the usage text. A repeated flag keeps its last value.
  for (int i = 2; i < argc; i += 2) {
    std::string name = argv[i];
    if (!name.starts_with("--") || i + 1 >= argc) return Usage();
    flags[name.substr(2)] = argv[i + 1];
  }
  int64_t attempt = 0;
  // An absent --attempt makes operator[] return an empty string, on which stoll throws just as it
  // does for an out-of-range number, so both give the same message.
  try {
    attempt = std::stoll(flags["attempt"]);
  } catch (...) {
    return Fail("attempt is not a number");
  }
  auto layout = qv::task::capsule::NewLayout(flags["workspaces-root"], flags["tenant"],
                                             flags["workitem"], flags["dispatch"], attempt);
  if (!layout) return Fail(layout.error().Message());
  if (cmd == "summary") {
    obs::SummaryOptions o;
    o.StateDir = layout->StateDir;
    o.RuntimeResultPath = fs::Join(layout->ResultDir, "runtime-result.json");
    o.OutputPath = fs::Join(layout->ObservabilityDir, "summary.json");
    o.BundleDir = layout->ObservabilityDir;
    o.ProgressPath = fs::Join(layout->StateDir, "sdlc-progress.json");
    o.ArtifactManifestPath = fs::Join(layout->ArtifactsAcceptedDir, "artifact-manifest.json");
    o.IncludeArtifactManifest = true;
    auto s = obs::BuildSummary(o);
    if (!s) return Fail(s.error().Message());
    // The encoded summary is parsed back into an ordered value so that Print can emit it compactly
    // on one line without losing its key order.
    auto doc = json::ParseOrdered(obs::EncodeSummary(*s));
    if (!doc) return Fail(doc.error().Message());
    Print(*doc);
    return 0;
  }
  if (cmd == "trace") {
    obs::TraceOptions o;
    o.StateDir = layout->StateDir;
    o.OutputPath = fs::Join(layout->ObservabilityDir, "trace.json");
    o.DispatchID = flags["dispatch"];
    o.ContextRoots = obs::DispatchContextRoots(*layout);
    obs::TraceStream stream(o);
    size_t runtime_events = 0;  // the events of no session
    auto read = qv::record::ledger::RebuildEach(
        o.StateDir, [&](qv::record::events::RuntimeEvent& e, json::Value& payload) {
          if (e.SessionID.empty()) ++runtime_events;
          stream.Add(e, payload);
        });
    if (!read) return Fail(read.error().Wrap("rebuild ledger for trace").Message());
    auto t = stream.Finish();
    if (!t) return Fail(t.error().Message());
    // Finish can succeed and still carry a failed write, so this second check keeps such a trace
    // from being reported as written.
    if (t->WriteError) return Fail(t->WriteError->Message());
    OJson out = OJson::object();
    if (t->Trace.SchemaVersion.empty()) {
      out["written"] = false;
    } else {
      out["written"] = true;
      out["sessions"] = t->Trace.Sessions.size();
      out["runtimeEvents"] = runtime_events;
    }
    Print(out);
    return 0;
  }
  // Reached by an unknown subcommand, but only after the flags, attempt and layout were accepted;
  // a bad attempt is reported first.
  return Usage();
}
