/*
 * Checks a manifest's identity and converts manifests and policies to and from JSON. Decoding
 * parses the text strictly, then fills the struct; it does not call ValidateIdentity, so a decoded
 * manifest may still lack its ids until the caller checks it.
 */
#include "task/packagecontract/manifest.h"

#include "base/json_fields.h"

namespace qv::task::packagecontract {

Status Manifest::ValidateIdentity() const {
  if (SchemaVersion != kTaskPackageSchema) return Fail(Error::New("unsupported schemaVersion"));
  if (PackageID.empty()) return Fail(Error::New("packageId is required"));
  if (TenantID.empty()) return Fail(Error::New("tenantId is required"));
  if (WorkitemID.empty()) return Fail(Error::New("workitemId is required"));
  if (DispatchID.empty()) return Fail(Error::New("dispatchId is required"));
  // Attempt defaults to 0, so a manifest that never mentions it is refused here as well.
  if (Attempt <= 0) return Fail(Error::New("attempt must be positive"));
  return Ok();
}

using json::kEmptyAsNull;
using json::kOmitEmpty;
using json::Member;
using M = Manifest;

Result<Manifest> DecodeManifest(std::string_view json_text) {
  QV_ASSIGN_OR_RETURN(json::Value v, json::ParseStrict(json_text));
  return json::FromValue<Manifest>(v);
}

Result<Policy> DecodePolicy(std::string_view json_text) {
  QV_ASSIGN_OR_RETURN(json::Value v, json::ParseStrict(json_text));
  return json::FromValue<Policy>(v);
}

json::OrderedValue EncodeManifest(const Manifest& m) {
  return json::FieldsFor<Manifest>().ToOrdered(m);
}
json::OrderedValue EncodePolicy(const Policy& p) { return json::FieldsFor<Policy>().ToOrdered(p); }

}  // namespace qv::task::packagecontract
