/*
 * Converts the dispatch assignment record and its nested records between JSON and C++ structs.
 * Decoding is driven by constant tables that pair a JSON key with a struct member; text is first
 * parsed strictly into a value, and each Decode overload applies its type's table. Encoding runs
 * through one template, encodeAssignment, which makes the same calls on either of two writers:
 * valueBuilder collects them into an ordered tree, and json::IndentWriter sends text to a sink.
 * Tables and encoder are separate lists of keys, so a new field has to be added to both.
 */
#include "protocol/dispatch/assignment.h"

#include <utility>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/json_stream.h"

namespace qv::protocol::dispatch {

namespace {

}  // namespace

// The list wins over the single checkpoint fields. With two listed candidates both are returned
// and CheckpointDownloadURL is ignored; with no list, a URL and sequence 7, the result is one
// candidate carrying that URL, the policy's hash and 7.
std::vector<CheckpointCandidate> CheckpointCandidateList(const RecoveryPolicy& policy) {
  if (!policy.CheckpointCandidates.empty()) return policy.CheckpointCandidates;
  // Without a URL there is nothing to fetch, so a hash or sequence alone yields no candidate.
  if (policy.CheckpointDownloadURL.empty()) return {};
  return {CheckpointCandidate{policy.CheckpointDownloadURL, policy.CheckpointSHA256,
                              policy.CheckpointSeq}};
}

namespace {

using json::Member;

using Pkg = TaskPackageRef;
// The keys are the wire names and must match those encodeAssignment writes under "taskPackageRef".
constexpr json::Fields kPackageRefFields{
    Member{"packageId", &Pkg::PackageID},
    Member{"version", &Pkg::Version},
    Member{"bvkRef", &Pkg::BVKRef},
    Member{"downloadUrl", &Pkg::DownloadURL},
    Member{"refreshUrl", &Pkg::RefreshURL},
    Member{"md5", &Pkg::MD5},
    Member{"sha256", &Pkg::SHA256},
    Member{"checksum", &Pkg::Checksum},
    Member{"checksumAlgorithm", &Pkg::ChecksumAlgorithm},
    Member{"checksumScope", &Pkg::ChecksumScope},
    Member{"signatureRef", &Pkg::SignatureRef},
    Member{"expiresAt", &Pkg::ExpiresAt},
};

// encodeAssignment writes an empty customArgs as null, so this member meets null when such a
// document is read back.
constexpr json::Fields kAgentSelectionFields{
    Member{"provider", &AgentSelection::Provider},
    Member{"model", &AgentSelection::Model},
    Member{"thinkingLevel", &AgentSelection::ThinkingLevel},
    Member{"customArgs", &AgentSelection::CustomArgs},
};

using Run = RuntimePolicy;
// Of these members the encoder leaves out only memoryMode when it is empty; the others are written
// even when 0, false or empty.
constexpr json::Fields kRuntimePolicyFields{
    Member{"permissionMode", &Run::PermissionMode},
    Member{"repoPreparationMode", &Run::RepoPreparationMode},
    Member{"maxSubagents", &Run::MaxSubagents},
    Member{"maxConcurrentSubagents", &Run::MaxConcurrentSubagents},
    Member{"timeoutSeconds", &Run::TimeoutSeconds},
    Member{"agentTurnTimeoutSeconds", &Run::AgentTurnTimeoutSeconds},
    Member{"allowCommit", &Run::AllowCommit},
    Member{"allowPush", &Run::AllowPush},
    Member{"memoryMode", &Run::MemoryMode},
};

using Up = UploadPolicy;
constexpr json::Fields kUploadPolicyFields{
    Member{"artifactBucket", &Up::ArtifactBucket},
    Member{"artifactKeyPrefix", &Up::ArtifactKeyPrefix},
    Member{"artifactUploadUrl", &Up::ArtifactUploadURL},
    Member{"observabilityUploadUrl", &Up::ObservabilityUploadURL},
    Member{"resumable", &Up::Resumable},
    Member{"idempotencyKey", &Up::IdempotencyKey},
};

constexpr json::Fields kServerLeaseFields{
    Member{"prepareLeaseSeconds", &ServerLease::PrepareLeaseSeconds},
    Member{"runLeaseSeconds", &ServerLease::RunLeaseSeconds},
    Member{"heartbeatSeconds", &ServerLease::HeartbeatSeconds},
};

// Describes one element of "checkpointCandidates", not the three similar members of the recovery
// record, which have longer keys.
constexpr json::Fields kCandidateFields{
    Member{"downloadUrl", &CheckpointCandidate::DownloadURL},
    Member{"sha256", &CheckpointCandidate::SHA256},
    Member{"checkpointSeq", &CheckpointCandidate::CheckpointSeq},
};

using Rec = RecoveryPolicy;
// The single checkpoint members and the candidate list are decoded independently. Both may be
// present, and CheckpointCandidateList decides which one counts.
constexpr json::Fields kRecoveryFields{
    Member{"mode", &Rec::Mode},
    Member{"sessionBehavior", &Rec::SessionBehavior},
    Member{"sourceDispatchId", &Rec::SourceDispatchID},
    Member{"provider", &Rec::Provider},
    Member{"sessionId", &Rec::SessionID},
    Member{"checkpointDownloadUrl", &Rec::CheckpointDownloadURL},
    Member{"checkpointSha256", &Rec::CheckpointSHA256},
    Member{"checkpointSeq", &Rec::CheckpointSeq},
    Member{"checkpointCandidates", &Rec::CheckpointCandidates},
    Member{"checkpointUploadUrl", &Rec::CheckpointUploadURL},
};

using A = DispatchAssignment;
// The nested records appear here as single members; each has its own table above.
constexpr json::Fields kAssignmentFields{
    Member{"dispatchId", &A::DispatchID},
    Member{"attempt", &A::Attempt},
    Member{"idempotencyKey", &A::IdempotencyKey},
    Member{"tenantId", &A::TenantID},
    Member{"workitemId", &A::WorkitemID},
    Member{"workType", &A::WorkType},
    Member{"sdlcId", &A::SDLCID},
    Member{"sdlcStepId", &A::SDLCStepID},
    Member{"agentId", &A::AgentID},
    Member{"agentVersionId", &A::AgentVersionID},
    Member{"executorId", &A::ExecutorID},
    Member{"runtimeId", &A::RuntimeID},
    Member{"taskPackageRef", &A::TaskPackageRef},
    Member{"agentSelection", &A::AgentSelection},
    Member{"runtimePolicy", &A::RuntimePolicy},
    Member{"uploadPolicy", &A::UploadPolicy},
    Member{"serverLease", &A::ServerLease},
    Member{"recovery", &A::Recovery},
    Member{"dispatchMcpToken", &A::DispatchMCPToken},
};

}  // namespace

// The overloads stand outside the unnamed namespace, while the tables they use stay private to it.
// Each one only picks the table for its type.
Status Decode(const json::Value& v, TaskPackageRef& out) { return kPackageRefFields.Decode(v, out); }
Status Decode(const json::Value& v, AgentSelection& out) {
  return kAgentSelectionFields.Decode(v, out);
}
Status Decode(const json::Value& v, RuntimePolicy& out) {
  return kRuntimePolicyFields.Decode(v, out);
}
Status Decode(const json::Value& v, UploadPolicy& out) { return kUploadPolicyFields.Decode(v, out); }
Status Decode(const json::Value& v, ServerLease& out) { return kServerLeaseFields.Decode(v, out); }
Status Decode(const json::Value& v, CheckpointCandidate& out) {
  return kCandidateFields.Decode(v, out);
}
Status Decode(const json::Value& v, RecoveryPolicy& out) { return kRecoveryFields.Decode(v, out); }
Status Decode(const json::Value& v, DispatchAssignment& out) {
  return kAssignmentFields.Decode(v, out);
}

// Adds the error prefix for failures in the record itself, such as a member that does not decode.
Result<DispatchAssignment> DecodeAssignmentJSON(const json::Value& v) {
  auto a = json::FromValue<DispatchAssignment>(v);
  if (!a) return Fail(a.error().Wrap("decode assignment"));
  return a;
}

// Wraps only the parse error. A decoding error already gets the same prefix in
// DecodeAssignmentJSON, so wrapping it here would double it.
Result<DispatchAssignment> DecodeAssignment(std::string_view json_text) {
  auto v = json::ParseStrict(json_text);
  if (!v) return Fail(v.error().Wrap("decode assignment"));
  return DecodeAssignmentJSON(*v);
}

namespace {

using OJson = json::OrderedValue;

// Builds an ordered document from the calls of an IndentWriter, so that one encoder gives both
// the document and the streamed text.
class valueBuilder {
 public:
  // The root: it receives the value placed while no container is open.
  OJson Doc;

  void BeginObject() { open(OJson::object()); }
  // Only the pointer is dropped. The container was put into the tree when it was opened and filled
  // in place.
  void EndObject() { open_.pop_back(); }
  void BeginArray() { open(OJson::array()); }
  void EndArray() { open_.pop_back(); }
  // Held until the next value is placed. Elements of an array ignore it.
  void Key(std::string_view key) { key_ = key; }
  void String(std::string_view s) { place(OJson(std::string(s))); }
  void Int(int64_t v) { place(OJson(v)); }
  void Bool(bool v) { place(OJson(v)); }
  void Null() { place(OJson(nullptr)); }

 private:
  // Only the innermost open container grows, so pointers to the open ones stay valid.
  OJson* place(OJson v) {
    // With nothing open the value becomes the whole document, so a second top-level value would
    // replace the first.
    if (open_.empty()) {
      Doc = std::move(v);
      return &Doc;
    }
    OJson& into = *open_.back();
    // Example: BeginObject, Key("a"), BeginArray, Int(1), EndArray, EndObject. The root object is
    // opened, the array is stored in it under "a" and opened in turn, 1 is appended to the array,
    // and the two pops leave Doc as {"a":[1]}.
    if (into.is_array()) {
      into.push_back(std::move(v));
      return &into.back();
    }
    // The key is used up here, before a nested object's own Key calls overwrite it.
    return &(into[key_] = std::move(v));
  }
  // Keeps the address of the stored container, not of the argument, so later values land in the
  // document itself.
  void open(OJson container) { open_.push_back(place(std::move(container))); }

  std::vector<OJson*> open_;
  std::string key_;
};

template <class W>
void member(W& w, std::string_view key, const std::string& v) {
  w.Key(key);
  w.String(v);
}
// Integer fields must be exactly int64_t: a plain int converts equally well to int64_t and to
// bool, and the call would be ambiguous.
template <class W>
void member(W& w, std::string_view key, int64_t v) {
  w.Key(key);
  w.Int(v);
}
// A string literal passed as the value would pick this overload, because pointer to bool is a
// standard conversion and std::string needs a user-defined one. Pass a std::string for text.
template <class W>
void member(W& w, std::string_view key, bool v) {
  w.Key(key);
  w.Bool(v);
}
template <class W, class T>
void memberIfSet(W& w, std::string_view key, const T& v) {
  // Compares with the type's default value, so "", 0 and false are left out. A checkpointSeq of 7
  // is written and one of 0 is not, which makes 0 and absent look the same in the output.
  if (v != T{}) member(w, key, v);
}

// Writes the braces even if no field is set, so an unset policy becomes {}.
template <class W>
void encodeRecovery(W& w, const RecoveryPolicy& r) {
  w.BeginObject();
  memberIfSet(w, "mode", r.Mode);
  memberIfSet(w, "sessionBehavior", r.SessionBehavior);
  memberIfSet(w, "sourceDispatchId", r.SourceDispatchID);
  memberIfSet(w, "provider", r.Provider);
  memberIfSet(w, "sessionId", r.SessionID);
  memberIfSet(w, "checkpointDownloadUrl", r.CheckpointDownloadURL);
  memberIfSet(w, "checkpointSha256", r.CheckpointSHA256);
  memberIfSet(w, "checkpointSeq", r.CheckpointSeq);
  // An empty list drops the key altogether, unlike customArgs, which is then written as null.
  if (!r.CheckpointCandidates.empty()) {
    w.Key("checkpointCandidates");
    w.BeginArray();
    for (const CheckpointCandidate& c : r.CheckpointCandidates) {
      w.BeginObject();
      // Written even when empty, so each candidate has at least this key.
      member(w, "downloadUrl", c.DownloadURL);
      memberIfSet(w, "sha256", c.SHA256);
      memberIfSet(w, "checkpointSeq", c.CheckpointSeq);
      w.EndObject();
    }
    w.EndArray();
  }
  memberIfSet(w, "checkpointUploadUrl", r.CheckpointUploadURL);
  w.EndObject();
}

// The one encoder of the record, for any writer with IndentWriter's calls.
template <class W>
void encodeAssignment(W& w, const DispatchAssignment& a) {
  // The order of the calls below is the order of the keys in the output, for both writers. Each
  // Key must be followed by exactly one value or container, and each Begin needs its End.
  w.BeginObject();
  member(w, "dispatchId", a.DispatchID);
  member(w, "attempt", a.Attempt);
  member(w, "idempotencyKey", a.IdempotencyKey);
  member(w, "tenantId", a.TenantID);
  member(w, "workitemId", a.WorkitemID);
  member(w, "workType", a.WorkType);
  member(w, "sdlcId", a.SDLCID);
  member(w, "sdlcStepId", a.SDLCStepID);
  member(w, "agentId", a.AgentID);
  member(w, "agentVersionId", a.AgentVersionID);
  member(w, "executorId", a.ExecutorID);
  member(w, "runtimeId", a.RuntimeID);

  const TaskPackageRef& p = a.TaskPackageRef;
  w.Key("taskPackageRef");
  w.BeginObject();
  member(w, "packageId", p.PackageID);
  member(w, "version", p.Version);
  member(w, "bvkRef", p.BVKRef);
  member(w, "downloadUrl", p.DownloadURL);
  // The one member of this object that is left out when empty.
  memberIfSet(w, "refreshUrl", p.RefreshURL);
  member(w, "md5", p.MD5);
  member(w, "sha256", p.SHA256);
  member(w, "checksum", p.Checksum);
  member(w, "checksumAlgorithm", p.ChecksumAlgorithm);
  member(w, "checksumScope", p.ChecksumScope);
  member(w, "signatureRef", p.SignatureRef);
  member(w, "expiresAt", p.ExpiresAt);
  w.EndObject();

  const AgentSelection& s = a.AgentSelection;
  w.Key("agentSelection");
  w.BeginObject();
  member(w, "provider", s.Provider);
  member(w, "model", s.Model);
  member(w, "thinkingLevel", s.ThinkingLevel);
  // Written "always": an absent list is null, as the server's encoder writes it.
  w.Key("customArgs");
  // An empty list and an absent one are the same here: both give null, never [].
  if (s.CustomArgs.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const std::string& arg : s.CustomArgs) w.String(arg);
    w.EndArray();
  }
  w.EndObject();

  const RuntimePolicy& r = a.RuntimePolicy;
  w.Key("runtimePolicy");
  w.BeginObject();
  member(w, "permissionMode", r.PermissionMode);
  member(w, "repoPreparationMode", r.RepoPreparationMode);
  member(w, "maxSubagents", r.MaxSubagents);
  member(w, "maxConcurrentSubagents", r.MaxConcurrentSubagents);
  member(w, "timeoutSeconds", r.TimeoutSeconds);
  member(w, "agentTurnTimeoutSeconds", r.AgentTurnTimeoutSeconds);
  member(w, "allowCommit", r.AllowCommit);
  member(w, "allowPush", r.AllowPush);
  memberIfSet(w, "memoryMode", r.MemoryMode);
  w.EndObject();

  const UploadPolicy& u = a.UploadPolicy;
  w.Key("uploadPolicy");
  w.BeginObject();
  member(w, "artifactBucket", u.ArtifactBucket);
  member(w, "artifactKeyPrefix", u.ArtifactKeyPrefix);
  member(w, "artifactUploadUrl", u.ArtifactUploadURL);
  member(w, "observabilityUploadUrl", u.ObservabilityUploadURL);
  member(w, "resumable", u.Resumable);
  member(w, "idempotencyKey", u.IdempotencyKey);
  w.EndObject();

  const ServerLease& l = a.ServerLease;
  w.Key("serverLease");
  w.BeginObject();
  member(w, "prepareLeaseSeconds", l.PrepareLeaseSeconds);
  member(w, "runLeaseSeconds", l.RunLeaseSeconds);
  member(w, "heartbeatSeconds", l.HeartbeatSeconds);
  w.EndObject();

  // The key is present in every document, with {} as its value when there is nothing to recover.
  w.Key("recovery");
  encodeRecovery(w, a.Recovery);
  // An empty token leaves out the key instead of writing "".
  memberIfSet(w, "dispatchMcpToken", a.DispatchMCPToken);
  w.EndObject();
}

}  // namespace

json::OrderedValue EncodeAssignment(const DispatchAssignment& a) {
  valueBuilder b;
  encodeAssignment(b, a);
  // Doc is a member of a local, not a local itself, so without the explicit move the whole tree
  // would be copied.
  return std::move(b.Doc);
}

// Streams the text without building a tree. The encoder does not look at the writer's state on the
// way, so a failure shows only in the returned ok(), which is read after Finish.
bool WriteAssignmentText(const DispatchAssignment& a, const json::TextSink& sink) {
  json::IndentWriter w(sink);
  encodeAssignment(w, a);
  w.Finish();
  return w.ok();
}

// Builds the whole ordered tree first and then prints it, so the keys keep the encoder's order.
// For indented text sent piece by piece, use WriteAssignmentText.
std::string MarshalAssignment(const DispatchAssignment& a) {
  return json::Compact(EncodeAssignment(a));
}

}  // namespace qv::protocol::dispatch
