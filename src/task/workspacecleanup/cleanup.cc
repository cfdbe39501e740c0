#include "task/workspacecleanup/cleanup.h"

#include <chrono>
#include <string>

#include "base/fs.h"

namespace qv::task::workspacecleanup {

namespace fs = base::fs;

std::string_view ResultText(Result r) {
  switch (r) {
    case Result::kActive: return "active";
    case Result::kMissing: return "missing";
    case Result::kRemoved: return "removed";
  }
  return "unknown";
}

base::Result<Result> Clean(std::string_view workspace_root, int64_t tenant_id, int64_t workitem_id,
                           const ActivityTest& is_active) {
  if (tenant_id <= 0 || workitem_id <= 0) {
    return Fail(
        Errorf("invalid cleanup identity tenantId={} workitemId={}", tenant_id, workitem_id));
  }
  if (is_active && is_active(tenant_id, workitem_id)) return Result::kActive;
  if (workspace_root.empty()) return Fail(Error::New("workspace root is required"));
  QV_ASSIGN_OR_RETURN(std::string root, fs::Abs(workspace_root), "invalid workspace root");

  const std::string workitems = fs::Join(root, "t", std::to_string(tenant_id), "workitems");
  const std::string target = fs::Join(workitems, std::to_string(workitem_id));
  auto rel = fs::Rel(workitems, target);
  if (!rel || *rel == "." || *rel == ".." || rel->starts_with("../") || fs::IsAbs(*rel)) {
    return Fail(Error::New("cleanup target escapes workitems root"));
  }

  auto info = fs::Lstat(target);
  if (!info) {
    if (fs::IsNotExist(info.error())) return Result::kMissing;
    return Fail(info.error());
  }

  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const std::string isolated =
      fs::Join(workitems, fmt::format(".cleanup-{}-{}", workitem_id, nanos));
  QV_RETURN_IF_ERROR(fs::Rename(target, isolated), "isolate cleanup target");
  QV_RETURN_IF_ERROR(fs::RemoveAll(isolated), "remove cleanup target");
  return Result::kRemoved;
}

}  // namespace qv::task::workspacecleanup
