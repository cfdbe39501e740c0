/*
 * Builds checkpoints from a real workspace on disk and reads the archives back to check their
 * entries, manifest, fingerprint and size limit. The fixture fills a repository and an attempt
 * layout before each of its tests, Options turns both into a valid request, and ReadBack unpacks
 * an archive in stored order. Most cases change one input and compare the outcome with an
 * unchanged build. The fixture's clock keeps the creation time out of those comparisons.
 */
#include "record/checkpoint/build.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/archive.h"
#include "base/fs.h"
#include "base/hash.h"
#include "record/checkpoint/test_util.h"

namespace qv::record::checkpoint {
namespace {

namespace fs = base::fs;
namespace json = base::json;
using testing::RepoSandbox;

// Names and Modes run in parallel in archive order. Data is keyed by name, so a repeated entry
// would keep only its last content there but still show twice in Names.
struct Read {
  std::vector<std::string> Names;
  std::map<std::string, std::string> Data;
  std::vector<mode_t> Modes;
  bool AllFiles = true;
};

// An unreadable archive records a failure and yields an empty Read, so the caller goes on to a
// failing comparison instead of dereferencing a missing value.
Read ReadBack(const std::string& archive) {
  Read r;
  auto entries = base::archive::ReadTarGzBytes(archive);
  EXPECT_TRUE(entries.has_value());
  if (!entries) return r;
  for (const auto& e : *entries) {
    r.Names.push_back(e.Entry.Name);
    r.Data[e.Entry.Name] = e.Data;
    r.Modes.push_back(e.Entry.Mode);
    if (e.Entry.Type != base::archive::EntryType::kFile) r.AllFiles = false;
  }
  return r;
}

class BuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = sb_.MakeRepo("app", "app");
    // One repository has to yield all three kinds of blob: the commit of feature.txt ends up in
    // the bundle, the uncommitted README edit in the patch, and new.txt among the untracked
    // copies.
    sb_.Put(repo_.TargetDir, "feature.txt", "feature\n");
    sb_.CommitAll(repo_.TargetDir, "feature");
    sb_.Put(repo_.TargetDir, "README", "changed\n");
    sb_.Put(repo_.TargetDir, "new.txt", "untracked\n");
    layout_ = sb_.MakeLayout();
    sb_.Put(layout_.StateDir, "sdlc-progress.json", R"({"currentStepId":"build","steps":[]})");
    sb_.Put(layout_.ArtifactsOutputDir, "report.md", "report");
    sb_.Put(layout_.ArtifactsOutputDir, "evidence/log.txt", "log");
    // Shares its prefix with the optional "evidence" directory but is a separate file, so a filter
    // that compared bare prefixes would wrongly drop it.
    sb_.Put(layout_.ArtifactsOutputDir, "evidence-notes.md", "notes");
    sb_.Put(layout_.ArtifactsAttemptsDir, "a1/x.txt", "x");
    sb_.Put(layout_.ArtifactsAcceptedDir, "observability/o.json", "{}");
    sb_.Put(layout_.ArtifactsAcceptedDir, "keep.txt", "keep");
    sb_.Put(layout_.StateDir, "step-uploads/s1/receipt.json", "{}");
    // The links point outside the artifact tree: following either one would carry "secret" into
    // the archive. The FIFO has no writer, so a plain blocking open for reading would hang the
    // build.
    sb_.Put(sb_.Path("outside"), "secret", "secret");
    EXPECT_TRUE(fs::Symlink(sb_.Path("outside/secret"), layout_.ArtifactsOutputDir + "/link"));
    EXPECT_TRUE(fs::Symlink(sb_.Path("outside"), layout_.ArtifactsOutputDir + "/dirlink"));
    EXPECT_EQ(::mkfifo((layout_.ArtifactsOutputDir + "/fifo").c_str(), 0600), 0);
  }

  BuildOptions Options() {
    BuildOptions o;
    o.Layout = layout_;
    o.Repos = {repo_};
    // Lies above 2^53, so passing it through a double anywhere between Build and the parsed
    // manifest would lose the final 1.
    o.CheckpointSeq = 1765700000000000001;
    o.DispatchID = "d1";
    o.Provider = "claude";
    o.SessionID = "s1";
    o.RuntimeID = "r1";
    o.ActiveStepID = "build";
    o.Clock = &clock_;
    return o;
  }

  RepoSandbox sb_;
  FakeClock clock_;
  task::repos::PreparedRepo repo_;
  task::capsule::Layout layout_;
};

TEST_F(BuildTest, ArchiveEntriesInOrder) {
  auto res = Build(Options());
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->SHA256, "sha256:" + base::hash::Sha256Hex(res->Archive));
  Read r = ReadBack(res->Archive);
  // Each directory is listed in name order before its files are joined to paths: "evidence" sorts
  // before "evidence-notes.md". Sorting whole paths by byte would swap the two, since '-' comes
  // before '/'. The links and the FIFO must be absent.
  EXPECT_EQ(r.Names, (std::vector<std::string>{
                         "repos/app/commits.bundle", "repos/app/untracked/new.txt",
                         "repos/app/working.patch", "state/sdlc-progress.json",
                         "state/recovery-summary.json", "artifacts/output/evidence/log.txt",
                         "artifacts/output/evidence-notes.md", "artifacts/output/report.md",
                         "artifacts/attempts/a1/x.txt", "artifacts/accepted/keep.txt",
                         "artifacts/accepted/observability/o.json",
                         "state/step-uploads/s1/receipt.json", "checkpoint.json"}));
  EXPECT_TRUE(r.AllFiles);
  for (mode_t m : r.Modes) EXPECT_EQ(m, 0600u);

  const std::string& manifest = r.Data["checkpoint.json"];
  EXPECT_TRUE(manifest.ends_with("}\n"));
  EXPECT_NE(manifest.find("\n  \"schemaVersion\""), std::string::npos);
  auto doc = json::ParseOrdered(manifest);
  ASSERT_TRUE(doc.has_value());
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  // The ordered parser keeps the document's key order, so this checks the sequence as well as the
  // set. "optionalDataOmitted" is false here and therefore missing.
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "checkpointSeq", "stateSha256",
                                            "dispatchId", "provider", "sessionId", "runtimeId",
                                            "activeStepId", "createdAt", "repos"}));
  EXPECT_EQ((*doc)["checkpointSeq"].get<int64_t>(), 1765700000000000001);
  EXPECT_EQ((*doc)["createdAt"], "2023-11-14T22:13:20Z");
  EXPECT_EQ((*doc)["repos"][0]["patchPath"], "repos/app/working.patch");
  auto summary = json::ParseOrdered(r.Data["state/recovery-summary.json"]);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ((*summary)["activeStepId"], "build");
  // Follows from the README patch and new.txt; the extra commit alone would not make the
  // repository dirty.
  EXPECT_EQ((*summary)["repos"][0]["dirty"], true);
}

// The sequence number and the runtime ID are written to the manifest, so they change the archive's
// digest, yet they must not change the fingerprint. Otherwise every new checkpoint would look like
// new state.
TEST_F(BuildTest, FingerprintFollowsTheStateOnly) {
  BuildOptions o = Options();
  auto first = Build(o);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  o.CheckpointSeq += 1;
  o.RuntimeID = "other";
  auto second = Build(o);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->Metadata.StateSHA256, second->Metadata.StateSHA256);
  EXPECT_NE(first->SHA256, second->SHA256);

  // The unary plus turns each lambda into a plain function pointer, which gives the braced list
  // one element type. Each change starts from fresh options, so a differing fingerprint can be put
  // down to that field alone.
  for (auto change : {+[](BuildOptions& x) { x.SessionID = "s2"; },
                      +[](BuildOptions& x) { x.ActiveStepID = "test"; },
                      +[](BuildOptions& x) { x.Provider = ""; }}) {
    BuildOptions c = Options();
    change(c);
    auto res = Build(c);
    ASSERT_TRUE(res.has_value());
    EXPECT_NE(res->Metadata.StateSHA256, first->Metadata.StateSHA256);
  }
  sb_.Put(layout_.ArtifactsOutputDir, "report.md", "report v2");
  auto changed = Build(Options());
  ASSERT_TRUE(changed.has_value());
  EXPECT_NE(changed->Metadata.StateSHA256, first->Metadata.StateSHA256);
}

// The limit is inclusive: an archive of exactly MaxBytes stays complete, and one byte less forces
// the core-only rebuild. This relies on equal input compressing to the same size in repeated
// builds.
TEST_F(BuildTest, SizeLimitFallsBackToCoreData) {
  auto full = Build(Options());
  ASSERT_TRUE(full.has_value());
  const auto size = static_cast<int64_t>(full->Archive.size());

  BuildOptions at_limit = Options();
  at_limit.MaxBytes = size;
  auto same = Build(at_limit);
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(same->Metadata.OptionalDataOmitted);
  EXPECT_EQ(same->Archive.size(), full->Archive.size());

  BuildOptions over = Options();
  over.MaxBytes = size - 1;
  auto core = Build(over);
  ASSERT_TRUE(core.has_value()) << core.error().Message();
  EXPECT_TRUE(core->Metadata.OptionalDataOmitted);
  Read r = ReadBack(core->Archive);
  // Compared with the full list, evidence/log.txt, the attempts tree and observability/o.json are
  // gone, while evidence-notes.md stays.
  EXPECT_EQ(r.Names, (std::vector<std::string>{
                         "repos/app/commits.bundle", "repos/app/untracked/new.txt",
                         "repos/app/working.patch", "state/sdlc-progress.json",
                         "state/recovery-summary.json", "artifacts/output/evidence-notes.md",
                         "artifacts/output/report.md", "artifacts/accepted/keep.txt",
                         "state/step-uploads/s1/receipt.json", "checkpoint.json"}));
  EXPECT_NE(r.Data["checkpoint.json"].find("\"optionalDataOmitted\": true"), std::string::npos);

  BuildOptions tiny = Options();
  // A gzip header and trailer alone take 18 bytes, so even the core archive cannot fit. The
  // reported size depends on compression, so only the text around it is checked.
  tiny.MaxBytes = 10;
  auto failed = Build(tiny);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Message().starts_with("checkpoint core data is "));
  EXPECT_TRUE(failed.error().Message().ends_with(" bytes, exceeding 10-byte limit"));
}

// Covers an attempt with no progress file, no receipts and two missing artifact trees: absent
// sources add no entries and are no error. The summary and the manifest are written all the same.
TEST_F(BuildTest, SparseAttemptAndIdentity) {
  auto bare = task::capsule::NewLayout(sb_.Path("ws2"), "t", "w", "d", 1);
  ASSERT_TRUE(bare.has_value());  // nothing created on disk
  ASSERT_TRUE(fs::MakeDirs(sb_.Path("plain")));
  // The limit applies to a file's raw size: 5000 bytes exceed 4096 and the file is left out,
  // although a run of one letter would compress far below that.
  sb_.Put(bare->ArtifactsOutputDir, "big.bin", std::string(5000, 'x'));
  sb_.Put(bare->ArtifactsOutputDir, "small.txt", "s");
  BuildOptions o;
  o.Layout = *bare;
  o.Repos = {
      task::repos::PreparedRepo{.Name = "plain", .TargetDir = sb_.Path("plain"), .Commit = "c0"}};
  o.CheckpointSeq = 1;
  o.DispatchID = "d";
  o.MaxBytes = 4096;
  auto res = Build(o);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  Read r = ReadBack(res->Archive);
  EXPECT_EQ(r.Names, (std::vector<std::string>{"state/recovery-summary.json",
                                               "artifacts/output/small.txt", "checkpoint.json"}));
  ASSERT_EQ(res->Metadata.Repos.size(), 1u);
  // A plain directory without git data gives no blobs, and its record holds just the name and the
  // commit passed in.
  EXPECT_EQ(json::Compact(ToJSON(res->Metadata.Repos[0])), R"({"name":"plain","baseCommit":"c0"})");

  for (auto bad : {+[](BuildOptions& x) { x.CheckpointSeq = 0; },
                   +[](BuildOptions& x) { x.DispatchID.clear(); }}) {
    // Copying the valid options each time leaves exactly one identity field unset per case.
    BuildOptions c = o;
    bad(c);
    auto built = Build(c);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().Message(), "checkpoint identity is required");
  }
}

// The filter looks at the whole first element of the normalised path: "x/evidence/y" stays because
// the name is deeper down, while "./learning_delta/x" and "evidence//z" are dropped despite their
// spelling.
TEST(CoreFilterTest, DropsOptionalSubtrees) {
  for (const char* keep : {"evidence-notes.md", "report.md", "x/evidence/y", "learning_deltas"}) {
    EXPECT_TRUE(CoreCheckpointArtifact(keep)) << keep;
  }
  for (const char* drop : {"evidence", "evidence/log.txt", "observability/a/b", "learning_delta",
                           "./learning_delta/x", "evidence//z"}) {
    EXPECT_FALSE(CoreCheckpointArtifact(drop)) << drop;
  }
}

}  // namespace
}  // namespace qv::record::checkpoint
