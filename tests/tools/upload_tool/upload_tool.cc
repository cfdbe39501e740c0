// upload_tool: drives the upload manager, artifact collection and the result manifests from the
// command line, for scenario tests and scripts. Every output is one compact JSON object per line;
// the exit status is 1 after an error line, 0 otherwise.
//
//   upload_tool upload --endpoint URL --state-dir DIR --request FILE [--delays-ms A,B,C,D,E]
//                      [--record-waits] [--timeout-ms N]
//     FILE: {"idempotencyKey":..,"files":[{"path":..,"localPath":..,"sha256":..,"sizeBytes":N,
//     "required":true|false}]}. Opens a Manager in DIR over an HTTPClient for URL and runs Upload,
//     under a context limited to N ms when given. --delays-ms replaces the retry delays (real
//     waits); --record-waits replaces the wait by one that returns at once and prints
//     {"wait_ms":N}. Then one line per recorded snapshot, oldest first:
//     {"state":..,"idempotencyKey":..,"remoteRef":..,"error":..} (keys always written), and last
//     {"snapshot":{..},"error":"<text or empty>","retryable":B,"terminal":B,
//      "rejected":[{"index":N,"path":..,"status":..,"code":..}]}
//     where "snapshot" is the returned snapshot in the same form as the history lines, and
//     "retryable", "terminal" and "rejected" come from the error's chain.
//   upload_tool collect --dir DIR [--manifest PATH] [--limit N] [--producers FILE]
//     Runs Collect (FILE: a JSON object from relative path to step id) and prints
//     {"artifacts":[..]} (the records as in the manifest, null when none) or {"error":"<text>"}.
//   upload_tool manifests --artifacts DIR --result DIR --tenant T --workitem W --dispatch D
//                         --attempt N [--keep-memory true|false]
//     Runs WriteResultManifests (without the flag: absent) and prints {"ok":true} or
//     {"error":"<text>"}.
//   upload_tool handoff-check --artifacts DIR
//     Runs ValidateHandoffOutput and prints {"ok":true} or {"error":"<text>"}.
//
// Usage errors print {"error":"usage: ..."} and exit 1 as well.
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "record/artifacts/collect.h"
#include "record/artifacts/manifests.h"
#include "record/upload/client.h"
#include "record/upload/manager.h"

namespace {

namespace json = qv::base::json;
namespace text = qv::base::text;
namespace upload = qv::record::upload;
namespace artifacts = qv::record::artifacts;
using qv::Context;
using qv::Error;
using qv::Result;
using qv::Status;

void Print(const json::OrderedValue& v) {
  std::string line = json::Compact(v) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

int PrintError(const std::string& text) {
  json::OrderedValue v = json::OrderedValue::object();
  v["error"] = text;
  Print(v);
  return 1;
}

int PrintOk() {
  json::OrderedValue v = json::OrderedValue::object();
  v["ok"] = true;
  Print(v);
  return 0;
}

// Flags after the command: "--name value" pairs, and the switches named in `switches`.
struct Flags {
  std::map<std::string, std::string> Values;
  std::set<std::string> Switches;

  std::optional<std::string> Get(const std::string& name) const {
    auto it = Values.find(name);
    if (it == Values.end()) return std::nullopt;
    return it->second;
  }
};

Result<Flags> ParseFlags(int argc, char** argv, const std::set<std::string>& known,
                         const std::set<std::string>& switches) {
  Flags f;
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!arg.starts_with("--")) return qv::Fail(qv::Errorf("unexpected argument {}", arg));
    std::string name(arg.substr(2));
    if (switches.contains(name)) {
      f.Switches.insert(name);
      continue;
    }
    if (!known.contains(name)) return qv::Fail(qv::Errorf("unknown flag --{}", name));
    if (i + 1 >= argc) return qv::Fail(qv::Errorf("flag --{} needs a value", name));
    f.Values[name] = argv[++i];
  }
  return f;
}

Result<std::string> Required(const Flags& f, const std::string& name) {
  auto v = f.Get(name);
  if (!v || v->empty()) return qv::Fail(qv::Errorf("--{} is required", name));
  return *v;
}

Result<int64_t> ParseInt(const std::string& name, const std::string& s) {
  try {
    size_t used = 0;
    long long n = std::stoll(s, &used);
    if (used == s.size()) return static_cast<int64_t>(n);
  } catch (const std::exception&) {
  }
  return qv::Fail(qv::Errorf("--{} must be an integer", name));
}

Result<json::Value> ReadJSONFile(const std::string& path) {
  QV_ASSIGN_OR_RETURN(std::string data, qv::base::fs::ReadFile(path));
  return json::ParseStrict(data);
}

Result<upload::Request> ReadRequest(const std::string& path) {
  QV_ASSIGN_OR_RETURN(json::Value doc, ReadJSONFile(path), "read request");
  upload::Request req;
  std::vector<json::Value> files;
  QV_RETURN_IF_ERROR(json::ObjectReader(doc)
                         .Field("idempotencyKey", req.IdempotencyKey)
                         .Field("files", files)
                         .Finish(),
                     "decode request");
  for (const json::Value& v : files) {
    upload::File f;
    QV_RETURN_IF_ERROR(json::ObjectReader(v)
                           .Field("path", f.Path)
                           .Field("localPath", f.LocalPath)
                           .Field("sha256", f.SHA256)
                           .Field("sizeBytes", f.SizeBytes)
                           .Field("required", f.Required)
                           .Finish(),
                       "decode request file");
    req.Files.push_back(std::move(f));
  }
  return req;
}

json::OrderedValue HistoryLine(const upload::Snapshot& s) {
  json::OrderedValue v = json::OrderedValue::object();
  v["state"] = s.State;
  v["idempotencyKey"] = s.IdempotencyKey;
  v["remoteRef"] = s.RemoteRef;
  v["error"] = s.Error;
  return v;
}

int RunUpload(int argc, char** argv) {
  auto flags =
      ParseFlags(argc, argv, {"endpoint", "state-dir", "request", "delays-ms", "timeout-ms"},
                 {"record-waits"});
  if (!flags) return PrintError("usage: " + flags.error().Message());
  auto endpoint = Required(*flags, "endpoint");
  auto state_dir = Required(*flags, "state-dir");
  auto request_file = Required(*flags, "request");
  for (const auto* r : {&endpoint, &state_dir, &request_file}) {
    if (!*r) return PrintError("usage: " + r->error().Message());
  }
  auto req = ReadRequest(*request_file);
  if (!req) return PrintError(req.error().Message());

  auto m = upload::Manager::Open(*state_dir, std::make_shared<upload::HTTPClient>(*endpoint));
  if (!m) return PrintError(m.error().Message());
  if (auto delays = flags->Get("delays-ms")) {
    std::vector<qv::Duration> list;
    for (const std::string& part : text::Split(*delays, ",")) {
      auto ms = ParseInt("delays-ms", std::string(text::TrimSpace(part)));
      if (!ms || *ms < 0) return PrintError("usage: --delays-ms must list milliseconds");
      list.push_back(std::chrono::milliseconds(*ms));
    }
    m->SetRetryDelays(std::move(list));
  }
  if (flags->Switches.contains("record-waits")) {
    m->SetWaitForRetry([](const Context&, qv::Duration d) -> Status {
      json::OrderedValue v = json::OrderedValue::object();
      v["wait_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
      Print(v);
      return qv::Ok();
    });
  }

  Context ctx = Context::Background();
  qv::CancelFunc cancel = [] {};
  if (auto timeout = flags->Get("timeout-ms")) {
    auto ms = ParseInt("timeout-ms", *timeout);
    if (!ms) return PrintError("usage: " + ms.error().Message());
    std::tie(ctx, cancel) = Context::WithTimeout(ctx, std::chrono::milliseconds(*ms));
  }
  upload::UploadOutcome out = m->Upload(ctx, *req);
  cancel();

  for (const upload::Snapshot& s : m->History()) Print(HistoryLine(s));
  json::OrderedValue last = json::OrderedValue::object();
  last["snapshot"] = HistoryLine(out.Snapshot);
  last["error"] = out.Error ? out.Error->Message() : "";
  last["retryable"] = out.Error && upload::IsRetryable(*out.Error);
  last["terminal"] = out.Error && upload::IsTerminal(*out.Error);
  json::OrderedValue rejected = json::OrderedValue::array();
  if (out.Error) {
    if (const auto* r = out.Error->As<upload::RejectedFilesError>()) {
      for (const upload::FileReceipt& f : r->Files) {
        json::OrderedValue e = json::OrderedValue::object();
        e["index"] = f.Index;
        e["path"] = f.Path;
        e["status"] = f.Status;
        e["code"] = f.Code;
        rejected.push_back(std::move(e));
      }
    }
  }
  last["rejected"] = std::move(rejected);
  Print(last);
  return out.Error ? 1 : 0;
}

int RunCollect(int argc, char** argv) {
  auto flags = ParseFlags(argc, argv, {"dir", "manifest", "limit", "producers"}, {});
  if (!flags) return PrintError("usage: " + flags.error().Message());
  auto dir = Required(*flags, "dir");
  if (!dir) return PrintError("usage: " + dir.error().Message());
  int64_t limit = 0;
  if (auto l = flags->Get("limit")) {
    auto n = ParseInt("limit", *l);
    if (!n) return PrintError("usage: " + n.error().Message());
    limit = *n;
  }
  std::map<std::string, std::string> producers;
  if (auto p = flags->Get("producers")) {
    auto doc = ReadJSONFile(*p);
    if (!doc) return PrintError("read producers: " + doc.error().Message());
    auto table = json::FromValue<std::map<std::string, std::string>>(*doc);
    if (!table) return PrintError("decode producers: " + table.error().Message());
    producers = std::move(*table);
  }
  auto list = artifacts::Collect(*dir, flags->Get("manifest").value_or(""), limit, producers);
  if (!list) return PrintError(list.error().Message());
  Print(artifacts::ManifestToJSON(*list));
  return 0;
}

int RunManifests(int argc, char** argv) {
  auto flags = ParseFlags(
      argc, argv,
      {"artifacts", "result", "tenant", "workitem", "dispatch", "attempt", "keep-memory"}, {});
  if (!flags) return PrintError("usage: " + flags.error().Message());
  auto art = Required(*flags, "artifacts");
  auto result = Required(*flags, "result");
  if (!art) return PrintError("usage: " + art.error().Message());
  if (!result) return PrintError("usage: " + result.error().Message());
  int64_t attempt = 0;
  if (auto a = flags->Get("attempt")) {
    auto n = ParseInt("attempt", *a);
    if (!n) return PrintError("usage: " + n.error().Message());
    attempt = *n;
  }
  std::optional<bool> keep;
  if (auto k = flags->Get("keep-memory")) {
    if (*k != "true" && *k != "false")
      return PrintError("usage: --keep-memory must be true or false");
    keep = *k == "true";
  }
  Status st = artifacts::WriteResultManifests(*art, *result, flags->Get("tenant").value_or(""),
                                              flags->Get("workitem").value_or(""),
                                              flags->Get("dispatch").value_or(""), attempt, keep);
  if (!st) return PrintError(st.error().Message());
  return PrintOk();
}

int RunHandoffCheck(int argc, char** argv) {
  auto flags = ParseFlags(argc, argv, {"artifacts"}, {});
  if (!flags) return PrintError("usage: " + flags.error().Message());
  auto art = Required(*flags, "artifacts");
  if (!art) return PrintError("usage: " + art.error().Message());
  Status st = artifacts::ValidateHandoffOutput(*art);
  if (!st) return PrintError(st.error().Message());
  return PrintOk();
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view cmd = argc > 1 ? argv[1] : "";
  if (cmd == "upload") return RunUpload(argc, argv);
  if (cmd == "collect") return RunCollect(argc, argv);
  if (cmd == "manifests") return RunManifests(argc, argv);
  if (cmd == "handoff-check") return RunHandoffCheck(argc, argv);
  return PrintError("usage: upload_tool upload|collect|manifests|handoff-check [flags]");
}
