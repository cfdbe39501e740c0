/*
 * Exercises Restore and RestoreFirst on real git clones in a sandbox. The round trip takes its
 * archive from Build; the other tests put theirs together with RawTar and Manifest, which allows
 * names and links that Build has no reason to write. The fixture keeps one origin repository to
 * clone from and an "outside" directory with a single known file, which shows whether anything
 * escaped. Attempt numbers give each restore its own layout, and one later path check depends on
 * that numbering.
 */
#include "record/checkpoint/restore.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "base/fs.h"
#include "base/hash.h"
#include "task/capsule/nofollow_file.h"
#include "record/checkpoint/test_util.h"
#include "tests/testkit/fake_http_server.h"

namespace qv::record::checkpoint {
namespace {

namespace fs = base::fs;
using testing::RepoSandbox;
using testkit::FakeHttpServer;
using testkit::FakeResponse;

// A plain ustar stream written by hand, so that hostile entries (climbing names, hard links)
// can be made that no well-behaved writer produces.
struct RawEntry {
  std::string Name;
  // The ustar type flag: '0' is a regular file, '1' a hard link, '2' a symbolic link.
  char Type = '0';
  // Written only for type '0'; other types get a header with size 0.
  std::string Data;
  // The target of a hard or symbolic link.
  std::string Link;
};

// Each entry becomes a 512-byte header followed, for files, by its data padded to a full block.
// The result is not compressed and goes to Restore as it is.
std::string RawTar(const std::vector<RawEntry>& entries) {
  std::string out;
  for (const RawEntry& e : entries) {
    std::string h(512, '\0');
    // Replaces as many bytes as it inserts, so the header stays 512 bytes long. A short value
    // leaves NULs behind it, a long one is cut to the field.
    auto put = [&](size_t off, size_t len, const std::string& v) {
      h.replace(off, std::min(len, v.size()), v.substr(0, len));
    };
    // Fills all but the last byte with zero-padded octal digits, and that byte stays NUL as the
    // terminator. For example, mode 0600 in a field of 8 becomes "0000600".
    auto octal = [&](size_t off, size_t len, uint64_t v) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(len - 1),
                    static_cast<unsigned long long>(v));
      put(off, len - 1, buf);
    };
    put(0, 100, e.Name);
    octal(100, 8, 0600);
    octal(108, 8, 0);
    octal(116, 8, 0);
    octal(124, 12, e.Type == '0' ? e.Data.size() : 0);
    // A fixed modification time, so equal entries give equal bytes.
    octal(136, 12, 1700000000);
    h[156] = e.Type;
    put(157, 100, e.Link);
    // The length is given because the magic includes its NUL, which a plain C string would drop.
    put(257, 6, std::string("ustar\0", 6));
    put(263, 2, "00");
    // The checksum is defined over the header with its own field read as eight spaces, so they go
    // in after the other fields and before the sum.
    h.replace(148, 8, 8, ' ');
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    char chk[8];
    std::snprintf(chk, sizeof chk, "%06o", sum);
    // Six digits and a NUL, with the eighth byte keeping its space. Six digits are enough, since
    // 512 bytes of 255 add up to 130560, octal 377000.
    h.replace(148, 7, std::string(chk, 6) + '\0');
    out += h;
    if (e.Type == '0') {
      out += e.Data;
      // Pads to the next block: 1 byte of data gets 511 zeros, while 0 or 512 bytes get none
      // because of the outer modulo.
      out.append((512 - e.Data.size() % 512) % 512, '\0');
    }
  }
  // Two zero blocks mark the end of a tar stream.
  out.append(1024, '\0');
  return out;
}

// Builds a minimal valid "checkpoint.json". The argument is pasted in as raw JSON, and when it is
// empty the "repos" key is missing rather than an empty list.
std::string Manifest(const std::string& repos_json = "") {
  std::string m =
      R"({"schemaVersion":"quorvantel.runtimeCheckpoint.v1","checkpointSeq":5,"stateSha256":"sha256:00","dispatchId":"d1","createdAt":"2026-01-01T00:00:00Z")";
  if (!repos_json.empty()) m += R"(,"repos":)" + repos_json;
  return m + "}\n";
}

class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    origin_ = sb_.MakeRepo("app", "origin");
    // The file that hostile paths and links aim at. Its directory must keep exactly this one entry
    // with this content.
    sb_.Put(sb_.Path("outside"), "keep", "keep");
  }

  // A clone of the origin at its base commit, prepared as "app".
  task::repos::PreparedRepo Clone(const std::string& dir) {
    // Tests commit only in clones, never in origin_, so each clone starts at the commit recorded
    // in origin_.
    const std::string target = sb_.Path(dir);
    sb_.Git("", {"clone", "-q", origin_.TargetDir, target});
    return task::repos::PreparedRepo{.Name = "app", .TargetDir = target, .Commit = origin_.Commit};
  }

  RestoreOptions Fresh(const task::repos::PreparedRepo& repo, int64_t attempt) {
    return RestoreOptions{{repo}, sb_.MakeLayout("d1", attempt)};
  }

  // Nothing was written outside the sandbox's "outside" directory's one file.
  void ExpectOutsideUntouched() {
    // The entry count catches added files, the content check an overwritten one. A failed ASSERT
    // leaves only this helper, and the calling test goes on.
    auto entries = fs::ReadDir(sb_.Path("outside"));
    ASSERT_TRUE(entries.has_value());
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ(*fs::ReadFile(sb_.Path("outside/keep")), "keep");
  }

  RepoSandbox sb_;
  task::repos::PreparedRepo origin_;
};

TEST_F(RestoreTest, RoundTripIntoAFreshClone) {
  // Both passes share one sandbox, so the tag separates their clones and the attempts 1 and 2 or
  // 11 and 12 separate their directories.
  for (bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "detached" : "branch");
    const std::string tag = detached ? "-d" : "-b";
    auto src = Clone("src" + tag);
    sb_.Git(src.TargetDir, {"checkout", "-q", "-b", "feature"});
    sb_.Put(src.TargetDir, "lib/a.txt", "one\n");
    sb_.CommitAll(src.TargetDir, "a");
    // The explicit length keeps the leading NUL, which makes this a binary file.
    sb_.Put(src.TargetDir, "lib/b.bin", std::string("\0\1\2", 3));
    sb_.CommitAll(src.TargetDir, "b");
    if (detached) sb_.Git(src.TargetDir, {"checkout", "-q", "--detach"});
    // These two edits are never committed, so the bundle of commits cannot carry them; they depend
    // on the patch and the untracked files.
    sb_.Put(src.TargetDir, "README", "changed\n");
    sb_.Put(src.TargetDir, "notes/todo.md", "todo\n");
    auto layout = sb_.MakeLayout("d1", detached ? 11 : 1);
    sb_.Put(layout.StateDir, "sdlc-progress.json", R"({"currentStepId":"s"})");
    sb_.Put(layout.ArtifactsOutputDir, "deep/report.md", "report");
    sb_.Put(layout.ArtifactsAttemptsDir, "a1/x", "x");
    sb_.Put(layout.ArtifactsAcceptedDir, "y", "y");
    sb_.Put(layout.StateDir, "step-uploads/s/receipt.json", "{}");
    BuildOptions bo{.Layout = layout,
                    .Repos = {src},
                    .CheckpointSeq = 9,
                    .DispatchID = "d1",
                    .SessionID = "sess"};
    auto built = Build(bo);
    ASSERT_TRUE(built.has_value()) << built.error().Message();

    auto dst = Clone("dst" + tag);
    RestoreOptions ro = Fresh(dst, detached ? 12 : 2);
    std::string upper = built->SHA256;
    // Starts at 7, the length of "sha256:", so only the hex digits are changed. The call below
    // also spells the prefix in capitals, to show that the digest comparison ignores case in both
    // parts.
    for (size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
    auto md = Restore(Context::Background(), built->Archive, "SHA256:" + upper.substr(7), ro);
    ASSERT_TRUE(md.has_value()) << md.error().Message();
    EXPECT_EQ(md->SessionID, "sess");
    EXPECT_EQ(md->CheckpointSeq, 9);

    // The origin never had these commits, so an equal head means that they came out of the
    // archive.
    EXPECT_EQ(sb_.Git(dst.TargetDir, {"rev-parse", "HEAD"}),
              sb_.Git(src.TargetDir, {"rev-parse", "HEAD"}));
    // An empty answer means a detached HEAD, which must survive the round trip as well.
    EXPECT_EQ(sb_.Git(dst.TargetDir, {"branch", "--show-current"}), detached ? "" : "feature");
    EXPECT_EQ(sb_.Git(dst.TargetDir, {"diff", "HEAD"}), sb_.Git(src.TargetDir, {"diff", "HEAD"}));
    EXPECT_EQ(*fs::ReadFile(dst.TargetDir + "/notes/todo.md"), "todo\n");
    const task::capsule::Layout& l = ro.Layout;
    EXPECT_EQ(*fs::ReadFile(l.StateDir + "/sdlc-progress.json"), R"({"currentStepId":"s"})");
    // This test never wrote a summary itself, so the file shows that Build put one in the archive.
    EXPECT_TRUE(fs::Exists(l.StateDir + "/recovery-summary.json"));
    EXPECT_EQ(*fs::ReadFile(l.ArtifactsOutputDir + "/deep/report.md"), "report");
    EXPECT_EQ(*fs::ReadFile(l.ArtifactsAttemptsDir + "/a1/x"), "x");
    EXPECT_EQ(*fs::ReadFile(l.ArtifactsAcceptedDir + "/y"), "y");
    EXPECT_EQ(*fs::ReadFile(l.StateDir + "/step-uploads/s/receipt.json"), "{}");
    // The temporary directory was created in here, so an empty listing shows that it was removed.
    EXPECT_TRUE(fs::ReadDir(l.CheckpointsDir)->empty());
  }
}

// "app" is prepared, but its target is a plain directory, and "lost" is not prepared at all. The
// recorded head exists in no clone, so the restore can succeed only if both are skipped.
TEST_F(RestoreTest, SkipsRepositoriesItCannotPlayBack) {
  const std::string repos =
      R"([{"name":"app","headCommit":"0000000000000000000000000000000000000000","branch":"x"},{"name":"lost","headCommit":"00"}])";
  const std::string tar = RawTar({{"checkpoint.json", '0', Manifest(repos)}});
  ASSERT_TRUE(fs::MakeDirs(sb_.Path("plain")));
  RestoreOptions ro =
      Fresh(task::repos::PreparedRepo{.Name = "app", .TargetDir = sb_.Path("plain")}, 1);
  auto md = Restore(Context::Background(), tar, "", ro);
  ASSERT_TRUE(md.has_value()) << md.error().Message();
  // Skipped repositories stay in the returned metadata.
  EXPECT_EQ(md->Repos.size(), 2u);

  // A prepared working tree does get the recorded head, and a bad one fails with git's words.
  ro.Repos = {Clone("dst")};
  // The same archive now fails at the checkout; the only difference is that the target is a git
  // working tree.
  auto failed = Restore(Context::Background(), tar, "", ro);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Message().starts_with("restore repo head app: "))
      << failed.error().Message();
}

TEST_F(RestoreTest, ChecksumAndSchema) {
  RestoreOptions ro = Fresh(Clone("dst"), 1);
  // The progress entry comes first in the archive, so a restore that unpacked and copied before
  // checking the digest would leave it behind.
  const std::string tar =
      RawTar({{"state/sdlc-progress.json", '0', "{}"}, {"checkpoint.json", '0', Manifest()}});
  // Correct in form, so the refusal comes from the comparison itself.
  auto bad = Restore(Context::Background(), tar, "sha256:" + std::string(64, '0'), ro);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "checkpoint checksum mismatch");
  EXPECT_FALSE(fs::Exists(ro.Layout.StateDir + "/sdlc-progress.json"));

  std::string other = Manifest();
  // The first "v1" in the manifest is the end of the schema name, so only the version changes.
  other.replace(other.find("v1"), 2, "v2");
  auto schema = Restore(Context::Background(), RawTar({{"checkpoint.json", '0', other}}), "", ro);
  ASSERT_FALSE(schema.has_value());
  EXPECT_EQ(schema.error().Message(),
            "unsupported checkpoint schema \"quorvantel.runtimeCheckpoint.v2\"");
  // The schema is read after unpacking, so here a temporary directory did exist and had to be
  // removed.
  EXPECT_TRUE(fs::ReadDir(ro.Layout.CheckpointsDir)->empty());
}

TEST_F(RestoreTest, HostileArchives) {
  auto dst = Clone("dst");
  // Committed below, so the link is an ordinary part of the tree, like one that a cloned
  // repository brings along.
  ASSERT_TRUE(fs::Symlink(sb_.Path("outside"), dst.TargetDir + "/linkdir"));
  sb_.CommitAll(dst.TargetDir, "a link in the checked-out tree");
  // No manifest below records a head commit, so the clone must still be at this commit after the
  // last case.
  const std::string head = sb_.Git(dst.TargetDir, {"rev-parse", "HEAD"});
  const std::string outside = sb_.Path("outside");
  auto untracked = [&](const std::string& path) {
    return Manifest(R"([{"name":"app","untracked":[")" + path + R"("]}])");
  };
  struct Case {
    const char* Name;
    std::vector<RawEntry> Entries;
    std::string Error;  // empty: the restore succeeds
  };
  // Hostile input is met in two ways. Unsafe entry names, a bundle name outside the root, a patch
  // that the archive lacks and a target path through a link end the restore with an error. Link
  // entries and untracked paths into git metadata are left out, and the restore succeeds. The
  // patch case uses a harmless name that is simply absent, which separates the missing check from
  // the path check.
  const std::vector<Case> cases{
      {"climbing name",
       {{"../../outside/evil", '0', "x"}},
       "unsafe checkpoint path \"../../outside/evil\""},
      {"absolute name",
       {{outside + "/evil", '0', "x"}},
       "unsafe checkpoint path \"" + outside + "/evil\""},
      {"link then file below it",
       {{"artifacts/output/d", '2', "", outside},
        {"artifacts/output/d/evil", '0', "x"},
        {"checkpoint.json", '0', Manifest()}},
       ""},
      {"hard link",
       {{"artifacts/output/h", '1', "", outside + "/keep"}, {"checkpoint.json", '0', Manifest()}},
       ""},
      {"bundle outside",
       {{"checkpoint.json", '0', Manifest(R"([{"name":"app","bundlePath":"../../outside/b"}])")}},
       "unsafe checkpoint path \"../../outside/b\""},
      {"patch not in the archive",
       {{"checkpoint.json", '0',
         Manifest(R"([{"name":"app","patchPath":"state/sdlc-progress.json"}])")}},
       "checkpoint entry \"state/sdlc-progress.json\" is missing"},
      {"untracked under a link of the tree",
       {{"repos/app/untracked/linkdir/evil", '0', "x"},
        {"checkpoint.json", '0', untracked("linkdir/evil")}},
       "path passes through a symbolic link"},
      {"git metadata",
       {{"repos/app/untracked/.git/hooks/post-checkout", '0', "#!/bin/sh\n"},
        {"repos/app/untracked/sub/.Git/config", '0', "x"},
        {"checkpoint.json", '0',
         Manifest(
             R"([{"name":"app","untracked":[".git/hooks/post-checkout","sub/.Git/config"]}])")}},
       ""},
  };
  // Cases are numbered in order, and the check after the loop looks in attempt-3 for the third
  // one, "link then file below it". Adding or moving a case before it means changing that path.
  int attempt = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    RestoreOptions ro = Fresh(dst, attempt++);
    auto md = Restore(Context::Background(), RawTar(c.Entries), "", ro);
    if (c.Error.empty()) {
      EXPECT_TRUE(md.has_value()) << md.error().Message();
    } else {
      ASSERT_FALSE(md.has_value());
      // Searches for a fragment because the symbolic link case gives only part of the message.
      EXPECT_NE(md.error().Message().find(c.Error), std::string::npos) << md.error().Message();
    }
    ExpectOutsideUntouched();
    // The path of the hard link case. Had the link been made and then copied, it would show up
    // here.
    EXPECT_FALSE(fs::Exists(ro.Layout.ArtifactsOutputDir + "/h"));
    EXPECT_TRUE(fs::ReadDir(ro.Layout.CheckpointsDir)->empty());
  }
  // The link entry was skipped; the file below it landed in a real directory of the target.
  EXPECT_TRUE(fs::Lstat(sb_.Path("ws/t/t1/workitems/w1/dispatches/d1/attempt-3/artifacts/output/d"))
                  ->IsDir());
  // Both files were in the archive and listed as untracked, so their absence comes from the skip.
  // The spelling ".Git" counts as metadata too, since a case-insensitive file system would open
  // the same directory.
  EXPECT_FALSE(fs::Exists(dst.TargetDir + "/.git/hooks/post-checkout"));
  EXPECT_FALSE(fs::Exists(dst.TargetDir + "/sub/.Git/config"));
  EXPECT_EQ(sb_.Git(dst.TargetDir, {"rev-parse", "HEAD"}), head);
}

// Here the links are in the attempt's own directories, not in the archive or the repository. If
// they were followed, the cases would write outside/x, write outside/s/r.json and replace the
// content of outside/keep.
TEST_F(RestoreTest, CopiesNeverWriteThroughLinksOfTheAttempt) {
  struct Case {
    const char* Name;
    std::string Entry;
    std::string Link;  // planted in the new attempt, pointing outside
  };
  int attempt = 1;
  for (const Case& c :
       {Case{"artifact tree", "artifacts/output/deep/x", "artifacts/output/deep"},
        Case{"step uploads", "state/step-uploads/s/r.json", "state/step-uploads"},
        Case{"progress file", "state/sdlc-progress.json", "state/sdlc-progress.json"}}) {
    SCOPED_TRACE(c.Name);
    // A new clone and attempt for each case, so that a link planted earlier cannot cause a later
    // failure.
    RestoreOptions ro = Fresh(Clone("dst" + std::to_string(attempt)), attempt);
    ++attempt;
    const std::string link = fs::Join(ro.Layout.Root, c.Link);
    ASSERT_TRUE(fs::MakeDirs(fs::Dir(link)));
    // The link to the progress file must point at a file and the others at a directory, so that
    // following them would work and only the link check can stop the copy.
    ASSERT_TRUE(fs::Symlink(
        c.Link.ends_with(".json") ? sb_.Path("outside/keep") : sb_.Path("outside"), link));
    auto md = Restore(Context::Background(),
                      RawTar({{c.Entry, '0', "x"}, {"checkpoint.json", '0', Manifest()}}), "", ro);
    ASSERT_FALSE(md.has_value());
    // Checks the error's identity rather than its text, so the sentinel has to survive on its way
    // up through the copy helpers and Restore.
    EXPECT_TRUE(md.error().Is(task::capsule::kErrPathHasSymlink)) << md.error().Message();
    ExpectOutsideUntouched();
  }
}

TEST_F(RestoreTest, RestoreFirstWalksTheCandidates) {
  FakeHttpServer server;
  // The two archives differ only in the progress text, so the file found at the end tells which
  // one was restored.
  const std::string good =
      RawTar({{"state/sdlc-progress.json", '0', "second"}, {"checkpoint.json", '0', Manifest()}});
  const std::string bad =
      RawTar({{"state/sdlc-progress.json", '0', "first"}, {"checkpoint.json", '0', Manifest()}});
  server.Respond("GET", "/404", FakeResponse::Text(404, "no"));
  server.Respond("GET", "/410", FakeResponse::Text(410, "gone"));
  server.Respond("GET", "/bad", FakeResponse::Text(200, bad));
  server.Respond("GET", "/good", FakeResponse::Text(200, good));
  const std::string u = server.Url();
  // Offered with both archives below. It fits only the good one, so "/bad" downloads well and then
  // fails the digest check.
  const std::string good_sha = "sha256:" + base::hash::Sha256Hex(good);
  RestoreOptions ro = Fresh(Clone("dst"), 1);

  // Candidate 7 has no URL: it adds no line to the message and does not stop the others from
  // counting as unavailable.
  auto gone = RestoreFirst(Context::Background(),
                           {{u + "/404", "", 1}, {"", "", 7}, {u + "/410", "", 2}}, ro);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(kErrCheckpointUnavailable));
  EXPECT_EQ(
      gone.error().Message(),
      "checkpoint object is unavailable\ncheckpoint 1: checkpoint download returned HTTP 404\n"
      "checkpoint 2: checkpoint download returned HTTP 410");

  // One candidate did download, so the sentinel and its text must both be absent even though the
  // other answered 404.
  auto mixed =
      RestoreFirst(Context::Background(), {{u + "/404", "", 1}, {u + "/bad", good_sha, 2}}, ro);
  ASSERT_FALSE(mixed.has_value());
  EXPECT_FALSE(mixed.error().Is(kErrCheckpointUnavailable));
  EXPECT_EQ(mixed.error().Message(),
            "checkpoint 1: checkpoint download returned HTTP 404\ncheckpoint 2: checkpoint "
            "checksum mismatch");

  // Skipping the only candidate is the same as having none, and is not reported as unavailable.
  auto none = RestoreFirst(Context::Background(), {{"", "", 1}}, ro);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "no checkpoint candidates");

  // The failure of candidate 3 is dropped once candidate 4 restores, and the result names the
  // candidate that was used.
  auto second = RestoreFirst(Context::Background(),
                             {{u + "/bad", good_sha, 3}, {u + "/good", good_sha, 4}}, ro);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(second->Candidate.CheckpointSeq, 4);
  EXPECT_EQ(*fs::ReadFile(ro.Layout.StateDir + "/sdlc-progress.json"), "second");
}

}  // namespace
}  // namespace qv::record::checkpoint
