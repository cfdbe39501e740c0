/*
 * Runs the summary and context snapshot functions against real files in temporary directories. The
 * summary tests share a fixture with a valid runtime result, write their own ledger where they
 * need one, and compare returned values, file bytes and permissions. The snapshot tests build
 * small trees holding the awkward entries, such as links, pipes, duplicates and broken text, and
 * check which are listed, in what order and how they are described.
 */
#include "record/observability/summary.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/hash.h"
#include "base/json.h"
#include "record/events/event.h"

namespace qv::record::observability {
namespace {

namespace fs = base::fs;
namespace json = base::json;
using ::testing::ElementsAre;

// Callers compare the result with 0600u exactly, so it must hold permission bits alone, without
// the file type.
mode_t ModeOf(const std::string& p) { return fs::Stat(p).value().Mode; }

// Writes "events.jsonl" with events of the given types and times.
void WriteEvents(const std::string& state_dir,
                 const std::vector<std::pair<std::string, std::string>>& type_time) {
  // A failed ASSERT in this helper returns from the helper alone; the calling test goes on.
  ASSERT_TRUE(fs::MakeDirs(state_dir));
  std::string data;
  int64_t seq = 0;
  for (const auto& [type, time] : type_time) {
    events::RuntimeEvent e;
    // Numbering starts at 1 and follows the list, so two entries get sequence numbers 1 and 2 and
    // the ids "9:1" and "9:2". An empty list still produces an empty ledger file.
    e.Seq = ++seq;
    e.EventID = "9:" + std::to_string(seq);
    e.TenantID = "1";
    e.WorkitemID = "2";
    e.DispatchID = "9";
    e.Attempt = 1;
    e.Type = type;
    e.Time = time;
    e.Actor = "runtime";
    data += events::EncodeEvent(e).value() + "\n";
  }
  ASSERT_TRUE(fs::WriteFile(fs::Join(state_dir, "events.jsonl"), data));
}

class SummaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<fs::TempDir>(fs::TempDir::New("summary").value());
    state_ = tmp_->Sub("state");
    result_ = tmp_->Sub("result/runtime-result.json");
    out_ = tmp_->Sub("obs/summary.json");
    ASSERT_TRUE(fs::MakeDirs(state_));
    ASSERT_TRUE(fs::MakeDirs(fs::Dir(result_)));
    // The two artifacts give the count of 2 expected below. "m1" stands before "m0" on purpose:
    // the bundle test expects them sorted.
    ASSERT_TRUE(fs::WriteFile(result_, R"({"dispatchId":"9","sessionId":"s","state":"completed",
        "artifacts":[{"path":"a","kind":"patch"},{"path":"b","kind":"doc"}],
        "usage":{"m1":{"InputTokens":3},"m0":{"OutputTokens":1}}})"));
  }
  // Filled by position, in the field order of SummaryOptions: a field inserted there shifts the
  // values here.
  SummaryOptions Opts() { return {state_, result_, out_, "", "", "", false}; }
  std::unique_ptr<fs::TempDir> tmp_;
  std::string state_, result_, out_;
};

TEST_F(SummaryTest, CountsSequencesStateAndTimes) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> Events;
    std::string Snapshot;  // "" for none
    Summary Want;
  };
  // In turn: no events, so the state comes from the result and no times appear; a snapshot ahead
  // of its one event, whose 7 and "failed" win; events ahead of the snapshot, with an empty run
  // state falling back to the result and 1.2345 s cut to 1234 ms; and a second event earlier than
  // the first, which drops the times but keeps the counts.
  std::vector<Case> cases = {
      {{}, "", {0, 0, 0, "completed", 2, "9"}},
      {{{"dispatch.assigned", "2026-12-14T10:00:00.5Z"}},
       R"({"lastSeq":7,"runState":"failed"})",
       {1, 7, 7, "failed", 2, "9", "2026-12-14T10:00:00.5Z", "2026-12-14T10:00:00.5Z", 0}},
      {{{"dispatch.assigned", "2026-12-14T10:00:00Z"},
        {"agent.started", "2026-12-14T10:00:01.2345Z"}},
       R"({"lastSeq":1,"runState":""})",
       {2, 2, 2, "completed", 2, "9", "2026-12-14T10:00:00Z", "2026-12-14T10:00:01.2345Z", 1234}},
      {{{"dispatch.assigned", "2026-12-14T10:00:05Z"}, {"agent.started", "2026-12-14T10:00:01Z"}},
       "",
       {2, 2, 2, "completed", 2, "9"}},
  };
  for (const auto& c : cases) {
    // Clears the "current.json" of the previous case, which would otherwise supply its sequence
    // number and state to a case without a snapshot.
    ASSERT_TRUE(fs::RemoveAll(state_));
    WriteEvents(state_, c.Events);
    if (!c.Snapshot.empty()) {
      ASSERT_TRUE(fs::WriteFile(fs::Join(state_, "current.json"), c.Snapshot));
    }
    auto s = BuildSummary(Opts());
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(*s, c.Want);
    EXPECT_EQ(fs::ReadFile(out_).value(), EncodeSummary(c.Want));
  }
  // SpanCount, times and the other optional fields are zero or empty here and must vanish, while
  // the artifact count of 0 must stay.
  EXPECT_EQ(EncodeSummary({1, 2, 2, "x", 0}),
            "{\n  \"eventCount\": 1,\n  \"lastSeq\": 2,\n  \"capturedThroughSeq\": 2,\n"
            "  \"terminalState\": \"x\",\n  \"artifactCount\": 0\n}\n");
}

TEST_F(SummaryTest, BundleFilesArePrivateAndWhole) {
  WriteEvents(state_, {{"dispatch.assigned", "2026-12-14T10:00:00Z"}});
  ASSERT_TRUE(fs::WriteFile(fs::Join(state_, "sdlc-progress.json"), "{}"));
  std::string manifest = tmp_->Sub("accepted/artifact-manifest.json");
  ASSERT_TRUE(fs::MakeDirs(fs::Dir(manifest)));
  ASSERT_TRUE(fs::WriteFile(manifest, "[]"));
  auto o = Opts();
  // The bundle shares the directory of OutputPath, so "summary.json" is written twice and must
  // still end up whole and private.
  o.BundleDir = fs::Dir(out_);
  o.ArtifactManifestPath = manifest;
  o.IncludeArtifactManifest = true;
  ASSERT_TRUE(BuildSummary(o));
  for (const char* name : {"summary.json", "events.jsonl", "sdlc-progress.json", "usage.json",
                           "artifact-manifest.json"}) {
    std::string p = fs::Join(o.BundleDir, name);
    ASSERT_TRUE(fs::Exists(p)) << name;
    EXPECT_EQ(ModeOf(p), 0600u) << name;
  }
  EXPECT_EQ(fs::ReadFile(fs::Join(o.BundleDir, "events.jsonl")).value(),
            fs::ReadFile(fs::Join(state_, "events.jsonl")).value());
  EXPECT_EQ(fs::ReadFile(fs::Join(o.BundleDir, "usage.json")).value(),
            "{\n  \"dispatchId\": \"9\",\n  \"sessionId\": \"s\",\n  \"models\": {\n"
            "    \"m0\": {\n      \"OutputTokens\": 1\n    },\n"
            "    \"m1\": {\n      \"InputTokens\": 3\n    }\n  }\n}\n");
  // No temporary file is left beside the copies.
  auto entries = fs::ReadDir(o.BundleDir).value();
  for (const auto& e : entries) {
    EXPECT_EQ(e.Name.find(".tmp"), std::string::npos) << e.Name;
  }
}

TEST_F(SummaryTest, Errors) {
  EXPECT_EQ(BuildSummary({}).error().Message(), "state dir is required");
  // Each call fills one more leading field, which moves the failure on to the next check.
  EXPECT_EQ(BuildSummary({state_}).error().Message(), "runtime result path is required");
  EXPECT_EQ(BuildSummary({state_, result_}).error().Message(), "output path is required");
  // A number where a string is required. The state directory has no ledger file in this test, so
  // reaching the decode error also shows that the ledger read accepts an empty directory.
  ASSERT_TRUE(fs::WriteFile(result_, R"({"state":5})"));
  EXPECT_THAT(BuildSummary(Opts()).error().Message(),
              ::testing::StartsWith("decode runtime result: "));
  ASSERT_TRUE(fs::Remove(result_));
  EXPECT_THAT(BuildSummary(Opts()).error().Message(),
              ::testing::StartsWith("read runtime result: "));
}

TEST(SnapshotContextTest, CopiesRegularFilesByContent) {
  auto tmp = fs::TempDir::New("snapshot").value();
  std::string ctx = tmp.Sub("context"), boot = tmp.Sub("bootstrap"), out = tmp.Sub("obs");
  ASSERT_TRUE(fs::MakeDirs(ctx + "/sub"));
  ASSERT_TRUE(fs::MakeDirs(boot));
  ASSERT_TRUE(fs::WriteFile(ctx + "/b.md", "same"));
  // The explicit length keeps the NUL byte, at which a plain literal would end. The upper-case
  // extension checks that the media type ignores case.
  ASSERT_TRUE(fs::WriteFile(ctx + "/sub/A.JSON", std::string("a\0b", 3)));
  // The byte 0xFF never occurs in valid UTF-8, so this file must be listed but not previewable.
  ASSERT_TRUE(fs::WriteFile(ctx + "/bad.txt", "\xff"));
  ASSERT_TRUE(fs::WriteFile(ctx + "/empty", ""));
  ASSERT_TRUE(fs::Symlink("/etc/passwd", ctx + "/link"));
  ASSERT_EQ(::mkfifo((ctx + "/fifo").c_str(), 0600), 0);
  // Same content as "b.md" under another root: both are listed, yet they share one stored copy.
  ASSERT_TRUE(fs::WriteFile(boot + "/same.md", "same"));
  ASSERT_TRUE(fs::WriteFile(boot + "/runtime-contract.md", "token"));
  ASSERT_TRUE(fs::WriteFile(boot + "/mcp.json", "{}"));
  ASSERT_TRUE(fs::MakeDirs(boot + "/nested"));
  // Exclusions are relative to the root, so this nested file is kept while the "mcp.json" at the
  // top is left out.
  ASSERT_TRUE(fs::WriteFile(boot + "/nested/mcp.json", "{}"));

  task::capsule::Layout layout;
  layout.ContextDir = ctx;
  layout.BootstrapDir = boot;
  // This directory is never created; a missing root must add no files and cause no error.
  layout.ArtifactsInputDir = tmp.Sub("missing");
  auto files = SnapshotContext(out, DispatchContextRoots(layout));
  ASSERT_TRUE(files) << files.error().Message();
  std::vector<std::string> names;
  for (const auto& f : *files) names.push_back(f.Role + ":" + f.Name);
  // Order is by root, then bytewise by name: "b.md" precedes "bad.txt" because '.' sorts before
  // 'a'. The later checks index into this list.
  EXPECT_THAT(names,
              ElementsAre("CONTEXT:b.md", "CONTEXT:bad.txt", "CONTEXT:empty", "CONTEXT:sub/A.JSON",
                          "HARNESS:nested/mcp.json", "HARNESS:same.md"));
  const auto& b = (*files)[0];
  EXPECT_EQ(b.SHA256, base::hash::Sha256Hex("same"));
  EXPECT_EQ(b.ContentRef, "context/files/" + b.SHA256);
  EXPECT_EQ(b.MediaType, "text/markdown");
  EXPECT_TRUE(b.Previewable);
  // Six files are listed but only five contents differ, hence the five stored copies expected
  // below.
  EXPECT_EQ((*files)[5].ContentRef, b.ContentRef);
  EXPECT_FALSE((*files)[1].Previewable);
  // An empty file counts as valid text; having no extension affects only its media type.
  EXPECT_TRUE((*files)[2].Previewable);
  EXPECT_EQ((*files)[2].SizeBytes, 0);
  EXPECT_EQ((*files)[2].SHA256, base::hash::Sha256Hex(""));
  EXPECT_EQ((*files)[2].MediaType, "application/octet-stream");
  // The NUL byte rules out a preview even though the media type is JSON.
  EXPECT_FALSE((*files)[3].Previewable);
  EXPECT_EQ((*files)[3].MediaType, "application/json");
  std::string copy = fs::Join(out, b.ContentRef);
  EXPECT_EQ(fs::ReadFile(copy).value(), "same");
  EXPECT_EQ(ModeOf(copy), 0600u);
  // One copy per content, nothing else in the store.
  EXPECT_EQ(fs::ReadDir(fs::Join(out, "context/files")).value().size(), 5u);

  // A root that names a file contributes nothing.
  auto none = SnapshotContext(out, {{"X", ctx + "/b.md", {}}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The 65,535 letters leave one byte of the first 65,536-byte chunk, so the character's first byte
// ends that chunk and its other two begin the next. Validation must carry its state across reads.
TEST(SnapshotContextTest, PreviewAcrossChunkBoundaries) {
  auto tmp = fs::TempDir::New("snapshot").value();
  // A three-byte character straddling the 64 KiB read boundary is still valid text.
  std::string text = std::string(65535, 'a') + "\xE4\xB8\xAD" + "tail";
  ASSERT_TRUE(fs::MakeDirs(tmp.Sub("r")));
  ASSERT_TRUE(fs::WriteFile(tmp.Sub("r/t.txt"), text));
  // Here the file ends after two of the three bytes, so the character stays incomplete and the
  // text is invalid.
  ASSERT_TRUE(fs::WriteFile(tmp.Sub("r/u.txt"), std::string(65535, 'a') + "\xE4\xB8"));
  auto files = SnapshotContext(tmp.Sub("o"), {{"R", tmp.Sub("r"), {}}});
  ASSERT_TRUE(files);
  // Index 0 is "t.txt" and index 1 "u.txt", by lexical order.
  EXPECT_TRUE((*files)[0].Previewable);
  EXPECT_FALSE((*files)[1].Previewable);
}

}  // namespace
}  // namespace qv::record::observability
