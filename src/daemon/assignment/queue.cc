#include "daemon/assignment/queue.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>

#include <algorithm>

#include "base/fs.h"
#include "base/fs_retry.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "task/dispatch/safe_id.h"
#include "task/capsule/layout.h"
#include "record/telemetry/telemetry.h"

namespace qv::daemon::assignment {

namespace fs = base::fs;
namespace text = base::text;
namespace json = base::json;

namespace {

constexpr std::string_view kWaiting = ".json";
constexpr std::string_view kClaimed = ".claimed";
constexpr std::string_view kDone = ".done";
constexpr std::string_view kFailed = ".failed";

// The file's names in the directory that end in `suffix`, as paths in byte order.
Result<std::vector<std::string>> ListSuffix(const std::string& dir, std::string_view suffix) {
  QV_ASSIGN_OR_RETURN(auto entries, fs::ReadDir(dir));
  std::vector<std::string> paths;
  for (const fs::DirEntry& e : entries) {
    if (text::HasSuffix(e.Name, suffix)) paths.push_back(fs::Join(dir, e.Name));
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The ".claimed" files of the queue directory; none without a directory.
Result<std::vector<std::string>> ClaimedPaths(const std::string& dir) {
  if (dir.empty()) return std::vector<std::string>{};
  auto paths = ListSuffix(dir, kClaimed);
  if (!paths && fs::IsNotExist(paths.error())) return std::vector<std::string>{};
  if (!paths) return Fail(paths.error().Wrap("scan assignment queue"));
  return paths;
}

// The path with its final `from` suffix replaced by `to`.
std::string SwapSuffix(std::string_view path, std::string_view from, std::string_view to) {
  std::string out(path);
  if (text::HasSuffix(out, from)) out.resize(out.size() - from.size());
  out += to;
  return out;
}

// Reads and decodes a claimed file. A passing shortage of descriptors is waited out within ctx:
// a file that could not be read for it is not a bad file.
Result<DispatchAssignment> ReadClaimed(const Context& ctx, const std::string& path) {
  auto data = fs::ReadFileWaitingOut(ctx, path);
  if (!data) return Fail(data.error().Wrap("read claimed assignment"));
  auto v = json::ParseStrict(*data);
  if (!v) return Fail(v.error().Wrap("decode claimed assignment"));
  auto a = json::FromValue<DispatchAssignment>(*v);
  if (!a) return Fail(a.error().Wrap("decode claimed assignment"));
  return a;
}

// The ids a claimed assignment must carry before it may run: a dispatch id, and only safe ids.
Status CheckIDs(const DispatchAssignment& a) {
  if (a.DispatchID.empty()) return Fail(Error::New("dispatchId is required"));
  return task::dispatch::CheckAssignmentIDs(a);
}

// Moves a bad claimed file aside; a failure to do so is logged, the caller's error stands.
void FailAside(const std::string& path) {
  if (Status st = RenameClaim(path, kFailed); !st) {
    base::log::Printf("assignment queue: {}", record::telemetry::RedactText(st.error().Message()));
  }
}

// rename(2) that never replaces an existing `to` (EEXIST instead).
Status RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return Ok();
  }
  if (errno != EINVAL && errno != ENOSYS) return Fail(fs::MakePathError("rename", from, errno));
  // A file system without RENAME_NOREPLACE: a hard link fails the same way when `to` exists.
  QV_RETURN_IF_ERROR(fs::Link(from, to));
  return fs::Remove(from);
}

}  // namespace

std::string_view OutcomeName(RecoveredClaim::Outcome o) {
  switch (o) {
    case RecoveredClaim::Outcome::kRequeued: return "requeued";
    case RecoveredClaim::Outcome::kLeft: return "left";
    case RecoveredClaim::Outcome::kFailed: break;
  }
  return "failed";
}

Result<std::optional<Claim>> LocalQueue::Claim(const Context& ctx) const {
  if (ctx.Done()) return Fail(*ctx.Err());
  if (dir_.empty()) return std::optional<assignment::Claim>();
  // The scan waits out a passing shortage of descriptors within ctx, so that a crowded moment
  // delays the queue rather than failing it tick after tick.
  auto paths = fs::RetryTransientResult<std::vector<std::string>>(
      ctx, [&] { return ListSuffix(dir_, kWaiting); });
  if (!paths && fs::IsNotExist(paths.error())) return std::optional<assignment::Claim>();
  if (!paths) return Fail(paths.error().Wrap("scan assignment queue"));
  for (const std::string& path : *paths) {
    auto claim = ClaimPath(ctx, path);
    if (claim) return std::optional<assignment::Claim>(std::move(*claim));
    if (!claim.error().Is(kErrAssignmentAlreadyClaimed)) return Fail(claim.error());
  }
  return std::optional<assignment::Claim>();
}

Result<Claim> LocalQueue::ClaimPath(const Context& ctx, std::string_view path) const {
  const std::string claimed = SwapSuffix(path, kWaiting, kClaimed);
  if (Status st = fs::Rename(path, claimed); !st) {
    if (fs::IsNotExist(st.error())) return Fail(kErrAssignmentAlreadyClaimed);
    return Fail(Wrapf(st.error(), "claim assignment {}: {}", path, st.error()));
  }
  auto a = ReadClaimed(ctx, claimed);
  if (!a) {
    FailAside(claimed);
    return Fail(a.error());
  }
  if (Status st = CheckIDs(*a); !st) {
    FailAside(claimed);
    return Fail(st.error());
  }
  return assignment::Claim{claimed, std::move(*a)};
}

Result<std::vector<Claim>> LocalQueue::Claimed() const {
  std::vector<assignment::Claim> out;
  QV_ASSIGN_OR_RETURN(const std::vector<std::string> paths, ClaimedPaths(dir_));
  for (const std::string& path : paths) {
    auto a = ReadClaimed(Context::Background(), path);
    if (!a || !CheckIDs(*a)) continue;
    out.push_back(assignment::Claim{path, std::move(*a)});
  }
  return out;
}

Status LocalQueue::MarkDone(const assignment::Claim& claim) const {
  return RenameClaim(claim.Path, kDone);
}

Status LocalQueue::MarkFailed(const assignment::Claim& claim) const {
  return RenameClaim(claim.Path, kFailed);
}

Result<std::vector<RecoveredClaim>> LocalQueue::RecoverClaims(
    std::string_view workspace_root) const {
  std::vector<RecoveredClaim> out;
  QV_ASSIGN_OR_RETURN(const std::vector<std::string> paths, ClaimedPaths(dir_));
  for (const std::string& path : paths) {
    RecoveredClaim rc;
    rc.Path = path;
    auto a = ReadClaimed(Context::Background(), path);
    if (!a && fs::IsNotExist(a.error())) continue;
    Status ids = a ? CheckIDs(*a) : Status(Fail(a.error()));
    if (a) rc.DispatchID = a->DispatchID;
    if (!ids) {
      FailAside(path);
      rc.Err = ids.error();
      base::log::Printf("assignment queue claim failed path={} error={}", path,
                        record::telemetry::RedactText(ids.error().Message()));
      out.push_back(std::move(rc));
      continue;
    }
    auto layout = task::capsule::NewLayout(workspace_root, a->TenantID, a->WorkitemID,
                                           a->DispatchID, a->Attempt);
    if (layout && fs::Exists(layout->Root)) {
      rc.Result = RecoveredClaim::Outcome::kLeft;
      base::log::Printf("assignment queue claim left for recovery path={} dispatchId={}", path,
                        a->DispatchID);
      out.push_back(std::move(rc));
      continue;
    }
    const std::string waiting = SwapSuffix(path, kClaimed, kWaiting);
    if (Status st = RenameNoReplace(path, waiting); !st) {
      rc.Err = Wrapf(st.error(), "requeue claimed assignment: {}", st.error());
      FailAside(path);
      base::log::Printf("assignment queue claim failed path={} error={}", path,
                        record::telemetry::RedactText(rc.Err->Message()));
      out.push_back(std::move(rc));
      continue;
    }
    rc.Result = RecoveredClaim::Outcome::kRequeued;
    base::log::Printf("assignment queue claim requeued path={}", path);
    out.push_back(std::move(rc));
  }
  return out;
}

Status RenameClaim(std::string_view path, std::string_view suffix) {
  if (path.empty()) return Fail(Error::New("claim path is required"));
  std::string target(path);
  const size_t slash = target.rfind('/');
  const size_t dot = target.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    target.resize(dot);
  }
  target += suffix;
  QV_RETURN_IF_ERROR(fs::Rename(path, target), "rename assignment marker");
  return Ok();
}

}  // namespace qv::daemon::assignment
