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
  std::string Path(std::string_view name) const { return fs::Join(dir_.path(), name); }
  std::string PromptPath() const { return Path(kConversationSystemPromptFile); }
  std::string HistoryPath() const { return Path(kConversationHistoryFile); }

  testkit::TempDir dir_;
};

TEST_F(ConversationHistoryTest, SystemPromptIsStoredAndComparedByteForByte) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::string frame;
    std::string want_prompt;
    bool want_changed;
  };
  const Case cases[] = {
      {"first prompt is no change", std::nullopt, "You are A.", "You are A.", false},
      {"same prompt", "You are A.", "You are A.", "You are A.", false},
      {"different prompt", "You are A.", "You are B.", "You are B.", true},
      {"white space counts", "You are A.", "You are A.\n", "You are A.\n", true},
      {"blank frame uses the stored prompt", " You are A. ", " \n\t", " You are A. ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs::Remove(PromptPath());
    if (c.stored) testkit::WriteFile(PromptPath(), *c.stored, 0600);
    auto got = loadConversationSystemPrompt(dir_.path(), c.frame);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Prompt, c.want_prompt);
    EXPECT_EQ(got->Changed, c.want_changed);
    EXPECT_EQ(testkit::ReadFile(PromptPath()), c.want_prompt);
    EXPECT_EQ(fs::Stat(PromptPath())->mode, 0600u);
  }
}

TEST_F(ConversationHistoryTest, SystemPromptMissingTexts) {
  auto none = loadConversationSystemPrompt(dir_.path(), "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "conversation system prompt is missing: frame and local cache are empty");

  testkit::WriteFile(PromptPath(), "  \n", 0600);
  auto blank = loadConversationSystemPrompt(dir_.path(), " ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(),
            "conversation system prompt is missing: cached prompt is blank");

  // A directory in the prompt's place cannot be read.
  ASSERT_TRUE(fs::Remove(PromptPath()));
  ASSERT_TRUE(fs::MakeDirs(PromptPath()));
  auto unreadable = loadConversationSystemPrompt(dir_.path(), "");
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().Message(), StartsWith("load conversation system prompt: "));
  auto unreadable_with_frame = loadConversationSystemPrompt(dir_.path(), "You are A.");
  ASSERT_FALSE(unreadable_with_frame);
  EXPECT_THAT(unreadable_with_frame.error().Message(),
              StartsWith("read cached conversation system prompt: "));
}

TEST_F(ConversationHistoryTest, HistoryLinesAreAppendedWhole) {
  ASSERT_TRUE(appendConversationHistory(dir_.path(), "hi <there>", "hello"));
  ASSERT_TRUE(appendConversationHistory(dir_.path(), "two\nlines", ""));
  EXPECT_EQ(testkit::ReadFile(HistoryPath()),
            "{\"user\":\"hi \\u003cthere\\u003e\",\"assistant\":\"hello\"}\n"
            "{\"user\":\"two\\nlines\",\"assistant\":\"\"}\n");
  EXPECT_EQ(fs::Stat(HistoryPath())->mode, 0600u);
}

TEST_F(ConversationHistoryTest, ContinuationKeepsTheLastHundredNonBlankExchanges) {
  for (int i = 1; i <= 150; ++i) {
    const bool blank = i == 120;
    ASSERT_TRUE(appendConversationHistory(dir_.path(), blank ? " " : "u" + std::to_string(i),
                                          blank ? "" : "a" + std::to_string(i)));
  }
  auto got = conversationContinuationPrompt(dir_.path(), "now?");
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
  EXPECT_EQ(*conversationContinuationPrompt(dir_.path(), "m"), "m");
  testkit::WriteFile(HistoryPath(), "\n", 0600);
  EXPECT_EQ(*conversationContinuationPrompt(dir_.path(), "m"), "m");
  testkit::WriteFile(HistoryPath(), "{\"user\":\" \",\"assistant\":\"\"}\n{}\n", 0600);
  EXPECT_EQ(*conversationContinuationPrompt(dir_.path(), "m"), "m");
}

TEST_F(ConversationHistoryTest, ContinuationRefusesUndecodableHistory) {
  for (const char* bad : {"{\"user\":\"a\"}\nnot json\n", "{\"user\":1}\n", "[1]\n"}) {
    SCOPED_TRACE(bad);
    testkit::WriteFile(HistoryPath(), bad, 0600);
    auto got = conversationContinuationPrompt(dir_.path(), "m");
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), StartsWith("decode conversation history: "));
  }
  ASSERT_TRUE(fs::Remove(HistoryPath()));
  ASSERT_TRUE(fs::MakeDirs(HistoryPath()));
  auto unreadable = conversationContinuationPrompt(dir_.path(), "m");
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().Message(), StartsWith("read conversation history: "));
}

}  // namespace
}  // namespace qv::daemon::conversation
