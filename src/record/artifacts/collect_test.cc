/*
 * Runs Collect on real temporary directories and checks what it returns, writes and logs. The
 * first test covers selection, order and manifest text, the second the empty list, the size limit
 * and errors, and the third links and special files. Expected lists are exact, so an extra
 * artifact fails a test just as a missing one does.
 */
#include "record/artifacts/collect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/hash.h"
#include "base/log.h"
#include "tests/support/sandbox.h"

namespace qv::record::artifacts {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Joins path and kind into one string, so a single ElementsAre checks selection, kind and order
// together.
std::vector<std::string> Paths(const std::vector<Artifact>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.Path + " " + a.Kind);
  return out;
}

TEST(Collect, ListsSectionFilesByKindInByteOrder) {
  testkit::TempDir dir;
  auto put = [&](const std::string& rel, std::string_view content) {
    testkit::WriteFile(dir.Join(rel), content);
  };
  put("deliverables/deep/er/report.json", "{}");
  put("deliverables/b.txt", "bee");
  put("deliverables/B.txt", "upper");
  put("patches/fix.diff", "diff");
  // A regular file may bear a section's name: with no slash in its path, the whole path is looked
  // up and it is listed as evidence.
  put("evidence", "a plain file named like a section");
  put("handoff/summary.md", "# Hand-off");
  put("observability/noext", "x");
  put("learning_delta/memory_delta.json", "{}");
  put("scratch/ignored.txt", "not a section");
  put("top.txt", "not in a section");
  // A directory without files must add no entry.
  testkit::MakeDirs(dir.Join("patches/empty"));

  // Only one file has a known producer, which lets the checks below cover both a filled and an
  // empty ProducerStep.
  std::map<std::string, std::string> producers = {{"patches/fix.diff", "implement"}};
  auto list = Collect(dir.Path(), dir.Join(std::string(kManifestFile)), 0, producers);
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  EXPECT_THAT(
      Paths(*list),
      ElementsAre("deliverables/B.txt deliverable", "deliverables/b.txt deliverable",
                  "deliverables/deep/er/report.json deliverable", "evidence evidence",
                  "handoff/summary.md handoff", "learning_delta/memory_delta.json learning_delta",
                  "observability/noext observability", "patches/fix.diff patch"));
  // Index 1 is b.txt: 'B' is 0x42 and 'b' is 0x62, so B.txt takes index 0. "bee" gives the size of
  // 3.
  const Artifact& b = (*list)[1];
  EXPECT_EQ(b.SizeBytes, 3);
  EXPECT_EQ(b.SHA256, "sha256:" + base::hash::Sha256Hex("bee"));
  EXPECT_EQ(b.MIMEType, "text/plain");
  EXPECT_EQ((*list)[6].MIMEType, "application/octet-stream");
  EXPECT_EQ((*list)[7].ProducerStep, "implement");
  EXPECT_EQ((*list)[0].ProducerStep, "");

  // The manifest lists the same, with "producerStep" only where known; collecting again does not
  // list the manifest itself.
  const std::string manifest = testkit::ReadFile(dir.Join(std::string(kManifestFile)));
  // Pins the key order and the two-space indent. The size 5 is the length of "upper" in B.txt.
  EXPECT_THAT(manifest,
              StartsWith("{\n  \"artifacts\": [\n    {\n      \"path\": \"deliverables/B.txt\",\n"
                         "      \"kind\": \"deliverable\",\n      \"sizeBytes\": 5,\n"));
  EXPECT_THAT(manifest,
              HasSubstr("\"mimeType\": \"text/x-diff\",\n      \"producerStep\": \"implement\"\n"));
  // The document ends with a newline after the closing brace.
  EXPECT_TRUE(manifest.ends_with("]\n}\n"));
  EXPECT_EQ(base::fs::Stat(dir.Join(std::string(kManifestFile)))->Mode, 0644u);
  // The manifest now lies at the top of the collected tree, under a name that is no section, so
  // the count must stay the same.
  auto again = Collect(dir.Path(), dir.Join(std::string(kManifestFile)), 0, {});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->size(), list->size());
}

TEST(Collect, EmptyListWritesNullAndLimitsFailTheCollection) {
  testkit::TempDir dir;
  // The only file is outside the known sections, so the collection succeeds with nothing to list.
  testkit::WriteFile(dir.Join("out/other/x.txt"), "x");
  // The manifests directory does not exist yet; Collect has to create it.
  auto empty = Collect(dir.Join("out"), dir.Join("manifests/m.json"), 0, {});
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(testkit::ReadFile(dir.Join("manifests/m.json")), "{\n  \"artifacts\": null\n}\n");

  testkit::WriteFile(dir.Join("out/evidence/big.log"), std::string(11, 'b'));
  // The file has 11 bytes: a limit of 11 is still allowed, 0 means no limit, and 10 below is the
  // first to fail.
  EXPECT_TRUE(Collect(dir.Join("out"), "", 11, {}).has_value());
  EXPECT_TRUE(Collect(dir.Join("out"), "", 0, {}).has_value());
  // Uses the manifest path written earlier, to show that a failed walk does not replace that file.
  auto over = Collect(dir.Join("out"), dir.Join("manifests/m.json"), 10, {});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(),
            "collect artifacts: artifact evidence/big.log exceeds size limit: 11 > 10");
  // The earlier manifest is untouched.
  EXPECT_EQ(testkit::ReadFile(dir.Join("manifests/m.json")), "{\n  \"artifacts\": null\n}\n");

  // This check comes before the walk, so its message has no "collect artifacts: " prefix.
  EXPECT_EQ(Collect("", "", 0, {}).error().Message(), "output dir is required");
  // Only the prefix is compared; the rest comes from the failed directory access.
  EXPECT_THAT(Collect(dir.Join("missing"), "", 0, {}).error().Message(),
              StartsWith("collect artifacts: "));
}

TEST(Collect, SkipsLinksAndSpecialFilesWithAWarning) {
  testkit::TempDir dir;
  // The link targets lie in host, beside the collected out directory, so listing one would mean a
  // link had been followed.
  testkit::WriteFile(dir.Join("host/secret.key"), "private");
  testkit::WriteFile(dir.Join("out/deliverables/real.txt"), "real");
  ASSERT_EQ(
      ::symlink(dir.Join("host/secret.key").c_str(), dir.Join("out/deliverables/key.txt").c_str()),
      0);
  // A link to a directory must not be entered; otherwise secret.key would appear below hostdir.
  ASSERT_EQ(::symlink(dir.Join("host").c_str(), dir.Join("out/deliverables/hostdir").c_str()), 0);
  // Here the section itself is a link, so its kind is known and only the file type keeps it out.
  ASSERT_EQ(::symlink(dir.Join("host").c_str(), dir.Join("out/evidence").c_str()), 0);
  testkit::MakeDirs(dir.Join("out/patches"));
  // Opening a FIFO for reading can block until a writer appears, so it has to be skipped before it
  // is opened.
  ASSERT_EQ(::mkfifo(dir.Join("out/patches/pipe").c_str(), 0644), 0);

  // Must be in place before Collect runs, because it records what goes to the default logger.
  base::log::ScopedDefaultRecorder rec;
  auto list = Collect(dir.Join("out"), "", 0, {});
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  EXPECT_THAT(Paths(*list), ElementsAre("deliverables/real.txt deliverable"));
  // The skipped entries are not errors, so the warning and its relative path are what shows they
  // were seen.
  for (std::string rel :
       {"deliverables/key.txt", "deliverables/hostdir", "evidence", "patches/pipe"}) {
    EXPECT_TRUE(rec.Records().Has(base::log::Level::kWarn,
                                  "skipping artifact that is not a regular file", "path", rel))
        << rel;
  }
}

}  // namespace
}  // namespace qv::record::artifacts
