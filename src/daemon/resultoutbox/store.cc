#include "daemon/resultoutbox/store.h"

#include <algorithm>
#include <cerrno>

#include "base/fs.h"
#include "base/log.h"

namespace qv::daemon::resultoutbox {

namespace fs = qv::base::fs;
namespace json = qv::base::json;

namespace {

constexpr std::string_view kJsonSuffix = ".json";

// Reads one record file; any failure names what is wrong with it.
Result<Record> readRecord(const std::string& path) {
  QV_ASSIGN_OR_RETURN(std::string data, fs::ReadFile(path));
  QV_ASSIGN_OR_RETURN(json::Value v, json::ParseStrict(data));
  if (!v.is_object()) return Fail(Error::New("record is not a JSON object"));
  Record rec;
  auto id = v.find("dispatchId");
  if (id == v.end() || !id->is_number_integer() ||
      (id->is_number_unsigned() ? id->get<uint64_t>() > uint64_t(INT64_MAX) || id->get<uint64_t>() == 0
                                : id->get<int64_t>() <= 0)) {
    return Fail(Error::New("dispatchId is not a positive integer"));
  }
  rec.DispatchID = id->is_number_unsigned() ? int64_t(id->get<uint64_t>()) : id->get<int64_t>();
  auto frame = v.find("frame");
  if (frame == v.end() || !frame->is_object()) return Fail(Error::New("frame is not an object"));
  rec.Frame = std::move(*frame);
  return rec;
}

// A missing path, or a file where a parent directory should be: nothing is stored there.
bool isAbsent(const Error& err) {
  const auto* pe = err.As<fs::PathError>();
  return fs::IsNotExist(err) || (pe != nullptr && pe->err() == ENOTDIR);
}

}  // namespace

std::string EncodeRecord(int64_t dispatch_id, const json::Value& frame) {
  std::string out = "{\"dispatchId\":";
  out += std::to_string(dispatch_id);
  out += ",\"frame\":";
  out += json::CompactSorted(frame);
  out += "}";
  return out;
}

Store::Store(std::string workspace_root) {
  if (!workspace_root.empty()) dir_ = fs::Join(workspace_root, ".outbox", "task-results");
}

std::string Store::path(int64_t dispatch_id) const {
  return fs::Join(dir_, std::to_string(dispatch_id) + std::string(kJsonSuffix));
}

Status Store::writeLocked(int64_t dispatch_id, const json::Value& frame) {
  QV_RETURN_IF_ERROR(fs::MakeDirs(dir_, fs::kPrivateDirMode));
  return fs::WriteFileAtomic(path(dispatch_id), EncodeRecord(dispatch_id, frame), fs::kSecretMode);
}

void Store::flushPendingLocked() {
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (writeLocked(it->first, it->second)) {
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

Status Store::Put(int64_t dispatch_id, const json::Value& frame) {
  std::lock_guard lock(mu_);
  if (dispatch_id <= 0) return Fail(Error::New("dispatch id must be positive"));
  if (dir_.empty()) {
    memory_[dispatch_id] = frame;
    return Ok();
  }
  flushPendingLocked();
  if (Status st = writeLocked(dispatch_id, frame); !st) {
    pending_[dispatch_id] = frame;
    return st;
  }
  pending_.erase(dispatch_id);
  return Ok();
}

Result<std::vector<Record>> Store::List() {
  std::lock_guard lock(mu_);
  std::vector<Record> out;
  if (dir_.empty()) {
    for (const auto& [id, frame] : memory_) out.push_back(Record{id, frame});
    return out;
  }
  flushPendingLocked();
  std::map<int64_t, json::Value> records;
  auto entries = fs::ReadDir(dir_);
  if (!entries) {
    // No directory (also: something that is not a directory where its parent should be) means
    // no record on disk; records held after a failed write are still listed below.
    if (!isAbsent(entries.error())) return Fail(entries.error());
  } else {
    for (const auto& entry : *entries) {
      const std::string& name = entry.name;
      if (name.size() < kJsonSuffix.size() || !name.ends_with(kJsonSuffix)) continue;
      // Directories and anything else the store never writes (links among them) are not records.
      if (entry.type != fs::FileType::kRegular) continue;
      std::string p = fs::Join(dir_, name);
      auto rec = readRecord(p);
      if (!rec) {
        base::log::Printf("WARN result outbox record unreadable file={} error={}; moved aside", p,
                          rec.error().Message());
        if (Status st = fs::Rename(p, p + ".corrupt"); !st) {
          base::log::Printf("WARN result outbox record could not be moved aside file={} error={}",
                            p, st.error().Message());
        }
        continue;
      }
      records[rec->DispatchID] = std::move(rec->Frame);
    }
  }
  // Records whose write failed are still outcomes to deliver.
  for (const auto& [id, frame] : pending_) records[id] = frame;
  for (auto& [id, frame] : records) out.push_back(Record{id, std::move(frame)});
  return out;
}

Result<bool> Store::Has(int64_t dispatch_id) {
  std::lock_guard lock(mu_);
  if (dir_.empty()) return memory_.contains(dispatch_id);
  if (pending_.contains(dispatch_id)) return true;
  auto info = fs::Lstat(path(dispatch_id));
  if (!info) {
    if (isAbsent(info.error())) return false;
    return Fail(info.error());
  }
  return true;
}

Status Store::Delete(int64_t dispatch_id) {
  std::lock_guard lock(mu_);
  if (dir_.empty()) {
    memory_.erase(dispatch_id);
    return Ok();
  }
  pending_.erase(dispatch_id);
  if (Status st = fs::Remove(path(dispatch_id)); !st && !isAbsent(st.error())) return st;
  return Ok();
}

}  // namespace qv::daemon::resultoutbox
