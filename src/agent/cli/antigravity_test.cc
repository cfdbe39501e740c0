/*
 * Checks the agy backend at two levels: helpers called directly with argument values or small log
 * files, and whole runs against a fake agy script placed in a sandbox. Install writes the script
 * and its JSON configuration side by side, Run executes one prompt and drains the session, and
 * Runs reads back the argument lists that the script recorded. Install has to come first, because
 * it sets the path from which the configuration and record file names are built. The log and
 * transcript fixtures named in the configuration decide what the backend can learn beyond standard
 * output.
 */
#include "agent/cli/antigravity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "tests/support/model_catalogue.h"
#include "tests/support/agent_run.h"
#include "tests/support/capturing_logger.h"

namespace qv::agent::cli {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kConversation = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

class AntigravityTest : public CatalogueTest {
 protected:
  AntigravityTest() { appdata_ = sandbox_.Join("appdata"); }

  // Installs the fake agy with its configuration (fixture names are under antigravity/).
  void Install(json cfg) {
    // The configuration (".json") and the record of runs (".runs") both take this path as their
    // prefix, so the three files stay together.
    path_ = sandbox_.Bin() + "/agy";
    testkit::WriteFile(path_, testkit::ReadFile(ModelsFixture("antigravity/fake_agy.py")), 0755);
    // Callers give bare fixture names, which become full paths here; an absent key stays absent.
    // The JSON is taken by value, so the caller's copy keeps the short names.
    for (const char* key : {"log", "transcript"}) {
      if (cfg.contains(key)) cfg[key] = ModelsFixture("antigravity/" + cfg[key].get<std::string>());
    }
    cfg["appdata"] = appdata_;
    testkit::WriteFile(path_ + ".json", cfg.dump());
  }
  // Gives one JSON array of arguments per recorded run, in file order. No record file means that
  // no run was recorded, which tests use to show that a prompt never reached the tool.
  std::vector<json> Runs() {
    std::vector<json> out;
    if (!base::fs::Exists(path_ + ".runs")) return out;
    for (const auto& line : base::text::Split(testkit::ReadFile(path_ + ".runs"), "\n")) {
      // A newline at the end of the file leaves an empty last piece after the split, and parsing
      // that would throw.
      if (!line.empty()) out.push_back(json::parse(line));
    }
    return out;
  }
  // Uses a fresh backend for each call. The empty executable path leaves finding agy to the
  // backend, which has to come upon the one in the sandbox's bin directory.
  Outcome Run(const ExecOptions& opts, const std::string& prompt = "do it") {
    AntigravityBackend backend(Config{"", {}, logger_.Logger()},
                               RunTuning{std::chrono::milliseconds(500)});
    auto session = backend.Execute(Context::Background(), prompt, opts);
    EXPECT_TRUE(session) << session.error().Message();
    // EXPECT_TRUE records a failure but does not stop, so this return keeps a failed result from
    // being dereferenced below.
    if (!session) return {};
    return Drain(*session);
  }

  // Goes into the fake's configuration, and a log must name the same directory for the transcript
  // reader to find what a run laid out.
  std::string appdata_;
  std::string path_;
  CapturingLogger logger_;
};

// Fixes the limits of the print timeout: zero means 24 hours and 500 ms is raised to 1s, yet 1500
// ms stays 1.5s, so longer values are not rounded to whole seconds.
TEST(AntigravityArgs, PrintTimeoutAndOptionalFlags) {
  struct Case {
    base::Duration Timeout;
    std::string Text;
  } cases[] = {
      {base::Duration(0), "24h0m0s"},
      {std::chrono::milliseconds(500), "1s"},
      {std::chrono::seconds(90), "1m30s"},
      {std::chrono::milliseconds(1500), "1.5s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AntigravityFormatTimeout(AntigravityPrintTimeout(c.Timeout)), c.Text);
  }

  ExecOptions opts;
  opts.Model = "m1";
  opts.ResumeSessionID = kConversation;
  // Must come out as "/work/tree": the double slash collapses, "." is dropped, "sub/.." cancels
  // out and the trailing slash goes.
  opts.Cwd = "/work//tree/./sub/../";
  opts.ExtraArgs = {"--add-dir", "/extra"};
  // Covers both spellings of a flag the backend sets itself. "--model" has to take its separate
  // value "evil" with it, "--log-file=/x" is a single element, and "--keep" must survive.
  opts.CustomArgs = {"--model", "evil", "--log-file=/x", "--keep"};
  CapturingLogger logger;
  auto args =
      BuildAntigravityArgs("hello", "/tmp/l.log", std::chrono::seconds(90), logger.Logger(), opts);
  EXPECT_THAT(
      args, ElementsAre("-p", "hello", "--dangerously-skip-permissions", "--model", "m1",
                        "--print-timeout", "1m30s", "--log-file", "/tmp/l.log", "--conversation",
                        kConversation, "--add-dir", "/work/tree", "--add-dir", "/extra", "--keep"));
  // With default options the model, conversation and directory flags vanish together with their
  // values, instead of being passed empty.
  EXPECT_THAT(BuildAntigravityArgs("p", "/l", base::Duration(0), logger.Logger(), {}),
              ElementsAre("-p", "p", "--dangerously-skip-permissions", "--print-timeout", "24h0m0s",
                          "--log-file", "/l"));
}

// An unlisted model is refused by Execute itself, so there is no session to drain. The message
// quotes the listing in its own order.
TEST_F(AntigravityTest, RefusesAModelThatIsNotListed) {
  Install({{"models", "m1\nm2\n"}, {"stdout", "ok\n"}});
  ExecOptions opts;
  opts.Model = "m3";
  AntigravityBackend backend(Config{"", {}, logger_.Logger()});
  auto session = backend.Execute(Context::Background(), "x", opts);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().Message(),
            "antigravity model \"m3\" is not available from `agy models`; pick one of: m1, m2");
  // The listing was read, as the message shows, yet nothing is recorded: only prompt runs leave a
  // record. That is why the accepted model below gives a count of exactly one.
  EXPECT_TRUE(Runs().empty());

  opts.Model = "m2";
  auto out = Run(opts);
  EXPECT_EQ(out.Result.Status, "completed");
  ASSERT_EQ(Runs().size(), 1u);
  EXPECT_THAT(Runs()[0].get<std::vector<std::string>>(), ::testing::Contains("m2"));
}

// A listing that fails and prints nothing gives no ground for refusing a model, so even an unknown
// name has to go through.
TEST_F(AntigravityTest, AnEmptyListingChecksNothing) {
  Install({{"models", ""}, {"models_exit", 1}, {"stdout", "fine\n"}});
  ExecOptions opts;
  opts.Model = "anything";
  auto out = Run(opts);
  EXPECT_EQ(out.Result.Status, "completed");
  EXPECT_EQ(out.Result.Output, "fine");
}

// The same text is seen in two ways: the result keeps the blank line between paragraphs but loses
// the outer ones, while blank lines yield no messages, leaving two texts.
TEST_F(AntigravityTest, OutputLinesAndMessages) {
  Install({{"stdout", "\n\nfirst\n\nsecond\n"}, {"log", "two_conversations.log"}});
  auto out = Run({});
  EXPECT_EQ(out.Results, 1);
  EXPECT_EQ(out.Result.Status, "completed");
  EXPECT_EQ(out.Result.Error, "");
  EXPECT_EQ(out.Result.Output, "first\n\nsecond");
  ASSERT_FALSE(out.Messages.empty());
  EXPECT_EQ(out.Messages[0].Type, "status");
  EXPECT_EQ(out.Messages[0].Status, "running");
  auto texts = OfType(out.Messages, "text");
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].Content, "first");
  EXPECT_EQ(texts[1].Content, "second");
  // The later of two conversation ids is the session.
  EXPECT_EQ(out.Result.SessionID, kConversation);
  EXPECT_TRUE(out.Result.Usage.empty());

  // The log file was the tool's to write and is gone afterwards.
  auto args = Runs()[0].get<std::vector<std::string>>();
  // The flag and its value are separate elements, so the path is the element after the match.
  auto log = std::find(args.begin(), args.end(), "--log-file");
  ASSERT_NE(log, args.end());
  EXPECT_THAT(base::fs::Base(*(log + 1)), ::testing::StartsWith("quorvantel-agy-log-"));
  EXPECT_FALSE(base::fs::Exists(*(log + 1)));
  // The prompt itself is not logged.
  EXPECT_THAT(logger_.Text(), ::testing::Not(HasSubstr("do it")));
}

// Shows which source decides the outcome. A provider error in the log fails a run even when the
// tool exits normally with some output, but a non-zero exit outranks the same log, as the third
// case shows. Standard error is trimmed and joined last: "  boom  " becomes "; agy stderr: boom".
TEST_F(AntigravityTest, OutcomesFromTheExitAndTheLog) {
  struct Case {
    std::string Name;
    json Cfg;
    std::string Status;
    std::string Error;
  } cases[] = {
      {"provider error",
       {{"log", "provider_error.log"}, {"stdout", "partial\n"}},
       "failed",
       "agy provider error: model overloaded (529)"},
      {"print timeout",
       {{"log", "print_timeout.log"}},
       "timeout",
       "agy --print-timeout elapsed after 24h0m0s waiting for the agent response; a long-running "
       "command likely outlived the print timeout"},
      {"exit error",
       {{"log", "provider_error.log"}, {"exit", 3}, {"stderr", "  boom  \n"}},
       "failed",
       "agy exited with error: exit status 3; agy stderr: boom"},
      {"print timeout with stderr",
       {{"log", "print_timeout.log"}, {"stderr", "still waiting\n"}},
       "timeout",
       "agy --print-timeout elapsed after 24h0m0s waiting for the agent response; a long-running "
       "command likely outlived the print timeout; agy stderr: still waiting"},
  };
  for (const auto& c : cases) {
    // Each pass overwrites the script and its configuration, so no setting carries over from the
    // case before.
    Install(c.Cfg);
    auto out = Run({});
    EXPECT_EQ(out.Result.Status, c.Status) << c.Name;
    EXPECT_EQ(out.Result.Error, c.Error) << c.Name;
    EXPECT_EQ(out.Result.SessionID, kConversation) << c.Name;
  }
}

// Output made only of white space counts as empty. The recovered transcript arrives as one text
// message with its final newline kept, unlike standard output, which is split into lines.
TEST_F(AntigravityTest, AnEmptyAnswerIsRecoveredFromTheTranscript) {
  Install({{"log", "two_conversations.log"},
           {"transcript", "transcript.jsonl"},
           {"conversation", kConversation},
           {"stdout", "\n  \n"}});
  auto out = Run({});
  EXPECT_EQ(out.Result.Status, "completed");
  EXPECT_EQ(out.Result.Output, "First part.\n\nSecond part.\n");
  auto texts = OfType(out.Messages, "text");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].Content, out.Result.Output);
  EXPECT_TRUE(
      logger_.Records().Has(base::log::Level::kInfo, "agy recovered empty stdout from transcript"));
}

TEST_F(AntigravityTest, TranscriptReaderNeedsTheLogTheIdAndTheFile) {
  Install({{"log", "two_conversations.log"},
           {"transcript", "transcript.jsonl"},
           {"conversation", kConversation}});
  Run({});  // lays the transcript out under the app data directory
  std::string log = sandbox_.Join("agy.log");
  // This handwritten log holds nothing but the directory line, so the conversation id has to come
  // from the argument.
  testkit::WriteFile(log, "CLI app data directory: " + appdata_ + "\n");
  EXPECT_EQ(ReadAntigravityTranscriptOutput(log, kConversation), "First part.\n\nSecond part.\n");
  // From here one need is removed at a time: the id, the log path, a transcript for that id, and
  // the directory line. Each gives an empty string, not an error.
  EXPECT_EQ(ReadAntigravityTranscriptOutput(log, ""), "");
  EXPECT_EQ(ReadAntigravityTranscriptOutput("", kConversation), "");
  EXPECT_EQ(ReadAntigravityTranscriptOutput(log, "11111111-2222-3333-4444-555555555555"), "");
  testkit::WriteFile(log, "nothing useful\n");
  EXPECT_EQ(ReadAntigravityTranscriptOutput(log, kConversation), "");
  EXPECT_EQ(ReadAntigravityConversationID(sandbox_.Join("missing.log")), "");
  EXPECT_FALSE(AntigravityPrintTimedOut(sandbox_.Join("missing.log")));
}

// The tool's log can grow without bound: only its first and last MiB are read, which hold what
// the run looks for.
TEST_F(AntigravityTest, AHugeLogIsReadOnlyAtItsEnds) {
  // The fillers are at least 3 MiB each, so the timeout line lies more than 1 MiB from both ends.
  // The directory line sits in the first MiB, the id and the provider error in the last.
  const std::string log = sandbox_.Join("huge.log");
  std::string filler;
  while (filler.size() < (size_t{3} << 20)) filler += "debug: nothing to see here, just noise\n";
  testkit::WriteFile(log, "CLI app data directory: /data/agy\n" + filler +
                              "Print mode: timed out after 3 polls\n" + filler + "conversation=" +
                              std::string(kConversation) + "\nagent executor error: quota gone\n");
  EXPECT_EQ(ReadAntigravityAppDataDir(log), "/data/agy");
  EXPECT_EQ(ReadAntigravityConversationID(log), kConversation);
  EXPECT_EQ(AntigravityProviderError(log), "quota gone");
  EXPECT_FALSE(AntigravityPrintTimedOut(log)) << "the middle of the log was read";
}

TEST_F(AntigravityTest, TimeoutAndMissingExecutable) {
  Install({{"sleep_ms", 30000}});
  ExecOptions opts;
  opts.Timeout = std::chrono::milliseconds(200);
  // The deadline runs on a fake clock: a slow start cannot use it up.
  base::FakeClock clock;
  // The clock is declared before the backend and therefore outlives it.
  AntigravityBackend backend(
      Config{"", {}, logger_.Logger()},
      RunTuning{.WaitDelay = std::chrono::milliseconds(500), .Clock = &clock});
  auto timed = backend.Execute(Context::Background(), "do it", opts);
  ASSERT_TRUE(timed) << timed.error().Message();
  // Moves the clock by the whole timeout once Execute has returned, so the 30 second sleep never
  // has to be waited out.
  clock.Advance(std::chrono::milliseconds(200));
  auto out = Drain(*timed);
  EXPECT_EQ(out.Result.Status, "timeout");
  EXPECT_EQ(out.Result.Error, "agy timed out after 200ms");

  AntigravityBackend missing(Config{"/no/such/agy", {}, logger_.Logger()});
  auto session = missing.Execute(Context::Background(), "x", {});
  // A path that does not exist fails before any session is made. Only the start of the message is
  // compared, as the cause after the colon comes from elsewhere.
  ASSERT_FALSE(session);
  EXPECT_THAT(session.error().Message(),
              ::testing::StartsWith("agy executable not found at \"/no/such/agy\": "));
}

}  // namespace
}  // namespace qv::agent::cli
