// delivery_tool: the engine's delivery operations from the command line, for scenario tests and
// scripts. Each command prints one compact JSON line and exits 0, or prints {"error":"<text>"}
// and exits 1 (usage errors too).
//
//   seal ROOT TENANT WORKITEM DISPATCH ATTEMPT STEP_ID STEP_ATTEMPT VERDICT
//     SealStepAttempt on the attempt's layout, accepted when VERDICT is "completed";
//     prints {"sealedDir":..}.
//   upload-step ROOT URL TENANT WORKITEM DISPATCH ATTEMPT STEP_ID STEP_ATTEMPT VERDICT SOURCE_DIR
//               [--retry-delays-ms A,B,..]
//     UploadStepAttempt of a ManagedUploader over an upload HTTPClient for URL; {"ok":true}.
//   upload-result ROOT URL RESULT_FILE [--observability-only] [--retry-delays-ms ..]
//     UploadResult of the result in RESULT_FILE ("runtime-result.json" form); {"ok":true}.
//   resume-upload ROOT URL TENANT WORKITEM DISPATCH ATTEMPT
//     ResumeUpload; {"ok":true}.
//   write-result RESULT_DIR RESULT_FILE
//     Decodes the result and writes it with WriteRuntimeResult; {"ok":true}.
//   promote-handoff ROOT TENANT WORKITEM DISPATCH ATTEMPT
//     PromoteMisplacedWorkspaceHandoff; {"ok":true}.
//   source-revision ACCEPTED_DIR DISPATCH REPOS_FILE
//     WriteRuntimeSourceRevisionArtifact with the prepared repositories of REPOS_FILE (a JSON
//     array of them); {"ok":true}.
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "task/capsule/layout.h"
#include "workflow/engine/dispatch_documents.h"
#include "workflow/engine/managed_uploader.h"
#include "workflow/engine/source_revision.h"
#include "workflow/engine/step_archive.h"

namespace {

namespace fs = qv::base::fs;
namespace json = qv::base::json;
namespace engine = qv::workflow::engine;
using qv::Error;
using qv::Result;
using qv::Status;

constexpr std::string_view kUsage =
    "usage: delivery_tool seal|upload-step|upload-result|resume-upload|write-result|"
    "promote-handoff|source-revision ARGS...";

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

// The positional arguments after the command, and the flags among them.
struct Args {
  std::vector<std::string> Positional;
  bool ObservabilityOnly = false;
  std::optional<std::vector<qv::Duration>> RetryDelays;
};

Result<int64_t> ParseInt(std::string_view name, const std::string& s) {
  try {
    size_t used = 0;
    long long n = std::stoll(s, &used);
    if (used == s.size()) return static_cast<int64_t>(n);
  } catch (const std::exception&) {
  }
  return qv::Fail(qv::Errorf("{} must be an integer: {}", name, s));
}

Result<Args> ParseArgs(int argc, char** argv, bool allow_flags) {
  Args a;
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (allow_flags && arg == "--observability-only") {
      a.ObservabilityOnly = true;
    } else if (allow_flags && arg == "--retry-delays-ms") {
      if (i + 1 >= argc) return qv::Fail(Error::New("--retry-delays-ms needs a value"));
      std::vector<qv::Duration> delays;
      for (const std::string& part : qv::base::text::Split(argv[++i], ",")) {
        if (part.empty()) continue;
        QV_ASSIGN_OR_RETURN(int64_t ms, ParseInt("--retry-delays-ms", part));
        delays.push_back(std::chrono::milliseconds(ms));
      }
      a.RetryDelays = std::move(delays);
    } else if (arg.starts_with("--")) {
      return qv::Fail(qv::Errorf("unknown flag {}", arg));
    } else {
      a.Positional.emplace_back(arg);
    }
  }
  return a;
}

Result<qv::task::capsule::Layout> LayoutOf(const std::vector<std::string>& p, size_t at) {
  QV_ASSIGN_OR_RETURN(int64_t attempt, ParseInt("ATTEMPT", p[at + 4]));
  return qv::task::capsule::NewLayout(p[at], p[at + 1], p[at + 2], p[at + 3], attempt);
}

engine::ManagedUploader Uploader(const std::string& root, const std::string& url, const Args& a) {
  engine::ManagedUploader u;
  u.WorkspacesRoot = root;
  u.Client = std::make_shared<qv::record::upload::HTTPClient>(url);
  u.ObservabilityOnly = a.ObservabilityOnly;
  u.RetryDelays = a.RetryDelays;
  return u;
}

Result<engine::RuntimeResult> ReadResult(const std::string& path) {
  QV_ASSIGN_OR_RETURN(std::string data, fs::ReadFile(path), "read result file");
  return engine::DecodeRuntimeResult(data);
}

Result<std::vector<qv::task::repos::PreparedRepo>> ReadRepos(const std::string& path) {
  QV_ASSIGN_OR_RETURN(std::string data, fs::ReadFile(path), "read repos file");
  QV_ASSIGN_OR_RETURN(json::Value doc, json::ParseStrict(data), "decode repos file");
  if (!doc.is_array()) return qv::Fail(Error::New("decode repos file: not a JSON array"));
  std::vector<qv::task::repos::PreparedRepo> repos;
  try {
    for (const json::Value& v : doc) repos.push_back(v.get<qv::task::repos::PreparedRepo>());
  } catch (const std::exception& e) {
    return qv::Fail(qv::Errorf("decode repos file: {}", e.what()));
  }
  return repos;
}

// Runs one command; the printed answer and the exit status.
int Run(int argc, char** argv) {
  if (argc < 2) return PrintError(std::string(kUsage));
  const std::string cmd = argv[1];
  const bool flags = cmd == "upload-step" || cmd == "upload-result";
  auto parsed = ParseArgs(argc, argv, flags);
  if (!parsed) return PrintError(parsed.error().Message());
  const Args& a = *parsed;
  const std::vector<std::string>& p = a.Positional;
  auto need = [&](size_t n) { return p.size() == n; };
  const auto ctx = qv::Context::Background();

  if (cmd == "seal" && need(8)) {
    auto layout = LayoutOf(p, 0);
    if (!layout) return PrintError(layout.error().Message());
    auto step_attempt = ParseInt("STEP_ATTEMPT", p[6]);
    if (!step_attempt) return PrintError(step_attempt.error().Message());
    auto sealed = engine::SealStepAttempt(p[5], *step_attempt, p[7] == "completed", *layout);
    if (!sealed) return PrintError(sealed.error().Message());
    json::OrderedValue v = json::OrderedValue::object();
    v["sealedDir"] = *sealed;
    Print(v);
    return 0;
  }
  if (cmd == "upload-step" && need(10)) {
    auto attempt = ParseInt("ATTEMPT", p[5]);
    auto step_attempt = ParseInt("STEP_ATTEMPT", p[7]);
    if (!attempt) return PrintError(attempt.error().Message());
    if (!step_attempt) return PrintError(step_attempt.error().Message());
    engine::StepAttemptUpload up{p[2], p[3], p[4], *attempt, p[6], *step_attempt, p[8], p[9]};
    Status st = Uploader(p[0], p[1], a).UploadStepAttempt(ctx, up);
    return st ? PrintOk() : PrintError(st.error().Message());
  }
  if (cmd == "upload-result" && need(3)) {
    auto result = ReadResult(p[2]);
    if (!result) return PrintError(result.error().Message());
    Status st = Uploader(p[0], p[1], a).UploadResult(ctx, *result);
    return st ? PrintOk() : PrintError(st.error().Message());
  }
  if (cmd == "resume-upload" && need(6)) {
    auto attempt = ParseInt("ATTEMPT", p[5]);
    if (!attempt) return PrintError(attempt.error().Message());
    Status st =
        Uploader(p[0], p[1], a)
            .ResumeUpload(ctx, qv::task::dispatch::LocalDispatchRef{p[2], p[3], p[4], *attempt});
    return st ? PrintOk() : PrintError(st.error().Message());
  }
  if (cmd == "write-result" && need(2)) {
    auto result = ReadResult(p[1]);
    if (!result) return PrintError(result.error().Message());
    Status st = engine::WriteRuntimeResult(p[0], *result);
    return st ? PrintOk() : PrintError(st.error().Message());
  }
  if (cmd == "promote-handoff" && need(5)) {
    auto layout = LayoutOf(p, 0);
    if (!layout) return PrintError(layout.error().Message());
    Status st = engine::PromoteMisplacedWorkspaceHandoff(*layout);
    return st ? PrintOk() : PrintError(st.error().Message());
  }
  if (cmd == "source-revision" && need(3)) {
    auto repos = ReadRepos(p[2]);
    if (!repos) return PrintError(repos.error().Message());
    Status st = engine::WriteRuntimeSourceRevisionArtifact(p[0], p[1], *repos);
    return st ? PrintOk() : PrintError(st.error().Message());
  }
  return PrintError(std::string(kUsage));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    return PrintError(std::string("internal error: ") + e.what());
  }
}
