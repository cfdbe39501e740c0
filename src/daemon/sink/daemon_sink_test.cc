/*
 * Tests DaemonSink against a real state table, broker, temporary directory tree, git sandbox and a
 * fake HTTP server. SinkTest is built anew for each test; Known puts a dispatch into the table,
 * LayoutOf tells where its files belong, and the test then creates the files an operation reads
 * and checks its answer or error text. Two derived fixtures add a git origin and a server. The
 * cancel test also runs a dispatch on a second thread, with channels fixing the order of its
 * steps.
 */
#include "daemon/sink/daemon_sink.h"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "base/chan.h"
#include "base/fs.h"
#include "daemon/intake/dispatch_run.h"
#include "record/ledger/ledger.h"
#include "tests/support/git_repos.h"
#include "tests/testkit/fake_http_server.h"
#include "tests/support/sandbox.h"

namespace qv::daemon::sink {
namespace {

namespace fs = base::fs;
using localapi::HandoffValidationError;
const Context kCtx = Context::Background();

// A missing file and an empty one read alike; the expected texts compared with it are not empty,
// so a missing file still fails the test.
std::string ReadOrEmpty(const std::string& path) { return fs::ReadFile(path).value_or(""); }

// The sorted names in dir; empty when it cannot be read.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  auto entries = fs::ReadDir(dir);
  if (!entries) return names;
  for (const auto& e : *entries) names.push_back(e.Name);
  std::sort(names.begin(), names.end());
  return names;
}

class SinkTest : public testing::Test {
 protected:
  // WorkspaceRoot is only named, not created, so a test can check that nothing was written there.
  // The token contains characters such as "&" and "+" that reach the server intact only when
  // escaped.
  SinkTest() {
    cfg_.WorkspaceRoot = dir_.Join("ws");
    cfg_.ExecutorToken = "exec tok&n=1+2/";
    state_ = std::make_shared<intake::DaemonState>(cfg_, nullptr);
  }

  // A sink over the current configuration.
  DaemonSink Sink() const { return DaemonSink(cfg_, state_, broker_); }

  // Records dispatch id as known with the given state and recovery mode.
  task::dispatch::DispatchAssignment Known(const std::string& id,
                                           const std::string& state = "running",
                                           const std::string& mode = "") {
    task::dispatch::DispatchAssignment a;
    a.DispatchID = id;
    a.Attempt = 1;
    a.TenantID = "t1";
    a.WorkitemID = "w1";
    // The sink sees this value as RecoveryMode of the table entry, where it decides whether the
    // dispatch counts as an interaction.
    a.Recovery.Mode = mode;
    state_->Mark(a, state);
    return a;
  }
  // The id must have been recorded through Known first. Only paths are returned; a test makes the
  // directories it needs itself.
  task::capsule::Layout LayoutOf(const std::string& id) {
    auto layout = Sink().LayoutForDispatch(id);
    EXPECT_TRUE(layout) << layout.error().Message();
    return *layout;
  }
  std::string StateOf(const std::string& id) { return state_->GetDispatch(kCtx, id)->State; }

  testkit::TempDir dir_;
  config::Config cfg_;
  std::shared_ptr<intake::DaemonState> state_;
  std::shared_ptr<workflow::progress::Broker> broker_ =
      std::make_shared<workflow::progress::Broker>();
};

TEST_F(SinkTest, DispatchesNotKnownLocally) {
  DaemonSink sink = Sink();
  const std::string want = "dispatch 99 is not known locally";
  auto events = sink.ListDispatchEvents(kCtx, "99");
  auto artifacts = sink.ListDispatchArtifacts(kCtx, "99");
  Status cancel = sink.CancelDispatch(kCtx, "99", {"stop"});
  auto checkout = sink.CheckoutRepo(kCtx, "99", {"api", "", {}});
  Status handoff = sink.SubmitHandoff(kCtx, "99", {"qa", "done"});
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error().Message(), want);
  ASSERT_FALSE(artifacts);
  EXPECT_EQ(artifacts.error().Message(), want);
  ASSERT_FALSE(cancel);
  EXPECT_EQ(cancel.error().Message(), want);
  ASSERT_FALSE(checkout);
  EXPECT_EQ(checkout.error().Message(), want);
  ASSERT_FALSE(handoff);
  EXPECT_EQ(handoff.error().Message(), want);
  // The hand-off failure must not be a validation error, because that type is answered with 400 as
  // a bad target.
  EXPECT_EQ(handoff.error().As<HandoffValidationError>(), nullptr);

  // Agent and subagent events need no local record; they are only logged.
  EXPECT_TRUE(sink.AppendAgentEvent(kCtx, "99", {"note", "line\nbreak"}));
  EXPECT_TRUE(sink.AppendSubagentEvent(kCtx, "99", {"sa1", "helper", "secret prompt"}));
  EXPECT_FALSE(fs::Exists(cfg_.WorkspaceRoot));
}

TEST_F(SinkTest, StepEventsGoToTheBroker) {
  DaemonSink sink = Sink();
  ASSERT_TRUE(broker_->IssueDispatchToken("7"));
  // Attempt 2 becomes the active one, so the event with attempt 2 is accepted and the later one
  // with attempt 1 is stale.
  broker_->BeginStepAttempt("7", "s1", 2);
  localapi::StepEvent ev;
  ev.StepID = "s1";
  ev.StepAttempt = 2;
  ev.Type = std::string(workflow::stepevent::kStepEventCompletionRequested);
  ev.Reason = "tests pass";
  ASSERT_TRUE(sink.AppendStepEvent(kCtx, "7", ev));
  // The request is already waiting at this point. Were the event lost, this call would block, as
  // kCtx has no deadline.
  auto request = broker_->WaitForCompletionRequest(kCtx, "7", "s1");
  ASSERT_TRUE(request) << request.error().Message();

  // The broker's refusals come back as they are.
  ev.StepAttempt = 1;
  Status stale = sink.AppendStepEvent(kCtx, "7", ev);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Message(), "step attempt 1 is stale; current active attempt is 2");
  broker_->EndDispatch("7");
  // The event still carries the stale attempt 1, yet the ended dispatch is what gets reported:
  // that check comes first in the broker.
  Status ended = sink.AppendStepEvent(kCtx, "7", ev);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().Message(), "dispatch is no longer active");
}

TEST_F(SinkTest, EventsComeFromTheAttemptsLedger) {
  DaemonSink sink = Sink();
  const task::dispatch::DispatchAssignment a = Known("7");
  auto none = sink.ListDispatchEvents(kCtx, "7");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());

  auto ledger = record::ledger::Open(LayoutOf("7").StateDir);
  ASSERT_TRUE(ledger) << ledger.error().Message();
  const record::ledger::EventIdentity who{a.TenantID, a.WorkitemID, a.DispatchID, a.Attempt};
  // AppendNext numbers the events itself, from 1 for a new ledger; the second one is therefore
  // expected with Seq 2 below.
  for (const char* type : {"dispatch.assigned", "session.started"}) {
    auto appended = ledger->AppendNext(who, type, "runtime", std::nullopt);
    ASSERT_TRUE(appended) << appended.error().Message();
  }
  auto listed = sink.ListDispatchEvents(kCtx, "7");
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].Type, "dispatch.assigned");
  EXPECT_EQ((*listed)[1].Type, "session.started");
  EXPECT_EQ((*listed)[1].Seq, 2);
}

// Goes from no manifest to one in the output directory to one in both, so each stage differs from
// the last by a single file.
TEST_F(SinkTest, ArtifactsFromTheAcceptedManifestElseTheOutputOne) {
  DaemonSink sink = Sink();
  Known("7");
  const task::capsule::Layout layout = LayoutOf("7");
  const std::string accepted = fs::Join(layout.ArtifactsAcceptedDir, "artifact-manifest.json");
  const std::string output = fs::Join(layout.ArtifactsOutputDir, "artifact-manifest.json");
  auto list = [&] { return sink.ListDispatchArtifacts(kCtx, "7"); };

  auto absent = list();
  ASSERT_TRUE(absent) << absent.error().Message();
  EXPECT_TRUE(absent->empty());

  ASSERT_TRUE(fs::MakeDirs(layout.ArtifactsOutputDir));
  ASSERT_TRUE(fs::WriteFile(output, R"({"artifacts":[{"path":"evidence/out.txt","kind":"evidence",
      "sizeBytes":3,"sha256":"sha256:ab","mimeType":"text/plain"}]})"));
  auto from_output = list();
  ASSERT_TRUE(from_output) << from_output.error().Message();
  ASSERT_EQ(from_output->size(), 1u);
  EXPECT_EQ((*from_output)[0].Path, "evidence/out.txt");

  ASSERT_TRUE(fs::MakeDirs(layout.ArtifactsAcceptedDir));
  // The output manifest stays in place, so getting two entries proves that the accepted one wins.
  // The second entry has no size or hash and must still decode, with size 0.
  ASSERT_TRUE(fs::WriteFile(accepted, R"({"artifacts":[
      {"path":"patches/a.diff","kind":"patch","sizeBytes":12,"sha256":"sha256:01",
       "mimeType":"text/x-diff","producerStep":"build"},
      {"path":"handoff/summary.md","kind":"handoff"}]})"));
  auto from_accepted = list();
  ASSERT_TRUE(from_accepted) << from_accepted.error().Message();
  ASSERT_EQ(from_accepted->size(), 2u);
  const localapi::ArtifactSummary& first = (*from_accepted)[0];
  EXPECT_EQ(first.Path, "patches/a.diff");
  EXPECT_EQ(first.Kind, "patch");
  EXPECT_EQ(first.SHA256, "sha256:01");
  EXPECT_EQ(first.SizeBytes, 12);
  EXPECT_EQ((*from_accepted)[1].Path, "handoff/summary.md");
  EXPECT_EQ((*from_accepted)[1].SizeBytes, 0);

  // An empty collection is written as null.
  ASSERT_TRUE(fs::WriteFile(accepted, R"({"artifacts":null})"));
  EXPECT_TRUE(list()->empty());

  // Broken syntax, a wrong type and a second value after the first. The output manifest is still
  // valid, so these failures also show that a bad accepted manifest is not passed over.
  for (const char* bad : {"{not json", R"({"artifacts":[{"sizeBytes":"big"}]})", "{} {}"}) {
    ASSERT_TRUE(fs::WriteFile(accepted, bad));
    auto broken = list();
    ASSERT_FALSE(broken) << bad;
    EXPECT_TRUE(broken.error().Message().starts_with("decode artifact manifest: "))
        << broken.error().Message();
  }
}

// Waits for a cancel, then holds its return until the test lets it go.
class HeldEngine final : public bridge::DispatchEngine {
 public:
  // The Chan copies refer to the same channels the test holds, which is how both threads meet. An
  // empty state makes the engine end with the context's error.
  HeldEngine(Chan<int> started, Chan<int> release, std::string state)
      : started_(std::move(started)), release_(std::move(release)), state_(std::move(state)) {}
  Result<bridge::RuntimeResult> ExecuteDispatch(
      const Context& ctx,
      std::shared_ptr<const task::dispatch::DispatchAssignment> shared) override {
    const task::dispatch::DispatchAssignment& a = *shared;
    (void)started_.TrySend(1);
    // Returns once CancelDispatch has cancelled the run's context. The next receive takes a
    // background context, since ctx is already cancelled and would not hold the engine.
    ctx.Wait();
    (void)release_.Recv(Context::Background());
    if (state_.empty()) return Fail(*ctx.Err());
    bridge::RuntimeResult r;
    r.DispatchID = a.DispatchID;
    r.State = state_;
    return r;
  }

 private:
  Chan<int> started_, release_;
  std::string state_;
};

TEST_F(SinkTest, CancelShowsCancellingUntilTheRunEnds) {
  DaemonSink sink = Sink();
  // The engine's own outcome decides the final state: a cancelled context, or a run that
  // finished anyway.
  for (const std::string engine_state : {"", "completed"}) {
    const std::string id = engine_state.empty() ? "c1" : "c2";
    // One place of buffer each: the engine's TrySend succeeds even if the test is not receiving
    // yet, and the test's Send need not wait for the engine.
    Chan<int> started(1), release(1);
    auto engines = [&](const task::dispatch::DispatchAssignment&)
        -> Result<std::unique_ptr<bridge::DispatchEngine>> {
      return std::make_unique<HeldEngine>(started, release, engine_state);
    };
    task::dispatch::DispatchAssignment a = Known(id, "assigned");
    const intake::DispatchDeps deps{*slots::Pool::NewPool(1), state_,
                                    intake::IgnoringExtras(engines)};
    std::jthread run([&] { (void)intake::ExecuteAssignment(kCtx, deps, "/x.json", a); });
    // Waits until the engine is running; a cancel sent earlier would test a dispatch that has not
    // started.
    ASSERT_TRUE(started.Recv(kCtx));

    ASSERT_TRUE(sink.CancelDispatch(kCtx, id, {"user asked"}));
    EXPECT_EQ(StateOf(id), "cancelling");
    ASSERT_TRUE(release.Send(kCtx, 1));
    // The final state is recorded by the run's thread, so it is read only after that has ended.
    run.join();
    EXPECT_EQ(StateOf(id), engine_state.empty() ? "cancelled" : "completed");
  }
}

TEST_F(SinkTest, CancelKeepsAFinalOrIdleState) {
  DaemonSink sink = Sink();
  const struct {
    std::string State;
    bool Registered;  // a cancel function is still registered
  } cases[] = {
      {"completed", false},
      {"failed", false},
      // Recorded final just before the execution cleared its cancel function.
      {"completed", true},
      // Recorded (by start-up recovery, say) but not running here.
      {"recovering", false},
  };
  int n = 0;
  // The four rows become f1 to f4. In each, cancelling must succeed and leave the recorded state
  // as it was, whether or not a cancel function is registered.
  for (const auto& c : cases) {
    const std::string id = "f" + std::to_string(++n);
    Known(id, c.State);
    int calls = 0;
    // calls belongs to one round of the loop and is captured by reference, so ClearCancel below
    // removes the function before calls goes out of scope.
    if (c.Registered) state_->SetCancel(id, [&] { ++calls; });
    ASSERT_TRUE(sink.CancelDispatch(kCtx, id, {}));
    EXPECT_EQ(StateOf(id), c.State) << id;
    // A registered function is run once even though the state is final; only the state is
    // protected from change.
    EXPECT_EQ(calls, c.Registered ? 1 : 0) << id;
    state_->ClearCancel(id);
  }
}

class SinkCheckoutTest : public SinkTest {
 protected:
  // Supplies the origin repository and its known commits: the ref "main" yields Main2 and "v1"
  // yields Main1.
  task::repos::testing::GitSandbox git_;
};

TEST_F(SinkCheckoutTest, ChecksOutADeclaredRepository) {
  const std::string origin = git_.MakeOrigin();
  DaemonSink sink = Sink();
  Known("7");
  const task::capsule::Layout layout = LayoutOf("7");
  auto checkout = [&](localapi::RepoCheckoutRequest req) {
    return sink.CheckoutRepo(kCtx, "7", req);
  };

  auto no_package = checkout({"api", "", {}});
  ASSERT_FALSE(no_package);
  EXPECT_TRUE(no_package.error().Message().starts_with("read repos.json: "))
      << no_package.error().Message();

  ASSERT_TRUE(fs::MakeDirs(layout.PackageDir));
  ASSERT_TRUE(fs::WriteFile(fs::Join(layout.PackageDir, "repos.json"),
                            R"({"repos":[{"name":"docs","url":")" + origin +
                                R"(","path":"docs"},{"name":"api","url":")" + origin +
                                R"(","ref":"main","path":"src/api","branch":"work"}]})"));
  // Spec lists ref, mode and branch in that order. The rows share one repositories directory, so
  // the last one moves an existing checkout from Main2 to Main1.
  const struct {
    std::string Name;
    localapi::RepoCheckoutSpec Spec;
    std::string Error;
    std::string Commit;
  } cases[] = {
      {"API", {}, "repo API is not declared in package", ""},
      {"api", {"", "worktree", " \t "}, "checkout.branch is required for worktree mode", ""},
      {"api", {}, "", git_.Main2},
      // A requested ref overrides the declared one; a mode other than "worktree" checks out
      // directly.
      {"api", {"v1", "checkout", ""}, "", git_.Main1},
  };
  for (const auto& c : cases) {
    auto got = checkout({c.Name, "reason", c.Spec});
    if (!c.Error.empty()) {
      ASSERT_FALSE(got) << c.Name;
      EXPECT_EQ(got.error().Message(), c.Error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->RepoID, "api");
    EXPECT_EQ(got->Path, fs::Join(layout.ReposDir, "src/api"));
    EXPECT_EQ(got->Commit, c.Commit);
    EXPECT_EQ(got->Branch, "work");
    // Asks git itself, so a Commit that was reported but not checked out would be caught.
    EXPECT_EQ(git_.Git(got->Path, {"rev-parse", "HEAD"}), c.Commit);
  }
  // Only the requested repository was materialised.
  EXPECT_FALSE(fs::Exists(fs::Join(layout.ReposDir, "docs")));
}

TEST_F(SinkTest, HandoffWritesTheResolvedTarget) {
  DaemonSink sink = Sink();
  Known("7");
  // Mixed case in the mode must still make 8 an interaction.
  Known("8", "running", "Comment_Interaction");
  const task::capsule::Layout layout = LayoutOf("7");
  const std::string dir = fs::Join(layout.ArtifactsOutputDir, "handoff");

  Status missing = sink.SubmitHandoff(kCtx, "7", {"reviewer", "ready"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("read handoff roster: "))
      << missing.error().Message();
  EXPECT_EQ(missing.error().As<HandoffValidationError>(), nullptr);

  ASSERT_TRUE(fs::MakeDirs(layout.PackageDir));
  ASSERT_TRUE(fs::WriteFile(fs::Join(layout.PackageDir, "roster.json"), R"({
    "digitalTeammates": [{"roleCode": "reviewer", "roleName": "Code Reviewer"}],
    "humanTeammates": [{"userId": 42, "name": "Ann", "role": "product owner"}]})"));

  Status unknown = sink.SubmitHandoff(kCtx, "7", {"ghost", "ready"});
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().As<HandoffValidationError>(), nullptr);
  EXPECT_TRUE(unknown.error().Message().starts_with(R"(unknown handoff target "ghost")"))
      << unknown.error().Message();
  // A failed resolution must stop before the handoff directory is made.
  EXPECT_FALSE(fs::Exists(dir));

  Status refused = sink.SubmitHandoff(kCtx, "8", {"reviewer", "ready"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "handoff is disabled for interaction dispatch 8");

  // The resolved owner and role are stored, never the requested text; the owner is a string
  // also for a numeric user id. A second hand-off replaces both files.
  const struct {
    std::string Role, Reason, Metadata, Summary;
  } cases[] = {
      {"code reviewer", "ready for review", R"({"nextOwner":"reviewer","nextRole":"reviewer"})",
       "ready for review\n"},
      {"42", "", R"({"nextOwner":"42","nextRole":"product owner"})", "\n"},
  };
  // "code reviewer" matches the role name despite its case and yields the role code; "42" matches
  // the numeric user id and yields that teammate's role.
  for (const auto& c : cases) {
    ASSERT_TRUE(sink.SubmitHandoff(kCtx, "7", {c.Role, c.Reason}));
    EXPECT_EQ(ReadOrEmpty(fs::Join(dir, "metadata.json")), c.Metadata);
    EXPECT_EQ(ReadOrEmpty(fs::Join(dir, "summary.md")), c.Summary);
  }
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"metadata.json", "summary.md"}));
}

TEST_F(SinkTest, WriteAtomicLocalFile) {
  const std::string path = dir_.Join("a/b/file.json");
  ASSERT_TRUE(WriteAtomicLocalFile(path, "one"));
  ASSERT_TRUE(WriteAtomicLocalFile(path, "two"));
  EXPECT_EQ(ReadOrEmpty(path), "two");
  // The mask keeps the permission bits and drops the file type that a stat mode also carries.
  EXPECT_EQ(fs::Stat(path)->Mode & 07777, 0644u);

  // A rename that fails leaves no temporary file and the target as it was.
  ASSERT_TRUE(fs::MakeDirs(dir_.Join("a/b/taken/inner")));
  // The target is a directory that is not empty, which a file cannot be renamed over, so the write
  // fails at its last step.
  Status st = WriteAtomicLocalFile(dir_.Join("a/b/taken"), "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(fs::Exists(dir_.Join("a/b/taken/inner")));
  EXPECT_EQ(Names(dir_.Join("a/b")), (std::vector<std::string>{"file.json", "taken"}));
}

class SinkWorkitemTest : public SinkTest {
 protected:
  SinkWorkitemTest() {
    // server_ is constructed before this body runs, so its port is known. The path and query are
    // there to be dropped when the sink derives its HTTP base.
    cfg_.ServerWSURL = "ws://127.0.0.1:" + std::to_string(server_.Port()) + "/ws/executor?x=1";
  }
  testkit::FakeHttpServer server_;
};

TEST_F(SinkWorkitemTest, ActionsAreForwardedToTheServer) {
  server_.HandlePrefix("POST", "/api/daemon/dispatches/", [](const testkit::FakeRequest&) {
    return testkit::FakeResponse::Text(204, "");
  });
  DaemonSink sink = Sink();
  Known("7");
  // Not known locally: forwarded all the same. The id is one path segment.
  ASSERT_TRUE(sink.PostWorkitemComment(kCtx, "u?v=1", {"**done**"}));
  ASSERT_TRUE(sink.SetWorkitemStatus(kCtx, "7", {"IN_REVIEW"}));

  const auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  // The server shows the decoded path. The "?" arriving inside it proves that the id was escaped
  // and did not start the query.
  EXPECT_EQ(seen[0].Path, "/api/daemon/dispatches/u?v=1/comments");
  // The decoded token equals the raw one, so its "&" and "+" survived the trip.
  EXPECT_EQ(seen[0].Param("token"), cfg_.ExecutorToken);
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].Body, R"({"contentMd":"**done**"})");
  EXPECT_EQ(seen[1].Path, "/api/daemon/dispatches/7/workitem-status");
  EXPECT_EQ(seen[1].Body, R"({"status":"IN_REVIEW"})");
}

TEST_F(SinkWorkitemTest, RefusalsAndMissingServer) {
  // Longer than the 4096-byte limit, so the message must carry a cut body and not fail for its
  // size.
  const std::string long_body(5000, 'x');
  server_.Respond("POST", "/api/daemon/dispatches/7/comments",
                  testkit::FakeResponse::Text(409, long_body));
  server_.Respond("POST", "/api/daemon/dispatches/7/workitem-status",
                  testkit::FakeResponse::Text(500, "  busy \n"));
  DaemonSink sink = Sink();
  Known("7");
  Known("9", "running", "side_interaction");

  Status comment = sink.PostWorkitemComment(kCtx, "7", {"hi"});
  ASSERT_FALSE(comment);
  EXPECT_EQ(comment.error().Message(), "POST comments returned 409: " + long_body.substr(0, 4096));
  Status status = sink.SetWorkitemStatus(kCtx, "7", {"DONE"});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "POST workitem-status returned 500: busy");

  const size_t sent = server_.Requests().size();
  Status c9 = sink.PostWorkitemComment(kCtx, "9", {"hi"});
  Status s9 = sink.SetWorkitemStatus(kCtx, "9", {"DONE"});
  ASSERT_FALSE(c9);
  EXPECT_EQ(c9.error().Message(),
            "comments is disabled for interaction dispatch 9; return the reply through "
            "TASK_GUIDANCE_ACK");
  ASSERT_FALSE(s9);
  EXPECT_EQ(s9.error().Message(),
            "workitem-status is disabled for interaction dispatch 9; return the reply through "
            "TASK_GUIDANCE_ACK");
  EXPECT_EQ(server_.Requests().size(), sent);

  for (const std::string url : {"", "::not a url"}) {
    cfg_.ServerWSURL = url;
    // A new sink is needed for each URL, since a sink keeps the configuration it was built with.
    Status none = Sink().PostWorkitemComment(kCtx, "7", {"hi"});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Message(), "server base URL is required");
  }
  EXPECT_EQ(server_.Requests().size(), sent);
}

}  // namespace
}  // namespace qv::daemon::sink
