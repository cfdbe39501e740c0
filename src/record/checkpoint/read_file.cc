/*
 * Opens a file without following links, compares its size with the limit, then reads it in 64 KiB
 * chunks while checking the limit again. Omissions become nullopt, so a caller can tell them from
 * real errors.
 */
#include "record/checkpoint/read_file.h"

#include <cerrno>

#include "base/fs.h"
#include "base/log.h"
#include "task/capsule/nofollow_file.h"

namespace qv::record::checkpoint {

namespace {

bool Vanished(const Error& err) {
  if (base::fs::IsNotExist(err) || err.Is(task::capsule::kErrPathHasSymlink)) return true;
  // A directory element replaced by a file meanwhile.
  const auto* pe = err.As<base::fs::PathError>();
  return pe != nullptr && pe->Err() == ENOTDIR;
}

void WarnTooLarge(std::string_view path, uint64_t size, int64_t limit) {
  base::log::Logger().Warn("checkpoint leaves out a file larger than its size limit",
                           {{"path", path}, {"bytes", size}, {"limit", limit}});
}

}  // namespace

Result<std::optional<std::string>> ReadCheckpointFile(std::string_view root, std::string_view rel,
                                                      int64_t limit) {
  auto file = task::capsule::OpenFileNoFollow(root, rel);
  if (!file) {
    if (Vanished(file.error())) return std::nullopt;
    return Fail(file.error());
  }
  // A negative limit becomes 0 instead of wrapping to a huge unsigned value; with 0, only an empty
  // file passes.
  const uint64_t max = limit > 0 ? static_cast<uint64_t>(limit) : 0;
  if (file->size() > max) {
    WarnTooLarge(file->Path(), file->size(), limit);
    return std::nullopt;
  }
  std::string data;
  // Reserved only after the size check, so the limit also bounds this allocation.
  data.reserve(static_cast<size_t>(file->size()));
  char buf[64 * 1024];
  for (;;) {
    QV_ASSIGN_OR_RETURN(size_t n, file->Read(buf, sizeof buf));
    if (n == 0) break;
    data.append(buf, n);
    // A file that grows while it is read is held to the same limit.
    if (data.size() > max) {
      WarnTooLarge(file->Path(), data.size(), limit);
      return std::nullopt;
    }
  }
  return data;
}

}  // namespace qv::record::checkpoint
