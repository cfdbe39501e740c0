/*
 * Runs StepCompletionGate::Evaluate against real files, git clones and shell commands in a
 * sandbox, and checks ContainsFold on its own. The fixture builds a gate over three sandbox
 * directories; a test then writes hand-off, artifact or evidence files, sets requirements on the
 * gate and compares the single reason that comes back. Together the cases fix which failing check
 * wins: hand-off, success artifacts, delivery evidence, git state, then verification commands.
 * Several tests change files or fields between calls and evaluate the same gate again, so they
 * also rely on each call looking at the disk afresh.
 */
#include "workflow/engine/completion_gate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/fs.h"
#include "base/text.h"
#include "workflow/engine/test_util.h"

namespace qv::workflow::engine {
namespace {
namespace bfs = base::fs;
using sdlc::EvidenceRequirement;
using sdlc::VerificationCommand;
using task::repos::PreparedRepo;
using task::repos::testing::GitSandbox;
using testing::CloneAsPrepared;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Holds just the opening of the message, so the ordering test does not depend on the rest; the
// DeliveryEvidence table compares the full text.
constexpr const char* kEvidenceRequiredPrefix = "missing required delivery evidence: write ";

// GoogleTest builds a new fixture object for each test, so files written by one test are not seen
// by another through sb_.
class CompletionGateTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs over a half-built
  // tree.
  void SetUp() override {
    for (const char* d : {"artifacts/output", "artifacts/accepted", "workspace"}) {
      ASSERT_TRUE(bfs::MakeDirs(sb_.Path(d)));
    }
  }

  // Returns a separate gate on each call, so a test may change its own freely. Only the
  // directories are set; with the requirements left at their defaults the gate completes.
  StepCompletionGate Gate() const {
    StepCompletionGate g;
    g.ArtifactsOutputDir = sb_.Path("artifacts/output");
    g.ArtifactsAcceptedDir = sb_.Path("artifacts/accepted");
    g.WorkspaceDir = sb_.Path("workspace");
    return g;
  }

  // The path is relative to the sandbox root, not to the output directory, so a test can also
  // place files outside the trees the gate searches. A failed ASSERT_TRUE returns from this helper
  // only: the test is marked as failed but goes on.
  void Write(const std::string& rel, const std::string& data) {
    ASSERT_TRUE(bfs::MakeDirs(bfs::Dir(sb_.Path(rel))));
    ASSERT_TRUE(bfs::WriteFile(sb_.Path(rel), data));
  }
  // Both files are needed for a complete hand-off, and the metadata carries nextOwner as well as
  // nextRole, because the owner alone is refused.
  void WriteHandoff() {
    Write("artifacts/output/handoff/metadata.json", R"({"nextOwner":"7","nextRole":"reviewer"})");
    Write("artifacts/output/handoff/summary.md", "Ready for review.\n");
  }
  // The text is written as given, so a test can pass broken JSON.
  void WriteEvidence(const std::string& json) {
    Write("artifacts/output/deliverables/delivery-evidence.json", json);
  }

  // The reason of a failed verdict, or "" for a completed one.
  static std::string Reason(const StepCompletionGate& g) {
    // The second argument is the list of evidence references, which has its own test; here it
    // stays empty.
    GateDecision d = g.Evaluate(base::Context::Background(), {});
    // Completion becomes "" so that a test can compare one string for both outcomes. The fixed
    // completion text is checked before it is dropped, or a wrong one would go unnoticed.
    if (d.Verdict == kGateVerdictCompleted) {
      EXPECT_EQ(d.Reason, kGateReasonCompleted);
      return "";
    }
    // A third verdict value would fail the test here even if its reason matched.
    EXPECT_EQ(d.Verdict, kGateVerdictFailed);
    return d.Reason;
  }

  // Wraps the script as the arguments sh, -c and script, so redirections, pipes and && work.
  // Failure messages show these arguments joined by blanks, as in "[sh -c true]". An empty cwd
  // means the workspace directory.
  static VerificationCommand Sh(const std::string& script, std::string cwd = "",
                                int64_t timeout = 0) {
    return VerificationCommand{{"sh", "-c", script}, std::move(cwd), timeout};
  }

  GitSandbox sb_;
};

// Verdict and reason are compared with literal text, not with the constants Reason() uses, so a
// changed constant shows up here. The references must come back in order for a failed verdict as
// well as for a completed one.
TEST_F(CompletionGateTest, EmptyGateCompletesAndHandsBackTheReferences) {
  GateDecision d = Gate().Evaluate(base::Context::Background(), {"evidence/a.log", "pr:12"});
  EXPECT_EQ(d.Verdict, "completed");
  EXPECT_EQ(d.Reason, "agent requested completion");
  EXPECT_THAT(d.EvidenceRefs, ElementsAre("evidence/a.log", "pr:12"));

  auto g = Gate();
  // One required kind with no accepted states and no evidence file on disk is enough to fail.
  g.RequiredEvidence = {{"jira", {}}};
  d = g.Evaluate(base::Context::Background(), {"x"});
  EXPECT_EQ(d.Verdict, "failed");
  EXPECT_THAT(d.EvidenceRefs, ElementsAre("x"));
}

TEST_F(CompletionGateTest, HandoffIsCheckedFirst) {
  // Written on an ordinary step, a hand-off must be complete.
  Write("artifacts/output/handoff/metadata.json", R"({"nextOwner":"alice"})");
  // Neither FinalStep nor HandoffRequired is set: the metadata file being there is enough to have
  // it checked.
  EXPECT_EQ(Reason(Gate()), "handoff: nextRole is required");

  // Required on the last step and missing: reported before any artifact is looked at.
  ASSERT_TRUE(bfs::RemoveAll(sb_.Path("artifacts/output/handoff")));
  // The artifact and the jira evidence are missing too, so the reason returned tells which check
  // came first.
  auto last = Gate();
  last.FinalStep = true;
  last.HandoffRequired = true;
  last.SuccessArtifacts = {"docs/missing.md"};
  last.RequiredEvidence = {{"jira", {}}};
  EXPECT_EQ(Reason(last),
            "structured handoff is required for successful delivery; submit the current step "
            "attempt handoff before completion");

  WriteHandoff();
  // With the hand-off in place the same gate stops at the artifact. The jira evidence is still
  // missing and still unreported, which puts artifacts before evidence.
  EXPECT_EQ(Reason(last), "missing required artifacts: [docs/missing.md]");
}

TEST_F(CompletionGateTest, SuccessArtifactsStayInsideTheArtifactTrees) {
  // This file exists, so "../x" and "a/../../x", which both lead to it from the output directory,
  // are refused for leaving the tree and not for being absent.
  Write("artifacts/x", "outside the output tree");
  // An empty file is enough to count as delivered.
  Write("artifacts/output/out.txt", "");
  // Present only in the accepted tree: the name is looked up there as well as in the output
  // directory.
  Write("artifacts/accepted/docs/report.md", "from an earlier step");
  // A directory satisfies an entry too, since "results" is not among the missing names below.
  ASSERT_TRUE(bfs::MakeDirs(sb_.Path("artifacts/output/results")));
  auto g = Gate();
  g.FinalStep = true;
  g.SuccessArtifacts = {"/etc/passwd", "out.txt",   "../x", "docs/report.md", "results",
                        "a/../../x",   "./out.txt", "",     "missing.txt"};
  // The names keep the order of the list and are joined by single blanks. The two blanks before
  // missing.txt surround the empty name, which counts as missing.
  EXPECT_EQ(Reason(g), "missing required artifacts: [/etc/passwd ../x a/../../x  missing.txt]");
  // Not the last step: the list is not looked at.
  g.FinalStep = false;
  EXPECT_EQ(Reason(g), "");
}

TEST_F(CompletionGateTest, DeliveryEvidence) {
  // Shared by the three rows in which a document was read but holds no entry of the required kind.
  const std::string missing_jira =
      "missing required JIRA evidence: querying an existing resource and finding none is not "
      "completion; create it with an available tool and record its externalId";
  // In Required each item is a kind and its accepted states. Kinds and states are compared trimmed
  // and without regard to case: " JIRA " meets " jira", and " done " meets "Done". The message
  // quotes the state as written, "In Progress", but prints the kind in capitals. An unreadable
  // document matters only when something is required.
  struct Case {
    const char* Name;
    const char* Document;  // nullptr: no file
    std::vector<EvidenceRequirement> Required;
    std::string Want;  // exact, or a prefix when it ends with "..."
  } cases[] = {
      {"no requirements, no file", nullptr, {}, ""},
      {"no requirements, broken file", "{", {}, ""},
      {"file missing",
       nullptr,
       {{"jira", {}}},
       "missing required delivery evidence: write deliverables/delivery-evidence.json and "
       "continue the active step"},
      {"invalid JSON",
       "{\"evidence\":[",
       {{"jira", {}}},
       "invalid deliverables/delivery-evidence.json: ..."},
      {"wrong type",
       R"({"evidence":"JIRA-1"})",
       {{"jira", {}}},
       "invalid deliverables/delivery-evidence.json: ..."},
      {"kind across case and blanks",
       R"({"evidence":[{"kind":" JIRA ","externalId":"J-1","state":" done "}]})",
       {{" jira", {"Done", "Closed"}}},
       ""},
      {"no entry of the kind",
       R"({"evidence":[{"kind":"pr","externalId":"1","state":"open"}]})",
       {{"jira", {}}},
       missing_jira},
      {"no evidence key", R"({"other":1})", {{"jira", {}}}, missing_jira},
      {"blank externalId",
       R"({"evidence":[{"kind":"jira","externalId":"  ","state":"done"}]})",
       {{"jira", {}}},
       "invalid JIRA evidence: externalId is required; a creation or search URL is not a created "
       "resource"},
      {"first entry of a kind decides",
       R"({"evidence":[{"kind":"jira","externalId":"J-1","state":"In Progress"},
                       {"kind":"JIRA","externalId":"J-2","state":"done"}]})",
       {{"JIRA", {"done", "closed"}}},
       "incomplete JIRA evidence: state \"In Progress\" is not one of [done closed]; continue "
       "the active step"},
      {"empty accepted states accept an empty state",
       R"({"evidence":[{"kind":"pr","externalId":"42"}]})",
       {{"PR", {}}},
       ""},
      {"every requirement in order",
       R"({"evidence":[{"kind":"pr","externalId":"42","state":"merged"}]})",
       {{"PR", {"MERGED"}}, {"jira", {}}},
       missing_jira},
  };
  for (const auto& c : cases) {
    // Without this, a row with no document would find the one left by the row before it.
    ASSERT_TRUE(bfs::RemoveAll(sb_.Path("artifacts/output/deliverables")));
    if (c.Document != nullptr) WriteEvidence(c.Document);
    auto g = Gate();
    g.RequiredEvidence = c.Required;
    std::string got = Reason(g);
    // Rows ending in "..." contain a JSON parser's or type check's own wording, so only the part
    // before the dots is compared.
    if (base::text::HasSuffix(c.Want, "...")) {
      EXPECT_THAT(got, StartsWith(c.Want.substr(0, c.Want.size() - 3))) << c.Name;
      // Want still counts its three dots, so the message must run at least four characters past
      // the prefix: an empty cause would fail.
      EXPECT_GT(got.size(), c.Want.size()) << c.Name;
    } else {
      EXPECT_EQ(got, c.Want) << c.Name;
    }
  }
}

TEST_F(CompletionGateTest, MissingEvidenceIsReportedBeforeTheGitState) {
  sb_.MakeOrigin();
  PreparedRepo r = CloneAsPrepared(sb_, "app", "main");
  // README is a tracked file of the clone, so overwriting it makes the working tree dirty.
  ASSERT_TRUE(bfs::WriteFile(bfs::Join(r.TargetDir, "README"), "dirty\n"));
  auto g = Gate();
  g.Repos = {r};
  g.GitDelivery = sdlc::GitDeliveryPolicy{.Repositories = {"app"}, .Branch = "CURRENT"};
  g.RequiredEvidence = {{"pr", {}}};
  // The script leaves a marker file, which tells whether verification was reached at all.
  g.VerificationCommands = {Sh("touch " + sb_.Path("ran"))};
  // The tree is dirty and the evidence is missing at the same time; the evidence is what gets
  // reported.
  EXPECT_THAT(Reason(g), StartsWith(kEvidenceRequiredPrefix));

  // The kind "PR" answers the requirement "pr". With no accepted states listed, "open" will do.
  WriteEvidence(R"({"evidence":[{"kind":"PR","externalId":"9","state":"open"}]})");
  EXPECT_EQ(Reason(g),
            "repo \"app\" has uncommitted changes; commit or discard them according to the active "
            "SDLC step");
  EXPECT_FALSE(bfs::Exists(sb_.Path("ran")));  // verification runs last

  // Restores the tracked file from the index, which leaves git state clean and lets the same gate
  // go on to the verification command.
  sb_.Git(r.TargetDir, {"checkout", "-q", "--", "README"});
  EXPECT_EQ(Reason(g), "");
  EXPECT_TRUE(bfs::Exists(sb_.Path("ran")));
}

TEST_F(CompletionGateTest, VerificationFailureShowsTheStartOfTheOutput) {
  // The two scripts sit at and above the output limit of 2048 bytes. Exactly 2048 are shown whole
  // and without a marker; of 5000 the first 2048 are kept and the marker is added. The doubled
  // backslash hands tr the text \0, which turns the zero bytes into letters.
  const std::string exactly = "head -c 2048 /dev/zero | tr '\\0' y; exit 3";
  const std::string longer = "head -c 5000 /dev/zero | tr '\\0' x; exit 2";
  auto g = Gate();
  g.VerificationCommands = {Sh(longer)};
  EXPECT_EQ(Reason(g), "verification command [sh -c " + longer +
                           "] failed (exit: exit status 2):\n" + std::string(2048, 'x') +
                           "\n... (truncated)");

  g.VerificationCommands = {Sh(exactly)};
  EXPECT_EQ(Reason(g), "verification command [sh -c " + exactly +
                           "] failed (exit: exit status 3):\n" + std::string(2048, 'y'));

  // Standard error is part of the output; the first failing command ends the run.
  g.VerificationCommands = {VerificationCommand{}, Sh("true"), Sh("echo out; echo err >&2; exit 1"),
                            Sh("touch " + sb_.Path("later"))};
  // The command without arguments is passed over and "true" succeeds, so the third one supplies
  // the reason. Its output has both streams in the order they were written.
  EXPECT_EQ(Reason(g),
            "verification command [sh -c echo out; echo err >&2; exit 1] failed (exit: "
            "exit status 1):\nout\nerr\n");
  EXPECT_FALSE(bfs::Exists(sb_.Path("later")));

  // A program that cannot be started is reported in the same form as a failed exit, with nothing
  // after the last line break.
  g.VerificationCommands = {{{"no-such-verification-tool"}, "", 0}};
  EXPECT_EQ(Reason(g),
            "verification command [no-such-verification-tool] failed (exit: exec: "
            "\"no-such-verification-tool\": executable file not found in $PATH):\n");
}

TEST_F(CompletionGateTest, TimedOutCommandCannotHoldTheGate) {
  // A background child in the group, and one that left it: both keep the output pipe open.
  const std::string pidfile = sb_.Path("escaped.pid");
  // The single quotes keep $$ from the outer shell, so the inner one writes its own pid, and exec
  // keeps that pid for the sleep. The file therefore names the process that setsid moved out of
  // the group.
  const std::string script = "echo started; sleep 300 & setsid sh -c 'echo $$ > " + pidfile +
                             "; exec sleep 300' & sleep 300";
  auto g = Gate();
  // The limit of 1 is far below the sleeps of 300 seconds, so the command can end only by being
  // killed.
  g.VerificationCommands = {Sh(script, "", 1)};
  std::string reason = Reason(g);
  // What was printed before the kill is kept, and the reason names both the signal and the
  // deadline.
  EXPECT_EQ(reason, "verification command [sh -c " + script +
                        "] failed (exit: signal: killed (context deadline exceeded)):\nstarted\n");
  // The process in its own session may still be running, so the test ends it itself. The file is
  // absent if that shell never got as far as writing it.
  auto pid = bfs::ReadFile(pidfile);
  if (pid) {
    int n = std::atoi(std::string(base::text::TrimSpace(*pid)).c_str());
    // atoi gives 0 for text that is no number, and kill(0) would signal the test's own process
    // group; 1 is the init process, and negative values address groups.
    if (n > 1) ::kill(n, SIGKILL);
  }
}

TEST_F(CompletionGateTest, VerificationRunsWithTheAgentEnvironment) {
  ::setenv("QUORVANTEL_EXECUTOR_TOKEN", "executor-secret", 1);
  ::setenv("QUORVANTEL_UPLOAD_API_KEY", "key-secret", 1);
  ::setenv("CLAUDECODE", "1", 1);
  ::setenv("QV_GATE_TEST_KEPT", "kept-value", 1);
  ::setenv("QUORVANTEL_WORKSPACE_ROOT", "/srv/ws", 1);
  auto g = Gate();
  g.VerificationCommands = {Sh("env > " + sb_.Path("env.txt") + "; pwd > " + sb_.Path("pwd.txt"))};
  // EXPECT_EQ does not leave the test on failure, so the variables are still unset below and do
  // not leak into later tests.
  EXPECT_EQ(Reason(g), "");
  ::unsetenv("QUORVANTEL_EXECUTOR_TOKEN");
  ::unsetenv("QUORVANTEL_UPLOAD_API_KEY");
  ::unsetenv("CLAUDECODE");
  ::unsetenv("QV_GATE_TEST_KEPT");
  ::unsetenv("QUORVANTEL_WORKSPACE_ROOT");

  auto env = bfs::ReadFile(sb_.Path("env.txt"));
  ASSERT_TRUE(env.has_value());
  // Looking for the value and not the name also catches a secret handed on under another variable.
  EXPECT_THAT(*env, Not(HasSubstr("executor-secret")));
  EXPECT_THAT(*env, Not(HasSubstr("key-secret")));
  EXPECT_THAT(*env, Not(HasSubstr("CLAUDECODE=")));
  EXPECT_THAT(*env, HasSubstr("QV_GATE_TEST_KEPT=kept-value\n"));
  // This one shares its prefix with the two removed variables, so the prefix alone must not decide
  // what is dropped.
  EXPECT_THAT(*env, HasSubstr("QUORVANTEL_WORKSPACE_ROOT=/srv/ws\n"));
  EXPECT_THAT(*env, HasSubstr("HOME=" + sb_.Path("home") + "\n"));
  EXPECT_EQ(bfs::ReadFile(sb_.Path("pwd.txt")).value_or(""), sb_.Path("workspace") + "\n");
}

TEST_F(CompletionGateTest, WorkingDirectoryStaysInsideTheWorkspace) {
  ASSERT_TRUE(bfs::MakeDirs(sb_.Path("workspace/sub/dir")));
  Write("workspace/sub/check.sh", "#!/bin/sh\npwd > " + sb_.Path("pwd.txt") + "\n");
  // The script is started directly as ./check.sh, without sh in front, and so needs its executable
  // bit.
  ASSERT_TRUE(bfs::Chmod(sb_.Path("workspace/sub/check.sh"), 0755));
  ASSERT_TRUE(bfs::WriteFile(sb_.Path("file-target"), "not a directory"));
  const std::string ws = sb_.Path("workspace");
  // Each entry fails at a different point: the first has no target directory, the second has a
  // plain file as its target, and the third is lazy with an origin that does not exist, so its
  // checkout fails.
  std::vector<PreparedRepo> repos = {
      {.Name = "notarget", .Path = "notarget"},
      {.Name = "file", .Path = "file", .TargetDir = sb_.Path("file-target")},
      {.Name = "broken",
       .URL = sb_.Path("no-such-origin.git"),
       .Path = "broken",
       .TargetDir = sb_.Path("repos/broken"),
       .Mode = "lazy"},
  };
  // Containment is judged on the resolved path: "./sub/dir/.." ends at sub and is accepted, while
  // "sub/../../artifacts" climbs out and is refused. The "-other" row starts with the same
  // characters as the workspace path, so a plain prefix comparison would wrongly let it in.
  struct Case {
    std::string Cwd;
    std::string WantDir;  // where the command ran, when it ran
    std::string WantErr;  // exact, or a prefix when it ends with "..."
  } cases[] = {
      {"", ws, ""},
      {"sub", ws + "/sub", ""},
      {"./sub/dir/..", ws + "/sub", ""},
      {ws + "/sub/dir", ws + "/sub/dir", ""},
      {".", ws, ""},
      {"..", "", "verification cwd \"..\" is outside the workspace"},
      {"sub/../../artifacts", "",
       "verification cwd \"sub/../../artifacts\" is outside the workspace"},
      {"/etc", "", "verification cwd \"/etc\" is outside the workspace"},
      {ws + "-other", "", "verification cwd \"" + ws + "-other\" is outside the workspace"},
      {"repo://", "", "repo cwd is missing repo id"},
      {"repo://nope", "", "unknown repo cwd \"repo://nope\""},
      {"repo://notarget", "", "repo cwd \"repo://notarget\" has no target dir"},
      {"repo://file", "", "repo target is not a directory: " + sb_.Path("file-target")},
      {"repo://broken", "", "materialize repo broken for verification cwd: ..."},
  };
  for (const auto& c : cases) {
    // A file left by an earlier row would make a refused command look as if it had run.
    ASSERT_TRUE(bfs::RemoveAll(sb_.Path("pwd.txt")));
    auto g = Gate();
    g.Repos = repos;
    g.VerificationCommands = {Sh("pwd > " + sb_.Path("pwd.txt"), c.Cwd)};
    std::string got = Reason(g);
    if (base::text::HasSuffix(c.WantErr, "...")) {
      EXPECT_THAT(got, StartsWith(c.WantErr.substr(0, c.WantErr.size() - 3))) << c.Cwd;
    } else {
      EXPECT_EQ(got, c.WantErr) << c.Cwd;
    }
    if (c.WantErr.empty()) {
      EXPECT_EQ(bfs::ReadFile(sb_.Path("pwd.txt")).value_or(""), c.WantDir + "\n") << c.Cwd;
    } else {
      EXPECT_FALSE(bfs::Exists(sb_.Path("pwd.txt"))) << c.Cwd << ": the command must not run";
    }
  }

  // A relative program path names a file where the command runs.
  auto g = Gate();
  g.VerificationCommands = {{{"./check.sh"}, "sub", 0}};
  EXPECT_EQ(Reason(g), "");
  EXPECT_EQ(bfs::ReadFile(sb_.Path("pwd.txt")).value_or(""), ws + "/sub\n");
}

TEST_F(CompletionGateTest, RepositoryWorkingDirectoryIsCheckedOutOnDemand) {
  sb_.MakeOrigin();
  PreparedRepo eager = CloneAsPrepared(sb_, "app", "main");
  // Name and Path differ on purpose: the command below addresses this repository by its Path,
  // group/docs.
  PreparedRepo lazy{.Name = "docs",
                    .URL = sb_.Path("origin.git"),
                    .Ref = "release",
                    .Path = "group/docs",
                    .TargetDir = sb_.Path("repos/group/docs"),
                    .Mode = "lazy"};
  auto g = Gate();
  g.Repos = {eager, lazy};
  // Appending gives one line per command in the order they ran. The test for README fails the
  // command if the directory holds no checkout.
  const std::string record = "pwd >> " + sb_.Path("pwd.txt") + "; test -f README";
  g.VerificationCommands = {Sh(record, "repo://app"),
                            Sh(record + " && test -f RELEASE", "repo://group/docs")};
  EXPECT_EQ(Reason(g), "");
  EXPECT_EQ(bfs::ReadFile(sb_.Path("pwd.txt")).value_or(""),
            eager.TargetDir + "\n" + lazy.TargetDir + "\n");
  // HEAD is the release commit, so the Ref of the lazy repository was followed when it was checked
  // out.
  EXPECT_EQ(sb_.Git(lazy.TargetDir, {"rev-parse", "HEAD"}), sb_.Release);

  // Checked out once; the next evaluation finds it in place.
  EXPECT_EQ(Reason(g), "");
}

// Blanks are trimmed from the list entries and from the value, and case folding covers accented
// letters as well as ASCII. A value of blanks equals an empty entry, but an empty list matches
// nothing, and "don" does not match "done" because whole strings are compared.
TEST(ContainsFoldTest, TrimsAndIgnoresCase) {
  EXPECT_TRUE(ContainsFold({"Done", " closed "}, "CLOSED"));
  EXPECT_TRUE(ContainsFold({"\u00c9t\u00e9"}, " \u00e9T\u00c9 "));
  EXPECT_TRUE(ContainsFold({""}, "  "));
  EXPECT_FALSE(ContainsFold({}, ""));
  EXPECT_FALSE(ContainsFold({"done"}, "don"));
}

}  // namespace
}  // namespace qv::workflow::engine
