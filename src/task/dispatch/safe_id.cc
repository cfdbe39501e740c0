/*
 * Holds the single rule for identifiers used as path segments and wraps it twice: CheckSafeID
 * turns a refusal into an error, and CheckAssignmentIDs applies that to an assignment's ids.
 */
#include "task/dispatch/safe_id.h"

#include "base/text.h"

namespace qv::task::dispatch {

bool IsSafeID(std::string_view id) {
  // "." and ".." need their own test because the character loop would accept them.
  if (id.empty() || id.size() > kMaxSafeIDLength || id == "." || id == "..") return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Status CheckSafeID(std::string_view label, std::string_view id) {
  if (IsSafeID(id)) return Ok();
  return Fail(Errorf("unsafe {} {}", label, base::text::Quote(id)));
}

Status CheckAssignmentIDs(const DispatchAssignment& a) {
  const std::pair<std::string_view, const std::string*> ids[] = {
      {"dispatchId", &a.DispatchID}, {"tenantId", &a.TenantID}, {"workitemId", &a.WorkitemID}};
  for (const auto& [key, value] : ids) {
    // The first bad id returns at once, so the array order decides which key is named.
    if (!value->empty()) QV_RETURN_IF_ERROR(CheckSafeID(key, *value));
  }
  return Ok();
}

}  // namespace qv::task::dispatch
