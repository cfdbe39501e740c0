/*
 * Builds real zip archives in a temporary directory, runs VerifyAndExtract on them and compares
 * error texts, file modes and directory snapshots with exact expectations. The fixture puts the
 * archive inside its own destination, so tests going through its Run helper cover the layout in
 * which the archive has to survive the replacement. Tests that need another destination, no
 * assignment or a size limit call the function directly. Several refusal tests plant earlier
 * content first and check that it is still there afterwards. The last test checks the path rule
 * for entry names alone, without an archive.
 */
#include "task/packageverifier/verifier.h"

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/hash.h"
#include "task/packageverifier/test_package.h"
#include "tests/support/sandbox.h"

namespace qv::task::packageverifier {
namespace {

using namespace testing;
namespace fs = base::fs;

// Uses lstat, so a symbolic link would report its own mode instead of its target's. The 07777 mask
// keeps the set-id and sticky bits, which means that comparing with 0755 also proves those bits
// are absent.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class VerifyAndExtractTest : public ::testing::Test {
 protected:
  // The archive path lies under the package path, so extraction replaces the very directory that
  // holds its input.
  VerifyAndExtractTest() : pkg_(tmp_.Join("attempt/package")), zip_(pkg_ + "/task-package.zip") {}

  // A null assignment falls back to the fixture's own, so the identity comparison always takes
  // place here; skipping it takes a direct call. The size limit keeps its default of 0, which
  // means no limit.
  Result<packagecontract::Manifest> Run(std::string_view sha = "", bool read_only = true,
                                        const dispatch::DispatchAssignment* a = nullptr) {
    return VerifyAndExtract(zip_, sha, pkg_, a ? a : &assignment_, read_only);
  }
  // Gives write permission back after a read-only extraction, since an ordinary user cannot add or
  // remove names in a 0555 directory. Snapshot lists paths relative to the package directory and
  // leaves out the directory itself, hence the separate chmod for it.
  void MakeWritable() {
    for (auto& [rel, desc] : Snapshot(pkg_))
      ::chmod((pkg_ + "/" + rel).c_str(), desc.starts_with("dir") ? 0755 : 0644);
    ::chmod(pkg_.c_str(), 0755);
  }

  // Must stay declared ahead of the two paths: members are initialised in declaration order, and
  // pkg_ is derived from tmp_ and zip_ from pkg_.
  testkit::TempDir tmp_;
  std::string pkg_, zip_;
  dispatch::DispatchAssignment assignment_ = Assignment();
};

TEST_F(VerifyAndExtractTest, APackageExpandingPastTheLimitIsRefusedWithoutATrace) {
  const auto entries = GoodEntries();
  int64_t total = 0;
  for (const auto& e : entries) total += static_cast<int64_t>(e.Data.size());
  const std::string dest = tmp_.Join("capabilities/package");
  ASSERT_TRUE(fs::MakeDirs(dest));
  testkit::WriteFile(dest + "/earlier.txt", "earlier");
  WriteZipOrDie(zip_, entries);

  auto refused = VerifyAndExtract(zip_, "", dest, nullptr, false, total - 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "package expands beyond " + std::to_string(total - 1) + " bytes");
  // The earlier tree is untouched and no partial tree is left beside it.
  EXPECT_EQ(Snapshot(tmp_.Join("capabilities")).size(), 2u);
  EXPECT_EQ(testkit::ReadFile(dest + "/earlier.txt"), "earlier");

  // Same archive and destination with one byte more allowed, so the limit alone accounts for the
  // earlier refusal.
  auto fits = VerifyAndExtract(zip_, "", dest, nullptr, false, total);
  ASSERT_TRUE(fits) << fits.error().Message();
  EXPECT_EQ(testkit::ReadFile(dest + "/docs/workitem.md"), "# Task");
}

TEST_F(VerifyAndExtractTest, DispatchPackageIsExtractedReadOnlyBesideItsArchive) {
  WriteZipOrDie(zip_, GoodEntries());
  auto m = Run();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->PackageID, "pkg-1");
  EXPECT_EQ(m->FileDigests.size(), 1u);
  EXPECT_EQ(testkit::ReadFile(pkg_ + "/docs/workitem.md"), "# Task");
  // Only one digest is listed, yet this unlisted file is extracted too: a missing digest is no
  // reason to refuse or drop an entry.
  EXPECT_EQ(testkit::ReadFile(pkg_ + "/notes/free.txt"), "unlisted");
  EXPECT_TRUE(fs::Exists(pkg_ + "/manifest.json"));
  for (const std::string& dir : {pkg_, pkg_ + "/docs", pkg_ + "/notes"})
    EXPECT_EQ(ModeOf(dir), 0555u) << dir;
  // The archive kept in the destination is made read-only along with the extracted files.
  for (const std::string& file : {zip_, pkg_ + "/docs/workitem.md", pkg_ + "/manifest.json"}) {
    EXPECT_EQ(ModeOf(file), 0444u) << file;
  }
  // Nothing is left beside the package directory.
  EXPECT_EQ(Snapshot(tmp_.Join("attempt")).size(), Snapshot(pkg_).size() + 1);
  MakeWritable();
}

// Runs two different packages through one destination. What the first package and the agent left
// there has to vanish, while the archive lying in that directory is carried over.
TEST_F(VerifyAndExtractTest, SecondRunKeepsOnlyTheArchiveOfTheEarlierContent) {
  WriteZipOrDie(zip_, GoodEntries());
  ASSERT_TRUE(Run());
  MakeWritable();  // what the next fetch does
  testkit::WriteFile(pkg_ + "/stray/left.txt", "from the agent");
  nlohmann::json m = ManifestJSON();
  WriteZipOrDie(zip_, {ManifestEntry(m), File("docs/other.md", "second")});

  auto again = Run("", false);

  ASSERT_TRUE(again) << again.error().Message();
  std::vector<std::string> names;
  for (auto& [rel, desc] : Snapshot(pkg_)) names.push_back(rel);
  // docs/workitem.md, notes and stray are gone, although docs exists in both packages: the tree is
  // replaced, not merged.
  EXPECT_EQ(names, (std::vector<std::string>{"docs", "docs/other.md", "manifest.json",
                                             "task-package.zip"}));
}

// Here the archive lies outside the destination, so it is neither copied into the new tree nor
// removed from where it was.
TEST_F(VerifyAndExtractTest, OtherDestinationIsReplacedEntirely) {
  const std::string zip = tmp_.Join("download/capability.zip");
  const std::string dest = tmp_.Join("conv/package");
  WriteZipOrDie(zip, GoodEntries());
  testkit::WriteFile(dest + "/old.txt", "old");

  auto m = VerifyAndExtract(zip, "", dest, nullptr, false);

  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_FALSE(fs::Exists(dest + "/old.txt"));
  EXPECT_FALSE(fs::Exists(dest + "/capability.zip"));
  EXPECT_TRUE(fs::Exists(zip));
  EXPECT_EQ(ModeOf(dest + "/docs/workitem.md"), 0644u);
  EXPECT_EQ(ModeOf(dest), 0755u);
}

// Permission bits come from the archive when read-only is not asked for: 0600 stays 0600, while
// 04755 comes out as 0755.
TEST_F(VerifyAndExtractTest, RecordedFileModesAreKeptWithoutReadOnly) {
  WriteZipOrDie(zip_, {ManifestEntry(ManifestJSON()), File("bin/run.sh", "#!/bin/sh\n", 04755),
                       File("private.txt", "p", 0600)});
  ASSERT_TRUE(Run("", false));
  EXPECT_EQ(ModeOf(pkg_ + "/bin/run.sh"), 0755u);  // set-id bits never survive
  EXPECT_EQ(ModeOf(pkg_ + "/private.txt"), 0600u);
}

// Packages that carry links (a snapshot of a repository, node_modules/.bin) still extract: each
// link entry is a regular file holding the link's text, whatever the text points at.
TEST_F(VerifyAndExtractTest, SymbolicLinkEntriesBecomeFilesHoldingTheirText) {
  nlohmann::json m = ManifestJSON();
  // The digest covers the link's text, not the "run()" held by the file it points at.
  m["fileDigests"] = {{"bin/tool", Digest("../lib/tool.js")}};
  WriteZipOrDie(zip_, {ManifestEntry(m), File("lib/tool.js", "run()"),
                       Link("bin/tool", "../lib/tool.js"), Link("etc", "/etc"), Link("up", "..")});
  auto r = Run("", false);
  ASSERT_TRUE(r) << r.error().Message();
  const auto tree = Snapshot(pkg_);
  // The umask can only be read by setting it, so it is set to 0 and put back at once. The expected
  // mode is 0777 less the masked bits, for example 0755 under a umask of 022.
  const mode_t file_mode = 0777 & ~[] {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
  }();
  // Snapshot descriptions carry the mode in decimal, so 0755 appears as "file 493:".
  const std::string prefix = "file " + std::to_string(file_mode) + ":";
  EXPECT_EQ(tree.at("bin/tool"), prefix + "../lib/tool.js");
  EXPECT_EQ(tree.at("etc"), prefix + "/etc");
  EXPECT_EQ(tree.at("up"), prefix + "..");

  // A listed digest is checked against the link's text.
  m["fileDigests"] = {{"bin/tool", Digest("something else")}};
  WriteZipOrDie(zip_, {ManifestEntry(m), Link("bin/tool", "../lib/tool.js")});
  auto bad = Run("", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "digest mismatch for bin/tool: got " + Digest("../lib/tool.js") +
                                       " want " + Digest("something else"));
}

// A crash in the middle of an extraction leaves its staging directory (and maybe the earlier tree
// set aside) beside the destination; the next extraction there removes them, and nothing else.
TEST_F(VerifyAndExtractTest, LeftoversOfAnInterruptedExtractionAreRemoved) {
  testkit::WriteFile(tmp_.Join("attempt/.package.staging-0123456789ab/docs/half.md"), "half");
  testkit::WriteFile(tmp_.Join("attempt/.package.old-ba9876543210/manifest.json"), "{}");
  // A set-aside tree may come from a read-only extraction, so the cleanup must also manage a
  // directory that refuses unlinking.
  ASSERT_EQ(::chmod(tmp_.Join("attempt/.package.old-ba9876543210").c_str(), 0555), 0);
  // These two must survive: "mine" is not a suffix of twelve hex digits, and the other name
  // belongs to a different destination.
  testkit::WriteFile(tmp_.Join("attempt/.package.staging-mine/keep"), "not ours");
  testkit::WriteFile(tmp_.Join("attempt/.other.staging-0123456789ab/keep"), "not ours");
  WriteZipOrDie(zip_, GoodEntries());
  ASSERT_TRUE(Run("", false));
  std::vector<std::string> names;
  const auto entries = fs::ReadDir(tmp_.Join("attempt"));
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) names.push_back(e.Name);
  EXPECT_EQ(names, (std::vector<std::string>{".other.staging-0123456789ab", ".package.staging-mine",
                                             "package"}));
}

TEST_F(VerifyAndExtractTest, WholeArchiveDigestForms) {
  WriteZipOrDie(zip_, GoodEntries());
  const std::string hex = base::hash::Sha256FileHex(zip_).value();
  std::string upper = hex;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& ok : {hex, upper, "sha256:" + hex, "sha256:" + upper}) {
    SCOPED_TRACE(ok);
    // Each accepted run replaces the destination but carries the archive over unchanged, so the
    // digest computed once stays right for the next form.
    auto m = Run(ok, false);
    EXPECT_TRUE(m) << m.error().Message();
  }
  testkit::WriteFile(pkg_ + "/earlier.txt", "earlier");
  // Covers the whole temporary directory, so a staging directory left beside the package would
  // show up as well.
  const auto before = Snapshot(tmp_.Path());
  // An upper-case prefix is not stripped and makes the whole string differ; the last value is one
  // digit short. The error repeats the expected value as passed, prefix included.
  for (const std::string& bad :
       {"SHA256:" + hex, std::string(64, '0'), "sha256:" + hex.substr(1)}) {
    SCOPED_TRACE(bad);
    auto m = Run(bad, false);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), "package sha256 mismatch: got " + hex + " want " + bad);
    EXPECT_EQ(Snapshot(tmp_.Path()), before);
  }
}

TEST_F(VerifyAndExtractTest, ManifestIdentityAgainstTheAssignment) {
  struct Case {
    std::string Name;
    std::function<void(nlohmann::json&, dispatch::DispatchAssignment&)> Change;
    std::string Error;  // empty: accepted
  };
  // The blank after "pkg-1" shows that ids are compared exactly, without trimming. The last three
  // manifests break their own rules, which are checked before the comparison: with packageId
  // erased, the error is "packageId is required" and not a mismatch with "pkg-1".
  const std::vector<Case> cases = {
      {"attempt", [](auto& m, auto& a) { m["attempt"] = 2, a.Attempt = 3; },
       "manifest attempt 2 does not match assignment 3"},
      {"tenant", [](auto& m, auto&) { m["tenantId"] = "t-2"; },
       "manifest tenantId \"t-2\" does not match assignment \"t-1\""},
      {"workitem", [](auto&, auto& a) { a.WorkitemID = "w-9"; },
       "manifest workitemId \"w-1\" does not match assignment \"w-9\""},
      {"dispatch", [](auto& m, auto&) { m["dispatchId"] = "D-1"; },
       "manifest dispatchId \"D-1\" does not match assignment \"d-1\""},
      {"package", [](auto& m, auto&) { m["packageId"] = "pkg-1 "; },
       "manifest packageId \"pkg-1 \" does not match assignment \"pkg-1\""},
      {"empty tenant accepts any", [](auto& m, auto& a) { m["tenantId"] = "t-2", a.TenantID = ""; },
       ""},
      {"attempt 0 accepts any", [](auto& m, auto& a) { m["attempt"] = 7, a.Attempt = 0; }, ""},
      {"schema", [](auto& m, auto&) { m["schemaVersion"] = "quorvantel.taskPackage.v1"; },
       "unsupported schemaVersion"},
      {"own attempt", [](auto& m, auto& a) { m["attempt"] = 0, a.Attempt = 0; },
       "attempt must be positive"},
      {"packageId required", [](auto& m, auto&) { m.erase("packageId"); }, "packageId is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Manifest and assignment are built afresh for each case, so one case's change cannot leak
    // into the next.
    nlohmann::json m = ManifestJSON();
    auto a = Assignment();
    c.Change(m, a);
    WriteZipOrDie(zip_, {ManifestEntry(m), File("a.txt", "a")});
    auto r = Run("", false, &a);
    if (c.Error.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.Error);
    }
  }
}

TEST_F(VerifyAndExtractTest, NoAssignmentSkipsTheComparison) {
  nlohmann::json m = ManifestJSON();
  m["dispatchId"] = "someone-else";
  WriteZipOrDie(zip_, {ManifestEntry(m)});
  EXPECT_TRUE(VerifyAndExtract(zip_, "", pkg_, nullptr, false));
}

TEST_F(VerifyAndExtractTest, ListedFileMissing) {
  nlohmann::json m = ManifestJSON();
  m["fileDigests"] = {{"docs/gone.md", Digest("x")}};
  // docs/here.md has exactly the content the digest describes, but listed files are looked up by
  // name, so it does not stand in for docs/gone.md.
  WriteZipOrDie(zip_, {ManifestEntry(m), File("docs/here.md", "x")});
  auto r = Run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "digest-listed file missing: docs/gone.md");
}

TEST_F(VerifyAndExtractTest, ArgumentAndManifestErrors) {
  EXPECT_EQ(VerifyAndExtract("", "", pkg_, nullptr, false).error().Message(),
            "zip path is required");
  EXPECT_EQ(VerifyAndExtract(zip_, "", "", nullptr, false).error().Message(),
            "destination dir is required");
  // No archive has been written yet. With a digest given, hashing is the first step to open the
  // file, so the error starts with "read zip" and not "open zip".
  auto missing = VerifyAndExtract(zip_, "abc", pkg_, nullptr, false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("read zip: ")) << missing.error().Message();
  WriteZipOrDie(zip_, {File("manifest.json", "{not json")});
  auto bad = Run();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("decode manifest: ")) << bad.error().Message();
}

TEST_F(VerifyAndExtractTest, CorruptEntryDataLeavesTheEarlierTreeUntouched) {
  // A large, poorly compressible first entry, so that a byte in the middle of the file lands in
  // its compressed data.
  std::string big;
  // A fixed seed gives the same letters on every run. Random letters out of 26 carry about 4.7
  // bits each, so 200000 of them need at least some 117000 bytes, well past the offset 60000
  // damaged below.
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 200000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    big.push_back(static_cast<char>('a' + x % 26));
  }
  // The manifest comes after the large entry and stays intact, so the run gets past the manifest
  // checks and fails only while unpacking.
  WriteZipOrDie(zip_, {File("big.txt", big), ManifestEntry(ManifestJSON())});
  {
    std::fstream f(zip_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(60000);
    f.put('\xff').put('\x00').put('\x13');
  }
  testkit::WriteFile(pkg_ + "/docs/earlier.md", "earlier");
  const auto before = Snapshot(tmp_.Path());

  // No archive digest is passed; with one, the damage would be caught before any unpacking began.
  auto r = Run();

  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("extract big.txt: ")) << r.error().Message();
  EXPECT_EQ(Snapshot(tmp_.Path()), before);
}

TEST(ValidateZipPathTest, Names) {
  struct Case {
    std::string Name;
    std::string Error;  // empty: accepted
  };
  // The rule looks at the cleaned path: "a/../b" becomes "b" and passes, "a/../../b" becomes
  // "../b" and fails. "..foo" passes because only ".." itself or a leading "../" climbs out.
  // "..\x" has no slash, so it reaches the backslash rule instead.
  for (const Case& c : std::vector<Case>{
           {"a/b.txt", ""},
           {"a/../b", ""},
           {"./a/./b", ""},
           {"dir/", ""},
           {"..foo", ""},
           {"", "zip entry path is empty"},
           {"/etc/passwd", "unsafe zip entry path: /etc/passwd"},
           {"..", "unsafe zip entry path: .."},
           {"../x", "unsafe zip entry path: ../x"},
           {"a/../../b", "unsafe zip entry path: a/../../b"},
           {"a\\b", "zip entry path must use slash separators: a\\b"},
           {"..\\x", "zip entry path must use slash separators: ..\\x"},
       }) {
    Status st = ValidateZipPath(c.Name);
    if (c.Error.empty()) {
      EXPECT_TRUE(st) << c.Name;
    } else {
      ASSERT_FALSE(st) << c.Name;
      EXPECT_EQ(st.error().Message(), c.Error);
    }
  }
}

}  // namespace
}  // namespace qv::task::packageverifier
