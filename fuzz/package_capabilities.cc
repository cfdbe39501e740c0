// The capabilities document: the input is the document. An accepted document names only
// package-relative paths that stay inside the package.
#include "fuzz/fuzz_support.h"
#include "base/fs.h"
#include "task/packagecontract/capabilities.h"

using namespace qv;
namespace contract = task::packagecontract;

namespace {

void CheckInside(const std::string& path) {
  const std::string clean = base::fs::Clean(path);
  QV_FUZZ_CHECK(!path.empty() && path[0] != '/' && clean != "." && clean != ".." &&
                    !clean.starts_with("../") && path.find('\\') == std::string::npos,
                "accepted capability path leaves the package: " + path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = contract::ParseCapabilities(fuzz::AsText(data, size));
  if (!doc) return 0;
  QV_FUZZ_CHECK(doc->SchemaVersion == contract::kCapabilitiesSchema, "schema not checked");
  for (const auto& s : doc->Skills) CheckInside(s.Path);
  for (const auto& p : doc->Plugins) CheckInside(p.Path);
  return 0;
}
