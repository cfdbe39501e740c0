/*
 * Turns dispatch assignments into JSON and back, with decoding and both ways of writing driven by
 * the record's one field list.
 */
#include "task/dispatch/assignment.h"

#include <utility>

#include "base/json_fields.h"

namespace qv::task::dispatch {

std::vector<CheckpointCandidate> CheckpointCandidateList(const RecoveryPolicy& policy) {
  if (!policy.CheckpointCandidates.empty()) return policy.CheckpointCandidates;
  // A checksum or sequence number without a URL yields no candidate.
  if (policy.CheckpointDownloadURL.empty()) return {};
  // Wraps the single checkpoint as a list of one, so callers handle one shape.
  return {CheckpointCandidate{policy.CheckpointDownloadURL, policy.CheckpointSHA256,
                              policy.CheckpointSeq}};
}

using json::Member;
using Pkg = TaskPackageRef;
using Run = RuntimePolicy;
using Up = UploadPolicy;
using Rec = RecoveryPolicy;
using A = DispatchAssignment;

Result<DispatchAssignment> DecodeAssignmentJSON(const json::Value& v) {
  auto a = json::FromValue<DispatchAssignment>(v);
  if (!a) return Fail(a.error().Wrap("decode assignment"));
  return a;
}

Result<DispatchAssignment> DecodeAssignment(std::string_view json_text) {
  auto v = json::ParseStrict(json_text);
  // Only parse errors are wrapped here; DecodeAssignmentJSON adds the same prefix to its own.
  if (!v) return Fail(v.error().Wrap("decode assignment"));
  return DecodeAssignmentJSON(*v);
}

json::OrderedValue EncodeAssignment(const DispatchAssignment& a) {
  return json::FieldsFor<DispatchAssignment>().ToOrdered(a);
}

bool WriteAssignmentText(const DispatchAssignment& a, const json::TextSink& sink) {
  json::IndentWriter w(sink);
  json::FieldsFor<DispatchAssignment>().Write(w, a);
  // Finish comes before Ok, so the result covers the end of the document too.
  w.Finish();
  return w.Ok();
}

std::string MarshalAssignment(const DispatchAssignment& a) {
  return json::Compact(EncodeAssignment(a));
}

}  // namespace qv::task::dispatch
