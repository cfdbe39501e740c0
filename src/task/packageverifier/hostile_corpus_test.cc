// A corpus of hostile task packages. Every one must be refused with a clear error, write nothing
// anywhere (inside or outside the destination) and leave the earlier extraction as it was.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "task/packageverifier/test_package.h"
#include "task/packageverifier/verifier.h"
#include "tests/support/sandbox.h"

namespace qv::task::packageverifier {
namespace {

using namespace testing;
namespace fs = base::fs;

// One package to be refused. Both tests write Entries to the archive path, run Damage on the
// result if it is set, and then compare the reported error with Error. A case that leaves Damage
// out gets an empty std::function, so it has to be tested before it is called.
struct HostileCase {
  std::string Name;
  std::vector<archive::WriteEntry> Entries;
  std::string Error;  // see Matches
  // Applied to the written archive (truncation and the like).
  std::function<void(const std::string& zip)> Damage;
};

// Puts a valid manifest in front of the entries under test, so that the refusal comes from those
// entries and not from a missing manifest.
std::vector<archive::WriteEntry> With(std::vector<archive::WriteEntry> extra) {
  std::vector<archive::WriteEntry> out = {ManifestEntry(ManifestJSON())};
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// Like With, but the manifest lists the given digests under fileDigests, which brings an entry's
// content into the check as well as its name.
std::vector<archive::WriteEntry> WithDigests(nlohmann::json digests,
                                             std::vector<archive::WriteEntry> extra) {
  nlohmann::json m = ManifestJSON();
  m["fileDigests"] = std::move(digests);
  std::vector<archive::WriteEntry> out = {ManifestEntry(m)};
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

std::vector<HostileCase> Corpus() {
  // Differs from the expected assignment only in its dispatchId. It serves two cases: alone it is
  // refused for the mismatch, and after a good manifest it is refused as a duplicate name.
  nlohmann::json other = ManifestJSON();
  other["dispatchId"] = "d-2";
  // Bare hex without the "sha256:" prefix. It completes the expected "got" texts and is also the
  // listed value in the prefix case, where the computed digest carries the prefix and so can never
  // equal it.
  const std::string hex_of_a = base::hash::Sha256Hex("a");
  // Some cases fail only once unpacking has begun. In "mismatch after good entries", a.md is
  // already in the staging directory when z.md fails, so an unchanged tree there also shows that
  // staging was cleaned up.
  return {
      {"parent escape", With({File("../escaped.txt", "x")}),
       "unsafe zip entry path: ../escaped.txt"},
      {"deep parent escape", With({File("docs/../../../escaped.txt", "x")}),
       "unsafe zip entry path: docs/..."},
      {"inner climb out", With({File("a/../../b", "x")}), "unsafe zip entry path: a/../../b"},
      {"absolute name", With({File("/tmp/escaped.txt", "x")}),
       "unsafe zip entry path: /tmp/escaped.txt"},
      // The zip reader turns these backslashes into slashes; the name as stored is what counts.
      {"backslash climbing out", With({File("docs\\..\\..\\escaped.txt", "x")}),
       "zip entry path must use slash separators: docs\\..\\..\\escaped.txt"},
      {"backslash", With({File("docs\\a.md", "x")}),
       "zip entry path must use slash separators: docs\\a.md"},
      // A link entry becomes a file holding its text, so nothing can be written through it.
      {"write through symlink", With({Link("out", ".."), File("out/escaped.txt", "x")}),
       "create parent for out/escaped.txt: ..."},
      {"duplicate name", With({File("docs/a.md", "checked"), File("docs/a.md", "used")}),
       "duplicate zip entry: docs/a.md"},
      {"duplicate after cleaning",
       With({File("docs/a.md", "checked"), File("docs/./a.md", "used")}),
       "duplicate zip entry: docs/./a.md"},
      {"file and directory of one name", With({File("docs", "file"), Dir("docs/")}),
       "duplicate zip entry: docs/"},
      {"missing manifest", {File("docs/a.md", "a")}, "manifest.json is required"},
      {"manifest only in a subdirectory",
       {File("sub/manifest.json", ManifestJSON().dump())},
       "manifest.json is required"},
      {"second manifest",
       {ManifestEntry(ManifestJSON()), ManifestEntry(other)},
       "duplicate zip entry: manifest.json"},
      {"manifest for another dispatch",
       {ManifestEntry(other)},
       "manifest dispatchId \"d-2\" does not match assignment \"d-1\""},
      {"listed digest mismatch",
       WithDigests({{"docs/a.md", Digest("b")}}, {File("docs/a.md", "a")}),
       "digest mismatch for docs/a.md: got sha256:" + hex_of_a + " want " + Digest("b")},
      {"digest without prefix", WithDigests({{"docs/a.md", hex_of_a}}, {File("docs/a.md", "a")}),
       "digest mismatch for docs/a.md: got sha256:" + hex_of_a + " want " + hex_of_a},
      {"mismatch after good entries",
       WithDigests({{"z.md", Digest("b")}}, {File("a.md", "a"), File("z.md", "a")}),
       "digest mismatch for z.md: ..."},
      {"truncated archive", GoodEntries(), "open zip: ...",
       [](const std::string& zip) {
         std::string data = fs::ReadFile(zip).value();
         // A zip keeps its central directory at the end, so the first half alone has no listing to
         // open.
         fs::WriteFile(zip, data.substr(0, data.size() / 2)).value();
       }},
      {"not an archive", GoodEntries(), "open zip: ...",
       [](const std::string& zip) { fs::WriteFile(zip, "this is not a zip file").value(); }},
      {"manifest not json", {File("manifest.json", "<manifest/>")}, "decode manifest: ..."},
  };
}

// want: one text or several separated by "|"; a text ending in "..." is a prefix.
bool Matches(const std::string& got, const std::string& want) {
  for (size_t start = 0;;) {
    size_t bar = want.find('|', start);
    std::string one =
        want.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    // Dropping the three dots leaves the prefix: "open zip: ..." is 13 characters, so the error
    // must start with the 10 characters "open zip: ". Without the dots the whole message must be
    // equal.
    if (one.ends_with("...") ? got.starts_with(one.substr(0, one.size() - 3)) : got == one)
      return true;
    if (bar == std::string::npos) return false;
    // Steps past the bar. If the bar was the last character, start equals the size, which substr
    // still accepts, and the final alternative is the empty text.
    start = bar + 1;
  }
}

class HostileCorpusTest : public ::testing::Test {
 protected:
  // The archive lies directly in the destination, so a successful extraction has to carry it over
  // into the new tree. Destination and staging directory both sit under attempt/, one level below
  // the temporary root.
  HostileCorpusTest() : pkg_(tmp_.Join("attempt/package")), zip_(pkg_ + "/task-package.zip") {}

  // An earlier, good extraction with a file the agent added, as the next attempt finds it.
  void EarlierExtraction() {
    WriteZipOrDie(zip_, GoodEntries());
    ASSERT_TRUE(VerifyAndExtract(zip_, "", pkg_, nullptr, false));
    // Added after the extraction, because a successful extraction replaces the whole tree and
    // would drop it.
    testkit::WriteFile(pkg_ + "/docs/agent-notes.md", "keep me");
  }

  // Declared before pkg_ and zip_, since members are initialized in declaration order and each
  // path is built from the one before.
  testkit::TempDir tmp_;
  std::string pkg_, zip_;
};

TEST_F(HostileCorpusTest, EveryHostilePackageIsRefusedAndChangesNothing) {
  EarlierExtraction();
  const auto assignment = Assignment();
  for (const HostileCase& c : Corpus()) {
    SCOPED_TRACE(c.Name);
    WriteZipOrDie(zip_, c.Entries);
    if (c.Damage) c.Damage(zip_);
    // Taken after the archive is written and damaged, because the archive is itself part of the
    // tree. It covers the whole temporary root, so a staging or set-aside directory left beside
    // the package would show up as a difference.
    const auto before = Snapshot(tmp_.Path());

    auto r = VerifyAndExtract(zip_, "", pkg_, &assignment, true);

    // Has to be an ASSERT, since the next line reads the error of r.
    ASSERT_FALSE(r);
    EXPECT_TRUE(Matches(r.error().Message(), c.Error)) << r.error().Message();
    EXPECT_EQ(Snapshot(tmp_.Path()), before);
  }
  EXPECT_EQ(testkit::ReadFile(pkg_ + "/docs/agent-notes.md"), "keep me");
  // From the package directory, "../escaped.txt" would land in attempt/ and
  // "docs/../../../escaped.txt" in the temporary root, so both places are checked.
  EXPECT_FALSE(fs::Exists(tmp_.Join("escaped.txt")));
  EXPECT_FALSE(fs::Exists(tmp_.Join("attempt/escaped.txt")));
}

// The same corpus through the command-line tool, as an operator would run it.
TEST_F(HostileCorpusTest, ToolReportsRefusalsAsJSON) {
  EarlierExtraction();
  const std::string assignment_file = tmp_.Join("assignment.json");
  // Written outside the package and before any snapshot, so it appears unchanged on both sides of
  // each comparison.
  testkit::WriteFile(assignment_file, dispatch::MarshalAssignment(Assignment()));
  // Runs the tool with the common arguments plus extra. Refusals are expected to exit with 1 while
  // Output itself succeeds, so the exit code is read from Status. If Output fails, the test is
  // marked failed and an empty result is returned.
  auto run = [&](std::vector<std::string> extra) {
    base::process::Command cmd;
    cmd.Argv = {QV_PACKAGE_VERIFY_TOOL, "--zip",        zip_, "--dest", pkg_,
                "--assignment",         assignment_file};
    cmd.Argv.insert(cmd.Argv.end(), extra.begin(), extra.end());
    auto out = base::process::Output(Context::Background(), cmd);
    EXPECT_TRUE(out) << out.error().Message();
    return out.value_or(base::process::Captured{});
  };
  for (const HostileCase& c : Corpus()) {
    SCOPED_TRACE(c.Name);
    WriteZipOrDie(zip_, c.Entries);
    if (c.Damage) c.Damage(zip_);
    const auto before = Snapshot(tmp_.Path());
    auto out = run({"--read-only"});
    EXPECT_EQ(out.Status.Code, 1);
    auto doc = base::json::Parse(out.Out);
    ASSERT_TRUE(doc) << out.Out;
    EXPECT_TRUE(Matches((*doc)["error"].get<std::string>(), c.Error)) << out.Out;
    EXPECT_EQ(Snapshot(tmp_.Path()), before);
  }

  // The loop leaves its last hostile archive at this path, so a good one is written before its
  // hash is taken.
  WriteZipOrDie(zip_, GoodEntries());
  const std::string hex = base::hash::Sha256FileHex(zip_).value();
  auto ok = run({"--sha256", hex});
  EXPECT_EQ(ok.Status.Code, 0) << ok.Out;
  auto doc = base::json::Parse(ok.Out);
  ASSERT_TRUE(doc) << ok.Out;
  EXPECT_EQ((*doc)["packageId"], "pkg-1");
  // The first newline must be the last character, so the tool prints its JSON as a single line.
  EXPECT_EQ(ok.Out.find('\n'), ok.Out.size() - 1);
  // An accepted package replaces the whole tree, so the agent's file goes. This is the counterpart
  // of the refusals above, which had to keep it.
  EXPECT_FALSE(fs::Exists(pkg_ + "/docs/agent-notes.md"));
}

}  // namespace
}  // namespace qv::task::packageverifier
