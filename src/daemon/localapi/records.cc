#include "daemon/localapi/records.h"

#include "base/json_fields.h"

namespace qv::daemon::localapi {

namespace {

using OJson = json::OrderedValue;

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

namespace {

using json::Member;

constexpr json::Fields kAgentEventFields{
    Member{"type", &AgentEvent::Type},
    Member{"message", &AgentEvent::Message},
};
constexpr json::Fields kSubagentEventFields{
    Member{"subagentId", &SubagentEvent::SubagentID},
    Member{"name", &SubagentEvent::Name},
    Member{"prompt", &SubagentEvent::Prompt},
};
constexpr json::Fields kCommentFields{Member{"contentMd", &CommentRequest::ContentMd}};
constexpr json::Fields kWorkitemStatusFields{Member{"status", &WorkitemStatusRequest::Status}};
constexpr json::Fields kHandoffFields{
    Member{"nextRole", &HandoffRequest::NextRole},
    Member{"reason", &HandoffRequest::Reason},
};
constexpr json::Fields kCancelFields{Member{"reason", &CancelRequest::Reason}};
constexpr json::Fields kRepoCheckoutSpecFields{
    Member{"ref", &RepoCheckoutSpec::Ref},
    Member{"mode", &RepoCheckoutSpec::Mode},
    Member{"branch", &RepoCheckoutSpec::Branch},
};
constexpr json::Fields kRepoCheckoutFields{
    Member{"repoId", &RepoCheckoutRequest::RepoID},
    Member{"reason", &RepoCheckoutRequest::Reason},
    Member{"checkout", &RepoCheckoutRequest::Checkout},
};

}  // namespace

Status Decode(const json::Value& v, AgentEvent& out) { return kAgentEventFields.Decode(v, out); }
Status Decode(const json::Value& v, SubagentEvent& out) {
  return kSubagentEventFields.Decode(v, out);
}
Status Decode(const json::Value& v, CommentRequest& out) { return kCommentFields.Decode(v, out); }
Status Decode(const json::Value& v, WorkitemStatusRequest& out) {
  return kWorkitemStatusFields.Decode(v, out);
}
Status Decode(const json::Value& v, HandoffRequest& out) { return kHandoffFields.Decode(v, out); }
Status Decode(const json::Value& v, CancelRequest& out) { return kCancelFields.Decode(v, out); }
Status Decode(const json::Value& v, RepoCheckoutSpec& out) {
  return kRepoCheckoutSpecFields.Decode(v, out);
}
Status Decode(const json::Value& v, RepoCheckoutRequest& out) {
  return kRepoCheckoutFields.Decode(v, out);
}

}  // namespace qv::daemon::localapi
