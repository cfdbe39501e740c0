/*
 * Checks how recovery turns what a crashed process left on disk into a state and an action, and
 * what carrying out that action does. The tests build real attempt trees in a temporary root,
 * writing events, snapshots, assignments and upload results, then run the scan, the decision or
 * the apply step on them. Recording fakes stand in for the executor and the uploader, so a test
 * can see what was handed over and choose the status that comes back. Several tests reopen the
 * ledger afterwards, since a decision may also repair or advance the files it was read from.
 */
#include "runtime/recovery/recovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "runtime/capsule/layout.h"
#include "runtime/ledger/ledger.h"

namespace qv::runtime::recovery {
namespace {

namespace fs = base::fs;
namespace json = base::json;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// A workspace root with attempt trees built from event types.
class RecoveryTest : public ::testing::Test {
 protected:
  // Each test gets its own directory, so dispatch IDs need to be unique only within one test.
  void SetUp() override { root_ = std::make_unique<fs::TempDir>(fs::TempDir::New("recovery").value()); }
  std::string root() const { return root_->path(); }

  capsule::Layout layout(const LocalDispatchRef& ref) {
    return capsule::NewLayout(root(), ref.TenantID, ref.WorkitemID, ref.DispatchID, ref.Attempt).value();
  }

  // Appends events of the given types (payloads optional) to the attempt's ledger.
  void events(const LocalDispatchRef& ref, const std::vector<std::pair<std::string, std::string>>& evs) {
    auto l = ledger::Open(layout(ref).StateDir).value();
    ledger::EventIdentity id{ref.TenantID, ref.WorkitemID, ref.DispatchID, ref.Attempt};
    for (const auto& [type, payload] : evs) {
      // An empty payload string means the event is appended with no payload at all, which is
      // different from appending an empty JSON object.
      std::optional<json::Value> p;
      if (!payload.empty()) p = json::Parse(payload).value();
      // The ledger picks the sequence numbers, starting at 1 here, so tests can use the number of
      // appended events as the expected last sequence. A fatal assertion leaves only this helper;
      // the calling test carries on.
      ASSERT_TRUE(l.AppendNext(id, type, "runtime", p)) << type;
    }
  }
  void types(const LocalDispatchRef& ref, std::vector<std::string> ts) {
    std::vector<std::pair<std::string, std::string>> evs;
    for (auto& t : ts) evs.emplace_back(t, "");
    events(ref, evs);
  }
  // Writes the assignment straight into the state directory instead of going through
  // PublishAttempt, so tests of the apply step do not depend on publishing. The fixed checkpoint
  // of 5 lets them see that a resume keeps the stored value.
  void storeAssignment(const LocalDispatchRef& ref, std::string mode = "") {
    protocol::dispatch::DispatchAssignment a;
    a.DispatchID = ref.DispatchID;
    a.TenantID = ref.TenantID;
    a.WorkitemID = ref.WorkitemID;
    a.Attempt = ref.Attempt;
    a.Recovery.Mode = mode;
    a.Recovery.CheckpointSeq = 5;
    ASSERT_TRUE(fs::MakeDirs(layout(ref).StateDir));
    ASSERT_TRUE(fs::WriteFile(fs::Join(layout(ref).StateDir, "assignment.json"),
                              protocol::dispatch::MarshalAssignment(a)));
  }
  void file(const std::string& path, const std::string& content) {
    ASSERT_TRUE(fs::MakeDirs(fs::Dir(path)));
    ASSERT_TRUE(fs::WriteFile(path, content));
  }

  std::unique_ptr<fs::TempDir> root_;
};

// Keeps a copy of each assignment and decision in call order, so the last element belongs to the
// latest call. Calls are recorded even when result is set to a failure.
struct RecordingExecutor : DispatchExecutor {
  Status ExecuteRecoveredDispatch(const Context&, const DispatchAssignment& a,
                                  const Decision& d) override {
    assignments.push_back(a);
    decisions.push_back(d);
    return result;
  }
  std::vector<DispatchAssignment> assignments;
  std::vector<Decision> decisions;
  Status result = Ok();
};

// Options holds a plain pointer to this fake, so a test may change result between two calls and
// the next upload returns the new status.
struct RecordingUploader : Uploader {
  Status ResumeUpload(const Context&, const LocalDispatchRef& ref) override {
    refs.push_back(ref);
    return result;
  }
  std::vector<LocalDispatchRef> refs;
  Status result = Ok();
};

TEST(RecoveryTablesTest, DeriveAndAct) {
  EXPECT_EQ(internal::DeriveRunState({}), "assigned");
  // The second agent.started lifts the earlier step.blocked, and agent.message after it changes
  // nothing, so the state is running and not blocked.
  EXPECT_EQ(internal::DeriveRunState({"dispatch.assigned", "workspace.created", "agent.started",
                                      "step.blocked", "agent.started", "agent.message"}),
            "running");
  // A failed upload still counts as uploading, which leads to another upload try and not to
  // running the agent again.
  EXPECT_EQ(internal::DeriveRunState({"upload.started", "upload.failed"}), "uploading");
  EXPECT_EQ(internal::DeriveRunState({"artifact.hashed"}), "collecting");
  EXPECT_EQ(internal::DeriveRunState({"dispatch.cancelled"}), "cancelled");

  // The done flag says whether the upload is already finished. It decides the outcome for
  // completed: true publishes the result, false goes back to the upload.
  struct Case {
    std::string state;
    bool done;
    std::string action;
  };
  std::vector<Case> cases = {
      {"failed", false, "reconcile"},       {"blocked", false, "reconcile"},
      {"timed_out", false, "reconcile"},    {"paused", false, "none"},
      {"running", false, "resume_agent"},   {"collecting", false, "resume_agent"},
      {"recovering", false, "resume_agent"}, {"assigned", false, "restart_prepare"},
      {"preparing", false, "restart_prepare"}, {"package_ready", false, "restart_prepare"},
      {"workspace_ready", false, "restart_prepare"}, {"uploading", true, "resume_upload"},
      {"completed", true, "publish_result"}, {"completed", false, "resume_upload"},
      {"cancelled", false, "skip_cancelled"}, {"Running", false, "none"},
      {"cleaned", false, "none"},
  };
  // State names are matched with their case, so Running falls through to none while running
  // resumes the agent. The state is printed on failure because the loop shares one line.
  for (const auto& c : cases) EXPECT_EQ(internal::ActionFor(c.state, c.done), c.action) << c.state;
}

TEST_F(RecoveryTest, ScanOrderAndSkippedPaths) {
  // A root without a tenant directory is an empty scan and not an error, unlike the missing root
  // further down.
  EXPECT_THAT(ScanDispatches({.WorkspacesRoot = root()}).value(), ElementsAre());
  // Chosen to pin byte order: the dot in .9 sorts before the 2, and attempt-10 sorts before
  // attempt-2 because 1 comes before 2. A numeric sort would swap the last two.
  LocalDispatchRef a2{"1", "2", "3", 2}, a10{"1", "2", "3", 10}, dot{"1", ".9", "4", 1};
  types(a2, {"dispatch.assigned"});
  types(a10, {"agent.started"});
  types(dot, {"dispatch.completed"});
  // These three directories must not show up: attempt-0 is not a positive number, attempt-x has no
  // digits and other lacks the prefix. That is why the scan below yields three entries and not
  // six.
  ASSERT_TRUE(fs::MakeDirs(fs::Join(root(), "t/1/workitems/2/dispatches/3/attempt-0")));
  ASSERT_TRUE(fs::MakeDirs(fs::Join(root(), "t/1/workitems/2/dispatches/3/attempt-x")));
  ASSERT_TRUE(fs::MakeDirs(fs::Join(root(), "t/1/workitems/2/dispatches/3/other")));
  auto ds = ScanDispatches({.WorkspacesRoot = root()}).value();
  ASSERT_EQ(ds.size(), 3u);
  EXPECT_EQ(ds[0].Ref, dot);
  EXPECT_EQ(ds[0].Action, "resume_upload");
  EXPECT_EQ(ds[1].Ref, a10);
  EXPECT_EQ(ds[1].Action, "resume_agent");
  EXPECT_EQ(ds[2].Ref, a2);
  EXPECT_EQ(ds[2].Action, "restart_prepare");
  EXPECT_FALSE(ScanDispatches({}));

  // The dot-directory's stored assignment names the workitem without the dot.
  LocalDispatchRef stored = dot;
  stored.WorkitemID = "9";
  protocol::dispatch::DispatchAssignment a;
  a.DispatchID = "4";
  a.TenantID = "1";
  a.WorkitemID = "9";
  a.Attempt = 1;
  file(fs::Join(layout(dot).StateDir, "assignment.json"), protocol::dispatch::MarshalAssignment(a));
  // The file was just written where the loader looks, so the failure comes from comparing 9 with
  // .9 and not from a missing assignment. The directory name is compared as it stands, with the
  // dot.
  auto loaded = LoadAssignment(root(), dot);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Message(), "assignment envelope identity mismatch");
}

TEST_F(RecoveryTest, SnapshotsAndLedgerStates) {
  Options opts{.WorkspacesRoot = root()};
  // No events and no snapshot: assigned, and a zero snapshot is written.
  LocalDispatchRef empty{"1", "2", "3", 1};
  ASSERT_TRUE(fs::MakeDirs(layout(empty).StateDir));
  auto d = RecoverDispatch(Context::Background(), empty, opts).value();
  EXPECT_EQ(d.State, "assigned");
  EXPECT_EQ(d.Action, "restart_prepare");
  auto snap = ledger::Rebuild(layout(empty).StateDir).value().Snapshot;
  EXPECT_EQ(snap.RunState, "assigned");
  EXPECT_EQ(snap.LastSeq, 0);

  // A snapshot naming a state wins and nothing is written.
  LocalDispatchRef snapped{"1", "2", "4", 1};
  types(snapped, {"agent.started", "upload.failed"});
  auto l = ledger::Open(layout(snapped).StateDir).value();
  // The ledger holds only two events, so a last sequence of 9 in the decision can have come only
  // from the snapshot.
  ASSERT_TRUE(l.WriteSnapshot(9, "paused"));
  d = RecoverDispatch(Context::Background(), snapped, opts).value();
  EXPECT_EQ(d.State, "paused");
  EXPECT_EQ(d.LastSeq, 9);
  EXPECT_EQ(d.Action, "none");

  // An empty snapshot state: derived from the events and written with the highest sequence.
  LocalDispatchRef derived{"1", "2", "5", 1};
  types(derived, {"agent.started", "upload.started", "upload.failed"});
  // Sequence 1 with an empty state gives recovery nothing to continue from. The three events are
  // read from the start, and the snapshot moves from 1 to 3.
  ASSERT_TRUE(ledger::Open(layout(derived).StateDir).value().WriteSnapshot(1, ""));
  d = RecoverDispatch(Context::Background(), derived, opts).value();
  EXPECT_EQ(d.State, "uploading");
  EXPECT_EQ(d.Action, "resume_upload");
  snap = ledger::Rebuild(layout(derived).StateDir).value().Snapshot;
  EXPECT_EQ(snap.RunState, "uploading");
  EXPECT_EQ(snap.LastSeq, 3);

  // Completed: publish only when the upload is recorded as done.
  LocalDispatchRef done{"1", "2", "6", 1};
  types(done, {"dispatch.completed"});
  file(fs::Join(layout(done).StateDir, "upload-state.json"),
       R"({"state":"uploaded","updatedAt":"2026-12-14T10:00:00Z"})");
  EXPECT_EQ(RecoverDispatch(Context::Background(), done, opts)->Action, "publish_result");
  // The ledger is not touched between the two calls; only this file changes. The switch from
  // publishing back to uploading therefore shows that the upload state is read afresh for each
  // decision.
  file(fs::Join(layout(done).StateDir, "upload-state.json"),
       R"({"state":"terminal_failure","updatedAt":"2026-12-14T10:00:00Z"})");
  EXPECT_EQ(RecoverDispatch(Context::Background(), done, opts)->Action, "resume_upload");

  // The ledger's last upload event tells too: a result with nothing to upload has no upload
  // state, and an upload that recovery finished once is not finished (and recorded) again.
  struct Case {
    std::vector<std::string> types;
    std::string action;
  };
  // What counts is the last upload event, not whether upload.completed occurs at all. In the third
  // row upload.started follows it, so the upload is open again, and in the fourth upload.failed
  // has the same effect. The place of dispatch.completed does not matter, as the first two rows
  // show.
  const std::vector<Case> cases = {
      {{"upload.started", "upload.completed", "dispatch.completed"}, "publish_result"},
      {{"dispatch.completed", "upload.completed"}, "publish_result"},
      {{"upload.completed", "upload.started", "dispatch.completed"}, "resume_upload"},
      {{"upload.completed", "upload.failed", "dispatch.completed"}, "resume_upload"},
  };
  // Starts at 10 to stay clear of dispatches 3 to 6, which already exist under this root.
  int n = 10;
  for (const Case& c : cases) {
    LocalDispatchRef ref{"1", "2", std::to_string(n++), 1};
    types(ref, c.types);
    // Placing the snapshot at the last event fixes the state to completed in every row, so the
    // action can differ only through the order of the upload events.
    ASSERT_TRUE(ledger::Open(layout(ref).StateDir)
                    .value()
                    .WriteSnapshot(static_cast<int64_t>(c.types.size()), "completed"));
    EXPECT_EQ(RecoverDispatch(Context::Background(), ref, opts)->Action, c.action)
        << base::text::Join(c.types, ",");
  }
}

// A snapshot behind its ledger (the process died between an event and the snapshot that follows
// it) is carried on by the later events: an agent that started is resumed, not prepared again.
TEST_F(RecoveryTest, ALaggingSnapshotIsCarriedOnByLaterEvents) {
  Options opts{.WorkspacesRoot = root()};
  struct Case {
    std::vector<std::string> types;
    int64_t snapshot_seq;
    std::string snapshot_state;
    std::string state, action;
  };
  // In the first row event 3 lies past the snapshot at 2 and turns preparing into running. In the
  // second, event 3 is one that does not change the state, so paused stays while the sequence
  // still moves to 3. In the third the snapshot is already level with the ledger and nothing is
  // carried on.
  const std::vector<Case> cases = {
      {{"dispatch.assigned", "dispatch.prepare_started", "agent.started"}, 2, "preparing",
       "running", "resume_agent"},
      {{"agent.started", "step.started", "guidance.received"}, 2, "paused", "paused", "none"},
      {{"dispatch.assigned", "dispatch.prepare_started"}, 2, "preparing", "preparing",
       "restart_prepare"},
  };
  int n = 0;
  for (const Case& c : cases) {
    LocalDispatchRef ref{"1", "2", "lag-" + std::to_string(++n), 1};
    types(ref, c.types);
    ASSERT_TRUE(ledger::Open(layout(ref).StateDir).value().WriteSnapshot(c.snapshot_seq,
                                                                          c.snapshot_state));
    auto d = RecoverDispatch(Context::Background(), ref, opts).value();
    EXPECT_EQ(d.State, c.state) << n;
    EXPECT_EQ(d.Action, c.action) << n;
    EXPECT_EQ(d.LastSeq, static_cast<int64_t>(c.types.size())) << n;
    // The stored snapshot must catch up as well as the returned decision, or the next start would
    // begin from the old sequence again.
    auto snap = ledger::Rebuild(layout(ref).StateDir).value().Snapshot;
    EXPECT_EQ(snap.RunState, c.state) << n;
    EXPECT_EQ(snap.LastSeq, static_cast<int64_t>(c.types.size())) << n;
  }
}

// An attempt's tree appears with its assignment already inside: a fresh one is staged beside the
// attempt and renamed into place (an earlier try's leftover staging removed), an existing one only
// has its assignment replaced. The copy is private and indented.
TEST_F(RecoveryTest, PublishAttemptShowsNoTreeWithoutItsAssignment) {
  LocalDispatchRef ref{"t", "w", "d1", 1};
  protocol::dispatch::DispatchAssignment a;
  a.TenantID = "t";
  a.WorkitemID = "w";
  a.DispatchID = "d1";
  a.Attempt = 1;
  const std::string staging = fs::Join(fs::Dir(layout(ref).Root), ".attempt-1.staging");
  // A leftover inside the staging directory, so publishing has to clear it before it can stage
  // there. If it were kept, junk would be renamed into the new attempt along with the state
  // directory.
  file(fs::Join(staging, "state", "junk"), "left by a crash");

  ASSERT_TRUE(PublishAttempt(root(), a));
  EXPECT_FALSE(fs::Exists(staging));
  const std::string path = AssignmentPath(root(), ref).value();
  EXPECT_EQ(fs::Stat(path).value().mode, 0600u);
  const std::string raw = fs::ReadFile(path).value();
  // Compares raw text, as parsing would hide the key order, the two-space indent and the closing
  // newline.
  EXPECT_TRUE(raw.starts_with("{\n  \"dispatchId\": \"d1\",\n")) << raw;
  EXPECT_TRUE(raw.ends_with("}\n"));
  json::Value v = json::Value::parse(raw);
  // None of these sections was filled in above, yet each must appear as an object and not be left
  // out or written as null.
  for (const char* key :
       {"taskPackageRef", "agentSelection", "runtimePolicy", "uploadPolicy", "serverLease"}) {
    EXPECT_TRUE(v[key].is_object()) << key;
  }
  EXPECT_EQ(v["recovery"], json::Value::object());
  // An unset token leaves its key out altogether, unlike the sections above.
  EXPECT_FALSE(v.contains("dispatchMcpToken"));
  EXPECT_EQ(LoadAssignment(root(), ref).value().DispatchID, "d1");
  // Publishing writes no events, so recovery sees a fresh attempt in state assigned and prepares
  // it from the start.
  auto d = RecoverDispatch(Context::Background(), ref, Options{.WorkspacesRoot = root()}).value();
  EXPECT_EQ(d.Action, "restart_prepare");

  // A tree that exists keeps what it holds; its assignment is replaced, also a wider-mode one.
  file(fs::Join(layout(ref).WorkspaceDir, "work.txt"), "kept");
  // Widened on purpose: the check for 0600 after the second publish fails if the old file's mode
  // is carried over to the replacement.
  ASSERT_TRUE(fs::Chmod(path, 0644));
  a.Recovery.Mode = "LOCAL_RECOVERY";
  ASSERT_TRUE(PublishAttempt(root(), a));
  EXPECT_EQ(fs::ReadFile(fs::Join(layout(ref).WorkspaceDir, "work.txt")).value(), "kept");
  EXPECT_EQ(LoadAssignment(root(), ref).value().Recovery.Mode, "LOCAL_RECOVERY");
  EXPECT_EQ(fs::Stat(path).value().mode, 0600u);

  // The dispatch ID becomes a path element, so one that climbs out of its directory has to be
  // refused.
  a.DispatchID = "../x";
  EXPECT_FALSE(PublishAttempt(root(), a));
}

TEST_F(RecoveryTest, TornTailIsReadableButABlankLineIsCorrupt) {
  Options opts{.WorkspacesRoot = root()};
  LocalDispatchRef torn{"1", "2", "3", 1};
  types(torn, {"dispatch.assigned", "agent.started"});
  std::string events = fs::Join(layout(torn).StateDir, "events.jsonl");
  std::string data = fs::ReadFile(events).value();
  // The added record stops inside a key and has no newline, as when a write is cut short. It would
  // have been event 3, so a last sequence of 2 shows that it was not counted.
  ASSERT_TRUE(fs::WriteFile(events, data + R"({"eventId":"3:3","seq":3,"ty)"));
  auto d = RecoverDispatch(Context::Background(), torn, opts).value();
  EXPECT_EQ(d.State, "running");
  EXPECT_EQ(d.Action, "resume_agent");
  EXPECT_EQ(d.LastSeq, 2);
  // The snapshot was written, and the torn tail is gone for the next append.
  EXPECT_EQ(ledger::Rebuild(layout(torn).StateDir).value().Snapshot.RunState, "running");
  // The file must match its earlier bytes exactly. With the partial record still there, the next
  // append would continue on the same line and spoil a good event.
  EXPECT_EQ(fs::ReadFile(events).value(), data);

  LocalDispatchRef blank{"1", "2", "4", 1};
  types(blank, {"dispatch.assigned"});
  std::string bevents = fs::Join(layout(blank).StateDir, "events.jsonl");
  std::string bdata = fs::ReadFile(bevents).value();
  // The blank line ends with a newline, so it counts as a whole record that cannot be decoded and
  // not as a torn tail. It comes first, so the sequence is 0 even though a valid event follows.
  ASSERT_TRUE(fs::WriteFile(bevents, "\n" + bdata));
  // Corruption comes back as a decision with its Error filled in, not as a failed call, which is
  // why value() can be used here.
  d = RecoverDispatch(Context::Background(), blank, opts).value();
  EXPECT_EQ(d.State, "failed");
  EXPECT_EQ(d.Action, "repair_corrupt");
  EXPECT_THAT(d.Error, StartsWith("decode event: "));
  EXPECT_EQ(d.LastSeq, 0);
}

TEST_F(RecoveryTest, LatestPinnedSession) {
  LocalDispatchRef ref{"1", "2", "3", 1};
  // Of the three pins only the first is usable: the second has an empty session and the third a
  // number where a string is needed. Provider and session are taken together, so the provider of a
  // skipped pin must not replace the earlier one.
  events(ref, {{"agent.started", ""},
               {"agent.session_pinned", R"({"provider":"claude","sessionId":"s-1"})"},
               {"agent.session_pinned", R"({"provider":"codex","sessionId":""})"},
               {"agent.session_pinned", R"({"provider":"x","sessionId":5})"}});
  auto d = RecoverDispatch(Context::Background(), ref, {.WorkspacesRoot = root()}).value();
  EXPECT_EQ(d.Provider, "claude");
  EXPECT_EQ(d.SessionID, "s-1");
}

TEST_F(RecoveryTest, ApplyResumeAgentKeepsInteractions) {
  RecordingExecutor exec;
  Options opts{.WorkspacesRoot = root(), .Executor = &exec};
  struct Case {
    std::string stored_mode, want_mode;
  };
  // An empty mode and RECOVERY both become LOCAL_RECOVERY, while the two interaction modes stay as
  // stored, including their letter case.
  std::vector<Case> cases = {{"", "LOCAL_RECOVERY"},
                             {"RECOVERY", "LOCAL_RECOVERY"},
                             {"side_interaction", "side_interaction"},
                             {"COMMENT_INTERACTION", "COMMENT_INTERACTION"}};
  int64_t id = 10;
  for (const auto& c : cases) {
    LocalDispatchRef ref{"1", "2", std::to_string(id++), 1};
    storeAssignment(ref, c.stored_mode);
    Decision d{.Ref = ref, .State = "running", .Action = "resume_agent", .Provider = "claude",
               .SessionID = "s-9"};
    ASSERT_TRUE(ApplyDecision(Context::Background(), opts, d));
    const auto& a = exec.assignments.back();
    EXPECT_EQ(a.Recovery.Mode, c.want_mode);
    EXPECT_EQ(a.Recovery.SourceDispatchID, ref.DispatchID);
    EXPECT_EQ(a.Recovery.Provider, "claude");
    EXPECT_EQ(a.Recovery.SessionID, "s-9");
    // The decision sets no checkpoint, so 5 must come from the stored assignment. Provider and
    // session above come from the decision.
    EXPECT_EQ(a.Recovery.CheckpointSeq, 5);
    // Holds for the interaction modes too. For the side interaction that is because the source was
    // set to the attempt's own dispatch ID.
    EXPECT_TRUE(IsLocalRecovery(a)) << c.stored_mode;
  }
  // restart_prepare passes the stored assignment unchanged.
  LocalDispatchRef ref{"1", "2", "20", 1};
  storeAssignment(ref, "SIDE_INTERACTION");
  ASSERT_TRUE(ApplyDecision(Context::Background(), opts, {.Ref = ref, .Action = "restart_prepare"}));
  // The source stays empty here, so the same side interaction that counts as local recovery after
  // a resume does not count after a restart.
  EXPECT_EQ(exec.assignments.back().Recovery.SourceDispatchID, "");
  EXPECT_FALSE(IsLocalRecovery(exec.assignments.back()));

  // Missing implementations.
  EXPECT_EQ(ApplyDecision(Context::Background(), {.WorkspacesRoot = root()},
                          {.Ref = ref, .Action = "resume_agent"})
                .error()
                .Message(),
            "recovery executor is required for action resume_agent");
  EXPECT_EQ(ApplyDecision(Context::Background(), {.WorkspacesRoot = root()},
                          {.Ref = ref, .Action = "resume_upload"})
                .error()
                .Message(),
            "recovery uploader is required for action resume_upload");
  // Reconcile needs neither an executor, an uploader nor a root, so even empty options succeed.
  EXPECT_TRUE(ApplyDecision(Context::Background(), {}, {.Ref = ref, .Action = "reconcile"}));
}

TEST(IsLocalRecoveryTest, Table) {
  struct Case {
    std::string mode, source;
    bool want;
  };
  // The assignment's own dispatch is 7. LOCAL_RECOVERY matches in either letter case whatever the
  // source is, while SIDE_INTERACTION needs source 7 and fails for 6 or none. RECOVERY is not
  // enough even when the source matches.
  std::vector<Case> cases = {{"LOCAL_RECOVERY", "", true},  {"local_recovery", "99", true},
                             {"SIDE_INTERACTION", "7", true}, {"SIDE_INTERACTION", "6", false},
                             {"SIDE_INTERACTION", "", false}, {"RECOVERY", "7", false},
                             {"", "7", false}};
  for (const auto& c : cases) {
    DispatchAssignment a;
    a.DispatchID = "7";
    a.Recovery.Mode = c.mode;
    a.Recovery.SourceDispatchID = c.source;
    EXPECT_EQ(IsLocalRecovery(a), c.want) << c.mode << " " << c.source;
  }
}

TEST_F(RecoveryTest, ResumeUploadClosesTheLedger) {
  RecordingUploader up;
  Options opts{.WorkspacesRoot = root(), .Uploader = &up};

  // Without a closing event: upload.completed then dispatch.completed, snapshot at the latter.
  LocalDispatchRef open{"1", "2", "3", 1};
  types(open, {"agent.started", "upload.failed"});
  // The finish step reads this file: its content becomes the payload of dispatch.completed and its
  // state becomes the snapshot's state.
  file(fs::Join(layout(open).ResultDir, "runtime-result.json"), R"({"state":"completed"})");
  ASSERT_TRUE(ApplyDecision(Context::Background(), opts, {.Ref = open, .Action = "resume_upload"}));
  auto rebuilt = ledger::Rebuild(layout(open).StateDir).value();
  // Two events were there before and two are added, in this order, so the closing event is number
  // 4 and the snapshot points at it.
  ASSERT_EQ(rebuilt.Events.size(), 4u);
  EXPECT_EQ(rebuilt.Events[2].Type, "upload.completed");
  EXPECT_EQ(rebuilt.Events[3].Type, "dispatch.completed");
  EXPECT_EQ(rebuilt.Events[3].Payload.text, R"({"state":"completed"})");
  EXPECT_EQ(rebuilt.Snapshot.LastSeq, 4);
  EXPECT_EQ(rebuilt.Snapshot.RunState, "completed");

  // With one: only upload.completed; the snapshot keeps its sequence.
  LocalDispatchRef closed{"1", "2", "4", 1};
  types(closed, {"dispatch.completed"});
  ASSERT_TRUE(ledger::Open(layout(closed).StateDir).value().WriteSnapshot(1, "uploading"));
  // The state differs from the closing event on purpose. The snapshot ends as failed, so its state
  // is taken from the result file and not from dispatch.completed.
  file(fs::Join(layout(closed).ResultDir, "runtime-result.json"), R"({"state":"failed"})");
  ASSERT_TRUE(ApplyDecision(Context::Background(), opts, {.Ref = closed, .Action = "resume_upload"}));
  rebuilt = ledger::Rebuild(layout(closed).StateDir).value();
  ASSERT_EQ(rebuilt.Events.size(), 2u);
  EXPECT_EQ(rebuilt.Events[1].Type, "upload.completed");
  // The added upload.completed is event 2, yet the snapshot stays at 1, the sequence of the
  // closing event.
  EXPECT_EQ(rebuilt.Snapshot.LastSeq, 1);
  EXPECT_EQ(rebuilt.Snapshot.RunState, "failed");

  // A failed upload leaves the ledger alone; a result without a state fails the finish.
  up.result = Fail(Error::New("server down"));
  LocalDispatchRef failing{"1", "2", "5", 1};
  types(failing, {"upload.failed"});
  auto st = ApplyDecision(Context::Background(), opts, {.Ref = failing, .Action = "resume_upload"});
  EXPECT_EQ(st.error().Message(), "server down");
  EXPECT_EQ(ledger::Rebuild(layout(failing).StateDir).value().Events.size(), 1u);
  up.result = Ok();
  // Same attempt again, now with an upload that succeeds, so the error can come only from the
  // empty state in the result.
  file(fs::Join(layout(failing).ResultDir, "runtime-result.json"), R"({"state":""})");
  EXPECT_EQ(ApplyDecision(Context::Background(), opts, {.Ref = failing, .Action = "resume_upload"})
                .error()
                .Message(),
            "runtime result state is required");

  // RecoverDispatch calls a given uploader at once for resume_upload.
  RecordingUploader eager;
  // A failing uploader makes the call itself fail, with no decision returned. RecoverDispatch puts
  // its own prefix before the message, whereas ApplyDecision above passes the uploader's message
  // on as it is.
  eager.result = Fail(Error::New("nope"));
  LocalDispatchRef up_ref{"1", "2", "6", 1};
  types(up_ref, {"upload.started"});
  auto d = RecoverDispatch(Context::Background(), up_ref, {.WorkspacesRoot = root(), .Uploader = &eager});
  EXPECT_EQ(d.error().Message(), "resume upload: nope");
}

}  // namespace
}  // namespace qv::runtime::recovery
