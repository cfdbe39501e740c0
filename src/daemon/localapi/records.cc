#include "daemon/localapi/records.h"

#include "base/json_fields.h"

namespace qv::daemon::localapi {

namespace {

using json::Member;
using json::OmitEmpty;

constexpr json::Fields kHealthFields{
    Member{"status", &Health::Status},
    Member{"instanceId", &Health::InstanceID, OmitEmpty},
    Member{"daemonVersion", &Health::DaemonVersion, OmitEmpty},
    Member{"updateState", &Health::UpdateState, OmitEmpty},
    Member{"updateTarget", &Health::UpdateTarget, OmitEmpty},
    Member{"updateError", &Health::UpdateError, OmitEmpty},
};
constexpr json::Fields kRuntimeInfoFields{
    Member{"id", &RuntimeInfo::ID},
    Member{"provider", &RuntimeInfo::Provider},
    Member{"available", &RuntimeInfo::Available},
    Member{"version", &RuntimeInfo::Version, OmitEmpty},
    Member{"error", &RuntimeInfo::Error, OmitEmpty},
};
constexpr json::Fields kDispatchSummaryFields{
    Member{"dispatchId", &DispatchSummary::DispatchID},
    Member{"state", &DispatchSummary::State},
    Member{"attempt", &DispatchSummary::Attempt, OmitEmpty},
    Member{"runtimeId", &DispatchSummary::RuntimeID, OmitEmpty},
};
constexpr json::Fields kDispatchDetailFields{
    Member{"dispatchId", &DispatchDetail::DispatchID},
    Member{"state", &DispatchDetail::State},
    Member{"attempt", &DispatchDetail::Attempt},
    Member{"runtimeId", &DispatchDetail::RuntimeID, OmitEmpty},
};
constexpr json::Fields kArtifactSummaryFields{
    Member{"path", &ArtifactSummary::Path},
    Member{"kind", &ArtifactSummary::Kind},
    Member{"sha256", &ArtifactSummary::SHA256, OmitEmpty},
    Member{"sizeBytes", &ArtifactSummary::SizeBytes, OmitEmpty},
};
constexpr json::Fields kRepoCheckoutResultFields{
    Member{"repoId", &RepoCheckoutResult::RepoID},
    Member{"path", &RepoCheckoutResult::Path},
    Member{"commit", &RepoCheckoutResult::Commit, OmitEmpty},
    Member{"branch", &RepoCheckoutResult::Branch, OmitEmpty},
};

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

json::OrderedValue Encode(const Health& v) { return kHealthFields.ToOrdered(v); }
json::OrderedValue Encode(const RuntimeInfo& v) { return kRuntimeInfoFields.ToOrdered(v); }
json::OrderedValue Encode(const DispatchSummary& v) { return kDispatchSummaryFields.ToOrdered(v); }
json::OrderedValue Encode(const DispatchDetail& v) { return kDispatchDetailFields.ToOrdered(v); }
json::OrderedValue Encode(const ArtifactSummary& v) { return kArtifactSummaryFields.ToOrdered(v); }
json::OrderedValue Encode(const RepoCheckoutResult& v) {
  return kRepoCheckoutResultFields.ToOrdered(v);
}

void Encode(json::Writer& w, const CommentRequest& v) { kCommentFields.Encode(w, v); }
void Encode(json::Writer& w, const WorkitemStatusRequest& v) { kWorkitemStatusFields.Encode(w, v); }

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
