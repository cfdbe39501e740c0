#include "daemon/conversation/conversation_history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "tests/support/sandbox.h"

namespace qv::daemon::conversation {
namespace {

namespace fs = base::fs;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class ConversationHistoryTest : public ::testing::Test {
 protected:
  std::string Path(std::string_view name) const { return fs::Join(dir_.Path(), name); }
  std::string PromptPath() const { return Path(kConversationSystemPromptFile); }
  std::string HistoryPath() const { return Path(kConversationHistoryFile); }

  testkit::TempDir dir_;
};

TEST_F(ConversationHistoryTest, SystemPromptIsStoredAndComparedByteForByte) {
  struct Case {
    const char* Name;
    std::optional<std::string> Stored;
    std::string Frame;
    std::string WantPrompt;
    bool WantChanged;
  };
  const Case cases[] = {
      {"first prompt is no change", std::nullopt, "You are A.", "You are A.", false},
      {"same prompt", "You are A.", "You are A.", "You are A.", false},
      {"different prompt", "You are A.", "You are B.", "You are B.", true},
      {"white space counts", "You are A.", "You are A.\n", "You are A.\n", true},
      {"blank frame uses the stored prompt", " You are A. ", " \n\t", " You are A. ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    (void)fs::Remove(PromptPath());
    if (c.Stored) testkit::WriteFile(PromptPath(), *c.Stored, 0600);
    auto got = LoadConversationSystemPrompt(dir_.Path(), c.Frame);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Prompt, c.WantPrompt);
    EXPECT_EQ(got->Changed, c.WantChanged);
    EXPECT_EQ(testkit::ReadFile(PromptPath()), c.WantPrompt);
    EXPECT_EQ(fs::Stat(PromptPath())->Mode, 0600u);
  }
}

TEST_F(ConversationHistoryTest, SystemPromptMissingTexts) {
  auto none = LoadConversationSystemPrompt(dir_.Path(), "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "conversation system prompt is missing: frame and local cache are empty");

  testkit::WriteFile(PromptPath(), "  \n", 0600);
  auto blank = LoadConversationSystemPrompt(dir_.Path(), " ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(),
            "conversation system prompt is missing: cached prompt is blank");

  // A directory in the prompt's place cannot be read.
  ASSERT_TRUE(fs::Remove(PromptPath()));
  ASSERT_TRUE(fs::MakeDirs(PromptPath()));
  auto unreadable = LoadConversationSystemPrompt(dir_.Path(), "");
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().Message(), StartsWith("load conversation system prompt: "));
  auto unreadable_with_frame = LoadConversationSystemPrompt(dir_.Path(), "You are A.");
  ASSERT_FALSE(unreadable_with_frame);
  EXPECT_THAT(unreadable_with_frame.error().Message(),
              StartsWith("read cached conversation system prompt: "));
}

TEST_F(ConversationHistoryTest, HistoryLinesAreAppendedWhole) {
  ASSERT_TRUE(AppendConversationHistory(dir_.Path(), "hi <there>", "hello"));
  ASSERT_TRUE(AppendConversationHistory(dir_.Path(), "two\nlines", ""));
  EXPECT_EQ(testkit::ReadFile(HistoryPath()),
            "{\"user\":\"hi \\u003cthere\\u003e\",\"assistant\":\"hello\"}\n"
            "{\"user\":\"two\\nlines\",\"assistant\":\"\"}\n");
  EXPECT_EQ(fs::Stat(HistoryPath())->Mode, 0600u);
}

TEST_F(ConversationHistoryTest, ContinuationKeepsTheLastHundredNonBlankExchanges) {
  for (int i = 1; i <= 150; ++i) {
    const bool blank = i == 120;
    ASSERT_TRUE(AppendConversationHistory(dir_.Path(), blank ? " " : "u" + std::to_string(i),
                                          blank ? "" : "a" + std::to_string(i)));
  }
  auto got = ConversationContinuationPrompt(dir_.Path(), "now?");
  ASSERT_TRUE(got) << got.error().Message();
  std::string want =
      "Conversation continuity from the previous platform session. Use it as context; answer "
      "only the current user message.\n\n";
  for (int i = 51; i <= 150; ++i) {
    if (i == 120) continue;
    want += "User: u" + std::to_string(i) + "\nAssistant: a" + std::to_string(i) + "\n\n";
  }
  want += "Current user message:\nnow?";
  EXPECT_EQ(*got, want);
}

TEST_F(ConversationHistoryTest, ContinuationWithoutUsableHistoryIsTheMessage) {
  // Missing file, an empty one, and one whose entries are all blank.
  EXPECT_EQ(*ConversationContinuationPrompt(dir_.Path(), "m"), "m");
  testkit::WriteFile(HistoryPath(), "\n", 0600);
  EXPECT_EQ(*ConversationContinuationPrompt(dir_.Path(), "m"), "m");
  testkit::WriteFile(HistoryPath(), "{\"user\":\" \",\"assistant\":\"\"}\n{}\n", 0600);
  EXPECT_EQ(*ConversationContinuationPrompt(dir_.Path(), "m"), "m");
}

TEST_F(ConversationHistoryTest, ContinuationRefusesUndecodableHistory) {
  for (const char* bad : {"{\"user\":\"a\"}\nnot json\n", "{\"user\":1}\n", "[1]\n"}) {
    SCOPED_TRACE(bad);
    testkit::WriteFile(HistoryPath(), bad, 0600);
    auto got = ConversationContinuationPrompt(dir_.Path(), "m");
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), StartsWith("decode conversation history: "));
  }
  ASSERT_TRUE(fs::Remove(HistoryPath()));
  ASSERT_TRUE(fs::MakeDirs(HistoryPath()));
  auto unreadable = ConversationContinuationPrompt(dir_.Path(), "m");
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().Message(), StartsWith("read conversation history: "));
}

}  // namespace
}  // namespace qv::daemon::conversation
