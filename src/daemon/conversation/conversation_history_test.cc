/*
 * Runs the prompt loader, the history append and the continuation builder against real files in a
 * temporary directory. Tests either write a file's bytes directly or build the history through
 * AppendConversationHistory, then check the returned value or error text and, where a call writes,
 * what is left on disk. Expected JSON lines and prompt texts are spelled out in full, so a change
 * to the stored format or the wording shows up here. Several tests work in steps on the same path,
 * where each step relies on the state the one before it left.
 */
#include "daemon/conversation/conversation_history.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "tests/support/sandbox.h"

namespace qv::daemon::conversation {
namespace {

namespace fs = base::fs;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// GoogleTest builds a new fixture object for each test, so every test has its own dir_ and no
// prompt or history carries over from another. The path helpers use the same file name constants
// as the code under test, which lets a test plant a file exactly where the next call looks for it.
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
    // nullopt means no file at the path, which differs from a stored prompt that is blank.
    std::optional<std::string> Stored;
    std::string Frame;
    std::string WantPrompt;
    bool WantChanged;
  };
  // Blankness is judged on trimmed text, but storing and comparing use the raw bytes: a single
  // added "\n" makes Changed true, while the frame " \n\t" trims to nothing and selects the stored
  // prompt with its outer spaces intact.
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
    // The cases share one directory, so the previous case's file is removed first; otherwise the
    // first-prompt situation would depend on the order of the table.
    if (c.Stored) testkit::WriteFile(PromptPath(), *c.Stored, 0600);
    auto got = LoadConversationSystemPrompt(dir_.Path(), c.Frame);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Prompt, c.WantPrompt);
    EXPECT_EQ(got->Changed, c.WantChanged);
    // WantPrompt also describes the file: a frame that is not blank has replaced it, and a blank
    // frame must leave the stored bytes as they were.
    EXPECT_EQ(testkit::ReadFile(PromptPath()), c.WantPrompt);
    EXPECT_EQ(fs::Stat(PromptPath())->Mode, 0600u);
  }
}

TEST_F(ConversationHistoryTest, SystemPromptMissingTexts) {
  auto none = LoadConversationSystemPrompt(dir_.Path(), "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "conversation system prompt is missing: frame and local cache are empty");

  // A file that exists but trims to nothing gets its own error text, distinct from the one for a
  // file that is absent.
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
  // With a usable frame the old prompt is still read first, because Changed needs it. A read error
  // other than "does not exist" therefore ends the call before anything is written, and under a
  // different prefix than the fallback path uses.
  auto unreadable_with_frame = LoadConversationSystemPrompt(dir_.Path(), "You are A.");
  ASSERT_FALSE(unreadable_with_frame);
  EXPECT_THAT(unreadable_with_frame.error().Message(),
              StartsWith("read cached conversation system prompt: "));
}

TEST_F(ConversationHistoryTest, HistoryLinesAreAppendedWhole) {
  ASSERT_TRUE(AppendConversationHistory(dir_.Path(), "hi <there>", "hello"));
  // The newline inside the message has to be stored as the escape \n. The reader splits the file
  // on real newlines, so a raw one would break this exchange into two undecodable lines.
  ASSERT_TRUE(AppendConversationHistory(dir_.Path(), "two\nlines", ""));
  EXPECT_EQ(testkit::ReadFile(HistoryPath()),
            "{\"user\":\"hi \\u003cthere\\u003e\",\"assistant\":\"hello\"}\n"
            "{\"user\":\"two\\nlines\",\"assistant\":\"\"}\n");
  EXPECT_EQ(fs::Stat(HistoryPath())->Mode, 0600u);
}

TEST_F(ConversationHistoryTest, ContinuationKeepsTheLastHundredNonBlankExchanges) {
  for (int i = 1; i <= 150; ++i) {
    // Entry 120 is stored as a normal line that decodes but is blank on both sides, and it lies
    // inside the window of the last hundred.
    const bool blank = i == 120;
    ASSERT_TRUE(AppendConversationHistory(dir_.Path(), blank ? " " : "u" + std::to_string(i),
                                          blank ? "" : "a" + std::to_string(i)));
  }
  auto got = ConversationContinuationPrompt(dir_.Path(), "now?");
  ASSERT_TRUE(got) << got.error().Message();
  std::string want =
      "Conversation continuity from the previous platform session. Use it as context; answer "
      "only the current user message.\n\n";
  // Blank entries are dropped only after the window is filled. Reading back from 150, the
  // hundredth decoded line is 51, and entry 120 has used one of those places, so 99 exchanges are
  // printed and u50 is not pulled in to make up the number.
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
  // A lone newline trims to nothing, so this takes the empty-file path and no line is ever parsed.
  testkit::WriteFile(HistoryPath(), "\n", 0600);
  EXPECT_EQ(*ConversationContinuationPrompt(dir_.Path(), "m"), "m");
  testkit::WriteFile(HistoryPath(), "{\"user\":\" \",\"assistant\":\"\"}\n{}\n", 0600);
  EXPECT_EQ(*ConversationContinuationPrompt(dir_.Path(), "m"), "m");
}

// A line that does not decode costs that exchange alone; the others still carry the
// conversation, and the lines that do not decode take no place among the last hundred.
TEST_F(ConversationHistoryTest, ContinuationPassesOverUndecodableLines) {
  const std::string one = "{\"user\":\"u1\",\"assistant\":\"a1\"}\n";
  const std::string two = "{\"user\":\"u2\",\"assistant\":\"a2\"}\n";
  const std::string want_both = "User: u1\nAssistant: a1\n\nUser: u2\nAssistant: a2\n\n";
  struct Case {
    const char* Name;
    std::string History;
    std::string WantTranscript;  // "" when the message goes out alone
  };
  // In the first case the u9 piece has no newline, so it runs into the u2 line; the merged line
  // fails to decode and both exchanges are lost, leaving only u1. Empty lines between good ones
  // are parsed like any other and count as undecodable.
  const Case cases[] = {
      {"a cut append completed by the next line",
       one + "{\"user\":\"u9\",\"assistant\":\"Reply from fake age" + two,
       "User: u1\nAssistant: a1\n\n"},
      {"not json between good lines", one + "not json\n" + two, want_both},
      {"a field of the wrong type", one + "{\"user\":1}\n" + two, want_both},
      {"not an object", "[1]\n" + one + two, want_both},
      {"a piece at the end", one + two + "{\"user\":\"u3\",\"assi", want_both},
      {"an empty line among them", one + "\n\n" + two, want_both},
      {"nothing decodes", "{\"user\"\n[]\n", ""},
  };
  const std::string head =
      "Conversation continuity from the previous platform session. Use it as context; answer "
      "only the current user message.\n\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    testkit::WriteFile(HistoryPath(), c.History, 0600);
    base::log::ScopedCapture log;
    auto got = ConversationContinuationPrompt(dir_.Path(), "m");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.WantTranscript.empty()
                        ? "m"
                        : head + c.WantTranscript + "Current user message:\nm");
    // Each case has at least one undecodable line, so the warning is expected in all of them, even
    // where both good exchanges survive.
    EXPECT_THAT(log.Text(), HasSubstr("WARN conversation history: skipped "));
  }

  // A hundred good lines after a bad one at the end of the window: all hundred are kept.
  std::string history;
  for (int i = 1; i <= 101; ++i) {
    history += "{\"user\":\"u" + std::to_string(i) + "\",\"assistant\":\"a\"}\n";
    // The bad line sits between u60 and u61. Reading backwards takes u101 to u61 (41 entries),
    // skips it, then takes u60 to u2 (59 more), which makes 100 and leaves out u1. If the bad line
    // used up a place, the transcript would start at u3.
    if (i == 60) history += "{\"user\":\n";
  }
  testkit::WriteFile(HistoryPath(), history, 0600);
  base::log::ScopedCapture quiet;
  auto got = ConversationContinuationPrompt(dir_.Path(), "m");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(*got, StartsWith(head + "User: u2\n"));
  EXPECT_THAT(*got, HasSubstr("User: u101\n"));
}

TEST_F(ConversationHistoryTest, ContinuationFailsOnUnreadableHistory) {
  // A directory at the path makes the read fail with something other than "does not exist", so the
  // caller gets an error rather than a prompt that silently lacks its history.
  ASSERT_TRUE(fs::MakeDirs(HistoryPath()));
  auto unreadable = ConversationContinuationPrompt(dir_.Path(), "m");
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().Message(), StartsWith("read conversation history: "));
}

// What an append cut short left at the end is cut off before the next line goes in, so that no
// later line completes it.
TEST_F(ConversationHistoryTest, AppendCutsOffAPieceLeftAtTheEnd) {
  const std::string one = "{\"user\":\"message 1\",\"assistant\":\"Reply from fake agent\"}\n";
  // The pieces range from one byte to 200 KiB without a newline, so finding the end of the last
  // whole line must also work when it lies far back in the file.
  for (const std::string& piece :
       {std::string("{\"user\":\"message 2\",\"assistant\":\"Reply from fake age"),
        std::string("{"), std::string(200 * 1024, 'x')}) {
    SCOPED_TRACE(piece.substr(0, 20));
    // With nothing before the piece the file holds no newline at all and must be cut to length
    // zero; with one whole line before it, the cut must stop right after that line.
    for (const std::string& before : {std::string(), one}) {
      testkit::WriteFile(HistoryPath(), before + piece, 0600);
      ASSERT_TRUE(AppendConversationHistory(dir_.Path(), "message 3", "r3"));
      EXPECT_EQ(testkit::ReadFile(HistoryPath()),
                before + "{\"user\":\"message 3\",\"assistant\":\"r3\"}\n");
    }
  }
}

// A write cut short by the file-size limit (as a full disk cuts it) is taken back: the history
// stays as it was, and the next append lands as a whole line after the earlier ones.
TEST_F(ConversationHistoryTest, AppendCutShortLeavesNoPiece) {
  ASSERT_TRUE(AppendConversationHistory(dir_.Path(), "message 1", "Reply from fake agent"));
  const std::string before = testkit::ReadFile(HistoryPath());
  // The size limit applies to the whole process and a lowered hard limit cannot normally be raised
  // again, so it is set in a child and the parent can still append afterwards.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Room for 52 of the line's 57 bytes; past the limit a write ends short, then fails EFBIG.
    ::signal(SIGXFSZ, SIG_IGN);
    // By default SIGXFSZ would kill the child; ignored, it lets the write return an error, so the
    // code that takes the partial line back gets to run.
    const rlimit limit{before.size() + 52, before.size() + 52};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    // The exit status carries the result to the parent: 0 when the append failed as wanted, 1 when
    // it claimed success, 3 when the limit could not be set. _exit keeps the child from running
    // the test program's exit handlers or flushing output buffers copied by the fork.
    Status st = AppendConversationHistory(dir_.Path(), "message 2", "Reply from fake agent");
    ::_exit(st ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the cut-short append reported success";
  EXPECT_EQ(testkit::ReadFile(HistoryPath()), before);

  ASSERT_TRUE(AppendConversationHistory(dir_.Path(), "message 3", "Reply from fake agent"));
  auto got = ConversationContinuationPrompt(dir_.Path(), "m");
  ASSERT_TRUE(got) << got.error().Message();
  // Message 3 must follow message 1 directly, which shows that nothing of message 2 reached the
  // transcript.
  EXPECT_THAT(*got, HasSubstr("User: message 1\nAssistant: Reply from fake agent\n\n"
                              "User: message 3\nAssistant: Reply from fake agent\n\n"));
}

// Whatever stands at the path but a regular file is refused, never written through.
TEST_F(ConversationHistoryTest, AppendRefusesAnythingButARegularFile) {
  const std::string target = Path("elsewhere");
  // The link's target does not exist, so an open that followed the link would create it; its
  // absence afterwards shows that the link was not followed.
  ASSERT_EQ(::symlink(target.c_str(), HistoryPath().c_str()), 0);
  auto linked = AppendConversationHistory(dir_.Path(), "u", "a");
  ASSERT_FALSE(linked);
  EXPECT_THAT(linked.error().Message(), StartsWith("open conversation history: "));
  EXPECT_FALSE(fs::Exists(target));
  ASSERT_TRUE(fs::Remove(HistoryPath()));
  // The link has to be gone by now, since mkfifo fails on a name that exists. Unlike the link,
  // which open itself refuses, the FIFO is opened and then turned away by the file type check,
  // hence the more specific text expected below.
  ASSERT_EQ(::mkfifo(HistoryPath().c_str(), 0600), 0);
  auto fifo = AppendConversationHistory(dir_.Path(), "u", "a");
  ASSERT_FALSE(fifo);
  EXPECT_THAT(fifo.error().Message(), HasSubstr("not a regular file"));
}

}  // namespace
}  // namespace qv::daemon::conversation
