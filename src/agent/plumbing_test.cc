/*
 * Checks the small helpers around an agent's child process through their visible results: returned
 * text and argument lists, files on disk, log records and timer channels. The writer tests chain a
 * recording double behind the tail writer, so both what is forwarded and what is kept can be
 * compared. File and version tests build real directories and shell scripts under a temporary
 * directory, while the watchdog test moves a fake clock by hand and so does not wait for real
 * time. Redaction runs as one parameterised test over a table of named cases.
 */
#include "agent/plumbing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "tests/support/capturing_logger.h"
#include "tests/support/sandbox.h"

namespace qv::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(ExtractVersionLine, PicksTheFirstLineWithAVersion) {
  // The last line, "x 9.9.9", also holds a version, so this fails if a later match wins over the
  // first.
  EXPECT_EQ(ExtractVersionLine("Welcome to the tool\n  tool build v2.10.3 (stable)  \nx 9.9.9\n"),
            "tool build v2.10.3 (stable)");
  EXPECT_EQ(ExtractVersionLine("1.2.3"), "1.2.3");
  // "1.2" has two number groups where three are needed, so nothing matches and the whole text
  // comes back. Only its ends are trimmed; the inner newline stays.
  EXPECT_EQ(ExtractVersionLine("  no version here\nnor 1.2 here \n"),
            "no version here\nnor 1.2 here");
  EXPECT_EQ(ExtractVersionLine(""), "");
}

class RecordingWriter : public ChunkWriter {
 public:
  base::Status Write(std::string_view chunk) override {
    // Returning before the append keeps the ChunkWriter rule that a failed write takes nothing.
    if (Fail) return base::Fail(Error::New("inner failed"));
    Got += chunk;
    return base::Ok();
  }
  bool Fail = false;
  std::string Got;
};

// Name also becomes the suffix of the generated test's name, so it must be unique in the table and
// hold only characters GoogleTest accepts there.
struct ArgsForLogCase {
  std::string Name;
  std::vector<std::string> Args;
  std::vector<std::string> Want;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ArgsForLogCase; failures then show the case's name instead of raw bytes.
void PrintTo(const ArgsForLogCase& c, std::ostream* os) { *os << c.Name; }

class ArgsForLogTest : public ::testing::TestWithParam<ArgsForLogCase> {};

// The prompt is "  tok-123 fix it " and the system prompt "be careful"; both can carry the
// dispatch's bearer token.
TEST_P(ArgsForLogTest, HidesEveryArgumentHoldingThePromptOrSystemPrompt) {
  const auto& c = GetParam();
  // Matching uses the trimmed secret, but the placeholder counts the whole argument: the 14 bytes
  // "tok-123 fix it" are found in "/btw tok-123 fix it", which is reported as 19 bytes. The empty
  // secret must be skipped, since every string contains it and "--model" would be redacted too.
  EXPECT_EQ(ArgsForLog(c.Args, {"  tok-123 fix it ", "be careful", ""}), c.Want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArgsForLogTest,
    ::testing::Values(
        ArgsForLogCase{"PromptAsItsOwnArgument",
                       {"-p", "  tok-123 fix it ", "--yolo"},
                       {"-p", "<redacted 17 bytes>", "--yolo"}},
        ArgsForLogCase{
            "PromptAsFlagValue", {"--prompt=  tok-123 fix it "}, {"--prompt=<redacted 17 bytes>"}},
        ArgsForLogCase{"SystemPrompt",
                       {"--append-system-prompt", "be careful"},
                       {"--append-system-prompt", "<redacted 10 bytes>"}},
        ArgsForLogCase{"PromptInsideALongerArgument",
                       {"--message", "be careful\n\ntok-123 fix it", "/btw tok-123 fix it"},
                       {"--message", "<redacted 26 bytes>", "<redacted 19 bytes>"}},
        ArgsForLogCase{"OtherArgumentsStay",
                       {"--model", "m1", "--session-id", "s-1", ""},
                       {"--model", "m1", "--session-id", "s-1", ""}}),
    [](const auto& info) { return info.param.Name; });

TEST(StderrTail, KeepsTheLastBytesTrimmed) {
  RecordingWriter inner;
  StderrTailWriter tail(inner, 2048);
  std::string head(1000, 'a');
  std::string rest(1990, 'b');
  ASSERT_TRUE(tail.Write(head));
  ASSERT_TRUE(tail.Write(rest + "  \n\t"));
  // The cut comes before the trim. Of 2994 bytes written the last 2048 are kept: 54 'a', 1990 'b'
  // and 4 of white space, which Tail then drops, leaving 2044. Trimming first would have left 58
  // 'a'.
  std::string want = std::string(2048 - 1990 - 4, 'a') + rest;
  EXPECT_EQ(tail.Tail(), want);
  EXPECT_EQ(inner.Got.size(), 1000u + 1990u + 4u);
}

TEST(StderrTail, InnerFailureKeepsNothing) {
  RecordingWriter inner;
  StderrTailWriter tail(inner, 16);
  inner.Fail = true;
  // Four bytes fit easily in the limit of 16, so the empty tail below can only come from the
  // failed inner write.
  EXPECT_FALSE(tail.Write("lost"));
  EXPECT_EQ(tail.Tail(), "");
}

TEST(LogWriter, LogsTrimmedChunksAtDebugOnly) {
  CapturingLogger log;
  LogWriter w(log.Logger(), "[claude:stderr] ");
  EXPECT_TRUE(w.Write("  first\nsecond  \n"));
  // A blank chunk still reports success; the single entry expected below shows that it was not
  // logged.
  EXPECT_TRUE(w.Write(" \n\t"));
  auto entries = log.Records().Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Level, base::log::Level::kDebug);
  EXPECT_EQ(entries[0].Message, "[claude:stderr] first\nsecond");
  EXPECT_TRUE(entries[0].Attrs.empty());
}

TEST(AppendPluginDirs, AddsSubdirectoriesInByteOrder) {
  testkit::TempDir dir;
  testkit::MakeDirs(dir.Join("b-plugin"));
  testkit::MakeDirs(dir.Join("B-plugin"));
  testkit::MakeDirs(dir.Join("a"));
  testkit::WriteFile(dir.Join("file"), "x");
  ASSERT_TRUE(base::fs::Symlink(dir.Join("a"), dir.Join("link")));
  // Byte order puts 'B' (0x42) before 'a' (0x61) and 'b' (0x62), unlike a sort that ignores case.
  // The plain file and the link to a directory are both left out.
  EXPECT_THAT(AppendPluginDirs({"-p"}, dir.Path()),
              ElementsAre("-p", "--plugin-dir", dir.Join("B-plugin"), "--plugin-dir", dir.Join("a"),
                          "--plugin-dir", dir.Join("b-plugin")));
  EXPECT_THAT(AppendPluginDirs({"-p"}, ""), ElementsAre("-p"));
  EXPECT_THAT(AppendPluginDirs({"-p"}, dir.Join("missing")), ElementsAre("-p"));
}

TEST(AppendZeltoLocalPluginDirs, SkipsNamesAlreadyGivenAndNonPlugins) {
  testkit::TempDir dir;
  auto plugin = [&](const std::string& name) {
    testkit::WriteFile(dir.Join("plugins-custom/" + name + "/.zelto-plugin/plugin.json"), "{}");
  };
  plugin("foo");
  plugin("bar");
  testkit::MakeDirs(dir.Join("plugins-custom/empty"));
  // Plugins are compared by the last component of the path, even with a trailing slash:
  // "/elsewhere/foo/" counts as "foo" and keeps the local foo out. The directory "empty" is
  // skipped because it has no plugin.json.
  EXPECT_THAT(AppendZeltoLocalPluginDirs({"--plugin-dir", "/elsewhere/foo/"}, dir.Path()),
              ElementsAre("--plugin-dir", "/elsewhere/foo/", "--plugin-dir",
                          dir.Join("plugins-custom/bar")));
  EXPECT_THAT(AppendZeltoLocalPluginDirs({}, ""), ElementsAre());
}

TEST(McpConfigTemp, WritesPrivateFileAndRemovesItsDirectory) {
  testkit::TempDir tmp;
  testkit::ScopedEnv env;
  // Must be set before the write, because the system temporary directory is looked up through this
  // variable.
  env.Set("TMPDIR", tmp.Path());
  auto path = WriteMcpConfigToTemp("{\"mcpServers\":{}}");
  ASSERT_TRUE(path) << path.error().Message();
  std::string dir = base::fs::Dir(*path);
  EXPECT_THAT(base::fs::Base(dir), StartsWith("quorvantel-mcp-"));
  EXPECT_EQ(base::fs::Base(*path), "mcp-config.json");
  EXPECT_EQ(testkit::ReadFile(*path), "{\"mcpServers\":{}}");
  EXPECT_EQ(base::fs::Stat(*path)->Mode, 0600u);
  EXPECT_EQ(base::fs::Stat(dir)->Mode, 0700u);
  CleanupMcpConfigTemp(*path);
  EXPECT_FALSE(base::fs::Exists(dir));
}

TEST(McpConfigTemp, CleanupOutsideItsDirectoryRemovesOnlyTheFile) {
  testkit::TempDir dir;
  testkit::WriteFile(dir.Join("other/mcp-config.json"), "{}");
  testkit::WriteFile(dir.Join("other/keep"), "x");
  // The parent is called "other", without the "quorvantel-mcp-" prefix, so its neighbour "keep"
  // has to survive.
  CleanupMcpConfigTemp(dir.Join("other/mcp-config.json"));
  EXPECT_FALSE(base::fs::Exists(dir.Join("other/mcp-config.json")));
  EXPECT_TRUE(base::fs::Exists(dir.Join("other/keep")));
  CleanupMcpConfigTemp("");
}

TEST(McpConfigTemp, UncreatableDirectoryFailsWithItsText) {
  testkit::ScopedEnv env;
  // The parent directory does not exist, so the failure comes from creating the private directory,
  // before any file is written.
  env.Set("TMPDIR", "/nonexistent/qv-agent-test");
  auto path = WriteMcpConfigToTemp("{}");
  ASSERT_FALSE(path);
  EXPECT_THAT(path.error().Message(), StartsWith("create mcp config temp dir: "));
}

TEST(DetectCLIVersion, ReadsTheVersionLine) {
  testkit::TempDir dir;
  // The mode 0755 lets the script be executed directly. Its first line carries no version, so the
  // second one must be picked.
  testkit::WriteFile(dir.Join("tool"), "#!/bin/sh\necho 'Tool CLI'\necho 'version 1.4.2 (abc)'\n",
                     0755);
  testkit::WriteFile(dir.Join("broken"), "#!/bin/sh\nexit 3\n", 0755);
  auto v = DetectCLIVersion(Context::Background(), dir.Join("tool"));
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v, "version 1.4.2 (abc)");

  auto bad = DetectCLIVersion(Context::Background(), dir.Join("broken"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "detect version for " + dir.Join("broken") + ": exit status 3");

  auto missing = DetectCLIVersion(Context::Background(), dir.Join("missing"));
  ASSERT_FALSE(missing);
  // Only the start is compared, as the rest is the cause reported for the failed start.
  EXPECT_THAT(missing.error().Message(), StartsWith("detect version for " + dir.Join("missing")));
}

TEST(WatchdogTimers, ResetDiscardsAStaleExpiry) {
  FakeClock clock;
  base::Timer timer(clock, std::chrono::seconds(1));
  // Two seconds pass on a one-second timer, so an expiry is already waiting in the channel when
  // the timer is re-armed.
  clock.Advance(std::chrono::seconds(2));
  ResetTimer(timer, std::chrono::seconds(5));
  EXPECT_FALSE(timer.C().TryRecv().has_value());
  // The new period counts from the reset: the timer fires at 7 s on the fake clock, 5 s after
  // being re-armed at 2 s.
  clock.Advance(std::chrono::seconds(5));
  EXPECT_TRUE(timer.C().TryRecv().has_value());
  StopTimer(&timer);
  StopTimer(nullptr);
}

}  // namespace
}  // namespace qv::agent
