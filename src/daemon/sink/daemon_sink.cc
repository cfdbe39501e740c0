/*
 * Carries out per-dispatch requests as log lines, reads and writes under the attempt's
 * directories, repository checkouts and HTTP posts. The listings, checkout and hand-off go through
 * LayoutForDispatch, which looks the id up in the shared DaemonState and turns the assignment
 * found there into paths. Step events go to the progress broker instead, and the two workitem
 * actions meet in PostWorkitemAction, which talks to the server. Failures come back as Status or
 * Result values, and an early return leaves the later steps undone.
 */
#include "daemon/sink/daemon_sink.h"

#include <utility>

#include "base/fs.h"
#include "base/http.h"
#include "base/json_fields.h"
#include "base/log.h"
#include "base/text.h"
#include "daemon/websocket/conn.h"
#include "task/dispatch/modes.h"
#include "record/artifacts/collect.h"
#include "workflow/handoff/resolve.h"
#include "record/ledger/ledger.h"
#include "task/repos/materializer.h"
#include "task/repos/prepare.h"

namespace qv::daemon::sink {

namespace fs = base::fs;
namespace http = base::http;
namespace json = base::json;
namespace log = base::log;
namespace text = base::text;
namespace localapi = qv::daemon::localapi;
namespace repos = task::repos;

namespace {

// One entry of an artifact manifest as far as the listing needs it; the media type and the
// producing step are read past.
struct ListedManifestEntry {
  std::string Path;
  std::string Kind;
  // Keeps 0 when an entry carries no size, so a listing cannot tell that from an empty file.
  int64_t SizeBytes = 0;
  std::string SHA256;
};

constexpr auto FieldsOf(const ListedManifestEntry*) {
  return json::Fields{
      json::Member{"path", &ListedManifestEntry::Path},
      json::Member{"kind", &ListedManifestEntry::Kind},
      json::Member{"sizeBytes", &ListedManifestEntry::SizeBytes},
      json::Member{"sha256", &ListedManifestEntry::SHA256},
  };
}

struct ManifestDocument {
  std::vector<ListedManifestEntry> Artifacts;
};

constexpr auto FieldsOf(const ManifestDocument*) {
  return json::Fields{json::Member{"artifacts", &ManifestDocument::Artifacts}};
}

// Works in two stages, text to JSON value and value to struct, under one error prefix:
// {"artifacts":[{"sizeBytes":"big"}]} is valid JSON and fails only in the second.
Result<std::vector<localapi::ArtifactSummary>> DecodeArtifactListing(std::string_view data) {
  auto value = json::ParseStrict(data);
  if (!value) return Fail(value.error().Wrap("decode artifact manifest"));
  auto doc = json::FromValue<ManifestDocument>(*value);
  if (!doc) return Fail(doc.error().Wrap("decode artifact manifest"));
  std::vector<localapi::ArtifactSummary> out;
  out.reserve(doc->Artifacts.size());
  // Entries are moved out since doc is discarded on return. The initialiser is positional and puts
  // SHA256 before SizeBytes, unlike ListedManifestEntry; swapping two of the strings would still
  // compile.
  for (ListedManifestEntry& e : doc->Artifacts) {
    out.push_back({std::move(e.Path), std::move(e.Kind), std::move(e.SHA256), e.SizeBytes});
  }
  return out;
}

Error NotKnown(const std::string& id) { return Errorf("dispatch {} is not known locally", id); }

// The flag is tested first because the assignment means something only when it is true. An unknown
// id therefore counts as no interaction, which PostWorkitemAction relies on to forward it.
bool IsInteraction(const std::pair<intake::KnownAssignment, bool>& known) {
  return known.second && task::dispatch::IsInteractionMode(known.first.RecoveryMode);
}

}  // namespace

// cfg becomes the sink's own copy: a later change to the caller's configuration reaches only sinks
// built afterwards. state and progress stay shared with the caller.
DaemonSink::DaemonSink(config::Config cfg, std::shared_ptr<intake::DaemonState> state,
                       std::shared_ptr<workflow::progress::Broker> progress)
    : cfg_(std::move(cfg)), state_(std::move(state)), progress_(std::move(progress)) {}

// id serves only as the lookup key; the path parts come from the recorded assignment, including
// its attempt number, so the layout follows whichever attempt the table holds for that id.
Result<task::capsule::Layout> DaemonSink::LayoutForDispatch(const std::string& id) const {
  auto [a, known] = state_->Assignment(id);
  if (!known) return Fail(NotKnown(id));
  return task::capsule::NewLayout(cfg_.WorkspaceRoot, a.TenantID, a.WorkitemID, a.DispatchID,
                                  a.Attempt);
}

Status DaemonSink::AppendAgentEvent(const Context&, const std::string& id,
                                    const localapi::AgentEvent& event) {
  log::Printf("agent event dispatch={} type={} message={}", id, event.Type,
              text::Quote(event.Message));
  return Ok();
}

Status DaemonSink::AppendSubagentEvent(const Context&, const std::string& id,
                                       const localapi::SubagentEvent& event) {
  log::Printf("subagent event dispatch={} subagent={} name={}", id, event.SubagentID,
              text::Quote(event.Name));
  return Ok();
}

Status DaemonSink::AppendStepEvent(const Context& ctx, const std::string& id,
                                   const localapi::StepEvent& event) {
  // Logging comes before the broker call, so an event the broker refuses still leaves its line.
  log::Printf("step event dispatch={} step={} type={} state={} reason={}", id, event.StepID,
              event.Type, event.State, text::Quote(event.Reason));
  return progress_->AppendStepEvent(ctx, id, event);
}

Result<std::vector<localapi::RuntimeEvent>> DaemonSink::ListDispatchEvents(const Context&,
                                                                           const std::string& id) {
  QV_ASSIGN_OR_RETURN(const task::capsule::Layout layout, LayoutForDispatch(id));
  QV_ASSIGN_OR_RETURN(record::ledger::Rebuilt rebuilt, record::ledger::Rebuild(layout.StateDir));
  // Events is a member of a local, which a plain return would copy; std::move hands the vector
  // over.
  return std::move(rebuilt.Events);
}

Result<std::vector<localapi::ArtifactSummary>> DaemonSink::ListDispatchArtifacts(
    const Context&, const std::string& id) {
  QV_ASSIGN_OR_RETURN(const task::capsule::Layout layout, LayoutForDispatch(id));
  // The engine writes the manifest of the accepted output; a manifest placed in the output
  // directory itself is read when there is none.
  for (const std::string& dir : {layout.ArtifactsAcceptedDir, layout.ArtifactsOutputDir}) {
    auto data = fs::ReadFile(fs::Join(dir, record::artifacts::kManifestFile));
    // The first manifest that can be read decides the answer, even if its list is empty. If it
    // does not decode, the request fails without trying the second directory.
    if (data) return DecodeArtifactListing(*data);
    // Only a missing file moves the search on; a permission error on the accepted manifest, say,
    // ends it, so the output one is not passed off as the result.
    if (!fs::IsNotExist(data.error())) return Fail(data.error());
  }
  return std::vector<localapi::ArtifactSummary>{};
}

Status DaemonSink::CancelDispatch(const Context&, const std::string& id,
                                  const localapi::CancelRequest& req) {
  if (!state_->Assignment(id).second) return Fail(NotKnown(id));
  log::Printf("cancel dispatch={} reason={}", id, text::Quote(req.Reason));
  // Marked "cancelling", not "cancelled": the agent may still be winding down, and the
  // dispatch's own execution records how it really ended.
  state_->RequestCancel(id);
  return Ok();
}

// Calls Prepare twice: once over the package's own document to learn what is declared, then over a
// document made here with just the chosen repository, marked eager so that this one is
// materialised.
Result<localapi::RepoCheckoutResult> DaemonSink::CheckoutRepo(
    const Context&, const std::string& id, const localapi::RepoCheckoutRequest& req) {
  QV_ASSIGN_OR_RETURN(const task::capsule::Layout layout, LayoutForDispatch(id));
  QV_ASSIGN_OR_RETURN(const std::string document,
                      fs::ReadFile(fs::Join(layout.PackageDir, "repos.json")), "read repos.json");
  const std::string cache_dir = repos::DefaultObjectCacheDir();
  // Lists the declared repositories; entries the package itself marks eager are materialised by
  // this call too, as at dispatch start.
  QV_ASSIGN_OR_RETURN(const repos::PrepareResult declared,
                      repos::Prepare(document, layout.ReposDir, "lazy", nullptr, cache_dir, false));
  const repos::PreparedRepo* repo = nullptr;
  for (const repos::PreparedRepo& r : declared.Repos) {
    // Case matters, so "API" does not find "api". Of two entries with the same name the first is
    // taken.
    if (r.Name == req.RepoID) {
      repo = &r;
      break;
    }
  }
  if (repo == nullptr) {
    return Fail(Errorf("repo {} is not declared in package", req.RepoID));
  }
  const std::string branch(text::TrimSpace(req.Checkout.Branch));
  if (req.Checkout.Mode == "worktree" && branch.empty()) {
    return Fail(Error::New("checkout.branch is required for worktree mode"));
  }

  json::Value entry = json::Value::object();
  entry["mode"] = "eager";
  entry["name"] = repo->Name;
  entry["url"] = repo->URL;
  entry["path"] = repo->Path;
  entry["branch"] = repo->Branch;
  entry["sshPrivateKey"] = repo->SshPrivateKey;
  // With "main" declared, a request for "v1" checks out "v1" and a request without a ref checks
  // out "main".
  entry["ref"] = req.Checkout.Ref.empty() ? repo->Ref : req.Checkout.Ref;
  entry["worktreeBranch"] = branch;
  json::Value one = json::Value::object();
  one["repos"] = json::Value::array({std::move(entry)});
  // The document holds the key only in memory; it is never written.
  QV_ASSIGN_OR_RETURN(
      const repos::PrepareResult prepared,
      repos::Prepare(json::Compact(one), layout.ReposDir, "eager", nullptr, cache_dir, false));
  if (prepared.Repos.size() != 1) return Fail(Error::New("repo checkout did not return a repo"));
  const repos::PreparedRepo& got = prepared.Repos.front();
  return localapi::RepoCheckoutResult{got.Name, got.TargetDir, got.Commit, got.Branch};
}

Status DaemonSink::PostWorkitemComment(const Context& ctx, const std::string& id,
                                       const localapi::CommentRequest& req) {
  return PostWorkitemAction(ctx, id, "comments", json::ToOrdered(req));
}

Status DaemonSink::SetWorkitemStatus(const Context& ctx, const std::string& id,
                                     const localapi::WorkitemStatusRequest& req) {
  return PostWorkitemAction(ctx, id, "workitem-status", json::ToOrdered(req));
}

Status DaemonSink::PostWorkitemAction(const Context& ctx, const std::string& id,
                                      std::string_view action,
                                      const json::OrderedValue& body) const {
  // An interaction dispatch answers the user through its guidance acknowledgement only. A
  // dispatch this process does not know is forwarded: the server decides about it.
  if (IsInteraction(state_->Assignment(id))) {
    return Fail(Errorf(
        "{} is disabled for interaction dispatch {}; return the reply through TASK_GUIDANCE_ACK",
        action, id));
  }
  // The socket URL's own path and query are dropped. An empty or unparsable URL gives an empty
  // base, caught before a request is built.
  const std::string base = websocket::HttpBaseFromWS(cfg_.ServerWSURL);
  if (base.empty()) return Fail(Error::New("server base URL is required"));

  http::Request req;
  req.Method = "POST";
  // Both values are escaped for their place in the URL: a raw "?" in id would start the query
  // early, and a raw "&" in the token would cut it short.
  req.Url = fmt::format("{}/api/daemon/dispatches/{}/{}?token={}", base, http::PathEscape(id),
                        action, http::QueryEscape(cfg_.ExecutorToken));
  req.Headers.emplace_back("Content-Type", "application/json");
  req.Body = http::BytesBody{json::Compact(body)};
  // A success's answer is not wanted and a refusal's only as far as the message shows it.
  req.MaxResponseBytes = kWorkitemErrorBodyBytes;
  // Makes an overlong answer get cut at the limit; a refusal of 5000 bytes is reported with its
  // first 4096.
  req.TruncateResponse = true;
  req.MaxErrorResponseBytes = kWorkitemErrorBodyBytes;
  QV_ASSIGN_OR_RETURN(const http::Response resp, http::Do(ctx, req));
  if (resp.Status >= 200 && resp.Status <= 299) return Ok();
  return Fail(Errorf("POST {} returned {}: {}", action, resp.Status, text::TrimSpace(resp.Body)));
}

Status DaemonSink::SubmitHandoff(const Context&, const std::string& id,
                                 const localapi::HandoffRequest& req) {
  const auto known = state_->Assignment(id);
  if (!known.second) return Fail(NotKnown(id));
  if (IsInteraction(known)) {
    return Fail(Errorf("handoff is disabled for interaction dispatch {}", id));
  }
  QV_ASSIGN_OR_RETURN(const task::capsule::Layout layout, LayoutForDispatch(id));
  QV_ASSIGN_OR_RETURN(const std::string roster,
                      fs::ReadFile(fs::Join(layout.PackageDir, "roster.json")),
                      "read handoff roster");
  auto target = workflow::handoff::Resolve(roster, req.NextRole);
  if (!target) {
    // Only a bad target is the caller's mistake and becomes a HandoffValidationError; other
    // failures of Resolve keep their own type.
    if (target.error().As<workflow::handoff::InvalidTargetError>() != nullptr) {
      return Fail(localapi::NewHandoffValidationError(target.error()));
    }
    return Fail(target.error());
  }
  // The owner is always a string, also when the roster gave a numeric user id.
  json::OrderedValue metadata = json::OrderedValue::object();
  // Stores what the roster resolved, not the request: "code reviewer" becomes owner and role
  // "reviewer" when that is the entry's role code.
  metadata["nextOwner"] = target->NextOwner;
  metadata["nextRole"] = target->NextRole;
  const std::string dir = fs::Join(layout.ArtifactsOutputDir, "handoff");
  QV_RETURN_IF_ERROR(WriteAtomicLocalFile(fs::Join(dir, "metadata.json"), json::Compact(metadata)),
                     "persist handoff metadata");
  // An empty reason still produces a file, holding just the newline.
  QV_RETURN_IF_ERROR(WriteAtomicLocalFile(fs::Join(dir, "summary.md"), req.Reason + "\n"),
                     "persist handoff reason");
  return Ok();
}

// The directory must exist before the file can be written; MakeDirs also succeeds when it is
// already there, as on a second hand-off.
Status WriteAtomicLocalFile(const std::string& path, std::string_view bytes) {
  const std::string dir = fs::Dir(path);
  QV_RETURN_IF_ERROR(fs::MakeDirs(dir, fs::kDirMode));
  return fs::WriteFileAtomic(path, bytes, fs::kFileMode);
}

}  // namespace qv::daemon::sink
