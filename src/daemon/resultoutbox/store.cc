#include "daemon/resultoutbox/store.h"

#include <algorithm>
#include <cerrno>

#include "base/crash_point.h"
#include "base/fs.h"
#include "base/fs_retry.h"
#include "base/log.h"

namespace qv::daemon::resultoutbox {

namespace fs = qv::base::fs;
namespace json = qv::base::json;

namespace {

constexpr std::string_view kJsonSuffix = ".json";

// Reads one record file; any failure names what is wrong with it.
Result<Record> ReadRecord(const std::string& path) {
  QV_ASSIGN_OR_RETURN(std::string data, fs::ReadFile(path));
  QV_ASSIGN_OR_RETURN(json::Value v, json::ParseStrict(data));
  if (!v.is_object()) return Fail(Error::New("record is not a JSON object"));
  Record rec;
  auto id = v.find("dispatchId");
  if (id == v.end() || !id->is_number_integer() ||
      (id->is_number_unsigned()
           ? id->get<uint64_t>() > uint64_t(INT64_MAX) || id->get<uint64_t>() == 0
           : id->get<int64_t>() <= 0)) {
    return Fail(Error::New("dispatchId is not a positive integer"));
  }
  rec.DispatchID = id->is_number_unsigned() ? int64_t(id->get<uint64_t>()) : id->get<int64_t>();
  if (auto attempt = v.find("attempt"); attempt != v.end()) {
    if (!attempt->is_number_integer() ||
        (attempt->is_number_unsigned() && attempt->get<uint64_t>() > uint64_t(INT64_MAX))) {
      return Fail(Error::New("attempt is not an integer"));
    }
    rec.Attempt = attempt->get<int64_t>();
  }
  auto frame = v.find("frame");
  if (frame == v.end() || !frame->is_object()) return Fail(Error::New("frame is not an object"));
  rec.Frame = std::move(*frame);
  return rec;
}

// A missing path, or a file where a parent directory should be: nothing is stored there.
bool IsAbsent(const Error& err) {
  const auto* pe = err.As<fs::PathError>();
  return fs::IsNotExist(err) || (pe != nullptr && pe->Err() == ENOTDIR);
}

}  // namespace

std::string EncodeRecord(const Record& rec) {
  std::string out = "{\"dispatchId\":";
  out += std::to_string(rec.DispatchID);
  if (rec.Attempt) {
    out += ",\"attempt\":";
    out += std::to_string(*rec.Attempt);
  }
  out += ",\"frame\":";
  out += json::CompactSorted(rec.Frame);
  out += "}";
  return out;
}

Store::Store(std::string workspace_root) {
  if (!workspace_root.empty()) dir_ = fs::Join(workspace_root, ".outbox", "task-results");
}

std::string Store::Path(int64_t dispatch_id) const {
  return fs::Join(dir_, std::to_string(dispatch_id) + std::string(kJsonSuffix));
}

Status Store::WriteLocked(const Record& rec) {
  // A test build can be made to die here, before the record is on disk.
  base::CrashPoint("outbox.write");
  QV_RETURN_IF_ERROR(fs::MakeDirs(dir_, fs::kPrivateDirMode));
  return fs::WriteFileAtomic(Path(rec.DispatchID), EncodeRecord(rec), fs::kSecretMode);
}

void Store::FlushPendingLocked() {
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (WriteLocked(it->second)) {
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

uint64_t Store::VersionLocked(int64_t dispatch_id) const {
  auto it = versions_.find(dispatch_id);
  return it == versions_.end() ? 0 : it->second;
}

Status Store::Put(int64_t dispatch_id, std::optional<int64_t> attempt, const json::Value& frame,
                  uint64_t* version) {
  return Put(Context::Background(), dispatch_id, attempt, frame, version);
}

Status Store::Put(const Context& ctx, int64_t dispatch_id, std::optional<int64_t> attempt,
                  const json::Value& frame, uint64_t* version) {
  uint64_t mine = 0;
  {
    std::lock_guard lock(mu_);
    if (dispatch_id <= 0) return Fail(Error::New("dispatch id must be positive"));
    Record rec{dispatch_id, attempt, frame, ++last_version_};
    mine = rec.Version;
    versions_[dispatch_id] = mine;
    if (version != nullptr) *version = mine;
    if (dir_.empty()) {
      memory_[dispatch_id] = std::move(rec);
      return Ok();
    }
    FlushPendingLocked();
    // Held in memory from here until it is on disk: readers see it while the write waits.
    pending_[dispatch_id] = std::move(rec);
  }
  // A passing shortage of space or descriptors is waited out before the outcome is left only in
  // memory, where a crash would lose it; the lock is taken for each try, never across a wait. A
  // try finds nothing to do once a newer Put or an acknowledgement has replaced this version.
  // (Records already held are tried once per call.)
  return fs::RetryTransient(ctx, [&]() -> Status {
    std::lock_guard lock(mu_);
    auto it = pending_.find(dispatch_id);
    if (it == pending_.end() || it->second.Version != mine) return Ok();
    QV_RETURN_IF_ERROR(WriteLocked(it->second));
    pending_.erase(it);
    return Ok();
  });
}

Result<std::vector<Record>> Store::List() {
  std::lock_guard lock(mu_);
  std::vector<Record> out;
  if (dir_.empty()) {
    for (const auto& [id, rec] : memory_) out.push_back(rec);
    return out;
  }
  FlushPendingLocked();
  std::map<int64_t, Record> records;
  auto entries = fs::ReadDir(dir_);
  if (!entries) {
    // No directory (also: something that is not a directory where its parent should be) means
    // no record on disk; records held after a failed write are still listed below.
    if (!IsAbsent(entries.error())) return Fail(entries.error());
  } else {
    for (const auto& entry : *entries) {
      const std::string& name = entry.Name;
      if (name.size() < kJsonSuffix.size() || !name.ends_with(kJsonSuffix)) continue;
      // Directories and anything else the store never writes (links among them) are not records.
      if (entry.Type != fs::FileType::kRegular) continue;
      std::string p = fs::Join(dir_, name);
      auto rec = ReadRecord(p);
      if (!rec) {
        base::log::Printf("WARN result outbox record unreadable file={} error={}; moved aside", p,
                          rec.error().Message());
        if (Status st = fs::Rename(p, p + ".corrupt"); !st) {
          base::log::Printf("WARN result outbox record could not be moved aside file={} error={}",
                            p, st.error().Message());
        }
        continue;
      }
      records[rec->DispatchID] = std::move(*rec);
    }
  }
  // Records whose write failed are still outcomes to deliver.
  for (const auto& [id, rec] : pending_) records[id] = rec;
  for (auto& [id, rec] : records) {
    rec.Version = VersionLocked(id);
    out.push_back(std::move(rec));
  }
  return out;
}

Result<bool> Store::Has(int64_t dispatch_id) {
  std::lock_guard lock(mu_);
  return HasLocked(dispatch_id);
}

Result<bool> Store::HasStored(int64_t dispatch_id) {
  std::lock_guard lock(mu_);
  if (pending_.contains(dispatch_id)) return false;
  return HasLocked(dispatch_id);
}

Result<bool> Store::HasLocked(int64_t dispatch_id) {
  if (dir_.empty()) return memory_.contains(dispatch_id);
  if (pending_.contains(dispatch_id)) return true;
  auto info = fs::Lstat(Path(dispatch_id));
  if (!info) {
    if (IsAbsent(info.error())) return false;
    return Fail(info.error());
  }
  return true;
}

Result<std::optional<Record>> Store::Get(int64_t dispatch_id) {
  std::lock_guard lock(mu_);
  const auto& held = dir_.empty() ? memory_ : pending_;
  if (auto it = held.find(dispatch_id); it != held.end()) return std::optional<Record>(it->second);
  if (dir_.empty()) return std::optional<Record>();
  const std::string p = Path(dispatch_id);
  auto info = fs::Lstat(p);
  if (!info) {
    if (IsAbsent(info.error())) return std::optional<Record>();
    return Fail(info.error());
  }
  QV_ASSIGN_OR_RETURN(Record rec, ReadRecord(p), fmt::format("decode {}", p));
  if (rec.DispatchID != dispatch_id) {
    return Fail(Errorf("decode {}: record of dispatch {}", p, rec.DispatchID));
  }
  rec.Version = VersionLocked(dispatch_id);
  return std::optional<Record>(std::move(rec));
}

Status Store::DeleteLocked(int64_t dispatch_id) {
  versions_.erase(dispatch_id);
  if (dir_.empty()) {
    memory_.erase(dispatch_id);
    return Ok();
  }
  pending_.erase(dispatch_id);
  if (Status st = fs::Remove(Path(dispatch_id)); !st && !IsAbsent(st.error())) return st;
  return Ok();
}

Status Store::Delete(int64_t dispatch_id) {
  std::lock_guard lock(mu_);
  return DeleteLocked(dispatch_id);
}

Result<bool> Store::DeleteVersion(int64_t dispatch_id, uint64_t version) {
  std::lock_guard lock(mu_);
  const uint64_t current = VersionLocked(dispatch_id);
  if (current == version) {
    QV_RETURN_IF_ERROR(DeleteLocked(dispatch_id));
    return true;
  }
  if (current != 0) return false;  // stored again since
  // The record of `version` was deleted already; one read back from disk may be there.
  QV_ASSIGN_OR_RETURN(const bool stored, HasLocked(dispatch_id));
  return !stored;
}

}  // namespace qv::daemon::resultoutbox
