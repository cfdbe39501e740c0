/*
 * Runs whole dispatches through the workflow engine against scripted collaborators and checks what
 * they leave behind: the returned outcome, the event ledger, the state snapshot, the stored result
 * and the uploads. A fixture serves a task package over a loopback HTTP server, scripts the
 * agent's turns and builds the engine; a test then swaps in a collaborator that fails, throws or
 * blocks. Turns must be queued and collaborators replaced before ExecuteDispatch is called. Tests
 * that loop over independent cases delete the workspace root first, so no ledger carries over. The
 * last tests run no dispatch and check how provider events become spans, payloads and messages.
 */
#include "workflow/engine/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/fs.h"
#include "base/fs_retry.h"
#include "base/hash.h"
#include "base/text.h"
#include "workflow/engine/execute_dispatch.h"
#include "workflow/engine/test_util.h"
#include "workflow/engine/managed_uploader.h"
#include "record/observability/trace.h"
#include "workflow/pause/pause.h"
#include "record/recoveryplan/recovery.h"
#include "record/telemetry/telemetry.h"
#include "tests/testkit/fake_http_server.h"
#include "tests/support/sandbox.h"

namespace qv::workflow::engine {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::TestParamInfo;
using ::testing::Values;
using ::testing::WithParamInterface;
namespace fs = base::fs;
using task::dispatch::DispatchAssignment;
using testkit::FakeHttpServer;
using testkit::FakeResponse;

// ---- Collaborators that fail on purpose ----

class FailingSource : public PackageSource {
 public:
  // A callable rather than a fixed error, so that a test can act at the moment of the fetch.
  // OwnEndTest cancels the dispatch's context here and hands back that context's own error.
  std::function<Error()> Fault = [] { return Error::New("connection refused"); };
  Result<PackageSourceResult> FetchPackage(const Context&, const DispatchAssignment&,
                                           std::string_view) override {
    return base::Fail(Fault());
  }
};

// Throws from a method whose failures are normally returned as a Result, which drives the engine
// down its exception path. The text "kaboom" ends up in the dispatch error after "execute
// dispatch: internal error: ".
class ThrowingSource : public PackageSource {
 public:
  Result<PackageSourceResult> FetchPackage(const Context&, const DispatchAssignment&,
                                           std::string_view) override {
    throw std::runtime_error("kaboom");
  }
};

// Fails after the workspace has been created. The error carries no failure category, so the caller
// gets an empty RuntimeResult next to it.
class FailingNormalizer : public ContextNormalizer {
 public:
  Result<task::context::NormalizedContext> NormalizeContext(const Context&,
                                                            std::string_view) override {
    return base::Fail(Error::New("unreadable"));
  }
};

// Fails one stage after the context normalizer, so the ledger must lack "bootstrap.generated"
// while the attempt is still closed as failed.
class FailingBootstrapper : public Bootstrapper {
 public:
  Result<bootstrap::Result> CompileBootstrap(const Context&,
                                             const task::context::NormalizedContext&,
                                             const BootstrapOptions&) override {
    return base::Fail(Error::New("disk full"));
  }
};

// The real collector, failing its n-th call, or throwing as an exhausted heap does.
class CollectorFailingAt : public ArtifactCollector {
 public:
  // `n` counts from 1. In the delivery of a completed dispatch, collection 1 gathers the
  // artifacts, 2 gathers them again with the observability files, and 3 comes after the closing
  // event. The count belongs to the instance, so a case needs a fresh collector.
  explicit CollectorFailingAt(int n, bool throws = false) : n_(n), throws_(throws) {}
  Result<std::vector<Artifact>> CollectArtifacts(
      const Context& ctx, std::string_view dir,
      const std::map<std::string, std::string>& producers) override {
    // The counter advances in this condition, before `throws_` is looked at, and the next line
    // compares the advanced value. With n = 2 and no throwing, call 1 reaches the real collector,
    // call 2 makes calls_ 2 and returns "disk gone", and call 3 is real again.
    if (++calls_ == n_ && throws_) throw std::bad_alloc();
    if (calls_ == n_) return base::Fail(Error::New("disk gone"));
    return real_.CollectArtifacts(ctx, dir, producers);
  }

 private:
  int n_;
  bool throws_;
  int calls_ = 0;
  adapters::ArtifactCollector real_;
};

// Index of the first event of that type at or after `from`; npos when none.
size_t IndexOf(const std::vector<std::string>& types, std::string_view type, size_t from = 0) {
  // A `from` at or past the end skips the loop and yields npos, so a search may start right behind
  // the last event.
  for (size_t i = from; i < types.size(); ++i) {
    if (types[i] == type) return i;
  }
  // npos is the largest size_t, so an order check such as EXPECT_LT(IndexOf(types, "a"),
  // IndexOf(types, "b")) fails when the earlier event is missing altogether.
  return std::string::npos;
}

bool Contains(const std::vector<std::string>& types, std::string_view type) {
  return IndexOf(types, type) != std::string::npos;
}

class ExecuteDispatchTest : public ::testing::Test {
 protected:
  // The layout's identifiers and attempt number must equal those in Assignment(). The engine
  // derives the attempt's directory from the assignment while the tests read it through layout_,
  // so a mismatch would have them look into an empty tree.
  ExecuteDispatchTest()
      : sandbox_(testkit::Sandbox::PathMode::kPrepend),
        root_(sandbox_.Join("ws")),
        layout_(*task::capsule::NewLayout(root_, "t-1", "w-1", "d-1", 1)),
        broker_(std::make_shared<testing::RecordingBroker>()),
        agent_(std::make_shared<testing::DispatchAgent>(broker_, layout_.ArtifactsOutputDir)),
        uploader_(std::make_shared<testing::RecordingUploader>()) {
    // The default package is registered before a test body runs. A test that needs another one
    // calls ServePackage again for the same URL before it starts the dispatch.
    ServePackage({});
    // Issued for the dispatch the assignment names. MakeEngine passes this same token on, and the
    // redaction test later searches the attempt's files for it.
    token_ = *broker_->IssueDispatchToken("d-1");
  }

  // Builds an archive from `files` and makes it the response for /pkg/task.zip, the URL that
  // Assignment() points at. Calling it again changes what the next download gets without touching
  // the assignment.
  void ServePackage(const testing::PackageFiles& files) {
    // The counter is raised before use, so the archives are task-1.zip, task-2.zip and so on, and
    // a second package does not write over the file of the first.
    const std::string zip = testing::BuildTaskPackage(
        sandbox_.Join("pkg/task-" + std::to_string(++zips_) + ".zip"), files);
    server_.Respond("GET", "/pkg/task.zip",
                    FakeResponse{200, {}, "application/zip", zip, {}, false});
  }

  // The smallest assignment that runs to completion: a claude dispatch of the served package,
  // without recovery settings, time limits or a package digest. Tests add those to their own copy.
  DispatchAssignment Assignment() const {
    DispatchAssignment a;
    a.TenantID = "t-1";
    a.WorkitemID = "w-1";
    a.DispatchID = "d-1";
    a.Attempt = 1;
    a.RuntimeID = "rt-1";
    a.WorkType = "sdlc";
    a.TaskPackageRef.PackageID = "pkg-1";
    a.TaskPackageRef.DownloadURL = server_.Url() + "/pkg/task.zip";
    a.AgentSelection.Provider = "claude";
    return a;
  }

  // Returns an engine wired to the fixture's recording collaborators through shared pointers, so a
  // test can read from agent_ and uploader_ afterwards what the engine did with them. The pointers
  // are taken at this call: a test that replaces agent_ must do so before, or set Backend again.
  Engine MakeEngine() {
    EngineOptions o;
    o.WorkspacesRoot = root_;
    o.Backend = agent_;
    o.Uploader = uploader_;
    o.CompletionWaiter = broker_;
    o.RuntimeAPI = {"http://127.0.0.1:9", token_};
    auto e = New(o);
    EXPECT_TRUE(e) << e.error().Message();
    // Retries are kept short so that a failing turn or checkpoint save does not hold the test up:
    // 1 ms before a provider retry, and an empty list of delays for checkpoint saves.
    e->ProviderRetryDelay = 1ms;
    e->CheckpointRetryDelays = std::vector<Duration>{};
    return *e;
  }

  // Each step's turn writes a deliverable and asks for completion.
  void CompletingTurns(std::string session = "sess-1") {
    // Two turns because the default package has two steps, plan and build. Turns are used in the
    // order they were added, so whatever a test adds after this call is met once the workflow's
    // own steps are through.
    testing::AgentTurn plan;
    plan.Files = {{"deliverables/plan.md", "the plan"}};
    plan.SessionID = session;
    agent_->Add(plan);
    testing::AgentTurn build;
    build.Files = {{"deliverables/build.md", "the build"}};
    build.SessionID = session;
    agent_->Add(build);
  }

  // Reads the ledger from the attempt's directory at each call, so two calls around a second
  // dispatch give different lists.
  std::vector<std::string> Types() const { return testing::LedgerTypes(layout_); }

  // Members are built in this order and destroyed in reverse. The sandbox comes first because
  // root_ lies inside it, and layout_ and broker_ must precede agent_, whose constructor uses
  // both.
  testkit::Sandbox sandbox_;
  FakeHttpServer server_;
  std::string root_;
  task::capsule::Layout layout_;
  std::shared_ptr<testing::RecordingBroker> broker_;
  std::shared_ptr<testing::DispatchAgent> agent_;
  std::shared_ptr<testing::RecordingUploader> uploader_;
  std::string token_;
  int zips_ = 0;
};

// The reference run: the other tests describe departures from the order checked here. It pins the
// opening five events and the closing five exactly and leaves the stretch in between loose, since
// that depends on the steps.
TEST_F(ExecuteDispatchTest, CompletedDispatchIsPreparedRunAndDeliveredInOrder) {
  CompletingTurns();
  Engine e = MakeEngine();
  auto observability = std::make_shared<testing::RecordingUploader>();
  e.ObservabilityUploader = observability;
  std::string snapshot_at_upload;
  // Called from inside the result upload, which makes it the one place to see the state the
  // attempt has while the upload is under way. After the dispatch returns, the snapshot already
  // says "completed".
  uploader_->OnResult = [&](const RuntimeResult&) {
    snapshot_at_upload = testing::SnapshotState(layout_);
  };

  DispatchOutcome out = e.ExecuteDispatch(Context::Background(), Assignment());

  ASSERT_FALSE(out.Err) << out.Err->Message();
  const RuntimeResult& r = out.Result;
  EXPECT_EQ(r.State, "completed");
  EXPECT_EQ(r.SessionID, "sess-1");
  EXPECT_EQ(r.ObservabilityRef, "observability/summary.json");
  // The whole map is compared, so a new metadata key in the engine shows up as a failure here. The
  // interaction keys are present with empty values in an ordinary run; they are not left out.
  EXPECT_EQ(r.Metadata, (std::map<std::string, std::string>{{"packageId", "pkg-1"},
                                                            {"workflowChanged", "false"},
                                                            {"interactionMode", ""},
                                                            {"workflowPlan", ""}}));
  ASSERT_EQ(r.Steps.size(), 2u);
  EXPECT_EQ(r.Steps[0].ID, "plan");
  EXPECT_EQ(r.Steps[0].State, "completed");
  EXPECT_EQ(r.Steps[1].State, "completed");
  std::vector<std::string> paths;
  for (const Artifact& a : r.Artifacts) paths.push_back(a.Path);
  // A superset check, because the collector may list further files next to the two deliverables.
  EXPECT_THAT(paths, IsSupersetOf({"deliverables/plan.md", "deliverables/build.md"}));
  EXPECT_TRUE(r.FailureCategory.empty());

  const std::vector<std::string> types = Types();
  // The slice taken below needs five elements, so a shorter ledger must stop the test here.
  ASSERT_GE(types.size(), 5u);
  EXPECT_THAT(std::vector<std::string>(types.begin(), types.begin() + 5),
              ElementsAre("dispatch.assigned", "dispatch.prepare_started", "package.verified",
                          "workspace.created", "bootstrap.generated"));
  EXPECT_LT(IndexOf(types, "bootstrap.generated"), IndexOf(types, "agent.started"));
  EXPECT_LT(IndexOf(types, "agent.started"), IndexOf(types, "step.started"));
  // The delivery: after the last step event, exactly these.
  size_t terminal = std::string::npos;
  // There is no break, so the last checkpoint event wins. Earlier saves may follow individual
  // steps, and the delivery starts at the final one.
  for (size_t i = 0; i < types.size(); ++i) {
    if (types[i] == "runtime.checkpoint_saved") terminal = i;
  }
  // Stops before npos is used as an iterator offset below.
  ASSERT_NE(terminal, std::string::npos);
  EXPECT_THAT(std::vector<std::string>(types.begin() + terminal, types.end()),
              ElementsAre("runtime.checkpoint_saved", "session.completed", "upload.started",
                          "upload.completed", "dispatch.completed"));
  // The last save is marked "terminal"; a paused run marks its save "pause" instead.
  EXPECT_EQ(testing::PayloadsOf(layout_, "runtime.checkpoint_saved").back()["reason"], "terminal");
  EXPECT_EQ(testing::PayloadsOf(layout_, "dispatch.prepare_started")[0]["localRecovery"], false);

  // Read together, the two values show that the state moves to "uploading" before the result is
  // sent and to "completed" after it.
  EXPECT_EQ(snapshot_at_upload, "uploading");
  EXPECT_EQ(testing::SnapshotState(layout_), "completed");

  // The stored result is the returned one; the upload got it with its observability files.
  auto stored = fs::ReadFile(fs::Join(layout_.ResultDir, "runtime-result.json"));
  ASSERT_TRUE(stored);
  auto decoded = DecodeRuntimeResult(*stored);
  ASSERT_TRUE(decoded);
  // Comparing the decoded file with the returned value as a whole means that a result field which
  // is lost in encoding, or changed after the file was written, fails here.
  EXPECT_EQ(*decoded, r);
  ASSERT_EQ(uploader_->Results.size(), 1u);
  EXPECT_EQ(uploader_->Results[0].State, "completed");
  // Besides the one result, there is an upload for each of the two steps.
  EXPECT_EQ(uploader_->Steps.size(), 2u);
  for (const char* name : {"summary.json", "trace.json", "events.jsonl"}) {
    EXPECT_TRUE(fs::Exists(fs::Join(layout_.ObservabilityDir, name))) << name;
  }
  EXPECT_TRUE(fs::Exists(fs::Join(layout_.ResultDir, "sdlc-progress.json")));
  // The observability upload succeeded: no backfill after it.
  ASSERT_EQ(observability->Results.size(), 1u);
  // Results and observability data go to two separate uploaders in this test. A backfill would
  // have been a second entry in this list.
  EXPECT_EQ(observability->Results[0].State, "completed");

  // The contract carries the token for the agent and is private.
  const std::string contract = fs::Join(layout_.BootstrapDir, "runtime-contract.md");
  struct stat st {};
  ASSERT_EQ(::stat(contract.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions; 0600 lets the owner alone read
  // the file, which matters because it holds the token in clear.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(*fs::ReadFile(contract), HasSubstr(token_));
  // The first turn ran in the workspace with the trimmed worker profile.
  auto calls = agent_->Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].Options.Cwd, layout_.WorkspaceDir);
  EXPECT_EQ(calls[0].Options.SystemPrompt, "# Worker\nYou build things.");
  EXPECT_EQ(calls[0].Options.ThreadName, "d-1");
}

// The agent echoes the bearer token in its messages and its output: no file of the attempt but
// the runtime contract and the MCP configuration may hold it afterwards.
// A chatty agent's turn: the delivery reads the long ledger once for the final summary and the
// trace, and writes the whole trace, every line of output and every call included, and a summary
// that counts every event.
TEST_F(ExecuteDispatchTest, ChattyTurnIsDeliveredWithTheWholeTrace) {
  testing::AgentTurn plan;
  plan.Files = {{"deliverables/plan.md", "the plan"}};
  // Makes 3000 text lines, and a call with its result at i = 0, 100, ..., 2900. That is 30 calls
  // and 3000 + 60 = 3060 events in one turn.
  for (int i = 0; i < 3000; ++i) {
    agent::providers::ProviderEvent line;
    line.Type = "assistant";
    line.Content = "line " + std::to_string(i) + " of what the agent does \u00e9\n";
    line.TurnID = "turn-1";
    plan.Events.push_back(line);
    if (i % 100 == 0) {
      agent::providers::ProviderEvent call;
      call.Type = "tool_use";
      call.Tool = "Bash";
      call.CallID = "call-" + std::to_string(i);
      call.Input = nlohmann::json{{"command", "ls"}};
      call.TurnID = "turn-1";
      plan.Events.push_back(call);
      // The same event object is turned into the result: it keeps CallID and TurnID, by which the
      // trace can join result and call, and drops the input, which belongs to the call.
      call.Type = "tool_result";
      call.Input = nullptr;
      call.Output = "a\nb";
      plan.Events.push_back(call);
    }
  }
  agent_->Add(plan);
  testing::AgentTurn build;
  build.Files = {{"deliverables/build.md", "the build"}};
  agent_->Add(build);
  Engine engine = MakeEngine();
  DispatchOutcome out = engine.ExecuteDispatch(Context::Background(), Assignment());
  ASSERT_FALSE(out.Err) << out.Err->Message();
  ASSERT_EQ(out.Result.State, "completed");

  const std::string delivered =
      fs::ReadFile(fs::Join(layout_.ObservabilityDir, "trace.json")).value();
  // A cheap check for truncation before parsing. The shortest line, i = 0, has 33 bytes with the
  // accented letter taking two, so the 3000 lines by themselves exceed 3000 * 30 = 90000 bytes.
  EXPECT_GT(delivered.size(), 3000u * 30);
  auto doc = json::Parse(delivered);
  ASSERT_TRUE(doc) << doc.error().Message();
  std::string output;
  std::set<std::string> calls;
  for (const auto& session : (*doc)["sessions"]) {
    for (const auto& turn : session["turns"]) {
      output += turn.value("output", "");
      for (const auto& observation : turn["observations"]) {
        // Observations need not have children, so those without are skipped instead of being read
        // as a missing member.
        if (!observation.contains("children")) continue;
        for (const auto& child : observation["children"]) {
          const std::string id = child.value("observationId", "");
          // A call counts when its entry also has an output, which shows that the "tool_result"
          // event was joined to its "tool_use". The set keeps one entry per identifier.
          if (id.starts_with("call-") && child.contains("output")) calls.insert(id);
        }
      }
    }
  }
  for (int i = 0; i < 3000; ++i) {
    const std::string line = "line " + std::to_string(i) + " of what the agent does \u00e9\n";
    ASSERT_NE(output.find(line), std::string::npos) << line;
    if (i % 100 == 0) {
      EXPECT_TRUE(calls.contains("call-" + std::to_string(i))) << i;
    }
  }
  // The multiples of 100 below 3000, with none left without an output and no stray identifiers.
  EXPECT_EQ(calls.size(), 30u);
  auto summary =
      json::Parse(fs::ReadFile(fs::Join(layout_.ObservabilityDir, "summary.json")).value());
  ASSERT_TRUE(summary);
  // Compared with the ledger as it stands after the dispatch, so the summary's count has to cover
  // the closing events too, not just the agent's.
  EXPECT_EQ((*summary)["eventCount"], Types().size());
  EXPECT_EQ((*summary)["terminalState"], "completed");
}

TEST_F(ExecuteDispatchTest, TokenTheAgentEchoesIsStoredNowhere) {
  // The token goes in by three routes in both steps: the turn's final output, a text event, and
  // the arguments of a tool call. They are stored through different fields, so one of them
  // redacted does not prove the others.
  for (const char* step : {"plan", "build"}) {
    testing::AgentTurn t;
    t.Files = {{std::string("deliverables/") + step + ".md", "done"}};
    t.Output = "my token is " + token_;
    agent::providers::ProviderEvent text;
    text.Type = "text";
    text.Content = "calling the API with Bearer " + token_;
    text.TurnID = "turn-1";
    agent::providers::ProviderEvent tool;
    tool.Type = "tool_use";
    tool.Tool = "Bash";
    tool.CallID = "call-1";
    tool.Input = {{"command", "curl -H 'Authorization: Bearer " + token_ + "'"}};
    t.Events = {text, tool};
    agent_->Add(t);
  }
  Engine e = MakeEngine();

  DispatchOutcome out = e.ExecuteDispatch(Context::Background(), Assignment());

  ASSERT_FALSE(out.Err) << out.Err->Message();
  EXPECT_TRUE(testing::PayloadsOf(layout_, "agent.progress").empty());  // not an interaction
  // The words around the token survive, so the redaction replaces the token and does not discard
  // the message.
  EXPECT_THAT(out.Result.Output, HasSubstr("my token is [REDACTED]"));
  EXPECT_THAT(out.Result.Output, Not(HasSubstr(token_)));
  ASSERT_EQ(uploader_->Results.size(), 1u);
  EXPECT_THAT(uploader_->Results[0].Output, Not(HasSubstr(token_)));

  // Receives the number of files that were searched. The two files named in the call are exempt
  // because the agent needs the token from them.
  int checked = 0;
  EXPECT_THAT(
      testing::FilesHolding(layout_.Root, token_, {"runtime-contract.md", "mcp.json"}, checked),
      ::testing::IsEmpty());
  // Keeps the empty result above from passing on an empty or misplaced directory: more than ten
  // files must really have been looked at.
  EXPECT_GT(checked, 10);
}

// ---- Preparation failures ----

struct CaseEnv {
  // The members are references to the running test's locals, so Setup changes the very assignment
  // and engine that are about to be used. They must not be kept beyond the Setup call.
  DispatchAssignment& Assignment;
  engine::Engine& Engine;
  ExecuteDispatchTest& Test;
  FakeHttpServer& Server;
};

// One row of the preparation table: what to break, and how the failure must look to the caller and
// in the ledger. Present and Absent list event types that show how far the preparation got.
struct PrepFailure {
  std::string Name;
  std::function<void(CaseEnv&)> Setup;
  std::string Error;  // the returned error, or its beginning with Prefix
  bool Prefix = false;
  std::string Category;  // empty: the empty result
  bool Retryable = false;
  bool Ledger = true;  // the attempt's ledger was opened
  std::vector<std::string> Present;
  std::vector<std::string> Absent;
};

// Makes two protected parts of the fixture reachable for the table's lambdas, which are not
// members of it and get the test through CaseEnv.
class PreparationFailureTest : public ExecuteDispatchTest, public WithParamInterface<PrepFailure> {
 public:
  FakeHttpServer& Server() { return server_; }
  void Package(const testing::PackageFiles& files) { ServePackage(files); }
};

// Runs a dispatch that must fail before a step completes, then checks the returned error, the
// result, the ledger's last event and the backfilled observability data against each other. Turns
// are queued although most rows do not reach the agent: a row whose fault had no effect would then
// complete and fail at the check for an error.
TEST_P(PreparationFailureTest, EndsWithItsResultErrorAndClosingEvent) {
  const PrepFailure& c = GetParam();
  CompletingTurns();
  DispatchAssignment a = Assignment();
  Engine e = MakeEngine();
  auto observability = std::make_shared<testing::RecordingUploader>();
  e.ObservabilityUploader = observability;
  CaseEnv env{a, e, *this, Server()};
  // Applied last, so a row can override anything set up above, including the assignment and the
  // served package.
  if (c.Setup) c.Setup(env);

  DispatchOutcome out = e.ExecuteDispatch(Context::Background(), a);

  ASSERT_TRUE(out.Err);
  if (c.Prefix) {
    EXPECT_THAT(out.Err->Message(), StartsWith(c.Error));
  } else {
    EXPECT_EQ(out.Err->Message(), c.Error);
  }
  if (c.Category.empty()) {
    // A failure without a category gives the caller a default-constructed result, so the error is
    // then the only account of what happened.
    EXPECT_EQ(out.Result, RuntimeResult{});
  } else {
    EXPECT_EQ(out.Result.State, "failed");
    EXPECT_EQ(out.Result.FailureCategory, c.Category);
    EXPECT_EQ(out.Result.Retryable, c.Retryable);
    EXPECT_EQ(out.Result.DispatchID, "d-1");
    EXPECT_EQ(out.Result.Attempt, 1);
    EXPECT_TRUE(out.Result.SessionID.empty());
    EXPECT_TRUE(out.Result.Steps.empty());
    EXPECT_FALSE(out.Result.FailureMessage.empty());
    // A failure during preparation is returned and put into the ledger, but no result file is
    // written, since there is no work to deliver.
    EXPECT_FALSE(fs::Exists(fs::Join(layout_.ResultDir, "runtime-result.json")));
  }
  EXPECT_TRUE(uploader_->Results.empty());
  // These rows fail before the ledger is opened. No events file may appear, and without events
  // there is nothing to backfill, so the ledger checks below do not apply.
  if (!c.Ledger) {
    EXPECT_FALSE(fs::Exists(fs::Join(layout_.StateDir, "events.jsonl")));
    EXPECT_TRUE(observability->Results.empty());
    return;
  }
  const std::vector<std::string> types = Types();
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), "dispatch.assigned");
  // The failure the caller gets is also the attempt's end in its ledger.
  EXPECT_EQ(types.back(), "dispatch.failed");
  // Exactly one closing event, although the failure passes through several layers on its way to
  // the caller.
  EXPECT_EQ(std::count(types.begin(), types.end(), "dispatch.failed"), 1);
  json::Value closing = testing::PayloadsOf(layout_, "dispatch.failed").back();
  EXPECT_EQ(closing["state"], "failed");
  EXPECT_EQ(closing["error"], out.Err->Message());
  if (c.Category.empty()) {
    // The key is left out when there is no category; it is not stored as an empty string.
    EXPECT_FALSE(closing.contains("failureCategory"));
  } else {
    EXPECT_EQ(closing["failureCategory"], c.Category);
  }
  EXPECT_EQ(testing::SnapshotState(layout_), "failed");
  for (const std::string& t : c.Present) EXPECT_TRUE(Contains(types, t)) << t;
  for (const std::string& t : c.Absent) EXPECT_FALSE(Contains(types, t)) << t;
  // Without an observability upload of its own the attempt's events are backfilled.
  ASSERT_EQ(observability->Results.size(), 1u);
  // The observability uploader is reached even though the result uploader above was not: the
  // failed attempt's events are still sent, once.
  EXPECT_EQ(observability->Results[0].State, "failed");
  EXPECT_TRUE(fs::Exists(fs::Join(layout_.ObservabilityDir, "events.jsonl")));
}

// The prefix and 64 hex digits, the length of a SHA-256 digest, so that the verification row ends
// in a checksum mismatch.
const std::string kZeroDigest = "sha256:" + std::string(64, '0');

// The rows go from the earliest refusal towards later stages: three before the ledger opens, then
// download, verification, context, bootstrap, workflow and worker profile, and at the end a failed
// checkpoint restore. Fetch, verification and restore failures have a category; the fetch and
// verification ones may be retried.
INSTANTIATE_TEST_SUITE_P(
    Table, PreparationFailureTest,
    Values(
        PrepFailure{.Name = "ReworkWithoutTarget",
                    .Setup =
                        [](CaseEnv& c) {
                          c.Assignment.Recovery.Mode = "comment_rework";
                          // Two blanks instead of an empty string: a step ID made up of white
                          // space counts as missing.
                          c.Assignment.SDLCStepID = "  ";
                        },
                    .Error = "comment rework is missing target SDLC step",
                    .Ledger = false},
        PrepFailure{.Name = "MissingUploader",
                    .Setup = [](CaseEnv& c) { c.Engine.Uploader = nullptr; },
                    .Error = "uploader is required",
                    .Ledger = false},
        PrepFailure{.Name = "NoLayout",
                    .Setup = [](CaseEnv& c) { c.Assignment.Attempt = 0; },
                    .Error = "attempt must be positive",
                    .Ledger = false},
        PrepFailure{
            .Name = "DownloadFails",
            .Setup = [](CaseEnv& c) { c.Engine.PackageSource = std::make_shared<FailingSource>(); },
            .Error = "fetch package: connection refused",
            .Category = "package_download_failed",
            .Retryable = true,
            .Present = {"package.failed"},
            .Absent = {"package.verified", "agent.started"}},
        PrepFailure{.Name = "VerificationFails",
                    .Setup = [](CaseEnv& c) { c.Assignment.TaskPackageRef.SHA256 = kZeroDigest; },
                    .Error = "verify package: ",
                    .Prefix = true,
                    .Category = "package_checksum_mismatch",
                    .Retryable = true,
                    .Absent = {"package.failed", "package.verified"}},
        PrepFailure{.Name = "ContextUnreadable",
                    .Setup =
                        [](CaseEnv& c) {
                          // The package has been fetched and unpacked by this stage, hence
                          // "workspace.created" among the events that must be present.
                          c.Engine.ContextNormalizer = std::make_shared<FailingNormalizer>();
                        },
                    .Error = "normalize context: unreadable",
                    .Present = {"workspace.created"}},
        PrepFailure{
            .Name = "BootstrapFails",
            .Setup =
                [](CaseEnv& c) { c.Engine.Bootstrapper = std::make_shared<FailingBootstrapper>(); },
            .Error = "compile bootstrap: disk full",
            .Absent = {"bootstrap.generated"}},
        PrepFailure{.Name = "WorkflowInvalid",
                    .Setup =
                        [](CaseEnv& c) {
                          // The downcast holds because these rows are run by
                          // PreparationFailureTest alone. The replacement package is sound as an
                          // archive but its workflow has an empty step list, so the failure comes
                          // after the download and before the agent.
                          static_cast<PreparationFailureTest&>(c.Test).Package(
                              {.SDLC = R"({"sdlcId":"s","steps":[]})"});
                        },
                    .Error = "sdlc.json must define at least one step",
                    .Absent = {"agent.started"}},
        PrepFailure{.Name = "WorkerProfileMissing",
                    .Setup =
                        [](CaseEnv& c) {
                          // Leaves the worker profile out of the package. This is noticed later
                          // than the other faults, after "agent.started" but before a step begins.
                          static_cast<PreparationFailureTest&>(c.Test).Package(
                              {.WorkerProfile = false});
                        },
                    .Error = "worker identity system prompt is missing",
                    .Present = {"agent.started"},
                    .Absent = {"step.started"}},
        PrepFailure{.Name = "RestoreFails",
                    .Setup =
                        [](CaseEnv& c) {
                          // The checkpoint can be downloaded but is not usable, which ends the
                          // dispatch and may not be retried. Compare
                          // UnavailableCheckpointFallsBackToThePackage, where the store answers
                          // 404 and 410 and the run goes on from the package.
                          c.Server.Respond("GET", "/cp/bad",
                                           FakeResponse::Text(200, "not an archive"));
                          // Upper case here, lower case in another test, and both lead to a
                          // restore: the mode is matched without regard to case.
                          c.Assignment.Recovery.Mode = "RECOVERY";
                          c.Assignment.Recovery.CheckpointDownloadURL = c.Server.Url() + "/cp/bad";
                          c.Assignment.Recovery.CheckpointSHA256 = kZeroDigest;
                          c.Assignment.Recovery.CheckpointSeq = 3;
                        },
                    .Error = "restore recovery checkpoint: ",
                    .Prefix = true,
                    .Category = "checkpoint_restore_failed",
                    .Retryable = false,
                    .Present = {"agent.message"},
                    .Absent = {"agent.started"}}),
    [](const TestParamInfo<PrepFailure>& info) { return info.param.Name; });

// The daemon's own stop for the run's whole end, as the daemon sets it; restored afterwards.
class DaemonStopping {
 public:
  // The context is cancelled before it is installed, so code that consults the stop context finds
  // the stop already in force and there is no race with the dispatch.
  DaemonStopping() {
    auto [ctx, stop] = Context::WithCancel(Context::Background());
    stop();
    base::fs::SetStopContext(ctx);
  }
  // The stop context is shared by the whole process. Without putting a live one back, later tests
  // would run as if the daemon were still stopping.
  ~DaemonStopping() { base::fs::SetStopContext(Context::Background()); }
};

// A run ended by its own context: a cancel of the dispatch is its outcome and is recorded as
// such; the daemon's stop is not an outcome, and the attempt is left untouched for start-up
// recovery, as a crash would leave it.
class OwnEndTest : public ExecuteDispatchTest, public ::testing::WithParamInterface<bool> {};

// The parameter says whether the daemon is stopping as well. The fetch fails in the same way in
// both runs, with the dispatch's context cancelled, so the difference in the ledger comes from the
// stop alone.
TEST_P(OwnEndTest, FailureFromTheDispatchsOwnEnd) {
  const bool stop = GetParam();
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto source = std::make_shared<FailingSource>();
    // Cancels first and then reads the context's error, which is set by that cancel. The engine
    // thus sees a failing collaborator and a cancelled dispatch at the same time.
    source->Fault = [cancel = cancel, &ctx = ctx] {
      cancel();
      return *ctx.Err();
    };
    Engine e = MakeEngine();
    e.PackageSource = source;

    // An optional lets the guard exist in one of the two runs and be dropped at a chosen point:
    // right after the dispatch, before the assertions, so that the checks and an early return from
    // them happen with the stop lifted.
    std::optional<DaemonStopping> stopping;
    if (stop) stopping.emplace();
    DispatchOutcome out = e.ExecuteDispatch(ctx, Assignment());
    stopping.reset();

    ASSERT_TRUE(out.Err);
    // True for both parameters, so the cancel itself does not tell the caller whether the outcome
    // was recorded. That is what OutcomeNotRecordedError is for.
    EXPECT_TRUE(out.Err->Is(base::kErrCanceled));
    if (stop) {
      const auto* left = out.Err->As<OutcomeNotRecordedError>();
      ASSERT_NE(left, nullptr) << out.Err->Message();
      // The dispatch was cancelled too, yet the stop takes precedence: the reason given for the
      // unrecorded outcome is the daemon's, and neither closing event is written.
      EXPECT_TRUE(left->Record().Is(kErrDaemonStopping));
      EXPECT_FALSE(Contains(Types(), "dispatch.failed"));
      EXPECT_FALSE(Contains(Types(), "dispatch.cancelled"));
      // The snapshot shows where the run stopped: recovery prepares it again.
      EXPECT_EQ(testing::SnapshotState(layout_), "preparing");
    } else {
      // The plain cancel keeps the stage's prefix like any fetch failure, but closes the attempt
      // as cancelled, not failed.
      EXPECT_EQ(out.Err->Message(), "fetch package: context canceled");
      EXPECT_EQ(Types().back(), "dispatch.cancelled");
      EXPECT_EQ(testing::SnapshotState(layout_), "cancelled");
    }
  }
}

// The agent's turn ends because the dispatch was cancelled or the daemon stops: the step it was
// on did not fail on the agent's account, so nothing is delivered. A cancel is recorded as the
// attempt's end; the daemon's stop records none.
TEST_P(OwnEndTest, TurnCutShortByTheDispatchsEnd) {
  // The same two endings as in the test before, but reached in the middle of a step, after
  // preparation has succeeded.
  const bool stop = GetParam();
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    testing::AgentTurn turn;
    // The turn does not ask for completion, so the step has nothing to end on but the cancel made
    // while it runs.
    turn.Complete = false;
    turn.During = [cancel = cancel] { cancel(); };
    agent_->Add(turn);
    Engine e = MakeEngine();

    std::optional<DaemonStopping> stopping;
    if (stop) stopping.emplace();
    DispatchOutcome out = e.ExecuteDispatch(ctx, Assignment());
    stopping.reset();

    ASSERT_TRUE(out.Err);
    EXPECT_EQ(out.Err->As<OutcomeNotRecordedError>() != nullptr, stop) << out.Err->Message();
    EXPECT_TRUE(out.Err->Is(base::kErrCanceled));
    EXPECT_EQ(out.Result, RuntimeResult{});
    const std::vector<std::string> types = Types();
    // The step's end is in the ledger in both runs. What must not follow from it is a failed or
    // completed dispatch.
    EXPECT_TRUE(Contains(types, "step.failed"));
    EXPECT_FALSE(Contains(types, "dispatch.completed"));
    EXPECT_FALSE(Contains(types, "dispatch.failed"));
    // The one difference in the ledger between the two endings: the cancel is recorded, the stop
    // leaves the attempt open.
    EXPECT_EQ(Contains(types, "dispatch.cancelled"), !stop);
    EXPECT_FALSE(fs::Exists(fs::Join(layout_.ResultDir, "runtime-result.json")));
    EXPECT_TRUE(uploader_->Results.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(EndedBy, OwnEndTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // The name becomes the suffix of the test, and gtest takes letters,
                           // digits and underscores there, so the two endings are spelled without
                           // blanks.
                           return info.param ? "DaemonStop" : "Cancel";
                         });

// An exception in a collaborator must not escape ExecuteDispatch. It comes back as an ordinary
// error, and the ledger and the snapshot are closed as for a returned failure.
TEST_F(ExecuteDispatchTest, ExceptionEndsTheDispatchFailed) {
  Engine e = MakeEngine();
  e.PackageSource = std::make_shared<ThrowingSource>();

  DispatchOutcome out = e.ExecuteDispatch(Context::Background(), Assignment());

  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->Message(), "execute dispatch: internal error: kaboom");
  EXPECT_EQ(out.Result, RuntimeResult{});
  EXPECT_EQ(Types().back(), "dispatch.failed");
  EXPECT_EQ(testing::SnapshotState(layout_), "failed");
}

// ---- Delivery failures ----

TEST_F(ExecuteDispatchTest, ArtifactCollectionFailuresBeforeTheClosingEventFailTheDispatch) {
  // The two collections that precede the closing event. They differ in the error's prefix, which
  // tells the caller which of them failed.
  const std::pair<int, std::string> cases[] = {
      {1, "collect artifacts: disk gone"},
      {2, "collect artifacts with observability: disk gone"},
  };
  for (const auto& [call, error] : cases) {
    SCOPED_TRACE(error);
    // The fixture lives for the whole loop, so the earlier case's attempt has to be deleted;
    // otherwise its events would be read as this one's.
    ASSERT_TRUE(fs::RemoveAll(root_));
    CompletingTurns();
    Engine e = MakeEngine();
    // A new instance per case, because the collector counts its own calls.
    e.ArtifactCollector = std::make_shared<CollectorFailingAt>(call);

    DispatchOutcome out = e.ExecuteDispatch(Context::Background(), Assignment());

    ASSERT_TRUE(out.Err);
    EXPECT_EQ(out.Err->Message(), error);
    EXPECT_EQ(out.Result.FailureCategory, "artifact_collection_failed");
    EXPECT_FALSE(out.Result.Retryable);
    // Empty for the second case as well, although its first collection succeeded: a list gathered
    // before the failure is not passed on.
    EXPECT_TRUE(out.Result.Artifacts.empty());
    const std::vector<std::string> types = Types();
    EXPECT_EQ(types.back(), "dispatch.failed");
    EXPECT_FALSE(Contains(types, "upload.started"));
    EXPECT_EQ(testing::SnapshotState(layout_), "failed");
  }
}

// Records the upload first and then throws as an exhausted heap would, so the fault strikes in a
// collaborator that has already done its work.
class ThrowingUploader : public testing::RecordingUploader {
 public:
  Status UploadResult(const Context& ctx, const RuntimeResult& result) override {
    (void)RecordingUploader::UploadResult(ctx, result);
    throw std::bad_alloc();
  }
};

// Once "dispatch.completed" is in the ledger the dispatch has completed: a step after it that
// fails or throws (out of memory, a full disk) is noted and changes nothing of the outcome.
TEST_F(ExecuteDispatchTest, AFaultAfterTheClosingEventLeavesTheDispatchCompleted) {
  struct AfterClosing {
    std::string Name;
    std::function<void(Engine&)> Setup;
    std::string Message;  // the "agent.message" type that notes it; empty: none
  };
  // The collector rows use n = 3 because the first two collections come before the closing event
  // and would fail the dispatch, as the test above shows. The third row fails elsewhere, in the
  // observability upload, and is the one that leaves a note.
  const AfterClosing cases[] = {
      {"the last collection fails",
       [](Engine& e) { e.ArtifactCollector = std::make_shared<CollectorFailingAt>(3); }, ""},
      {"the last collection throws",
       [](Engine& e) { e.ArtifactCollector = std::make_shared<CollectorFailingAt>(3, true); }, ""},
      {"the observability upload throws",
       [](Engine& e) { e.ObservabilityUploader = std::make_shared<ThrowingUploader>(); },
       "observability_upload_failed"},
  };
  for (const AfterClosing& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(fs::RemoveAll(root_));
    CompletingTurns();
    Engine e = MakeEngine();
    c.Setup(e);

    DispatchOutcome out = e.ExecuteDispatch(Context::Background(), Assignment());

    // No error reaches the caller, even in the rows that throw std::bad_alloc.
    ASSERT_FALSE(out.Err) << out.Err->Message();
    EXPECT_EQ(out.Result.State, "completed");
    EXPECT_TRUE(out.Result.FailureCategory.empty());
    // The second collection's list, as the stored result holds it.
    std::vector<std::string> paths;
    for (const Artifact& a : out.Result.Artifacts) paths.push_back(a.Path);
    EXPECT_THAT(paths, IsSupersetOf({"deliverables/plan.md", "deliverables/build.md"}));
    auto stored =
        DecodeRuntimeResult(*fs::ReadFile(fs::Join(layout_.ResultDir, "runtime-result.json")));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->State, "completed");
    const std::vector<std::string> types = Types();
    EXPECT_TRUE(Contains(types, "dispatch.completed"));
    EXPECT_FALSE(Contains(types, "dispatch.failed"));
    EXPECT_EQ(testing::SnapshotState(layout_), "completed");
    // The trace is on disk in spite of the fault, so the failing step does not take the local
    // observability files with it.
    EXPECT_TRUE(fs::Exists(fs::Join(layout_.ObservabilityDir, "trace.json")));
    if (!c.Message.empty()) {
      auto notes = testing::PayloadsOf(layout_, "agent.message");
      ASSERT_FALSE(notes.empty());
      // The note is the last "agent.message" in the ledger and carries the exception's own text.
      EXPECT_EQ(notes.back()["type"], c.Message);
      EXPECT_EQ(notes.back()["error"], "std::bad_alloc");
    }
  }
}

// The ledger refuses every write from the moment the result is uploaded: neither the closing
// event nor the failure can be recorded. The caller gets no outcome to report, and the attempt
// stays as start-up recovery will find it: uploading, with its result on disk.
TEST_F(ExecuteDispatchTest, AnOutcomeTheLedgerCannotRecordIsLeftToRecovery) {
  CompletingTurns();
  Engine e = MakeEngine();
  const std::string events = fs::Join(layout_.StateDir, "events.jsonl");
  // The ledger keeps its events file open, so the refusal comes from the file-size limit: no
  // file may grow past what the ledger holds at the upload (EFBIG, not worth a wait).
  rlimit saved{};
  // The limit applies to the whole process, so the current value is kept and put back. Exceeding
  // it also raises SIGXFSZ, which ends a process by default; ignoring the signal turns the excess
  // into a failed write the ledger can report.
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  ::signal(SIGXFSZ, SIG_IGN);
  // Runs inside the upload, when "upload.started" and the result file are already on disk. The
  // file's size at that moment becomes the limit: if the ledger holds 5000 bytes, nothing may grow
  // beyond 5000, so the next append is refused while what is there stays readable.
  uploader_->OnResult = [&](const RuntimeResult&) {
    struct stat st {};
    ASSERT_EQ(::stat(events.c_str(), &st), 0);
    rlimit tight = saved;
    // Lowers just the soft limit. The hard limit is left as it was, which is what allows an
    // unprivileged process to raise the soft one again.
    tight.rlim_cur = static_cast<rlim_t>(st.st_size);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  };

  DispatchOutcome out = e.ExecuteDispatch(Context::Background(), Assignment());
  // Restored before the other checks, which may return early and would otherwise leave the tests
  // after this one with the tight limit.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);

  ASSERT_TRUE(out.Err);
  const auto* unrecorded = out.Err->As<OutcomeNotRecordedError>();
  ASSERT_NE(unrecorded, nullptr) << out.Err->Message();
  EXPECT_THAT(unrecorded->Record().Message(), HasSubstr("events"));
  // The result was uploaded, but without a recorded end the caller must not report it, so it gets
  // an empty one.
  EXPECT_EQ(out.Result, RuntimeResult{});

  const std::vector<std::string> types = Types();
  // Neither the completion of the upload nor a failure made it into the ledger; the last event is
  // the one from before the limit.
  EXPECT_EQ(types.back(), "upload.started");
  EXPECT_EQ(testing::SnapshotState(layout_), "uploading");
  auto decision =
      record::recoveryplan::RecoverDispatch(Context::Background(), {"t-1", "w-1", "d-1", 1},
                                            record::recoveryplan::Options{.WorkspacesRoot = root_});
  ASSERT_TRUE(decision) << decision.error().Message();
  // Asks the real recovery planner about the tree just left behind. It must choose to resume the
  // upload, so the finished work is delivered and not run a second time.
  EXPECT_EQ(decision->Action, record::recoveryplan::kActionResumeUpload);
}

// A dispatch refused before its ledger is open, whose attempt tree exists all the same (stored
// when it was accepted): the failure goes into that tree's ledger, so that start-up recovery does
// not run again what the caller reports as failed.
TEST_F(ExecuteDispatchTest, AFailureBeforeTheLedgerOpensIsRecordedInAnExistingTree) {
  // Creates the attempt's tree beforehand, as accepting a dispatch does. That is the difference to
  // the table's MissingUploader row, where the same refusal finds no tree and leaves no events
  // file.
  ASSERT_TRUE(record::recoveryplan::PublishAttempt(Context::Background(), root_, Assignment()));
  Engine e = MakeEngine();
  e.Uploader = nullptr;

  DispatchOutcome out = e.ExecuteDispatch(Context::Background(), Assignment());

  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->Message(), "uploader is required");
  // The single event of the attempt: the failure is written without the "dispatch.assigned" that
  // opens a normal run.
  EXPECT_EQ(Types(), std::vector<std::string>{"dispatch.failed"});
  EXPECT_EQ(testing::SnapshotState(layout_), "failed");
}

// A turn that outlives runtimePolicy.agentTurnTimeoutSeconds fails the dispatch with the timeout
// as its reason, like any agent failure.
TEST_F(ExecuteDispatchTest, ATurnTimeoutFailsTheDispatchWithItsReason) {
  // The turn limit is measured on this clock, so thirty seconds pass at once and the test does not
  // depend on the speed of the machine.
  base::FakeClock clock;
  std::promise<void> started;
  std::promise<void> released;
  testing::AgentTurn slow;
  slow.Complete = false;
  // Holds the turn open until the helper thread lets go. The future is shared because a plain one
  // can be moved but not copied, and a copyable function object needs copyable captures.
  slow.During = [&started, done = released.get_future().share()] {
    started.set_value();
    done.wait();
  };
  agent_->Add(slow);
  Engine e = MakeEngine();
  e.WaitClock = &clock;
  DispatchAssignment a = Assignment();
  a.RuntimePolicy.AgentTurnTimeoutSeconds = 30;
  // The turn's deadline is armed before its agent starts.
  std::jthread expire([&] {
    // Time must not move before the turn has begun, since a deadline armed after the advance would
    // not be due. The turn is released after the advance, so the limit has passed by the time it
    // ends.
    started.get_future().wait();
    clock.Advance(30s);
    released.set_value();
  });

  DispatchOutcome out = e.ExecuteDispatch(Context::Background(), a);
  expire.join();

  // A timed-out agent is a result to be delivered, not an error of the dispatch itself: Err is
  // empty and State says "failed". Failures of the engine's own stages come back through Err
  // instead.
  ASSERT_FALSE(out.Err) << out.Err->Message();
  EXPECT_EQ(out.Result.State, "failed");
  EXPECT_EQ(out.Result.FailureMessage, "agent turn timed out after 30s");
  EXPECT_EQ(out.Result.FailureCategory, "agent_error.agent_timeout");
  // The reason is kept with its category, and a timeout is not offered for retry.
  EXPECT_FALSE(out.Result.Retryable);
  auto stored =
      DecodeRuntimeResult(*fs::ReadFile(fs::Join(layout_.ResultDir, "runtime-result.json")));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->FailureMessage, out.Result.FailureMessage);
  EXPECT_EQ(stored->FailureCategory, out.Result.FailureCategory);
  EXPECT_EQ(Types().back(), "dispatch.failed");
}

TEST_F(ExecuteDispatchTest, RejectedResultUploadKeepsTheAttemptUploading) {
  // Step attempts are taken; the result is refused.
  server_.Handle("POST", "/up", [](const testkit::FakeRequest& req) {
    // Steps and the result are posted to the same path, so the handler tells them apart by the
    // name of the result file. It may stand in a part's content or in its file name, and both are
    // searched.
    for (const auto& part : req.Parts) {
      if (part.Content.find("runtime-result.json") != std::string::npos ||
          part.Filename.find("runtime-result.json") != std::string::npos) {
        return FakeResponse::Text(500, "down");
      }
    }
    return FakeResponse::Json(200, R"({"remoteRef":"ref-step"})");
  });
  CompletingTurns();
  Engine e = MakeEngine();
  auto managed = std::make_shared<ManagedUploader>();
  managed->WorkspacesRoot = root_;
  managed->Client = std::make_shared<record::upload::HTTPClient>(server_.Url() + "/up");
  // An empty list of delays, so the refusal comes back without waiting between tries.
  managed->RetryDelays = std::vector<Duration>{};
  e.Uploader = managed;

  DispatchOutcome out = e.ExecuteDispatch(Context::Background(), Assignment());

  ASSERT_TRUE(out.Err);
  EXPECT_THAT(out.Err->Message(), StartsWith("upload result: "));
  // The work itself succeeded, so State stays "completed" while the category names the failed
  // upload. A reader of the result has to look at both fields.
  EXPECT_EQ(out.Result.State, "completed");
  EXPECT_EQ(out.Result.FailureCategory, "upload_failed");
  EXPECT_TRUE(out.Result.Retryable);
  EXPECT_EQ(out.Result.Steps.size(), 2u);
  auto stored =
      DecodeRuntimeResult(*fs::ReadFile(fs::Join(layout_.ResultDir, "runtime-result.json")));
  ASSERT_TRUE(stored);
  // The stored file is updated with the category too, so a later look at the disk sees the same
  // result the caller got.
  EXPECT_EQ(stored->FailureCategory, "upload_failed");
  EXPECT_EQ(stored->State, "completed");
  const std::vector<std::string> types = Types();
  // "upload.failed" is the end of the ledger: there is no closing event of either kind, and the
  // snapshot stays "uploading", which leaves the delivery open.
  EXPECT_EQ(types.back(), "upload.failed");
  for (const char* t : {"upload.completed", "dispatch.completed", "dispatch.failed"}) {
    EXPECT_FALSE(Contains(types, t)) << t;
  }
  EXPECT_EQ(testing::SnapshotState(layout_), "uploading");
}

// Checkpoints go to a loopback endpoint that echoes a correct receipt until it is told to fail.
class CheckpointEndpoint {
 public:
  // The handler keeps a pointer to this object, so the endpoint must outlive the requests of the
  // dispatch. A new one for the same server registers itself for the same path again.
  explicit CheckpointEndpoint(FakeHttpServer& server) {
    server.Handle("POST", "/cp/up", [this](const testkit::FakeRequest& req) {
      if (failing_.load()) return FakeResponse::Text(500, "checkpoint store down");
      const auto* seq = req.Part("checkpointSeq");
      const auto* file = req.Part("checkpoint");
      // Builds the receipt from what was received. For sequence 3 it reads
      // {"checkpointSeq":3,"sha256":"sha256:..."} with the hash of the bytes that arrived. The
      // sequence is pasted in without quotes and thus is a JSON number; a missing part gives 0 or
      // the hash of no bytes.
      return FakeResponse::Json(200, R"({"checkpointSeq":)" + (seq ? seq->Content : "0") +
                                         R"(,"sha256":"sha256:)" +
                                         base::hash::Sha256Hex(file ? file->Content : "") + "\"}");
    });
  }
  // Works from the next request on and is not undone. The flag is atomic because requests may be
  // handled on a thread other than the caller's.
  void Fail() { failing_ = true; }

 private:
  std::atomic<bool> failing_{false};
};

// The real collector; its first call makes the checkpoint endpoint fail from then on.
class CollectorBreakingCheckpoints : public ArtifactCollector {
 public:
  explicit CollectorBreakingCheckpoints(CheckpointEndpoint& cp) : cp_(cp) {}
  Result<std::vector<Artifact>> CollectArtifacts(
      const Context& ctx, std::string_view dir,
      const std::map<std::string, std::string>& producers) override {
    // The first collection lies between the last step and the final checkpoint. Breaking the store
    // here lets the saves made before it succeed and makes the terminal one fail.
    cp_.Fail();
    return real_.CollectArtifacts(ctx, dir, producers);
  }

 private:
  CheckpointEndpoint& cp_;
  adapters::ArtifactCollector real_;
};

TEST_F(ExecuteDispatchTest, FinalCheckpointIsSavedOrFailsTheDispatch) {
  for (const bool breaks : {false, true}) {
    SCOPED_TRACE(breaks ? "the store fails at the end" : "the store works");
    ASSERT_TRUE(fs::RemoveAll(root_));
    // Fresh for each round, which resets the failing flag, and declared before the engine so that
    // it is destroyed after it.
    CheckpointEndpoint cp(server_);
    CompletingTurns();
    DispatchAssignment a = Assignment();
    a.Recovery.CheckpointUploadURL = server_.Url() + "/cp/up";
    Engine e = MakeEngine();
    if (breaks) e.ArtifactCollector = std::make_shared<CollectorBreakingCheckpoints>(cp);
    // The uploader is the fixture's and still holds the first round's result, so the second round
    // compares with this count instead of with zero.
    const size_t uploads = uploader_->Results.size();

    DispatchOutcome out = e.ExecuteDispatch(Context::Background(), a);

    if (!breaks) {
      ASSERT_FALSE(out.Err) << out.Err->Message();
      EXPECT_GT(out.Result.CheckpointSeq, 0);
      EXPECT_THAT(out.Result.CheckpointSHA256, StartsWith("sha256:"));
      json::Value saved = testing::PayloadsOf(layout_, "runtime.checkpoint_saved").back();
      // The event and the returned result name the same checkpoint, so either can be used to find
      // it.
      EXPECT_EQ(saved["checkpointSeq"], out.Result.CheckpointSeq);
      EXPECT_EQ(saved["reason"], "terminal");
      continue;
    }
    ASSERT_TRUE(out.Err);
    EXPECT_THAT(out.Err->Message(), StartsWith("persist final checkpoint: "));
    EXPECT_EQ(out.Result.FailureCategory, "checkpoint_persist_failed");
    EXPECT_TRUE(out.Result.Retryable);
    // The coordinator may still report a failing background save after the closing event.
    std::vector<std::string> types = Types();
    // Drops the notes that a background save may append late, so that the last remaining event is
    // the attempt's own end.
    std::erase(types, "agent.message");
    EXPECT_EQ(types.back(), "dispatch.failed");
    EXPECT_FALSE(Contains(types, "upload.started"));
    EXPECT_EQ(testing::SnapshotState(layout_), "failed");
    // The final checkpoint comes before the result upload, so when it cannot be saved the result
    // is not sent.
    EXPECT_EQ(uploader_->Results.size(), uploads);  // nothing uploaded
  }
}

// ---- Recovery, pause, run options ----

TEST_F(ExecuteDispatchTest, LocalRecoveryReusesThePackageOfTheEarlierRun) {
  // Runs the same dispatch twice on one workspace root. The root is not cleared in between,
  // because the package and the progress of the first run are what the second one builds on.
  CompletingTurns();
  Engine first = MakeEngine();
  ASSERT_FALSE(first.ExecuteDispatch(Context::Background(), Assignment()).Err);
  // Both runs append to one ledger. The count marks where the second begins, so its events can be
  // cut out below.
  const size_t before = Types().size();

  Engine e = MakeEngine();
  e.PackageSource = std::make_shared<FailingSource>();  // must not be asked
  DispatchAssignment a = Assignment();
  a.Recovery.Mode = "LOCAL_RECOVERY";
  DispatchOutcome out = e.ExecuteDispatch(Context::Background(), a);

  ASSERT_FALSE(out.Err) << out.Err->Message();
  EXPECT_EQ(out.Result.State, "completed");
  // The mode is echoed as the assignment spelled it.
  EXPECT_EQ(out.Result.Metadata.at("interactionMode"), "LOCAL_RECOVERY");
  EXPECT_EQ(out.Result.Metadata.at("packageId"), "pkg-1");
  const std::vector<std::string> all = Types();
  const std::vector<std::string> second(all.begin() + before, all.end());
  EXPECT_THAT(std::vector<std::string>(second.begin(), second.begin() + 4),
              ElementsAre("dispatch.assigned", "dispatch.prepare_started",
                          "runtime.recovery_started", "dispatch.recovered"));
  // Neither event may occur again: the package is not verified and the workspace is not made a
  // second time.
  EXPECT_FALSE(Contains(second, "package.verified"));
  EXPECT_FALSE(Contains(second, "workspace.created"));
  EXPECT_LT(IndexOf(second, "runtime.recovery_completed"), IndexOf(second, "agent.started"));
  auto recovered = testing::PayloadsOf(layout_, "dispatch.recovered");
  ASSERT_EQ(recovered.size(), 1u);
  // A local recovery names its own dispatch as the source, here "d-1".
  EXPECT_EQ(recovered[0]["sourceDispatchId"], "d-1");
  EXPECT_EQ(testing::PayloadsOf(layout_, "dispatch.prepare_started").back()["localRecovery"], true);
  EXPECT_EQ(testing::SnapshotState(layout_), "completed");
}

TEST_F(ExecuteDispatchTest, CommentReworkReplansToItsStepBeforeTheAgentStarts) {
  CompletingTurns();
  DispatchAssignment a = Assignment();
  a.Recovery.Mode = "comment_rework";
  // Names the step the rework aims at. The same mode with a blank step ID is refused before the
  // ledger opens.
  a.SDLCStepID = "build";
  // A hand-off of the earlier attempt is stale now.
  testkit::WriteFile(fs::Join(layout_.ResultDir, "handoff-proposal.json"), "{}");
  Engine e = MakeEngine();

  DispatchOutcome out = e.ExecuteDispatch(Context::Background(), a);

  ASSERT_FALSE(out.Err) << out.Err->Message();
  EXPECT_EQ(out.Result.State, "completed");
  // The hand-off file lies in the result directory when the dispatch starts, and the result must
  // not refer to it.
  EXPECT_TRUE(out.Result.HandoffProposalRef.empty());
  const std::vector<std::string> types = Types();
  ASSERT_TRUE(Contains(types, "workflow.plan_applied"));
  // The plan has to be changed before the agent starts, or the agent would begin on the old plan.
  EXPECT_LT(IndexOf(types, "workflow.plan_applied"), IndexOf(types, "agent.started"));
  // Without a checkpoint to restore nothing is tried.
  for (const json::Value& p : testing::PayloadsOf(layout_, "agent.message")) {
    EXPECT_FALSE(p.value("type", "").starts_with("checkpoint_restore")) << p.dump();
  }
}

TEST_F(ExecuteDispatchTest, UnavailableCheckpointFallsBackToThePackage) {
  server_.Respond("GET", "/cp/1", FakeResponse::Text(404, "gone"));
  server_.Respond("GET", "/cp/2", FakeResponse::Text(410, "gone"));
  CompletingTurns();
  DispatchAssignment a = Assignment();
  a.Recovery.Mode = "recovery";
  // Two candidates given as URL, digest and sequence, with the digest left empty. Both are gone
  // from the store, so the fallback is reached after the whole list has failed.
  a.Recovery.CheckpointCandidates = {{server_.Url() + "/cp/1", "", 1},
                                     {server_.Url() + "/cp/2", "", 2}};
  Engine e = MakeEngine();

  DispatchOutcome out = e.ExecuteDispatch(Context::Background(), a);

  ASSERT_FALSE(out.Err) << out.Err->Message();
  EXPECT_EQ(out.Result.State, "completed");
  bool reported = false;
  for (const json::Value& p : testing::PayloadsOf(layout_, "agent.message")) {
    if (p.value("type", "") != "checkpoint_restore_unavailable") continue;
    reported = true;
    // The note names what the run continues from, so the ledger explains why no checkpoint was
    // restored.
    EXPECT_EQ(p["fallback"], "task_package_and_provider_session");
  }
  EXPECT_TRUE(reported);
  // The recovery summary is written even though there was nothing to restore.
  EXPECT_TRUE(fs::Exists(fs::Join(layout_.StateDir, "recovery-summary.json")));
}

TEST_F(ExecuteDispatchTest, PausedRunKeepsTheLastPinnedSession) {
  auto pause = std::make_shared<pause::Controller>();
  testing::AgentTurn t;
  t.Complete = false;
  t.SessionID = "";  // the run itself reports no session
  agent::providers::ProviderEvent e1;
  e1.Type = "text";
  // The only session identifier in this run comes from a streamed event, so finding it in the
  // result shows that the pinned session is used when the turn reports none.
  e1.SessionID = "sess-pinned";
  t.Events = {e1};
  // The request arrives while the turn is under way, not between steps. The controller is captured
  // by a shared pointer of its own, so it lives as long as the script that uses it.
  t.During = [pause] { pause->Request(); };
  agent_->Add(t);
  Engine e = MakeEngine();
  e.PauseController = pause;

  DispatchOutcome out = e.ExecuteDispatch(Context::Background(), Assignment());

  ASSERT_FALSE(out.Err) << out.Err->Message();
  EXPECT_EQ(out.Result.State, "paused");
  EXPECT_EQ(out.Result.SessionID, "sess-pinned");
  // A paused result has the package ID and nothing else; the workflow keys of a completed run are
  // absent, not empty.
  EXPECT_EQ(out.Result.Metadata, (std::map<std::string, std::string>{{"packageId", "pkg-1"}}));
  EXPECT_TRUE(out.Result.Artifacts.empty());
  EXPECT_EQ(testing::SnapshotState(layout_), "paused");
  const std::vector<std::string> types = Types();
  for (const char* t :
       {"dispatch.completed", "dispatch.failed", "dispatch.cancelled", "upload.started"}) {
    // A pause is not an end. None of the closing events is recorded and no upload is begun, so the
    // attempt can be taken up again.
    EXPECT_FALSE(Contains(types, t)) << t;
  }
  EXPECT_TRUE(Contains(types, "session.interrupted"));
  EXPECT_EQ(testing::PayloadsOf(layout_, "runtime.checkpoint_saved").back()["reason"], "pause");
  EXPECT_TRUE(uploader_->Results.empty());
  // The summary belongs to the delivery, which a paused run does not reach.
  EXPECT_FALSE(fs::Exists(fs::Join(layout_.ObservabilityDir, "summary.json")));
}

// One row: the limits and recovery data going in, and the options and session of the agent's first
// call coming out. A duration of zero means that no limit is set.
struct OptionsCase {
  std::string Name;
  std::string Provider;
  int64_t TurnTimeoutSeconds = 0;
  Duration AgentTimeout{0};
  std::string RecoveryProvider;
  std::string RecoverySession;
  std::string SourceDispatch;
  Duration WantTimeout{0};
  Duration WantInactivity{0};
  std::string WantResume;
  std::string WantTransition;
};

TEST_F(ExecuteDispatchTest, RunOptionsFollowProviderAndRecoveredSession) {
  // With a turn limit of 900 s, claude gets Timeout = 900 s, while codex gets no timeout and
  // SemanticInactivityTimeout = 900 s. An engine limit of 5 s replaces the 900 s. A recovered
  // session is passed on unless the assignment names a different provider for it, and the
  // transition is "RESUME" when a source dispatch is given as well.
  const OptionsCase cases[] = {
      {"claude takes the assignment's turn limit",
       "claude",
       900,
       {},
       "",
       "",
       "",
       900s,
       0s,
       "",
       "CONTINUE"},
      {"codex watches inactivity instead", "Codex", 900, {}, "", "", "", 0s, 900s, "", "CONTINUE"},
      {"the engine's own limit wins", "claude", 900, 5s, "", "", "", 5s, 0s, "", "CONTINUE"},
      {"a session of another provider is not resumed",
       "codex",
       0,
       {},
       "claude",
       "s-old",
       "5",
       0s,
       0s,
       "",
       "CONTINUE"},
      {"a session of the same provider is resumed",
       "claude",
       0,
       {},
       "CLAUDE",
       "s-old",
       "5",
       0s,
       0s,
       "s-old",
       "RESUME"},
      {"without a source dispatch it is continued",
       "claude",
       0,
       {},
       "",
       "s-old",
       "",
       0s,
       0s,
       "s-old",
       "CONTINUE"},
  };
  for (const OptionsCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Clears the previous row's attempt, whose recorded session could otherwise influence which
    // one is resumed.
    ASSERT_TRUE(fs::RemoveAll(root_));
    // The backend of the provider the assignment names, as the daemon builds it.
    agent_ = std::make_shared<testing::DispatchAgent>(broker_, layout_.ArtifactsOutputDir,
                                                      base::text::ToLower(c.Provider));
    CompletingTurns();
    DispatchAssignment a = Assignment();
    a.AgentSelection.Provider = c.Provider;
    a.RuntimePolicy.AgentTurnTimeoutSeconds = c.TurnTimeoutSeconds;
    a.Recovery.Provider = c.RecoveryProvider;
    a.Recovery.SessionID = c.RecoverySession;
    a.Recovery.SourceDispatchID = c.SourceDispatch;
    // Built after agent_ has been replaced, since MakeEngine takes over the pointer agent_ holds
    // at that moment.
    Engine e = MakeEngine();
    e.AgentTimeout = c.AgentTimeout;

    DispatchOutcome out = e.ExecuteDispatch(Context::Background(), a);

    ASSERT_FALSE(out.Err) << out.Err->Message();
    auto calls = agent_->Calls();
    ASSERT_FALSE(calls.empty());
    // The first call is the one that shows the recovered session; later turns may carry on with
    // the session of the turn before.
    const agent::providers::ExecOptions& o = calls[0].Options;
    EXPECT_EQ(o.Timeout, c.WantTimeout);
    EXPECT_EQ(o.SemanticInactivityTimeout, c.WantInactivity);
    EXPECT_EQ(o.SessionTransition, c.WantTransition);
    EXPECT_FALSE(o.ForkSession);
    // Provider names are compared without regard to case: "CLAUDE" in the recovery data matches
    // "claude" and "s-old" is passed on, whereas "claude" against "codex" gives an empty session.
    EXPECT_EQ(calls[0].Session, c.WantResume);
  }
}

// ---- Interactions and guidance ----

const std::string kNoChange =
    "<!-- quorvantel-workflow-effect: {\"effect\":\"NO_WORKFLOW_CHANGE\"} -->";
// An agent states its routing decision in a comment at the end of its reply. This one asks for the
// build step to be done again, with "redo" as the reason that must reappear in the reported plan.
const std::string kReworkBuild =
    "<!-- quorvantel-workflow-effect: {\"effect\":\"REWORK\",\"targetStepId\":\"build\","
    "\"reason\":\"redo\"} -->";

// A turn that answers without asking for completion: replies to comments are not steps of the
// workflow and have none to complete.
testing::AgentTurn ReplyTurn(std::string output) {
  testing::AgentTurn t;
  t.Output = std::move(output);
  t.Complete = false;
  return t;
}

// A turn that ends with a provider error. The error text matters, because a lost session is put
// into another failure category than a crash.
testing::AgentTurn FailedTurn(std::string error) {
  testing::AgentTurn t;
  t.Status = "failed";
  t.Error = std::move(error);
  t.Complete = false;
  return t;
}

// Adds a queue with one user comment and keeps the acknowledgements sent back for it, so a test
// can check both what the agent was asked and what the commenter was told.
class GuidedDispatchTest : public ExecuteDispatchTest {
 protected:
  // An engine whose guidance queue already holds one comment.
  Engine GuidedEngine() {
    // The comment is in the queue before the dispatch starts, so no thread is needed to deliver
    // it. The acknowledgement callback refers to the fixture and must not be called after it is
    // gone.
    Engine e = MakeEngine();
    base::Chan<agent::providers::Guidance> queue(8);
    agent::providers::Guidance g;
    g.ID = 41;
    g.Content = "please also document it";
    g.Ack = [this](const std::string& status, const std::string&, const std::string& reply) {
      // The engine may acknowledge from another thread than the one running the test, hence the
      // lock here and in Acks(). An entry has the form "APPLIED:documented it".
      std::lock_guard lk(mu_);
      acks_.push_back(status + ":" + reply);
    };
    EXPECT_TRUE(queue.TrySend(std::move(g)));
    // The engine keeps a handle of its own to the queue, so the comment is still there after the
    // local one goes out of scope.
    e.Guidance = queue;
    return e;
  }
  std::vector<std::string> Acks() {
    std::lock_guard lk(mu_);
    return acks_;
  }
  std::mutex mu_;
  std::vector<std::string> acks_;
};

TEST_F(GuidedDispatchTest, GuidanceAfterTheWorkflowGetsOneAnsweringTurn) {
  CompletingTurns();
  // The order matters: the two workflow turns are queued first, then the preflight that decides
  // whether the comment changes the workflow, then the answer itself.
  agent_->Add(ReplyTurn(kNoChange));                      // routing preflight
  agent_->Add(ReplyTurn("documented it\n" + kNoChange));  // the answer
  Engine e = GuidedEngine();

  DispatchOutcome out = e.ExecuteDispatch(Context::Background(), Assignment());

  ASSERT_FALSE(out.Err) << out.Err->Message();
  EXPECT_EQ(out.Result.State, "completed");
  EXPECT_THAT(out.Result.Output, HasSubstr("documented it"));
  EXPECT_EQ(out.Result.Metadata.at("workflowChanged"), "false");
  // Two steps, the preflight and the answer. A fifth call would mean that the comment was handled
  // twice.
  EXPECT_EQ(agent_->Calls().size(), 4u);
  // One acknowledgement for one comment, and the effect marker at the end of the agent's reply is
  // cut from the text the user sees.
  EXPECT_THAT(Acks(), ElementsAre("APPLIED:documented it"));
  const std::vector<std::string> types = Types();
  EXPECT_LT(IndexOf(types, "guidance.received"), IndexOf(types, "guidance.applied"));
  EXPECT_EQ(types.back(), "dispatch.completed");
}

TEST_F(GuidedDispatchTest, GuidanceAskingForReworkRunsTheWorkflowAgain) {
  CompletingTurns();
  // Asks for rework of "build", so no answering turn follows; the next turn in the queue is the
  // repeated step.
  agent_->Add(ReplyTurn(kReworkBuild));  // the preflight routes the comment to rework
  testing::AgentTurn again;
  again.Files = {{"deliverables/build.md", "rebuilt"}};
  agent_->Add(again);
  Engine e = GuidedEngine();

  DispatchOutcome out = e.ExecuteDispatch(Context::Background(), Assignment());

  ASSERT_FALSE(out.Err) << out.Err->Message();
  EXPECT_EQ(out.Result.State, "completed");
  EXPECT_EQ(out.Result.Metadata.at("workflowChanged"), "true");
  auto calls = agent_->Calls();
  // Plan, build, preflight and build again: the plan step lies before the target and is not
  // repeated.
  ASSERT_EQ(calls.size(), 4u);
  const std::vector<std::string> types = Types();
  // The build step started a second time after the plan change.
  size_t first = IndexOf(types, "step.started");
  // The first two starts are those of plan and build. The search goes on behind the second, so the
  // check below asks for a third one.
  size_t second = IndexOf(types, "step.started", first + 1);
  EXPECT_NE(IndexOf(types, "step.started", second + 1), std::string::npos);
  EXPECT_EQ(types.back(), "dispatch.completed");
  auto progress = ReadProgress(fs::Join(layout_.StateDir, "sdlc-progress.json"));
  ASSERT_TRUE(progress);
  // The saved progress shows that the plan itself was revised, not merely that a step was run
  // twice.
  EXPECT_GE(progress->PlanRevision, 1);
}

// One row of the interaction table. The last two members have defaults, so the rows that recover
// no session can stop at WantPlan.
struct InteractionCase {
  std::string Name;
  std::string Mode;
  bool Guided = true;
  std::vector<testing::AgentTurn> Turns;
  std::string WantState;
  std::string WantCategory;
  bool WantRetryable = false;
  std::string WantChanged;
  bool WantPlan = false;
  std::string RecoveredSession;  // of the same provider
  bool WantFork = false;
};

TEST_F(GuidedDispatchTest, InteractionOutcomes) {
  testing::AgentTurn answer_with_tool = ReplyTurn("ok\n" + kNoChange);
  agent::providers::ProviderEvent tool;
  tool.Type = "tool_use";
  tool.Tool = "Bash";
  tool.CallID = "c1";
  // A tool call inside the answer, used in the fork row to produce exactly one progress message.
  answer_with_tool.Events = {tool};
  testing::AgentTurn build;
  build.Files = {{"deliverables/build.md", "rebuilt"}};
  testing::AgentTurn plan;
  plan.Files = {{"deliverables/plan.md", "replanned"}};
  // The same rework reply is only reported in a side interaction, which has one turn, but carried
  // out in a comment interaction, which needs plan and build turns after it. The lost-session row
  // has two failing turns after its preflight because that failure is tried again before it is
  // final.
  const InteractionCase cases[] = {
      {"a side interaction only reports the rework it asks for",
       "SIDE_INTERACTION",
       true,
       {ReplyTurn(kReworkBuild)},
       "completed",
       "",
       false,
       "false",
       true},
      {"a comment interaction replans and runs the workflow",
       "COMMENT_INTERACTION",
       true,
       {ReplyTurn(kReworkBuild), plan, build},
       "completed",
       "",
       false,
       "true",
       false},
      {"an answered comment changes nothing",
       "canonical_interaction",
       true,
       {ReplyTurn(kNoChange), ReplyTurn("sure\n" + kNoChange)},
       "completed",
       "",
       false,
       "false",
       false},
      {"no comment at all",
       "COMMENT_INTERACTION",
       false,
       {},
       "failed",
       "comment_delivery_timeout",
       true,
       "false",
       false},
      {"a failed answer is a failed interaction",
       "COMMENT_INTERACTION",
       true,
       {ReplyTurn(kNoChange), FailedTurn("the tool crashed")},
       "failed",
       "comment_interaction_failed",
       false,
       "false",
       false},
      {"a lost provider session keeps its executor category",
       "COMMENT_INTERACTION",
       true,
       {ReplyTurn(kNoChange), FailedTurn("session not found"), FailedTurn("session not found")},
       "failed",
       "runtime_recovery",
       true,
       "false",
       false},
      {"a side interaction forks the recovered session",
       "SIDE_INTERACTION",
       true,
       {ReplyTurn(kNoChange), answer_with_tool},
       "completed",
       "",
       false,
       "false",
       false,
       "s-old",
       true},
  };
  for (const InteractionCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(fs::RemoveAll(root_));
    // A new agent per case, so that unused turns and recorded calls of the case before do not show
    // up in this one.
    agent_ = std::make_shared<testing::DispatchAgent>(broker_, layout_.ArtifactsOutputDir);
    for (const auto& t : c.Turns) agent_->Add(t);
    // A guided engine already has the comment in its queue. The other one gets an empty queue
    // below and has to wait for a comment that does not come.
    Engine e = c.Guided ? GuidedEngine() : MakeEngine();
    e.Backend = agent_;
    // Without a comment the interaction waits for the first one until its clock says 30 s.
    base::FakeClock clock;
    std::jthread advance;
    if (!c.Guided) {
      e.Guidance = base::Chan<agent::providers::Guidance>(8);
      e.WaitClock = &clock;
      advance = std::jthread([&clock] {
        // Waits until the engine has set its timer and then moves the clock by the 30 s it waits
        // for. Advancing earlier would be lost on a timer that does not exist yet, and the
        // dispatch would go on waiting.
        if (clock.WaitForTimers(1)) clock.Advance(30s);
      });
    }
    DispatchAssignment a = Assignment();
    a.Recovery.Mode = c.Mode;
    a.Recovery.SessionID = c.RecoveredSession;

    DispatchOutcome out = e.ExecuteDispatch(Context::Background(), a);
    // The thread refers to the clock of this round, so it is joined before the round's checks
    // begin.
    if (advance.joinable()) advance.join();
    bool forked = false;
    for (const auto& call : agent_->Calls()) {
      // All three must hold in one call: the fork flag, the "FORK" transition and the recovered
      // session to branch from. Every call is looked at because the preflight is made first.
      if (call.Options.ForkSession && call.Options.SessionTransition == "FORK" &&
          call.Session == "s-old") {
        forked = true;
      }
    }
    EXPECT_EQ(forked, c.WantFork);
    if (c.WantFork) {
      // The user of a side interaction sees what the agent is doing.
      auto progress = testing::PayloadsOf(layout_, "agent.progress");
      // One message for the single tool event; the text of the reply adds none.
      ASSERT_EQ(progress.size(), 1u);
      EXPECT_EQ(progress[0]["message"], "正在使用 Bash");
      EXPECT_EQ(progress[0]["interaction"], true);
    }

    // A failed interaction is still a delivered result: the failure is in State and
    // FailureCategory, and Err stays empty in each row.
    ASSERT_FALSE(out.Err) << out.Err->Message();
    EXPECT_EQ(out.Result.State, c.WantState);
    EXPECT_EQ(out.Result.FailureCategory, c.WantCategory);
    EXPECT_EQ(out.Result.Retryable, c.WantRetryable);
    EXPECT_EQ(out.Result.Metadata.at("interactionMode"), c.Mode);
    EXPECT_EQ(out.Result.Metadata.at("workflowChanged"), c.WantChanged);
    const std::string plan = out.Result.Metadata.at("workflowPlan");
    if (c.WantPlan) {
      // The plan is kept in the metadata as JSON text inside a string, so it has to be parsed
      // before its members can be compared.
      auto v = json::Parse(plan);
      ASSERT_TRUE(v) << plan;
      EXPECT_EQ((*v)["targetStepId"], "build");
      EXPECT_EQ((*v)["reason"], "redo");
    } else {
      EXPECT_EQ(plan, "");
    }
  }
}

// ---- Provider events ----

TEST_F(ExecuteDispatchTest, ProviderEventsPinEachNewSessionOnce) {
  testing::AgentTurn t;
  t.Files = {{"deliverables/plan.md", "p"}};
  // The turn reports the session that its last event already named, and the next turn reports it
  // again; neither may be pinned a second time.
  t.SessionID = "s-b";
  // Two events of s-a and one of s-b must give two pins in this order, one at each change of
  // session.
  for (const char* s : {"s-a", "s-a", "s-b"}) {
    agent::providers::ProviderEvent ev;
    ev.Type = "text";
    ev.Content = "hello";
    ev.SessionID = s;
    ev.TurnID = "turn-x";
    t.Events.push_back(ev);
  }
  agent_->Add(t);
  testing::AgentTurn build;
  build.Files = {{"deliverables/build.md", "b"}};
  build.SessionID = "s-b";
  agent_->Add(build);
  Engine e = MakeEngine();

  ASSERT_FALSE(e.ExecuteDispatch(Context::Background(), Assignment()).Err);

  std::vector<std::string> pinned;
  for (const json::Value& p : testing::PayloadsOf(layout_, "agent.session_pinned")) {
    pinned.push_back(p["sessionId"]);
    EXPECT_EQ(p["provider"], "claude");
  }
  EXPECT_THAT(pinned, ElementsAre("s-a", "s-b"));
  // Each provider event is recorded with its 17 keys.
  int recorded = 0;
  for (const auto& ev : testing::LedgerEvents(layout_)) {
    json::Value p = testing::PayloadOf(ev);
    // Skips the ledger's other events. Those built from a provider event carry the flag
    // "providerEvent", with which they can be told from the engine's own records.
    if (!p.is_object() || !p.value("providerEvent", false)) continue;
    ++recorded;
    // The 17 keys of the provider payload and four added by the emitter make 21. The test further
    // down calls the payload function directly and therefore expects 17.
    EXPECT_EQ(p.size(), 17u + 4u) << p.dump();  // plus the dispatch metadata keys
    EXPECT_TRUE(p.contains("input"));
    // The instrumented backend gives each event its run's turn id.
    EXPECT_FALSE(ev.TurnID.empty());
    EXPECT_EQ(ev.ParentSpanID, ev.TurnID);
  }
  // The three scripted text events at least; the backend may record more of its own.
  EXPECT_GE(recorded, 3);
}

TEST(ProviderEventRecordTest, SpanFollowsCallIdOrTurn) {
  agent::providers::ProviderEvent ev;
  ev.TurnID = "t1";
  ev.SessionID = "s1";
  // Without a call ID the span depends on the type: a message gets the turn's ID with ":llm"
  // behind it, other events such as a tool use get the turn's ID itself.
  EXPECT_EQ(ProviderEventTrace(ev, "agent.message", "claude").SpanID, "t1:llm");
  EXPECT_EQ(ProviderEventTrace(ev, "agent.tool_use", "claude").SpanID, "t1");
  ev.CallID = "c9";
  EventTrace t = ProviderEventTrace(ev, "agent.message", "claude");
  // A call ID takes precedence over both forms, and the turn becomes the parent, so that a call
  // and its result share a span below their turn.
  EXPECT_EQ(t.SpanID, "c9");
  EXPECT_EQ(t.ParentSpanID, "t1");
  EXPECT_EQ(t.SessionID, "s1");
  EXPECT_EQ(t.Provider, "claude");
}

TEST(ProviderEventRecordTest, PayloadKeepsAnAbsentInputAsNull) {
  agent::providers::ProviderEvent ev;
  ev.Type = "text";
  ev.Content = "hi";
  // The payload takes the raw event and its normalized form, in the same way as the agent's events
  // are recorded during a dispatch.
  json::Value p = ProviderEventPayload(ev, record::telemetry::NormalizeProviderEvent(ev));
  EXPECT_EQ(p.size(), 17u);
  ASSERT_TRUE(p.contains("input"));
  // A missing input is stored as an explicit null, so the set of keys is the same with or without
  // one.
  EXPECT_TRUE(p["input"].is_null());
  EXPECT_EQ(p["providerEvent"], true);
  EXPECT_EQ(p["providerType"], "text");
}

// The agent's events reach the ledger with their payloads written straight to text. That text is
// byte for byte what the same payload built as a document is stored as: metadata, a token in texts,
// member names and input, escapes, an absent input, the types that are redacted, and an input too
// deep to be read back (refused by both).
TEST(ProviderEventRecordTest, PayloadWrittenAsTextIsTheStoredDocument) {
  using agent::providers::ProviderEvent;
  // The token contains characters that a JSON writer may escape. Written as text it can then look
  // different from the value in memory, and the redaction must find it in either form.
  const std::string token = "tok<&>" + std::string(24, 'z');
  json::Value deep = 1;
  // Wraps the number in 999 arrays. The input object and the payload around it add two more
  // levels, so the event exceeds the limit of 999 that the ledger names in its refusal.
  for (int i = 0; i < 999; ++i) deep = json::Value::array({deep});
  std::vector<ProviderEvent> cases = {
      {.Type = "text", .Content = "say " + token + " <b>&amp; \u00e9\u2028", .SessionID = "s1"},
      {.Type = "tool_use",
       .Tool = "Bash",
       .CallID = "c1",
       .Status = "running",
       .Model = "m",
       .Input = json::Value{{"command", "curl -H 'Bearer " + token + "'"},
                            {token, json::Value::array({1, 2.5, {{"deep", token}}})},
                            {"path", "/home/u/secret.txt"}}},
      {.Type = "tool_result",
       .Tool = "Bash",
       .CallID = "c1",
       .Output = "out " + token,
       .DurationMs = 12},
      {.Type = "thinking_delta", .Content = "hidden"},
      {.Type = "thinking", .Content = "pondering " + token},
      {.Type = "usage", .Content = "api_key=sk-123456789012345678901234", .DurationMs = 3},
      {.Type = "tool_use", .Tool = "Read", .Input = json::Value{{"nested", deep}}},
      {.Type = "assistant", .ErrorCategory = "rate_limit"},
  };
  DispatchAssignment a;
  a.TenantID = "1";
  a.WorkitemID = "2";
  a.DispatchID = "3";
  a.Attempt = 1;
  a.AgentSelection.Provider = "claude";
  task::packagecontract::Manifest m;
  m.TaskPatternKey = "pattern";
  m.TrialID = "trial " + token;
  auto dir = *base::fs::TempDir::New("provider-payload-");
  // Sends the same events into a ledger of its own by one of the two routes, as built documents or
  // as text written directly, and returns what is read back from disk. Comparing stored events
  // covers the redaction and the encoding on the way as well.
  auto record = [&](const std::string& name, bool as_text) {
    auto opened = record::ledger::Open(dir.Sub(name));
    EXPECT_TRUE(opened) << opened.error().Message();
    auto emitter =
        std::make_shared<EventEmitter>(Context::Background(), *opened, a, nullptr, token);
    emitter->SetMetadata(m, a);
    std::vector<AgentEvent> events;
    // Taken by value, because the text route moves the event into its batch and the list is needed
    // unchanged for the second run.
    for (ProviderEvent ev : cases) {
      const std::string type = record::telemetry::ClassifyProviderEvent(ev);
      const EventTrace trace = ProviderEventTrace(ev, type, "claude");
      if (as_text) {
        events.push_back(AgentEvent{type, trace, std::move(ev)});
        continue;
      }
      // Success here means that the event was queued. The payload is built by the callback later,
      // so the too deep one is accepted at this point and refused when it is written.
      EXPECT_TRUE(emitter->EmitTraceQueued(
          type,
          [ev] { return ProviderEventPayload(ev, record::telemetry::NormalizeProviderEvent(ev)); },
          trace));
    }
    // The text route hands over the whole batch at once, while the document route queues event by
    // event; the resulting ledgers have to agree all the same.
    if (as_text) {
      EXPECT_TRUE(emitter->EmitAgentEventsQueued(std::move(events), WriteProviderEventPayload));
    }
    EXPECT_TRUE(emitter->Emit("step.started"));  // settles the queued events before it
    auto rebuilt = record::ledger::Rebuild(dir.Sub(name));
    EXPECT_TRUE(rebuilt) << rebuilt.error().Message();
    return rebuilt->Events;
  };
  // Set up before either run, since the refusal of the deep payload can be seen in the log alone.
  base::log::ScopedDefaultRecorder rec;
  const std::vector<RuntimeEvent> documents = record("documents", false);
  const std::vector<RuntimeEvent> texts = record("texts", true);
  // Eight cases, less the refused one, plus the final "step.started" make eight events again.
  ASSERT_EQ(documents.size(), cases.size());  // the deep input is refused, the step is added
  ASSERT_EQ(texts.size(), documents.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(texts[i].Type, documents[i].Type);
    EXPECT_EQ(texts[i].SpanID, documents[i].SpanID);
    // Compares the stored bytes and not parsed values, so a different key order, number format or
    // escape is a difference too.
    EXPECT_EQ(texts[i].Payload.Text, documents[i].Payload.Text) << documents[i].Type;
    EXPECT_THAT(texts[i].Payload.Text, Not(HasSubstr(token))) << documents[i].Type;
  }
  // The refusal is looked for by its exact text. The missing event by itself would not tell a
  // nesting limit from some other failed append.
  EXPECT_TRUE(rec.Records().Has(base::log::Level::kError, "append event failed", "error",
                                "payload nesting exceeds 999 levels"));
}

TEST(ProviderEventRecordTest, InteractionActivityMessages) {
  struct Row {
    std::string Type, Tool, Want;
  };
  // The type is decided first and the tool name second: thinking has a fixed message, tool events
  // have one form with the name and one without, and text gives an empty message even when a tool
  // is set.
  const Row rows[] = {
      {"thinking", "", "正在分析评论和当前上下文"},
      {"tool_use", "Bash", "正在使用 Bash"},
      {"tool_use", "", "正在执行工具"},
      {"tool_result", "Bash", "已完成 Bash，继续分析"},
      {"tool_result", "", "工具执行完成，继续分析"},
      {"text", "Bash", ""},
  };
  for (const Row& r : rows) {
    agent::providers::ProviderEvent ev;
    ev.Type = r.Type;
    ev.Tool = r.Tool;
    EXPECT_EQ(InteractionActivityMessage(ev), r.Want) << r.Type << "/" << r.Tool;
  }
}

}  // namespace
}  // namespace qv::workflow::engine
