/*
 * Runs Compile in a fresh temporary directory and compares the resulting files byte for byte with
 * expected texts. The fixture holds a valid context and valid options, and each test changes only
 * what it is about. Covered are the two documents, the refusal of bad options, the managed block
 * in new, plain and already marked files, and the stop at the first native file that fails.
 */
#include "workflow/bootstrap/compile.h"

#include <gtest/gtest.h>

#include "base/fs.h"

namespace qv::workflow::bootstrap {
namespace {

namespace fs = qv::base::fs;

class CompileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::TempDir::New("bootstrap-test-");
    ASSERT_TRUE(d.has_value());
    dir_.emplace(std::move(*d));
    // The blank lines, the indent and the closing ideographic space test the Unicode trim. "$5"
    // and "$1" look like group references and would be lost if the block were used as a
    // replacement without escaping.
    ctx_.WorkerProfileMarkdown = "\n\n  # Worker\n\nCosts $5 and $1.\n\n\u3000";
    ctx_.WorkitemMarkdown = "Fix the bug.\n";
    // Neither level exists yet, so Compile has to create both.
    opts_.BootstrapDir = dir_->Sub("boot/strap");
    opts_.Provider = "claude";
    opts_.DispatchID = "101";
    opts_.Attempt = 2;
  }

  // A file that cannot be read is recorded as a failure and yields "", so the test goes on. ASSERT
  // is not possible here because it returns without a value.
  std::string Read(const std::string& path) {
    auto got = fs::ReadFile(path);
    EXPECT_TRUE(got.has_value()) << path;
    return got.value_or("");
  }

  // Optional because the directory comes from New, which can fail, and is therefore filled in
  // SetUp.
  std::optional<fs::TempDir> dir_;
  task::context::NormalizedContext ctx_;
  CompileOptions opts_;
};

// The fixture's profile after trimming: the text starts directly at "# Worker" and ends in one
// line feed.
const char* kProfile =
    "# QuorVantel Runtime Profile\n\nProvider: claude\nDispatch: 101\nAttempt: 2\n\n"
    "# Worker\n\nCosts $5 and $1.\n";
const char* kBrief = "# QuorVantel Task Brief\n\nDispatch: 101\n\nFix the bug.\n";

TEST_F(CompileTest, WritesBothDocuments) {
  ASSERT_TRUE(fs::MakeDirs(opts_.BootstrapDir).has_value());
  // The old file is longer than the 53 characters of the new brief, so overwriting without
  // truncation would leave some "x" behind.
  ASSERT_TRUE(fs::WriteFile(opts_.BootstrapDir + "/task-brief.md", std::string(500, 'x')));
  auto res = Compile(ctx_, opts_);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->RuntimeProfilePath, opts_.BootstrapDir + "/runtime-profile.md");
  EXPECT_EQ(res->TaskBriefPath, opts_.BootstrapDir + "/task-brief.md");
  EXPECT_TRUE(res->ProviderNativePaths.empty());
  EXPECT_EQ(Read(res->RuntimeProfilePath), kProfile);
  EXPECT_EQ(Read(res->TaskBriefPath), kBrief);  // replaced whole
  EXPECT_EQ(fs::Stat(res->TaskBriefPath)->Mode, 0644u);

  // Blank text trims to nothing, and the three line feeds expected below come from the template
  // alone.
  ctx_.WorkitemMarkdown = " \n";
  ASSERT_TRUE(Compile(ctx_, opts_).has_value());
  EXPECT_EQ(Read(res->TaskBriefPath), "# QuorVantel Task Brief\n\nDispatch: 101\n\n\n");
}

TEST_F(CompileTest, RefusesBadOptionsBeforeCreatingAnything) {
  struct Case {
    std::string Dir, Dispatch;
    int64_t Attempt;
    std::string Want;
  } cases[] = {
      {"", "d", 1, "bootstrap dir is required"},
      {"x", "", 1, "dispatch ID is required"},
      {"x", "d", 0, "attempt must be positive"},
      {"x", "d", -1, "attempt must be positive"},
  };
  for (const auto& c : cases) {
    // Each case starts from valid options and spoils one of them, so the message can only come
    // from that check.
    CompileOptions o = opts_;
    // An empty Dir bypasses Sub so that the option is really empty.
    o.BootstrapDir = c.Dir.empty() ? "" : dir_->Sub(c.Dir);
    o.DispatchID = c.Dispatch;
    o.Attempt = c.Attempt;
    auto res = Compile(ctx_, o);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().Message(), c.Want);
  }
  EXPECT_TRUE(fs::ReadDir(dir_->Path())->empty());
}

TEST_F(CompileTest, ManagedBlockInNativeFiles) {
  // The three paths stand for the three cases: a missing file whose parent is missing too, text
  // without a final line feed, and an older block with text on both sides.
  const std::string fresh = dir_->Sub("a/CLAUDE.md");
  const std::string plain = dir_->Sub("AGENTS.md");
  const std::string earlier = dir_->Sub("GEMINI.md");
  ASSERT_TRUE(fs::WriteFile(plain, "my notes"));
  ASSERT_TRUE(fs::WriteFile(earlier,
                            "head\n<!-- BEGIN QUORVANTEL-RUNTIME dispatchId=old attempt=1 -->\n"
                            "old text\n<!-- END QUORVANTEL-RUNTIME -->\ntail\n"));
  opts_.ProviderNativePaths = {fresh, plain, earlier};
  auto res = Compile(ctx_, opts_);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->ProviderNativePaths, opts_.ProviderNativePaths);

  // kProfile brings its own line feed and one more makes the empty line. The last character of
  // kBrief is cut off because the body is trimmed before the end marker is added.
  const std::string block = "<!-- BEGIN QUORVANTEL-RUNTIME dispatchId=101 attempt=2 -->\n" +
                            std::string(kProfile) + "\n" +
                            std::string(kBrief).substr(0, std::string(kBrief).size() - 1) +
                            "\n<!-- END QUORVANTEL-RUNTIME -->";
  EXPECT_EQ(Read(fresh), block + "\n");
  EXPECT_EQ(Read(plain), "my notes\n\n" + block + "\n");
  EXPECT_EQ(Read(earlier), "head\n" + block + "\ntail\n");  // "$5" and "$1" kept literally

  // A second run for a later attempt leaves one block per file.
  opts_.Attempt = 3;
  ASSERT_TRUE(Compile(ctx_, opts_).has_value());
  std::string again = Read(plain);
  EXPECT_EQ(again.find("attempt=2"), std::string::npos);
  EXPECT_NE(again.find("attempt=3"), std::string::npos);
  // The first and the last occurrence being at the same position means that there is only one
  // block.
  EXPECT_EQ(again.find("BEGIN QUORVANTEL-RUNTIME"), again.rfind("BEGIN QUORVANTEL-RUNTIME"));
  EXPECT_TRUE(again.starts_with("my notes\n\n<!-- BEGIN"));
}

TEST_F(CompileTest, NativeFileFailureStopsLaterPaths) {
  const std::string blocked = dir_->Sub("file");
  ASSERT_TRUE(fs::WriteFile(blocked, "x"));
  const std::string later = dir_->Sub("later.md");
  // The parent of the first path is a regular file, so it cannot be created as a directory.
  opts_.ProviderNativePaths = {blocked + "/CLAUDE.md", later};
  auto res = Compile(ctx_, opts_);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Message().starts_with("create native parent: ")) << res.error().Message();
  EXPECT_FALSE(fs::Exists(later));
  // The documents are written before the native files and stay after the failure.
  EXPECT_TRUE(fs::Exists(opts_.BootstrapDir + "/runtime-profile.md"));

  // The first run created "boot" as the parent of "boot/strap". Its own parent exists, so the call
  // gets past directory creation and fails on reading, with an error other than "not exist".
  opts_.ProviderNativePaths = {dir_->Sub("boot")};  // a directory cannot be read as a file
  res = Compile(ctx_, opts_);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Message().starts_with("read native file: ")) << res.error().Message();
}

}  // namespace
}  // namespace qv::workflow::bootstrap
