/*
 * Condenses workflow progress and repository snapshots into one JSON document.
 * BuildRecoverySummary does the pure part, from bytes and records to text; WriteRecoverySummary
 * gathers its inputs from disk and git, calls it, and swaps the result into place. Everything that
 * can fail while gathering or decoding happens before the first write.
 */
#include "record/checkpoint/recovery_summary.h"

#include "base/clock.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/text.h"

namespace qv::record::checkpoint {

namespace fs = base::fs;
namespace json = base::json;

namespace {

// The four keys of the workflow progress file the summary needs.
struct ProgressStep {
  std::string ID;
  std::string State;
  int64_t Attempt = 0;
};

constexpr auto FieldsOf(const ProgressStep*) {
  return json::Fields{
      json::Member{"id", &ProgressStep::ID},
      json::Member{"state", &ProgressStep::State},
      json::Member{"attempt", &ProgressStep::Attempt},
  };
}

struct Progress {
  std::string CurrentStepID;
  std::vector<ProgressStep> Steps;
};

constexpr auto FieldsOf(const Progress*) {
  return json::Fields{
      json::Member{"currentStepId", &Progress::CurrentStepID},
      json::Member{"steps", &Progress::Steps},
  };
}

}  // namespace

Result<std::string> BuildRecoverySummary(std::string_view progress,
                                         const std::vector<RepoSnapshot>& snapshots,
                                         std::string_view active_step_id,
                                         std::string_view created_at) {
  Progress p;
  // Empty input means no progress file and skips the parser, which would reject it as invalid
  // JSON.
  if (!progress.empty()) {
    auto parsed = json::ParseStrict(progress);
    if (!parsed) return Fail(Wrapf(parsed.error(), "decode recovery progress: {}", parsed.error()));
    auto decoded = json::FromValue<Progress>(*parsed);
    if (!decoded)
      return Fail(Wrapf(decoded.error(), "decode recovery progress: {}", decoded.error()));
    p = std::move(*decoded);
  }
  std::string active(active_step_id);
  // The caller's step takes precedence over the one in the progress file.
  if (active.empty()) active = p.CurrentStepID;
  int64_t active_attempt = 0;
  std::vector<std::string> completed;
  for (const ProgressStep& s : p.Steps) {
    if (s.State == "completed" || s.State == "skipped") completed.push_back(s.ID);
    // The loop does not stop at a match, so with duplicate IDs the last attempt counts. With
    // "plan" completed and the active "build" at attempt 2, the result is ["plan"] and 2.
    if (!active.empty() && s.ID == active) active_attempt = s.Attempt;
  }

  json::OrderedValue doc = json::OrderedValue::object();
  doc["schemaVersion"] = kRecoverySummarySchema;
  doc["createdAt"] = created_at;
  if (!active.empty()) doc["activeStepId"] = active;
  // Zero covers both an active step missing from the list and one without an attempt; neither
  // writes the key.
  if (active_attempt != 0) doc["activeStepAttempt"] = active_attempt;
  if (!completed.empty()) doc["completedStepIds"] = completed;
  if (!snapshots.empty()) {
    json::OrderedValue list = json::OrderedValue::array();
    for (const RepoSnapshot& s : snapshots) {
      json::OrderedValue r = json::OrderedValue::object();
      r["name"] = s.Name;
      if (!s.Branch.empty()) r["branch"] = s.Branch;
      if (!s.HeadCommit.empty()) r["headCommit"] = s.HeadCommit;
      // Commits held only in the bundle are saved work, not unsaved changes.
      r["dirty"] = !s.PatchPath.empty() || !s.Untracked.empty();
      list.push_back(std::move(r));
    }
    doc["repos"] = std::move(list);
  }
  return json::Indent(doc);
}

Result<std::string> WriteRecoverySummary(const std::vector<task::repos::PreparedRepo>& repos,
                                         std::string_view active_step_id,
                                         const task::capsule::Layout& layout) {
  std::string progress;
  // Only a missing file counts as no progress; any other read error ends the call.
  if (auto read = fs::ReadFile(fs::Join(layout.StateDir, "sdlc-progress.json")); read) {
    progress = std::move(*read);
  } else if (!fs::IsNotExist(read.error())) {
    return Fail(read.error());
  }
  std::vector<RepoSnapshot> snapshots;
  for (const task::repos::PreparedRepo& repo : repos) {
    QV_ASSIGN_OR_RETURN(Snapshot snap, SnapshotRepo(repo));
    // Just the record is kept, since the summary needs none of the snapshot's other data.
    snapshots.push_back(std::move(snap.Record));
  }
  const std::string created_at = base::text::FormatRFC3339Nano(base::RealClock().Now());
  QV_ASSIGN_OR_RETURN(std::string doc,
                      BuildRecoverySummary(progress, snapshots, active_step_id, created_at));

  QV_RETURN_IF_ERROR(fs::MakeDirs(layout.StateDir, fs::kDirMode));
  const std::string target = fs::Join(layout.StateDir, "recovery-summary.json");
  // The temporary file sits in the target's own directory, so the rename stays within one file
  // system and replaces the old summary in a single step.
  QV_ASSIGN_OR_RETURN(std::string tmp,
                      fs::MakeTempFile(layout.StateDir, ".recovery-summary-*.tmp"));
  Status st = fs::WriteFile(tmp, doc, fs::kSecretMode);
  // Runs only after a complete write, so a reader finds either the earlier summary or the new one,
  // not a partial document.
  if (st) st = fs::Rename(tmp, target);
  if (!st) {
    (void)fs::Remove(tmp);
    // Reports the write or rename error; the result of the cleanup is ignored so that it cannot
    // hide the cause.
    return Fail(st.error());
  }
  return target;
}

}  // namespace qv::record::checkpoint
