// DispatchAssignment decoding: the input is an assignment document. One that decodes re-encodes
// to a document that decodes to the same record, and encoding that again gives the same bytes.
#include "fuzz/fuzz_support.h"
#include "task/dispatch/assignment.h"

using namespace qv;
namespace dispatch = task::dispatch;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto a = dispatch::DecodeAssignment(fuzz::AsText(data, size));
  if (!a) return 0;
  (void)dispatch::CheckpointCandidateList(a->Recovery);
  const std::string encoded = dispatch::MarshalAssignment(*a);
  auto again = dispatch::DecodeAssignment(encoded);
  QV_FUZZ_CHECK(again.has_value(), "re-encoded assignment does not decode: " + encoded);
  QV_FUZZ_CHECK(*again == *a, "assignment changed through encode and decode: " + encoded);
  QV_FUZZ_CHECK(dispatch::MarshalAssignment(*again) == encoded, "encoding is not stable");
  return 0;
}
