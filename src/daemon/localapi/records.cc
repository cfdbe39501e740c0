#include "daemon/localapi/records.h"

namespace qv::daemon::localapi {

namespace {

using OJson = json::OrderedValue;
using json::ObjectReader;

void putIfSet(OJson& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
void putIfSet(OJson& o, const char* key, int64_t v) {
  if (v != 0) o[key] = v;
}

}  // namespace

OJson Encode(const Health& v) {
  OJson o = OJson::object();
  o["status"] = v.Status;
  putIfSet(o, "instanceId", v.InstanceID);
  putIfSet(o, "daemonVersion", v.DaemonVersion);
  putIfSet(o, "updateState", v.UpdateState);
  putIfSet(o, "updateTarget", v.UpdateTarget);
  putIfSet(o, "updateError", v.UpdateError);
  return o;
}

OJson Encode(const RuntimeInfo& v) {
  OJson o = OJson::object();
  o["id"] = v.ID;
  o["provider"] = v.Provider;
  o["available"] = v.Available;
  putIfSet(o, "version", v.Version);
  putIfSet(o, "error", v.Error);
  return o;
}

OJson Encode(const DispatchSummary& v) {
  OJson o = OJson::object();
  o["dispatchId"] = v.DispatchID;
  o["state"] = v.State;
  putIfSet(o, "attempt", v.Attempt);
  putIfSet(o, "runtimeId", v.RuntimeID);
  return o;
}

OJson Encode(const DispatchDetail& v) {
  OJson o = OJson::object();
  o["dispatchId"] = v.DispatchID;
  o["state"] = v.State;
  o["attempt"] = v.Attempt;
  putIfSet(o, "runtimeId", v.RuntimeID);
  return o;
}

OJson Encode(const ArtifactSummary& v) {
  OJson o = OJson::object();
  o["path"] = v.Path;
  o["kind"] = v.Kind;
  putIfSet(o, "sha256", v.SHA256);
  putIfSet(o, "sizeBytes", v.SizeBytes);
  return o;
}

OJson Encode(const RepoCheckoutResult& v) {
  OJson o = OJson::object();
  o["repoId"] = v.RepoID;
  o["path"] = v.Path;
  putIfSet(o, "commit", v.Commit);
  putIfSet(o, "branch", v.Branch);
  return o;
}

Status Decode(const json::Value& v, AgentEvent& out) {
  return ObjectReader(v).Field("type", out.Type).Field("message", out.Message).Finish();
}

Status Decode(const json::Value& v, SubagentEvent& out) {
  return ObjectReader(v)
      .Field("subagentId", out.SubagentID)
      .Field("name", out.Name)
      .Field("prompt", out.Prompt)
      .Finish();
}

Status Decode(const json::Value& v, CommentRequest& out) {
  return ObjectReader(v).Field("contentMd", out.ContentMd).Finish();
}

Status Decode(const json::Value& v, WorkitemStatusRequest& out) {
  return ObjectReader(v).Field("status", out.Status).Finish();
}

Status Decode(const json::Value& v, HandoffRequest& out) {
  return ObjectReader(v).Field("nextRole", out.NextRole).Field("reason", out.Reason).Finish();
}

Status Decode(const json::Value& v, CancelRequest& out) {
  return ObjectReader(v).Field("reason", out.Reason).Finish();
}

Status Decode(const json::Value& v, RepoCheckoutSpec& out) {
  return ObjectReader(v)
      .Field("ref", out.Ref)
      .Field("mode", out.Mode)
      .Field("branch", out.Branch)
      .Finish();
}

Status Decode(const json::Value& v, RepoCheckoutRequest& out) {
  return ObjectReader(v)
      .Field("repoId", out.RepoID)
      .Field("reason", out.Reason)
      .Field("checkout", out.Checkout)
      .Finish();
}

}  // namespace qv::daemon::localapi
