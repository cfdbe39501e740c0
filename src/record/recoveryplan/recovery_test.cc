#include "record/recoveryplan/recovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "task/capsule/layout.h"
#include "record/ledger/ledger.h"

namespace qv::record::recoveryplan {
namespace {

namespace fs = base::fs;
namespace json = base::json;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// A workspace root with attempt trees built from event types.
class RecoveryTest : public ::testing::Test {
 protected:
  // A new root for each test lets tests reuse identities such as 1/2/3 without meeting one
  // another's ledgers.
  void SetUp() override {
    root_ = std::make_unique<fs::TempDir>(fs::TempDir::New("recovery").value());
  }
  std::string Root() const { return root_->Path(); }

  // Resolves paths through the same NewLayout that recovery's own contract refers to, so tests and
  // code agree on where files lie. The value is taken unchecked, so pass a valid identity; tests
  // of refused ones such as "../x" hand the reference straight to the function under test.
  task::capsule::Layout Layout(const LocalDispatchRef& ref) {
    return task::capsule::NewLayout(Root(), ref.TenantID, ref.WorkitemID, ref.DispatchID,
                                    ref.Attempt)
        .value();
  }

  // Appends events of the given types (payloads optional) to the attempt's ledger.
  void Events(const LocalDispatchRef& ref,
              const std::vector<std::pair<std::string, std::string>>& evs) {
    // Reopening on each call lets a test append in several steps. AppendNext numbers the events
    // itself, from 1 in an empty ledger, so three types end at sequence 3; the sequences expected
    // below count on that.
    auto l = ledger::Open(Layout(ref).StateDir).value();
    ledger::EventIdentity id{ref.TenantID, ref.WorkitemID, ref.DispatchID, ref.Attempt};
    for (const auto& [type, payload] : evs) {
      // An empty payload string means an event with no payload at all, as opposed to one holding
      // an empty value.
      std::optional<json::Value> p;
      if (!payload.empty()) p = json::Parse(payload).value();
      // A fatal assertion in a helper leaves the helper but not the test that called it, so a
      // failed append can be followed by further failures; the first one reported is the cause.
      ASSERT_TRUE(l.AppendNext(id, type, "runtime", p)) << type;
    }
  }
  // Shorthand for events whose payload does not matter. An empty list appends nothing.
  void Types(const LocalDispatchRef& ref, std::vector<std::string> ts) {
    std::vector<std::pair<std::string, std::string>> evs;
    for (auto& t : ts) evs.emplace_back(t, "");
    Events(ref, evs);
  }
  // Writes the assignment directly, without PublishAttempt, so that tests of ApplyDecision depend
  // on loading alone. The identity is copied from the reference because LoadAssignment refuses a
  // file that names another attempt.
  void StoreAssignment(const LocalDispatchRef& ref, std::string mode = "") {
    task::dispatch::DispatchAssignment a;
    a.DispatchID = ref.DispatchID;
    a.TenantID = ref.TenantID;
    a.WorkitemID = ref.WorkitemID;
    a.Attempt = ref.Attempt;
    a.Recovery.Mode = mode;
    // An arbitrary marker: the resume test expects 5 to come back, which shows that recovery
    // changes some fields of the stored record and does not build a new one.
    a.Recovery.CheckpointSeq = 5;
    ASSERT_TRUE(fs::MakeDirs(Layout(ref).StateDir));
    ASSERT_TRUE(fs::WriteFile(fs::Join(Layout(ref).StateDir, "assignment.json"),
                              task::dispatch::MarshalAssignment(a)));
  }
  // Creates the parent directories and replaces an earlier file, so a test can change a state file
  // between two decisions on the same attempt.
  void File(const std::string& path, const std::string& content) {
    ASSERT_TRUE(fs::MakeDirs(fs::Dir(path)));
    ASSERT_TRUE(fs::WriteFile(path, content));
  }

  std::unique_ptr<fs::TempDir> root_;
};

// Keeps a copy of what ApplyDecision hands over, so that the rewritten assignment can be inspected
// after the call. Nothing is executed.
struct RecordingExecutor : DispatchExecutor {
  Status ExecuteRecoveredDispatch(const Context&, const DispatchAssignment& a,
                                  const Decision& d) override {
    Assignments.push_back(a);
    Decisions.push_back(d);
    return Result;
  }
  std::vector<DispatchAssignment> Assignments;
  std::vector<Decision> Decisions;
  Status Result = Ok();
};

// Stands in for the daemon's upload. Tests set Result between calls to make the same uploader fail
// and then succeed.
struct RecordingUploader : Uploader {
  Status ResumeUpload(const Context&, const LocalDispatchRef& ref) override {
    Refs.push_back(ref);
    return Result;
  }
  std::vector<LocalDispatchRef> Refs;
  Status Result = Ok();
};

// Checks the two pure tables that the file-based tests rest on: event types to run state, and run
// state to action.
TEST(RecoveryTablesTest, DeriveAndAct) {
  EXPECT_EQ(internal::DeriveRunState({}), "assigned");
  // The last event that names a state decides: agent.started after step.blocked brings the attempt
  // back to "running", and agent.message, which names none, leaves it there.
  EXPECT_EQ(internal::DeriveRunState({"dispatch.assigned", "workspace.created", "agent.started",
                                      "step.blocked", "agent.started", "agent.message"}),
            "running");
  // A failed upload does not fail the attempt. It stays "uploading", which the table below turns
  // into another upload instead of a settlement with the server.
  EXPECT_EQ(internal::DeriveRunState({"upload.started", "upload.failed"}), "uploading");
  EXPECT_EQ(internal::DeriveRunState({"artifact.hashed"}), "collecting");
  EXPECT_EQ(internal::DeriveRunState({"dispatch.cancelled"}), "cancelled");

  struct Case {
    std::string State;
    bool Done;
    std::string Action;
  };
  // The upload flag matters for "completed", where it separates publishing from uploading again;
  // "uploading" with the flag set still resumes the upload. State names are compared exactly, so
  // "Running" gives "none", as does a state without an action such as "cleaned".
  std::vector<Case> cases = {
      {"failed", false, "reconcile"},
      {"blocked", false, "reconcile"},
      {"timed_out", false, "reconcile"},
      {"paused", false, "none"},
      {"running", false, "resume_agent"},
      {"collecting", false, "resume_agent"},
      {"recovering", false, "resume_agent"},
      {"assigned", false, "restart_prepare"},
      {"preparing", false, "restart_prepare"},
      {"package_ready", false, "restart_prepare"},
      {"workspace_ready", false, "restart_prepare"},
      {"uploading", true, "resume_upload"},
      {"completed", true, "publish_result"},
      {"completed", false, "resume_upload"},
      {"cancelled", false, "skip_cancelled"},
      {"Running", false, "none"},
      {"cleaned", false, "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::ActionFor(c.State, c.Done), c.Action) << c.State;
}

TEST_F(RecoveryTest, ScanOrderAndSkippedPaths) {
  // The root exists but has no "t" directory yet, as in a workspace never used. That is an empty
  // result, unlike the missing root setting further down, which is an error.
  EXPECT_THAT(ScanDispatches({.WorkspacesRoot = Root()}).value(), ElementsAre());
  // Chosen for byte order. ".9" sorts before "2" because '.' is a lower byte than '2', and
  // attempt-10 comes before attempt-2 because '1' is lower than '2'. The expected order is
  // therefore dot, a10, a2, not the order of creation.
  LocalDispatchRef a2{"1", "2", "3", 2}, a10{"1", "2", "3", 10}, dot{"1", ".9", "4", 1};
  Types(a2, {"dispatch.assigned"});
  Types(a10, {"agent.started"});
  Types(dot, {"dispatch.completed"});
  // Three directories that yield no identity: a zero attempt number, a number that does not parse,
  // and a name without the attempt prefix. They must neither add a decision nor stop the scan, so
  // three decisions remain from six directories.
  ASSERT_TRUE(fs::MakeDirs(fs::Join(Root(), "t/1/workitems/2/dispatches/3/attempt-0")));
  ASSERT_TRUE(fs::MakeDirs(fs::Join(Root(), "t/1/workitems/2/dispatches/3/attempt-x")));
  ASSERT_TRUE(fs::MakeDirs(fs::Join(Root(), "t/1/workitems/2/dispatches/3/other")));
  auto ds = ScanDispatches({.WorkspacesRoot = Root()}).value();
  ASSERT_EQ(ds.size(), 3u);
  EXPECT_EQ(ds[0].Ref, dot);
  // Completed, but with no record of an upload, so the result still has to go out. The options
  // hold no uploader, so the scan names the action without performing it.
  EXPECT_EQ(ds[0].Action, "resume_upload");
  EXPECT_EQ(ds[1].Ref, a10);
  EXPECT_EQ(ds[1].Action, "resume_agent");
  EXPECT_EQ(ds[2].Ref, a2);
  EXPECT_EQ(ds[2].Action, "restart_prepare");
  EXPECT_FALSE(ScanDispatches({}));

  // The dot-directory's stored assignment names the workitem without the dot.
  LocalDispatchRef stored = dot;
  // Differs from the tree's path in the workitem alone, which is enough for the identity check to
  // refuse the file.
  stored.WorkitemID = "9";
  task::dispatch::DispatchAssignment a;
  a.DispatchID = "4";
  a.TenantID = "1";
  a.WorkitemID = "9";
  a.Attempt = 1;
  File(fs::Join(Layout(dot).StateDir, "assignment.json"), task::dispatch::MarshalAssignment(a));
  auto loaded = LoadAssignment(Root(), dot);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Message(), "assignment envelope identity mismatch");
}

TEST_F(RecoveryTest, SnapshotsAndLedgerStates) {
  Options opts{.WorkspacesRoot = Root()};
  // No events and no snapshot: assigned, and a zero snapshot is written.
  LocalDispatchRef empty{"1", "2", "3", 1};
  // A bare state directory, as left by a process that stopped before it recorded its first event.
  ASSERT_TRUE(fs::MakeDirs(Layout(empty).StateDir));
  auto d = RecoverDispatch(Context::Background(), empty, opts).value();
  EXPECT_EQ(d.State, "assigned");
  EXPECT_EQ(d.Action, "restart_prepare");
  // Reads the state back from disk, which shows that deciding wrote the snapshot and did not
  // merely return the state.
  auto snap = ledger::Rebuild(Layout(empty).StateDir).value().Snapshot;
  EXPECT_EQ(snap.RunState, "assigned");
  EXPECT_EQ(snap.LastSeq, 0);

  // A snapshot naming a state wins and nothing is written.
  LocalDispatchRef snapped{"1", "2", "4", 1};
  // These two events alone would give "uploading" at sequence 2. The snapshot below stands at 9,
  // so no event lies after it and nothing may override its "paused".
  Types(snapped, {"agent.started", "upload.failed"});
  auto l = ledger::Open(Layout(snapped).StateDir).value();
  ASSERT_TRUE(l.WriteSnapshot(9, "paused"));
  d = RecoverDispatch(Context::Background(), snapped, opts).value();
  EXPECT_EQ(d.State, "paused");
  EXPECT_EQ(d.LastSeq, 9);
  EXPECT_EQ(d.Action, "none");

  // An empty snapshot state: derived from the events and written with the highest sequence.
  LocalDispatchRef derived{"1", "2", "5", 1};
  Types(derived, {"agent.started", "upload.started", "upload.failed"});
  // The snapshot has a sequence but no state, so there is nothing for later events to carry on.
  // The state must come from the whole list of events: upload.started moves it to "uploading" and
  // the sequence rises from 1 to 3.
  ASSERT_TRUE(ledger::Open(Layout(derived).StateDir).value().WriteSnapshot(1, ""));
  d = RecoverDispatch(Context::Background(), derived, opts).value();
  EXPECT_EQ(d.State, "uploading");
  EXPECT_EQ(d.Action, "resume_upload");
  snap = ledger::Rebuild(Layout(derived).StateDir).value().Snapshot;
  EXPECT_EQ(snap.RunState, "uploading");
  EXPECT_EQ(snap.LastSeq, 3);

  // Completed: publish only when the upload is recorded as done.
  LocalDispatchRef done{"1", "2", "6", 1};
  Types(done, {"dispatch.completed"});
  File(fs::Join(Layout(done).StateDir, "upload-state.json"),
       R"({"state":"uploaded","updatedAt":"2026-12-14T10:00:00Z"})");
  // The same attempt is decided twice with a different upload state file in between. The action
  // must follow the file each time, so the snapshot left by the first decision may not fix the
  // answer.
  EXPECT_EQ(RecoverDispatch(Context::Background(), done, opts)->Action, "publish_result");
  File(fs::Join(Layout(done).StateDir, "upload-state.json"),
       R"({"state":"terminal_failure","updatedAt":"2026-12-14T10:00:00Z"})");
  // An upload that ended in "terminal_failure" has ended but is not done, so the result is sent
  // again and not published.
  EXPECT_EQ(RecoverDispatch(Context::Background(), done, opts)->Action, "resume_upload");

  // The ledger's last upload event tells too: a result with nothing to upload has no upload
  // state, and an upload that recovery finished once is not finished (and recorded) again.
  struct Case {
    std::vector<std::string> Types;
    std::string Action;
  };
  // The latest upload event counts, not the presence of a completed one: with upload.completed
  // followed by upload.started, a newer upload is still open and must be repeated. Where
  // upload.completed comes last among the upload events, its place before or after
  // dispatch.completed makes no difference.
  const std::vector<Case> cases = {
      {{"upload.started", "upload.completed", "dispatch.completed"}, "publish_result"},
      {{"dispatch.completed", "upload.completed"}, "publish_result"},
      {{"upload.completed", "upload.started", "dispatch.completed"}, "resume_upload"},
      {{"upload.completed", "upload.failed", "dispatch.completed"}, "resume_upload"},
  };
  // Starts beyond the dispatches 3 to 6 used above, so each case gets a ledger of its own.
  int n = 10;
  for (const Case& c : cases) {
    LocalDispatchRef ref{"1", "2", std::to_string(n++), 1};
    Types(ref, c.Types);
    // The snapshot stands at the ledger's end in every case, so the upload events are the one
    // thing left to decide the action.
    ASSERT_TRUE(ledger::Open(Layout(ref).StateDir)
                    .value()
                    .WriteSnapshot(static_cast<int64_t>(c.Types.size()), "completed"));
    EXPECT_EQ(RecoverDispatch(Context::Background(), ref, opts)->Action, c.Action)
        << base::text::Join(c.Types, ",");
  }
}

// A snapshot behind its ledger (the process died between an event and the snapshot that follows
// it) is carried on by the later events: an agent that started is resumed, not prepared again.
TEST_F(RecoveryTest, ALaggingSnapshotIsCarriedOnByLaterEvents) {
  Options opts{.WorkspacesRoot = Root()};
  struct Case {
    std::vector<std::string> Types;
    int64_t SnapshotSeq;
    std::string SnapshotState;
    std::string State, Action;
  };
  // In the first row the snapshot covers events 1 and 2, and event 3, agent.started, turns
  // "preparing" into "running". In the second, guidance.received names no state, so "paused" stays
  // while the sequence still moves from 2 to 3. The third has nothing after its snapshot and must
  // come out unchanged.
  const std::vector<Case> cases = {
      {{"dispatch.assigned", "dispatch.prepare_started", "agent.started"},
       2,
       "preparing",
       "running",
       "resume_agent"},
      {{"agent.started", "step.started", "guidance.received"}, 2, "paused", "paused", "none"},
      {{"dispatch.assigned", "dispatch.prepare_started"},
       2,
       "preparing",
       "preparing",
       "restart_prepare"},
  };
  int n = 0;
  for (const Case& c : cases) {
    LocalDispatchRef ref{"1", "2", "lag-" + std::to_string(++n), 1};
    Types(ref, c.Types);
    ASSERT_TRUE(
        ledger::Open(Layout(ref).StateDir).value().WriteSnapshot(c.SnapshotSeq, c.SnapshotState));
    auto d = RecoverDispatch(Context::Background(), ref, opts).value();
    EXPECT_EQ(d.State, c.State) << n;
    EXPECT_EQ(d.Action, c.Action) << n;
    EXPECT_EQ(d.LastSeq, static_cast<int64_t>(c.Types.size())) << n;
    // The snapshot on disk has to catch up as well; otherwise the next start would have to carry
    // the same events over again.
    auto snap = ledger::Rebuild(Layout(ref).StateDir).value().Snapshot;
    EXPECT_EQ(snap.RunState, c.State) << n;
    EXPECT_EQ(snap.LastSeq, static_cast<int64_t>(c.Types.size())) << n;
  }
}

// An attempt's tree appears with its assignment already inside: a fresh one is staged beside the
// attempt and renamed into place (an earlier try's leftover staging removed), an existing one only
// has its assignment replaced. The copy is private and indented.
TEST_F(RecoveryTest, PublishAttemptShowsNoTreeWithoutItsAssignment) {
  LocalDispatchRef ref{"t", "w", "d1", 1};
  task::dispatch::DispatchAssignment a;
  a.TenantID = "t";
  a.WorkitemID = "w";
  a.DispatchID = "d1";
  a.Attempt = 1;
  // The staging directory is a sibling of the attempt, so the final step is a rename within one
  // parent directory.
  const std::string staging = fs::Join(fs::Dir(Layout(ref).Root), ".attempt-1.staging");
  // Simulates an earlier publication that stopped midway. The leftover has to go first, or its
  // junk could be renamed into place together with the new assignment.
  File(fs::Join(staging, "state", "junk"), "left by a crash");

  ASSERT_TRUE(PublishAttempt(Context::Background(), Root(), a));
  EXPECT_FALSE(fs::Exists(staging));
  const std::string path = AssignmentPath(Root(), ref).value();
  // The assignment can carry a token for the dispatch, so the file must be readable by its owner
  // alone.
  EXPECT_EQ(fs::Stat(path).value().Mode, 0600u);
  const std::string raw = fs::ReadFile(path).value();
  EXPECT_TRUE(raw.starts_with("{\n  \"dispatchId\": \"d1\",\n")) << raw;
  EXPECT_TRUE(raw.ends_with("}\n"));
  json::Value v = json::Value::parse(raw);
  // Nested objects are written even when none of their fields is set, so a reader finds an object
  // under each of these keys.
  for (const char* key :
       {"taskPackageRef", "agentSelection", "runtimePolicy", "uploadPolicy", "serverLease"}) {
    EXPECT_TRUE(v[key].is_object()) << key;
  }
  EXPECT_EQ(v["recovery"], json::Value::object());
  // An unset token leaves its key out entirely, where the empty recovery block above is still
  // written as an object.
  EXPECT_FALSE(v.contains("dispatchMcpToken"));
  EXPECT_EQ(LoadAssignment(Root(), ref).value().DispatchID, "d1");
  // A freshly published tree has no events, so a process that dies right after publishing leaves
  // an attempt that the next start prepares again from the assignment.
  auto d = RecoverDispatch(Context::Background(), ref, Options{.WorkspacesRoot = Root()}).value();
  EXPECT_EQ(d.Action, "restart_prepare");

  // A tree that exists keeps what it holds; its assignment is replaced, also a wider-mode one.
  File(fs::Join(Layout(ref).WorkspaceDir, "work.txt"), "kept");
  // Widens the mode on purpose: replacing the file must bring back 0600, not carry over the mode
  // of the file it replaces.
  ASSERT_TRUE(fs::Chmod(path, 0644));
  a.Recovery.Mode = "LOCAL_RECOVERY";
  ASSERT_TRUE(PublishAttempt(Context::Background(), Root(), a));
  EXPECT_EQ(fs::ReadFile(fs::Join(Layout(ref).WorkspaceDir, "work.txt")).value(), "kept");
  EXPECT_EQ(LoadAssignment(Root(), ref).value().Recovery.Mode, "LOCAL_RECOVERY");
  EXPECT_EQ(fs::Stat(path).value().Mode, 0600u);

  // An identity that would climb out of the dispatch directory is refused with an error.
  a.DispatchID = "../x";
  EXPECT_FALSE(PublishAttempt(Context::Background(), Root(), a));
}

// The attempt's copy is the assignment's indented text, streamed from the record (a large token
// included), or the bytes of a stored file that already holds it, in a fresh tree or one that
// exists; private either way. A stored file that cannot be read makes no tree appear.
TEST_F(RecoveryTest, PublishAttemptStreamsTheTextOrCopiesTheStoredOne) {
  // Builds assignments that differ in their dispatch alone, so any difference between the cases
  // comes from the tree or the source of the text.
  auto assignment = [](std::string id) {
    task::dispatch::DispatchAssignment a;
    a.TenantID = "t";
    a.WorkitemID = "w";
    a.DispatchID = std::move(id);
    a.Attempt = 1;
    // A long value shows that streaming in pieces loses nothing, and the angle brackets and the
    // non-ASCII letter show that it escapes characters just as the in-memory encoder does.
    a.DispatchMCPToken = std::string(300000, 'k') + "<\u00e9>";
    return a;
  };
  auto a = assignment("d1");
  ASSERT_TRUE(PublishAttempt(Context::Background(), Root(), a));
  const std::string path = AssignmentPath(Root(), {"t", "w", "d1", 1}).value();
  EXPECT_EQ(fs::ReadFile(path).value(), json::Indent(task::dispatch::EncodeAssignment(a)));

  const std::string stored = fs::Join(Root(), "stored.json");
  // Deliberately not an assignment at all: finding this text in the attempt proves that the stored
  // bytes were copied without being parsed or encoded again.
  File(stored, "the stored text\n");
  const auto fresh = assignment("d2");
  // The first, d1, already has a tree from the publication above, so its file is replaced; the
  // second, d2, has none and goes through staging. Both paths must copy the same bytes.
  for (const auto& b : {a, fresh}) {
    ASSERT_TRUE(PublishAttempt(Context::Background(), Root(), b, stored)) << b.DispatchID;
    const std::string copy = AssignmentPath(Root(), {"t", "w", b.DispatchID, 1}).value();
    EXPECT_EQ(fs::ReadFile(copy).value(), "the stored text\n") << b.DispatchID;
    EXPECT_EQ(fs::Stat(copy).value().Mode, 0600u) << b.DispatchID;
  }

  const LocalDispatchRef unread{"t", "w", "d3", 1};
  EXPECT_FALSE(PublishAttempt(Context::Background(), Root(), assignment("d3"),
                              fs::Join(Root(), "missing.json")));
  // The copy fails before the rename, so the attempt directory itself must be absent. An empty
  // tree would be picked up by a scan as an attempt without an assignment.
  EXPECT_FALSE(fs::Exists(Layout(unread).Root));
}

TEST_F(RecoveryTest, TornTailIsReadableButABlankLineIsCorrupt) {
  Options opts{.WorkspacesRoot = Root()};
  LocalDispatchRef torn{"1", "2", "3", 1};
  Types(torn, {"dispatch.assigned", "agent.started"});
  std::string events = fs::Join(Layout(torn).StateDir, "events.jsonl");
  std::string data = fs::ReadFile(events).value();
  // Cuts the third event off in the middle of a key and without a newline, which is what an
  // interrupted append leaves behind.
  ASSERT_TRUE(fs::WriteFile(events, data + R"({"eventId":"3:3","seq":3,"ty)"));
  auto d = RecoverDispatch(Context::Background(), torn, opts).value();
  EXPECT_EQ(d.State, "running");
  EXPECT_EQ(d.Action, "resume_agent");
  // The torn event 3 does not count, so its number is free for the next append.
  EXPECT_EQ(d.LastSeq, 2);
  // The snapshot was written, and the torn tail is gone for the next append.
  EXPECT_EQ(ledger::Rebuild(Layout(torn).StateDir).value().Snapshot.RunState, "running");
  EXPECT_EQ(fs::ReadFile(events).value(), data);

  LocalDispatchRef blank{"1", "2", "4", 1};
  Types(blank, {"dispatch.assigned"});
  std::string bevents = fs::Join(Layout(blank).StateDir, "events.jsonl");
  std::string bdata = fs::ReadFile(bevents).value();
  // The blank line ends in a newline, so it is a finished line that holds no event. Tolerance
  // covers an unfinished final line alone; this ledger is corrupt although the event after the
  // blank line is intact.
  ASSERT_TRUE(fs::WriteFile(bevents, "\n" + bdata));
  d = RecoverDispatch(Context::Background(), blank, opts).value();
  EXPECT_EQ(d.State, "failed");
  EXPECT_EQ(d.Action, "repair_corrupt");
  EXPECT_THAT(d.Error, StartsWith("decode event: "));
  // With an unreadable ledger no sequence is claimed, not even that of the event which could still
  // be decoded.
  EXPECT_EQ(d.LastSeq, 0);
}

TEST_F(RecoveryTest, LatestPinnedSession) {
  LocalDispatchRef ref{"1", "2", "3", 1};
  // The later pins are unusable, one with an empty session and one with a number where text is
  // expected. They must not replace the first, and the provider must come from the same event as
  // the session: "codex" or "x" paired with "s-1" would resume a session with the wrong agent.
  Events(ref, {{"agent.started", ""},
               {"agent.session_pinned", R"({"provider":"claude","sessionId":"s-1"})"},
               {"agent.session_pinned", R"({"provider":"codex","sessionId":""})"},
               {"agent.session_pinned", R"({"provider":"x","sessionId":5})"}});
  auto d = RecoverDispatch(Context::Background(), ref, {.WorkspacesRoot = Root()}).value();
  EXPECT_EQ(d.Provider, "claude");
  EXPECT_EQ(d.SessionID, "s-1");
}

TEST_F(RecoveryTest, ApplyResumeAgentKeepsInteractions) {
  RecordingExecutor exec;
  Options opts{.WorkspacesRoot = Root(), .Executor = &exec};
  struct Case {
    std::string StoredMode, WantMode;
  };
  // An empty mode and "RECOVERY" are overwritten, while both interaction modes survive with the
  // spelling they were stored in, lower case included.
  std::vector<Case> cases = {{"", "LOCAL_RECOVERY"},
                             {"RECOVERY", "LOCAL_RECOVERY"},
                             {"side_interaction", "side_interaction"},
                             {"COMMENT_INTERACTION", "COMMENT_INTERACTION"}};
  int64_t id = 10;
  for (const auto& c : cases) {
    LocalDispatchRef ref{"1", "2", std::to_string(id++), 1};
    StoreAssignment(ref, c.StoredMode);
    // The decision is made by hand and the attempt has no events: ApplyDecision works from the
    // decision and the stored assignment, without deciding anew.
    Decision d{.Ref = ref,
               .State = "running",
               .Action = "resume_agent",
               .Provider = "claude",
               .SessionID = "s-9"};
    ASSERT_TRUE(ApplyDecision(Context::Background(), opts, d));
    const auto& a = exec.Assignments.back();
    EXPECT_EQ(a.Recovery.Mode, c.WantMode);
    // Naming the dispatch as its own source is what marks an interaction as a local recovery,
    // since its mode is kept. Without it the IsLocalRecovery check below would fail for the last
    // two cases.
    EXPECT_EQ(a.Recovery.SourceDispatchID, ref.DispatchID);
    EXPECT_EQ(a.Recovery.Provider, "claude");
    EXPECT_EQ(a.Recovery.SessionID, "s-9");
    EXPECT_EQ(a.Recovery.CheckpointSeq, 5);
    EXPECT_TRUE(IsLocalRecovery(a)) << c.StoredMode;
  }
  // restart_prepare passes the stored assignment unchanged.
  LocalDispatchRef ref{"1", "2", "20", 1};
  // An interaction mode is the telling case here: with no source written into it, the assignment
  // must not pass for a local recovery, although the same mode did after resume_agent.
  StoreAssignment(ref, "SIDE_INTERACTION");
  ASSERT_TRUE(
      ApplyDecision(Context::Background(), opts, {.Ref = ref, .Action = "restart_prepare"}));
  EXPECT_EQ(exec.Assignments.back().Recovery.SourceDispatchID, "");
  EXPECT_FALSE(IsLocalRecovery(exec.Assignments.back()));

  // Missing implementations.
  EXPECT_EQ(ApplyDecision(Context::Background(), {.WorkspacesRoot = Root()},
                          {.Ref = ref, .Action = "resume_agent"})
                .error()
                .Message(),
            "recovery executor is required for action resume_agent");
  EXPECT_EQ(ApplyDecision(Context::Background(), {.WorkspacesRoot = Root()},
                          {.Ref = ref, .Action = "resume_upload"})
                .error()
                .Message(),
            "recovery uploader is required for action resume_upload");
  // A missing reconciler is not an error, unlike a missing executor or uploader, so such decisions
  // pass quietly even with empty options.
  EXPECT_TRUE(ApplyDecision(Context::Background(), {}, {.Ref = ref, .Action = "reconcile"}));
}

TEST(IsLocalRecoveryTest, Table) {
  struct Case {
    std::string Mode, Source;
    bool Want;
  };
  // The dispatch under test is "7". Its own id as the source counts for an interaction mode, while
  // "6" names another dispatch and an empty source names none. For "RECOVERY" or no mode the
  // source is ignored, and "LOCAL_RECOVERY" is enough whatever the source.
  std::vector<Case> cases = {{"LOCAL_RECOVERY", "", true},
                             {"local_recovery", "99", true},
                             {"SIDE_INTERACTION", "7", true},
                             {"SIDE_INTERACTION", "6", false},
                             {"SIDE_INTERACTION", "", false},
                             {"RECOVERY", "7", false},
                             {"", "7", false}};
  for (const auto& c : cases) {
    DispatchAssignment a;
    a.DispatchID = "7";
    a.Recovery.Mode = c.Mode;
    a.Recovery.SourceDispatchID = c.Source;
    EXPECT_EQ(IsLocalRecovery(a), c.Want) << c.Mode << " " << c.Source;
  }
}

TEST_F(RecoveryTest, ResumeUploadClosesTheLedger) {
  RecordingUploader up;
  Options opts{.WorkspacesRoot = Root(), .Uploader = &up};

  // Without a closing event: upload.completed then dispatch.completed, snapshot at the latter.
  LocalDispatchRef open{"1", "2", "3", 1};
  Types(open, {"agent.started", "upload.failed"});
  // The closing event and the snapshot take their state from this result file, since the ledger
  // has no closing event to tell it.
  File(fs::Join(Layout(open).ResultDir, "runtime-result.json"), R"({"state":"completed"})");
  ASSERT_TRUE(ApplyDecision(Context::Background(), opts, {.Ref = open, .Action = "resume_upload"}));
  auto rebuilt = ledger::Rebuild(Layout(open).StateDir).value();
  ASSERT_EQ(rebuilt.Events.size(), 4u);
  EXPECT_EQ(rebuilt.Events[2].Type, "upload.completed");
  EXPECT_EQ(rebuilt.Events[3].Type, "dispatch.completed");
  // The closing event carries the result as its payload, so the ledger tells how the attempt ended
  // without the result file.
  EXPECT_EQ(rebuilt.Events[3].Payload.Text, R"({"state":"completed"})");
  EXPECT_EQ(rebuilt.Snapshot.LastSeq, 4);
  EXPECT_EQ(rebuilt.Snapshot.RunState, "completed");

  // With one: only upload.completed; the snapshot keeps its sequence.
  LocalDispatchRef closed{"1", "2", "4", 1};
  Types(closed, {"dispatch.completed"});
  ASSERT_TRUE(ledger::Open(Layout(closed).StateDir).value().WriteSnapshot(1, "uploading"));
  // Contradicts the dispatch.completed already in the ledger on purpose. The snapshot below ends
  // as "failed", which shows that its state is taken from the result and not from the closing
  // event.
  File(fs::Join(Layout(closed).ResultDir, "runtime-result.json"), R"({"state":"failed"})");
  ASSERT_TRUE(
      ApplyDecision(Context::Background(), opts, {.Ref = closed, .Action = "resume_upload"}));
  rebuilt = ledger::Rebuild(Layout(closed).StateDir).value();
  ASSERT_EQ(rebuilt.Events.size(), 2u);
  EXPECT_EQ(rebuilt.Events[1].Type, "upload.completed");
  EXPECT_EQ(rebuilt.Snapshot.LastSeq, 1);
  EXPECT_EQ(rebuilt.Snapshot.RunState, "failed");

  // A failed upload leaves the ledger alone; a result without a state fails the finish.
  up.Result = Fail(Error::New("server down"));
  LocalDispatchRef failing{"1", "2", "5", 1};
  Types(failing, {"upload.failed"});
  auto st = ApplyDecision(Context::Background(), opts, {.Ref = failing, .Action = "resume_upload"});
  EXPECT_EQ(st.error().Message(), "server down");
  // Still the one event built above: nothing may record an upload that did not succeed, so the
  // next start finds the attempt "uploading" and tries again.
  EXPECT_EQ(ledger::Rebuild(Layout(failing).StateDir).value().Events.size(), 1u);
  up.Result = Ok();
  // The upload itself now succeeds and the error comes from closing the ledger, which needs a
  // state to write.
  File(fs::Join(Layout(failing).ResultDir, "runtime-result.json"), R"({"state":""})");
  EXPECT_EQ(ApplyDecision(Context::Background(), opts, {.Ref = failing, .Action = "resume_upload"})
                .error()
                .Message(),
            "runtime result state is required");

  // RecoverDispatch calls a given uploader at once for resume_upload.
  RecordingUploader eager;
  // Compare the two texts: ApplyDecision returned the uploader's error as it was, while deciding
  // adds the "resume upload: " prefix and gives no decision.
  eager.Result = Fail(Error::New("nope"));
  LocalDispatchRef up_ref{"1", "2", "6", 1};
  Types(up_ref, {"upload.started"});
  auto d = RecoverDispatch(Context::Background(), up_ref,
                           {.WorkspacesRoot = Root(), .Uploader = &eager});
  EXPECT_EQ(d.error().Message(), "resume upload: nope");
}

// A settled attempt is decided from its snapshot and the end of its ledger, and the decision is
// the one the whole ledger gives: same state, sequence, action and snapshot afterwards. Every case
// is built twice, once decided by RecoverDispatch and once by the whole reading.
TEST_F(RecoveryTest, TheEndOfTheLedgerDecidesAsTheWholeLedger) {
  enum class LedgerEnd { kClosing, kOpen, kTorn, kMissing };
  // Some rows need tracing. A snapshot at 9 without a state takes "completed" from the ledger but
  // keeps 9, the higher sequence. One at 7 saying "running" outranks a dispatch.completed at 3, so
  // the agent is resumed. A "completed" snapshot at 2 followed by agent.message keeps its state
  // and moves to 3.
  struct Case {
    std::string Name;
    std::optional<std::pair<int64_t, std::string>> Snapshot;  // sequence and state
    LedgerEnd Last;
    bool Uploaded;
    std::string State;
    int64_t LastSeq;
    std::string Action;
  };
  // The ledger holds dispatch.assigned and agent.started, then (seq 3) dispatch.completed for a
  // closing last line, agent.message for an open one, dispatch.failed followed by a torn line for
  // a torn one; a missing ledger holds nothing.
  const std::vector<Case> cases = {
      {"closing, no snapshot", std::nullopt, LedgerEnd::kClosing, false, "completed", 3,
       "resume_upload"},
      {"closing, no snapshot, uploaded", std::nullopt, LedgerEnd::kClosing, true, "completed", 3,
       "publish_result"},
      {"closing, snapshot at the end", std::pair{3, "completed"}, LedgerEnd::kClosing, true,
       "completed", 3, "publish_result"},
      {"closing, snapshot behind", std::pair{2, "running"}, LedgerEnd::kClosing, false, "completed",
       3, "resume_upload"},
      {"closing, snapshot without a state", std::pair{9, ""}, LedgerEnd::kClosing, true,
       "completed", 9, "publish_result"},
      {"closing, snapshot ahead and open", std::pair{7, "running"}, LedgerEnd::kClosing, false,
       "running", 7, "resume_agent"},
      {"closing, snapshot ahead and closed", std::pair{7, "cancelled"}, LedgerEnd::kClosing, false,
       "cancelled", 7, "skip_cancelled"},
      {"open, no snapshot", std::nullopt, LedgerEnd::kOpen, false, "running", 3, "resume_agent"},
      {"open, closed snapshot at the end", std::pair{3, "completed"}, LedgerEnd::kOpen, false,
       "completed", 3, "resume_upload"},
      {"open, closed snapshot behind", std::pair{2, "completed"}, LedgerEnd::kOpen, true,
       "completed", 3, "publish_result"},
      {"open, open snapshot at the end", std::pair{3, "paused"}, LedgerEnd::kOpen, false, "paused",
       3, "none"},
      {"torn, no snapshot", std::nullopt, LedgerEnd::kTorn, false, "failed", 3, "reconcile"},
      {"torn, snapshot at the end", std::pair{3, "failed"}, LedgerEnd::kTorn, false, "failed", 3,
       "reconcile"},
      {"torn, snapshot behind", std::pair{2, "running"}, LedgerEnd::kTorn, false, "failed", 3,
       "reconcile"},
      {"missing, no snapshot", std::nullopt, LedgerEnd::kMissing, false, "assigned", 0,
       "restart_prepare"},
      {"missing, closed snapshot", std::pair{4, "completed"}, LedgerEnd::kMissing, true,
       "completed", 4, "publish_result"},
      {"missing, open snapshot", std::pair{4, "running"}, LedgerEnd::kMissing, false, "running", 4,
       "resume_agent"},
  };
  // Called twice per case, so both trees start out the same except for their dispatch names.
  auto build = [&](const LocalDispatchRef& ref, const Case& c) {
    const std::string state_dir = Layout(ref).StateDir;
    ASSERT_TRUE(fs::MakeDirs(state_dir));
    if (c.Last != LedgerEnd::kMissing) {
      const std::string last_type = c.Last == LedgerEnd::kClosing ? "dispatch.completed"
                                    : c.Last == LedgerEnd::kOpen  ? "agent.message"
                                                                  : "dispatch.failed";
      Types(ref, {"dispatch.assigned", "agent.started", last_type});
    }
    if (c.Snapshot) {
      ASSERT_TRUE(
          ledger::Open(state_dir).value().WriteSnapshot(c.Snapshot->first, c.Snapshot->second));
    }
    // Added last and by rewriting the file directly, so that no ledger is opened on the torn line
    // before the decision under test.
    if (c.Last == LedgerEnd::kTorn) {
      const std::string events = fs::Join(state_dir, "events.jsonl");
      ASSERT_TRUE(fs::WriteFile(events, fs::ReadFile(events).value() + R"({"eventId":"x:4","se)"));
    }
    if (c.Uploaded) {
      File(fs::Join(state_dir, "upload-state.json"),
           R"({"state":"uploaded","updatedAt":"2026-12-14T10:00:00Z"})");
    }
  };
  // A missing file reads as "(none)", so two trees that both lack a snapshot compare equal, while
  // one that gained a snapshot the other did not is caught.
  auto files = [&](const LocalDispatchRef& ref) {
    const std::string dir = Layout(ref).StateDir;
    return std::pair{fs::ReadFile(fs::Join(dir, "current.json")).value_or("(none)"),
                     fs::ReadFile(fs::Join(dir, "events.jsonl")).value_or("(none)")};
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ++n;
    LocalDispatchRef tail{"1", "2", "tail-" + std::to_string(n), 1};
    LocalDispatchRef whole{"1", "2", "whole-" + std::to_string(n), 1};
    build(tail, c);
    build(whole, c);
    Decision got = RecoverDispatch(Context::Background(), tail, {.WorkspacesRoot = Root()}).value();
    // The reference reads the second tree, because the first may already hold the snapshot that
    // the decision above wrote.
    Decision want = internal::DecideFromWholeLedger(Root(), whole).value();
    EXPECT_EQ(got.State, c.State);
    EXPECT_EQ(got.LastSeq, c.LastSeq);
    EXPECT_EQ(got.Action, c.Action);
    // The reference differs by construction; with it aligned, the whole decisions can be compared.
    // Session and provider match too, as no case pins a session.
    want.Ref = tail;
    EXPECT_EQ(got, want);
    // The snapshot written (or not) and the ledger afterwards: the event ids name their own
    // dispatch, so only the snapshots compare byte for byte.
    EXPECT_EQ(files(tail).first, files(whole).first);
    EXPECT_EQ(ledger::Rebuild(Layout(tail).StateDir).value().Events.size(),
              ledger::Rebuild(Layout(whole).StateDir).value().Events.size());
  }
}

// A tree of settled and unsettled attempts is decided as the whole ledgers decide it, attempt by
// attempt and in scan order; only a settled attempt's session is not looked up.
TEST_F(RecoveryTest, AScanOfSettledAndUnsettledAttemptsDecidesAsBefore) {
  const std::string pinned = R"({"provider":"claude","sessionId":"s-1"})";
  auto ref = [](std::string id) { return LocalDispatchRef{"1", "2", std::move(id), 1}; };
  // Settled by its last event, with upload.completed as its latest upload event, so it can be
  // published without an upload state file. The pinned session at the front is what the reading
  // from the end leaves out.
  Events(ref("a-done"), {{"agent.session_pinned", pinned},
                         {"upload.started", ""},
                         {"upload.completed", ""},
                         {"dispatch.completed", ""}});
  ASSERT_TRUE(ledger::Open(Layout(ref("a-done")).StateDir).value().WriteSnapshot(4, "completed"));
  Types(ref("b-failed"), {"agent.started", "dispatch.failed"});
  // The last event is agent.message, so the ledger's end alone does not settle this attempt. The
  // snapshot does: it says "cancelled" at sequence 3, the same as that event.
  Types(ref("c-cancelled"), {"agent.started", "dispatch.cancelled", "agent.message"});
  ASSERT_TRUE(
      ledger::Open(Layout(ref("c-cancelled")).StateDir).value().WriteSnapshot(3, "cancelled"));
  Events(ref("d-running"), {{"agent.started", ""}, {"agent.session_pinned", pinned}});
  Types(ref("e-lagging"), {"agent.started", "upload.started"});
  ASSERT_TRUE(ledger::Open(Layout(ref("e-lagging")).StateDir).value().WriteSnapshot(1, "running"));
  // Ends in a closing event and yet must come out corrupt. It has neither an upload state nor an
  // upload event, so the search backwards for one runs into the blank line at the front.
  Types(ref("f-corrupt"), {"dispatch.completed"});
  ASSERT_TRUE(fs::WriteFile(
      fs::Join(Layout(ref("f-corrupt")).StateDir, "events.jsonl"),
      "\n" + fs::ReadFile(fs::Join(Layout(ref("f-corrupt")).StateDir, "events.jsonl")).value()));
  ASSERT_TRUE(fs::MakeDirs(Layout(ref("g-empty")).StateDir));

  // Copied before the scan, because scanning writes snapshots for attempts such as b-failed and
  // e-lagging. A later copy would give the reference a different starting point.
  auto copy = fs::TempDir::New("recovery-copy").value();
  ASSERT_TRUE(fs::CopyTree(Root(), copy.Path()));
  const std::vector<Decision> got = ScanDispatches({.WorkspacesRoot = Root()}).value();
  ASSERT_EQ(got.size(), 7u);
  for (const Decision& d : got) {
    SCOPED_TRACE(d.Ref.DispatchID);
    Decision want = internal::DecideFromWholeLedger(copy.Path(), d.Ref).value();
    // The sole allowed difference. The whole reading finds the pinned session, and the check
    // proves that before it is cleared; d-running has the same pin but is not settled, so its
    // session must match.
    if (d.Ref.DispatchID == "a-done") {
      EXPECT_EQ(want.SessionID, "s-1");
      want.Provider.clear();
      want.SessionID.clear();
    }
    EXPECT_EQ(d, want);
  }
  // The letters at the front of the dispatch names fix the scan order, so position 0 is a-done and
  // position 6 is g-empty.
  EXPECT_EQ(got[0].Action, "publish_result");
  EXPECT_EQ(got[1].Action, "reconcile");
  EXPECT_EQ(got[2].Action, "skip_cancelled");
  EXPECT_EQ(got[3].SessionID, "s-1");
  EXPECT_EQ(got[4].Action, "resume_upload");
  EXPECT_EQ(got[5].Action, "repair_corrupt");
  EXPECT_EQ(got[6].Action, "restart_prepare");
}

// Only the end is read for a settled attempt: a damaged line far before it goes unnoticed, while
// an attempt that is not settled is read whole and reported corrupt. A damaged last line leaves
// the decision to the whole reading too.
TEST_F(RecoveryTest, ASettledAttemptIsReadFromItsEndOnly) {
  Options opts{.WorkspacesRoot = Root()};
  // Rewrites the ledger with raw text around its events, leaving the snapshot as it is.
  auto damage = [&](const LocalDispatchRef& ref, const std::string& before,
                    const std::string& after) {
    const std::string events = fs::Join(Layout(ref).StateDir, "events.jsonl");
    ASSERT_TRUE(fs::WriteFile(events, before + fs::ReadFile(events).value() + after));
  };
  LocalDispatchRef settled{"1", "2", "settled", 1};
  // The upload.completed at sequence 2 matters: the reading backwards stops there and never
  // reaches the damaged first line. Without it the search would go on to the front of the file.
  Types(settled, {"agent.started", "upload.completed", "dispatch.completed"});
  ASSERT_TRUE(ledger::Open(Layout(settled).StateDir).value().WriteSnapshot(3, "completed"));
  damage(settled, "not an event\n", "");
  Decision d = RecoverDispatch(Context::Background(), settled, opts).value();
  EXPECT_EQ(d.Action, "publish_result");
  EXPECT_EQ(d.LastSeq, 3);

  LocalDispatchRef open{"1", "2", "open", 1};
  Types(open, {"agent.started", "agent.message"});
  damage(open, "not an event\n", "");
  EXPECT_EQ(RecoverDispatch(Context::Background(), open, opts)->Action, "repair_corrupt");

  LocalDispatchRef bad_end{"1", "2", "bad-end", 1};
  Types(bad_end, {"dispatch.completed"});
  ASSERT_TRUE(ledger::Open(Layout(bad_end).StateDir).value().WriteSnapshot(1, "completed"));
  // The extra newline makes a blank last line that is finished, so it is not excused as a torn
  // append. The snapshot says "completed" at the right sequence, but it does not spare the ledger
  // from being read whole.
  damage(bad_end, "", "\n");
  EXPECT_EQ(RecoverDispatch(Context::Background(), bad_end, opts)->Action, "repair_corrupt");
}

// At rest: settled, snapshot at the end, and a decision that writes nothing into the tree.
TEST_F(RecoveryTest, AtRestTable) {
  struct Case {
    std::vector<std::string> Types;
    std::optional<std::pair<int64_t, std::string>> Snapshot;
    bool Uploaded;
    bool Want;
  };
  // Beyond a settled state, two things keep an attempt from rest: an upload still to finish, which
  // would append to the ledger, and a snapshot not yet written, as in the dispatch.failed row
  // without one. A failed attempt needs no upload record, because its action is "reconcile".
  const std::vector<Case> cases = {
      {{"dispatch.completed"}, std::pair{1, "completed"}, true, true},
      {{"dispatch.completed"}, std::pair{1, "completed"}, false, false},  // upload to finish
      {{"dispatch.failed"}, std::pair{1, "failed"}, false, true},
      {{"dispatch.cancelled"}, std::pair{1, "cancelled"}, false, true},
      {{"dispatch.failed"}, std::nullopt, false, false},  // the snapshot is still to write
      {{"agent.started"}, std::pair{1, "running"}, false, false},
      {{}, std::nullopt, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    LocalDispatchRef ref{"1", "2", "rest-" + std::to_string(++n), 1};
    ASSERT_TRUE(fs::MakeDirs(Layout(ref).StateDir));
    Types(ref, c.Types);
    if (c.Snapshot) {
      ASSERT_TRUE(ledger::Open(Layout(ref).StateDir)
                      .value()
                      .WriteSnapshot(c.Snapshot->first, c.Snapshot->second));
    }
    if (c.Uploaded) {
      File(fs::Join(Layout(ref).StateDir, "upload-state.json"),
           R"({"state":"uploaded","updatedAt":"2026-12-14T10:00:00Z"})");
    }
    EXPECT_EQ(AtRest(Root(), ref), c.Want) << n;
  }
  // An attempt without a tree and an identity that gives no path both answer false instead of
  // failing, so a caller needs no check of its own beforehand.
  EXPECT_FALSE(AtRest(Root(), {"1", "2", "nowhere", 1}));
  EXPECT_FALSE(AtRest(Root(), {"1", "2", "../x", 1}));
}

}  // namespace
}  // namespace qv::record::recoveryplan
