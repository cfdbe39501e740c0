// The package manifest and policy documents: the same input is decoded as both. A record that
// decodes re-encodes to a document that decodes to the same record.
#include "fuzz/fuzz_support.h"
#include "task/packagecontract/manifest.h"

using namespace qv;
namespace contract = task::packagecontract;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  if (auto m = contract::DecodeManifest(text)) {
    (void)m->ValidateIdentity();
    const std::string encoded = base::json::Compact(contract::EncodeManifest(*m));
    auto again = contract::DecodeManifest(encoded);
    QV_FUZZ_CHECK(again.has_value(), "re-encoded manifest does not decode: " + encoded);
    QV_FUZZ_CHECK(*again == *m, "manifest changed through encode and decode: " + encoded);
  }
  if (auto p = contract::DecodePolicy(text)) {
    const std::string encoded = base::json::Compact(contract::EncodePolicy(*p));
    auto again = contract::DecodePolicy(encoded);
    QV_FUZZ_CHECK(again.has_value(), "re-encoded policy does not decode: " + encoded);
    QV_FUZZ_CHECK(*again == *p, "policy changed through encode and decode: " + encoded);
  }
  return 0;
}
