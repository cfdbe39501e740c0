// checkpoint_tool: builds, transfers and restores workspace checkpoints from the command line, for
// scenario tests and scripts.
//
// Common flags:
//   --workspaces-root DIR --tenant T --workitem W --dispatch D --attempt N
//       the attempt's directory layout
//   --repos FILE
//       a JSON list of {"name":..,"targetDir":..,"commit":..}: the prepared repositories
//
//   checkpoint_tool build <layout> [--repos FILE] --seq N [--provider P] [--session S]
//                   [--runtime R] [--step ID] [--max-bytes N] --out FILE [--upload-url URL]
//     Builds a checkpoint, writes the archive to FILE and prints
//     {"sha256":..,"stateSha256":..,"bytes":N,"metadata":{..}}; with --upload-url it uploads it
//     and adds "receipt":{"checkpointSeq":N,"sha256":..}, or "uploadError":"..","retryable":B.
//   checkpoint_tool restore <layout> [--repos FILE] --archive FILE [--sha256 DIGEST]
//     Prints {"metadata":{..}}.
//   checkpoint_tool restore-first <layout> [--repos FILE] --candidates FILE
//     FILE is a JSON list of {"downloadUrl","sha256","checkpointSeq"}. Prints
//     {"candidate":{..},"metadata":{..}}, or {"error":"..","unavailable":B}.
//   checkpoint_tool summary <layout> [--repos FILE] [--step ID]
//     Writes the recovery summary; prints {"path":..}.
//   checkpoint_tool coordinate <layout> [--repos FILE] --upload-url URL [--provider P]
//                   [--session S] [--triggers N] [--settle-ms M]
//     Runs a coordinator: SetSession when S is given, N triggers back to back, a wait of M ms
//     (default 1000), FlushRequired, Close. Prints
//     {"checkpointSeq":N,"sha256":..,"error":"<text or empty>","onError":["<text>",..]}.
//
// Every output is one compact JSON line. Failures print {"error":"<text>"} (restore-first adds
// "unavailable"; coordinate reports its flush error in its own line) and exit with status 1.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "task/capsule/layout.h"
#include "record/checkpoint/build.h"
#include "record/checkpoint/recovery_summary.h"
#include "record/checkpoint/restore.h"
#include "record/checkpoint/transfer.h"
#include "workflow/engine/checkpoint_coordinator.h"

namespace {

namespace checkpoint = qv::record::checkpoint;
namespace fs = qv::base::fs;
namespace json = qv::base::json;
using qv::Context;
using qv::Error;
using qv::Result;
using qv::Status;

using Flags = std::map<std::string, std::string>;

// Turns one command line into one call on the checkpoint or coordinator library and one JSON line.
// main collects the flags into a map of strings, and each command takes what it needs from that
// map, with LayoutOf and ReposOf shared by all of them. Build, Restore and Summary return a Result
// that Report turns into output and exit status. RestoreFirst and Coordinate print for themselves
// because their failure lines carry more than an error text. Every path ends in Print, which
// flushes the line and hands back the exit status.
int Print(const json::OrderedValue& v, int code = 0) {
  std::string line = json::Compact(v) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return code;
}

// Returns 1, so a caller can print the failure and end with the right status in a single return
// statement.
int PrintError(const std::string& text) {
  json::OrderedValue v = json::OrderedValue::object();
  v["error"] = text;
  return Print(v, 1);
}

// Reads strict pairs of --name and value, starting at index 2 because argv[1] is the command. A
// repeated flag keeps its last value. Names aren't checked here; a command looks up only the ones
// it uses.
Result<Flags> ParseFlags(int argc, char** argv) {
  Flags flags;
  for (int i = 2; i < argc; i += 2) {
    std::string_view name = argv[i];
    // The second test catches a flag without a value: for "restore --attempt" argc is 3, so at i =
    // 2 there is no argv[3] to read.
    if (!name.starts_with("--") || i + 1 >= argc) {
      return qv::Fail(qv::Errorf("bad flag {}", qv::base::text::Quote(name)));
    }
    flags[std::string(name.substr(2))] = argv[i + 1];
  }
  return flags;
}

// An absent flag and one given as an empty string look the same to callers.
std::string Get(const Flags& f, const std::string& name) {
  auto it = f.find(name);
  return it == f.end() ? std::string() : it->second;
}

// An absent flag gives the fallback unless it is required, but a flag that is present must parse:
// an empty value is an error, not the fallback. Negative numbers are passed on to the caller.
Result<int64_t> Int(const Flags& f, const std::string& name, int64_t fallback,
                    bool required = false) {
  auto it = f.find(name);
  if (it == f.end()) {
    if (required) return qv::Fail(qv::Errorf("--{} is required", name));
    return fallback;
  }
  char* end = nullptr;
  // strtoll sets errno on overflow but doesn't clear it on success, so an old value would make a
  // good number look bad.
  errno = 0;
  const long long v = std::strtoll(it->second.c_str(), &end, 10);
  // The three tests catch different input: no digits at all, as in "" or "abc"; trailing text, as
  // in "12x"; and a number outside the range of long long, which strtoll clamps while setting
  // errno.
  if (end == it->second.c_str() || *end != '\0' || errno != 0) {
    return qv::Fail(qv::Errorf("--{} must be an integer", name));
  }
  return static_cast<int64_t>(v);
}

// Rejects an empty value as well as a missing flag, with the same message.
Result<std::string> Required(const Flags& f, const std::string& name) {
  std::string v = Get(f, name);
  if (v.empty()) return qv::Fail(qv::Errorf("--{} is required", name));
  return v;
}

// Only the attempt is checked here, and only for being a number. Missing names reach NewLayout as
// empty strings and a missing attempt as 0.
Result<qv::task::capsule::Layout> LayoutOf(const Flags& f) {
  QV_ASSIGN_OR_RETURN(int64_t attempt, Int(f, "attempt", 0));
  return qv::task::capsule::NewLayout(Get(f, "workspaces-root"), Get(f, "tenant"),
                                      Get(f, "workitem"), Get(f, "dispatch"), attempt);
}

struct RepoArg {
  std::string Name, TargetDir, Commit;
};
// A key may be left out and its field then stays empty; the restore in checkpoint_tool_test gives
// no commit.
Status Decode(const json::Value& v, RepoArg& r) {
  return json::ObjectReader(v)
      .Field("name", r.Name)
      .Field("targetDir", r.TargetDir)
      .Field("commit", r.Commit)
      .Finish();
}

struct CandidateArg {
  std::string DownloadURL, SHA256;
  int64_t CheckpointSeq = 0;
};
// The digest may be left out, as checkpoint_tool_test does, and then reaches the restore as an
// empty string.
Status Decode(const json::Value& v, CandidateArg& c) {
  return json::ObjectReader(v)
      .Field("downloadUrl", c.DownloadURL)
      .Field("sha256", c.SHA256)
      .Field("checkpointSeq", c.CheckpointSeq)
      .Finish();
}

// A failed read carries the path as context, while a decoding error is passed on as it is.
template <class T>
Result<std::vector<T>> ReadList(const std::string& path) {
  QV_ASSIGN_OR_RETURN(std::string text, fs::ReadFile(path), "read " + path);
  return json::DecodeStrict<std::vector<T>>(text);
}

// Leaving out --repos is valid and gives an empty list, so a command can work on the attempt's
// directories alone. Only the three fields from the file are set; the rest of PreparedRepo keeps
// its defaults.
Result<std::vector<qv::task::repos::PreparedRepo>> ReposOf(const Flags& f) {
  std::vector<qv::task::repos::PreparedRepo> out;
  const std::string path = Get(f, "repos");
  if (path.empty()) return out;
  QV_ASSIGN_OR_RETURN(auto list, ReadList<RepoArg>(path));
  for (const RepoArg& r : list) {
    qv::task::repos::PreparedRepo p;
    p.Name = r.Name;
    p.TargetDir = r.TargetDir;
    p.Commit = r.Commit;
    out.push_back(std::move(p));
  }
  return out;
}

json::OrderedValue Metadata(const checkpoint::Metadata& md) { return checkpoint::ToJSON(md); }

// Reads and checks all the flags it insists on before the checkpoint is built, so a missing --out
// costs no work and writes nothing.
Result<json::OrderedValue> Build(const Flags& f) {
  checkpoint::BuildOptions o;
  QV_ASSIGN_OR_RETURN(o.Layout, LayoutOf(f));
  QV_ASSIGN_OR_RETURN(o.Repos, ReposOf(f));
  // The sequence number has no default, whereas an absent --max-bytes is passed on as 0.
  QV_ASSIGN_OR_RETURN(o.CheckpointSeq, Int(f, "seq", 0, true));
  QV_ASSIGN_OR_RETURN(o.MaxBytes, Int(f, "max-bytes", 0));
  QV_ASSIGN_OR_RETURN(std::string out_path, Required(f, "out"));
  // Taken from the layout instead of the flag, so the checkpoint and its directories name the same
  // dispatch.
  o.DispatchID = o.Layout.Ref.DispatchID;
  o.Provider = Get(f, "provider");
  o.SessionID = Get(f, "session");
  o.RuntimeID = Get(f, "runtime");
  o.ActiveStepID = Get(f, "step");
  QV_ASSIGN_OR_RETURN(checkpoint::BuildResult res, checkpoint::Build(o));
  // Written before the upload, so the archive stays on disk for a later restore even when the
  // endpoint refuses it.
  QV_RETURN_IF_ERROR(fs::WriteFile(out_path, res.Archive));
  json::OrderedValue v = json::OrderedValue::object();
  v["sha256"] = res.SHA256;
  v["stateSha256"] = res.Metadata.StateSHA256;
  v["bytes"] = res.Archive.size();
  v["metadata"] = Metadata(res.Metadata);
  if (const std::string url = Get(f, "upload-url"); !url.empty()) {
    auto receipt = checkpoint::Upload(Context::Background(), url, res);
    if (receipt) {
      v["receipt"] = {{"checkpointSeq", receipt->CheckpointSeq}, {"sha256", receipt->SHA256}};
    } else {
      // A refused upload is part of a successful build's output, not a failure of the command: an
      // HTTP 413 gives "uploadError" and "retryable":false with exit status 0. Scripts have to
      // look at the keys, not at the status.
      v["uploadError"] = receipt.error().Message();
      v["retryable"] = checkpoint::IsRetryable(receipt.error());
    }
  }
  return v;
}

Result<checkpoint::RestoreOptions> RestoreOptionsOf(const Flags& f) {
  checkpoint::RestoreOptions o;
  QV_ASSIGN_OR_RETURN(o.Layout, LayoutOf(f));
  QV_ASSIGN_OR_RETURN(o.Repos, ReposOf(f));
  return o;
}

// Loads the whole archive into memory and passes the expected digest along; without --sha256 that
// digest is an empty string.
Result<json::OrderedValue> Restore(const Flags& f) {
  QV_ASSIGN_OR_RETURN(checkpoint::RestoreOptions o, RestoreOptionsOf(f));
  QV_ASSIGN_OR_RETURN(std::string path, Required(f, "archive"));
  QV_ASSIGN_OR_RETURN(std::string bytes, fs::ReadFile(path));
  QV_ASSIGN_OR_RETURN(checkpoint::Metadata md,
                      checkpoint::Restore(Context::Background(), bytes, Get(f, "sha256"), o));
  json::OrderedValue v = json::OrderedValue::object();
  v["metadata"] = Metadata(md);
  return v;
}

// Returns an exit status, not a Result, so each error is handled by hand instead of with
// QV_ASSIGN_OR_RETURN. Failures before the restore starts, such as an unreadable candidates file,
// print only "error".
int RestoreFirst(const Flags& f) {
  auto o = RestoreOptionsOf(f);
  if (!o) return PrintError(o.error().Message());
  auto path = Required(f, "candidates");
  if (!path) return PrintError(path.error().Message());
  auto list = ReadList<CandidateArg>(*path);
  if (!list) return PrintError(list.error().Message());
  std::vector<checkpoint::Candidate> candidates;
  // Keeps the order of the file, so whoever writes the list decides the order the candidates are
  // handed over in.
  for (const CandidateArg& c : *list)
    candidates.push_back({c.DownloadURL, c.SHA256, c.CheckpointSeq});
  auto restored = checkpoint::RestoreFirst(Context::Background(), candidates, *o);
  json::OrderedValue v = json::OrderedValue::object();
  if (!restored) {
    v["error"] = restored.error().Message();
    // Lets a script tell kErrCheckpointUnavailable from other restore failures, since both exit
    // with 1.
    v["unavailable"] = restored.error().Is(checkpoint::kErrCheckpointUnavailable);
    return Print(v, 1);
  }
  const checkpoint::Candidate& c = restored->Candidate;
  v["candidate"] = {
      {"downloadUrl", c.DownloadURL}, {"sha256", c.SHA256}, {"checkpointSeq", c.CheckpointSeq}};
  v["metadata"] = Metadata(restored->Metadata);
  return Print(v);
}

Result<json::OrderedValue> Summary(const Flags& f) {
  QV_ASSIGN_OR_RETURN(auto layout, LayoutOf(f));
  QV_ASSIGN_OR_RETURN(auto repos, ReposOf(f));
  QV_ASSIGN_OR_RETURN(std::string path,
                      checkpoint::WriteRecoverySummary(repos, Get(f, "step"), layout));
  json::OrderedValue v = json::OrderedValue::object();
  v["path"] = path;
  return v;
}

// Checks every flag before the coordinator exists, so a bad --settle-ms ends the command before
// anything is triggered.
int Coordinate(const Flags& f) {
  qv::workflow::engine::CheckpointCoordinatorOptions o;
  auto layout = LayoutOf(f);
  if (!layout) return PrintError(layout.error().Message());
  auto repos = ReposOf(f);
  if (!repos) return PrintError(repos.error().Message());
  auto url = Required(f, "upload-url");
  if (!url) return PrintError(url.error().Message());
  auto triggers = Int(f, "triggers", 0);
  auto settle = Int(f, "settle-ms", 1000);
  if (!triggers) return PrintError(triggers.error().Message());
  if (!settle) return PrintError(settle.error().Message());
  o.UploadURL = *url;
  o.Layout = *layout;
  o.Repos = *repos;
  o.DispatchID = layout->Ref.DispatchID;
  o.Provider = Get(f, "provider");
  // The callback holds references to mu and errors. Both are declared before the coordinator, so
  // they are destroyed after it and stay valid for as long as it can call back.
  std::mutex mu;
  std::vector<std::string> errors;
  o.OnError = [&](const Error& e) {
    std::lock_guard lk(mu);
    errors.push_back(e.Message());
  };
  auto c = qv::workflow::engine::NewCheckpointCoordinator(Context::Background(), std::move(o));
  // Set before the first trigger, so the saves that follow can already carry the session.
  if (const std::string session = Get(f, "session"); !session.empty()) c->SetSession(session);
  for (int64_t i = 0; i < *triggers; ++i) c->Trigger();
  // Leaves the triggered saves time to run on their own; with no wait, the flush would follow the
  // last trigger at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(*settle));
  qv::workflow::engine::CheckpointSaveResult r = c->FlushRequired(Context::Background());
  // Closing before the errors are read lets the list include those reported during the flush and
  // the close.
  c->Close();
  json::OrderedValue v = json::OrderedValue::object();
  v["checkpointSeq"] = r.CheckpointSeq;
  v["sha256"] = r.SHA256;
  // Unlike in the other commands, "error" is present on success too, as an empty string.
  v["error"] = r.Err ? r.Err->Message() : "";
  std::lock_guard lk(mu);
  v["onError"] = errors;
  // Only the flush decides the exit status; errors collected in "onError" are printed but leave it
  // at 0 when the flush succeeds.
  return Print(v, r.Err ? 1 : 0);
}

// Success exits with 0 through Print's default, failure with 1 through PrintError.
int Report(const Result<json::OrderedValue>& r) {
  if (!r) return PrintError(r.error().Message());
  return Print(*r);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2)
    return PrintError(
        "usage: checkpoint_tool build|restore|restore-first|summary|coordinate <flags>");
  const std::string command = argv[1];
  // Flags are parsed before the command name is looked at, so a malformed flag is reported even
  // when the command is unknown too.
  auto flags = ParseFlags(argc, argv);
  if (!flags) return PrintError(flags.error().Message());
  if (command == "build") return Report(Build(*flags));
  if (command == "restore") return Report(Restore(*flags));
  if (command == "restore-first") return RestoreFirst(*flags);
  if (command == "summary") return Report(Summary(*flags));
  if (command == "coordinate") return Coordinate(*flags);
  return PrintError("unknown command " + qv::base::text::Quote(command));
}
