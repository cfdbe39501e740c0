#include "base/process_group.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <optional>

#include "base/fs.h"
#include "base/json.h"
#include "base/proc_stat.h"
#include "base/process.h"

namespace qv::base::process {
namespace {

constexpr std::string_view kRecordExt = ".json";
// Rounds of the member scan of a group whose leader is gone: members may fork while they are
// being killed, and each round kills what the last one missed.
constexpr int kMemberRounds = 5;

std::string RecordPath(std::string_view dir, pid_t pgid) {
  return fs::Join(dir, std::to_string(pgid) + std::string(kRecordExt));
}

std::optional<GroupRecord> ReadRecord(const std::string& path) {
  auto data = fs::ReadFile(path, 4096);
  if (!data) return std::nullopt;
  auto v = json::Parse(*data);
  if (!v || !v->is_object()) return std::nullopt;
  GroupRecord rec;
  const json::Value& p = (*v)["pgid"];
  const json::Value& s = (*v)["session"];
  const json::Value& t = (*v)["startTime"];
  if (!p.is_number_integer() || !s.is_number_integer() || !t.is_number_unsigned()) {
    return std::nullopt;
  }
  const int64_t pgid = p.get<int64_t>(), session = s.get<int64_t>();
  rec.StartTime = t.get<uint64_t>();
  if (pgid <= 1 || pgid > INT32_MAX || session < 0 || session > INT32_MAX || rec.StartTime == 0) {
    return std::nullopt;
  }
  rec.Pgid = static_cast<pid_t>(pgid);
  rec.Session = static_cast<pid_t>(session);
  return rec;
}

// Kills, one by one, the processes that are still of rec's group: in its process group and
// session, started no earlier than its leader. True when there was any.
bool KillLeaderlessGroup(const GroupRecord& rec) {
  bool any = false;
  for (int round = 0; round < kMemberRounds; ++round) {
    auto entries = fs::ReadDir("/proc");
    if (!entries) break;
    bool found = false;
    for (const fs::DirEntry& e : *entries) {
      if (e.Type != fs::FileType::kDir ||
          e.Name.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      const pid_t pid = static_cast<pid_t>(std::stol(e.Name));
      auto st = internal::ReadProcStat(pid);
      if (!st || st->Zombie || st->Pgrp != rec.Pgid || st->Session != rec.Session ||
          st->StartTime < rec.StartTime) {
        continue;
      }
      if (::kill(pid, SIGKILL) == 0) found = true;
    }
    if (!found) break;
    any = true;
  }
  return any;
}

}  // namespace

Result<uint64_t> StartTime(pid_t pid) {
  QV_ASSIGN_OR_RETURN(internal::ProcStat st, internal::ReadProcStat(pid));
  return st.StartTime;
}

Result<GroupRecord> GroupOf(pid_t leader) {
  QV_ASSIGN_OR_RETURN(internal::ProcStat st, internal::ReadProcStat(leader));
  return GroupRecord{.Pgid = leader, .Session = st.Session, .StartTime = st.StartTime};
}

Result<std::string> RecordGroup(std::string_view dir, const GroupRecord& rec) {
  const std::string what = "record process group " + std::to_string(rec.Pgid);
  if (rec.Pgid <= 1 || rec.StartTime == 0) {
    return Fail(Error::New(what + ": no leader start time"));
  }
  QV_RETURN_IF_ERROR(fs::MakeDirs(dir, fs::kDirMode), what);
  json::Value v = {{"pgid", rec.Pgid}, {"session", rec.Session}, {"startTime", rec.StartTime}};
  const std::string path = RecordPath(dir, rec.Pgid);
  QV_RETURN_IF_ERROR(fs::WriteFileAtomic(path, json::Compact(v) + "\n", fs::kFileMode), what);
  return path;
}

Status ForgetGroup(std::string_view dir, pid_t pgid) {
  const std::string path = RecordPath(dir, pgid);
  if (auto st = fs::Remove(path); !st && !fs::IsNotExist(st.error())) return st;
  return Ok();
}

GroupFate EndGroup(const GroupRecord& rec) {
  if (rec.Pgid <= 1) return GroupFate::kGone;
  if (auto leader = internal::ReadProcStat(rec.Pgid)) {
    // A zombie leader keeps its pid and start time: its group is still ours.
    if (leader->StartTime != rec.StartTime) return GroupFate::kReused;
    return ::kill(-rec.Pgid, SIGKILL) == 0 ? GroupFate::kKilled : GroupFate::kGone;
  }
  // The leader is gone. Its group id cannot have been handed out again while members remained,
  // but once they were all gone a new process with the same pid may have started a group of its
  // own: only processes that match the record in every respect are killed.
  return KillLeaderlessGroup(rec) ? GroupFate::kKilled : GroupFate::kGone;
}

Result<std::vector<EndedGroup>> EndRecordedGroups(std::string_view dir) {
  std::vector<EndedGroup> out;
  auto entries = fs::ReadDir(dir);
  if (!entries) {
    if (fs::IsNotExist(entries.error())) return out;
    return Fail(entries.error());
  }
  std::optional<Error> first_err;
  for (const fs::DirEntry& e : *entries) {
    if (e.Type != fs::FileType::kRegular || !e.Name.ends_with(kRecordExt)) continue;
    const std::string path = fs::Join(dir, e.Name);
    if (auto rec = ReadRecord(path)) out.push_back({*rec, EndGroup(*rec)});
    if (auto st = fs::Remove(path); !st && !fs::IsNotExist(st.error()) && !first_err) {
      first_err = st.error();
    }
  }
  if (first_err) return Fail(*first_err);
  return out;
}

}  // namespace qv::base::process
