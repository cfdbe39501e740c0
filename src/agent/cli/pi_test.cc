/*
 * The sanitizer, argument and session-file rules are tested by direct calls, mostly from tables of
 * inputs and expected results. Event handling is tested by feeding JSON lines to a PiStream whose
 * messages a small harness collects. Whole runs go through PiBackend with a fake pi executable in
 * a sandbox, which records its arguments and standard input so that both sides of the process
 * boundary can be compared. Run tests have to install the fake tool before they start a session,
 * and drain the session before they look at its result.
 */
#include "agent/cli/pi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "base/fs.h"
#include "agent/cli/pi_sanitize.h"
#include "tests/support/agent_run.h"
#include "tests/support/capturing_logger.h"

namespace qv::agent::cli {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// ---- Sanitizer ----

// Runs deltas through one pending text; returns what was emitted per delta and by the flush.
std::vector<std::string> Sanitize(const std::vector<std::string>& deltas) {
  // Both calls work on the same pending text, so each delta sees what the earlier ones left
  // behind. The result has one entry more than the input, for the flush.
  std::string pending;
  std::vector<std::string> out;
  for (const auto& d : deltas) out.push_back(DrainPiTextBuffer(pending, d));
  out.push_back(FlushPiTextBuffer(pending));
  return out;
}

TEST(PiSanitizeTest, DeltaSequences) {
  struct Case {
    std::string Name;
    std::vector<std::string> Deltas;
    std::vector<std::string> Want;  // per delta, then the flush
  };
  const std::string q = "<|\"|>";
  // In the third case the whole markup goes, yet the final "r" of "after" is held because it could
  // begin "response:"; the flush then releases it. In the "we call: you" case the blank after the
  // colon means that no name and brace follow, so the scan finds no end and everything from
  // "call:" on waits for the flush.
  std::vector<Case> cases = {
      {"plain prose passes at once", {"hello ", "world"}, {"hello ", "world", ""}},
      {"a possible prefix waits for the next delta", {"I ca", "n do it"}, {"I ", "can do it", ""}},
      {"complete markup vanishes with its closing token",
       {"before call:read{path:1}<tool_call|>after"},
       {"before afte", "r"}},
      {"response markup too", {"a response:x{}b"}, {"a b", ""}},
      {"markup split over deltas is held until it closes",
       {"x call:ba", "sh{cmd:{", "nested}}<tool_call|>y"},
       {"x ", "", "y", ""}},
      {"braces inside string delimiters do not count",
       {"call:t{a:" + q + "}{" + q + "}tail"},
       {"tail", ""}},
      {"control token before the markup goes with it", {"<|tool_call>call:t{}!"}, {"!", ""}},
      {"control token split over deltas", {"ok <|tool_", "call> done"}, {"ok ", " done", ""}},
      {"closing-form token inside prose", {"a<end_turn|> b"}, {"a b", ""}},
      {"a comparison is not held", {"a < b"}, {"a < b", ""}},
      {"a trailing < is held", {"a <", " b"}, {"a ", "< b", ""}},
      {"prose with call: and a blank is held to the end",
       {"we call: you", " later"},
       {"we ", "", "call: you later"}},
      {"markup that never closes comes out at the flush",
       {"x call:t{open <|im_end>"},
       {"x ", "call:t{open "}},
      {"fewer than 12 bytes after the brace", {"call:t{}<tool_c"}, {"", "<tool_c"}},
      {"empty delta", {""}, {"", ""}},
  };
  // The case name is printed on failure, since the loop gives all cases the same source line.
  for (const auto& c : cases) EXPECT_THAT(Sanitize(c.Deltas), ElementsAreArray(c.Want)) << c.Name;
}

TEST(PiSanitizeTest, Helpers) {
  EXPECT_TRUE(LooksLikePiControlTokenPrefix("<"));
  EXPECT_TRUE(LooksLikePiControlTokenPrefix("<|im_start>"));
  EXPECT_FALSE(LooksLikePiControlTokenPrefix("< b"));
  // One byte over the 64-byte limit, so this can no longer be the start of a token.
  EXPECT_FALSE(LooksLikePiControlTokenPrefix("<" + std::string(64, 'a')));  // 65 bytes
  // The tail from "<" is 65 bytes and is not held, so all 3 + 65 = 68 bytes may go out.
  EXPECT_EQ(SafePiTextEmitLen("abc<" + std::string(64, 'a')), 68u);
  // "respons" is a seven-byte start of "response:", which leaves only the "x".
  EXPECT_EQ(SafePiTextEmitLen("xrespons"), 1u);
  // The earliest position wins although "call:" is searched for first; 9 is the length of
  // "response:".
  EXPECT_EQ(NextPiToolMarkupPrefix("a response: call:", 0), (std::pair<long, size_t>{2, 9}));
  EXPECT_EQ(NextPiToolMarkupPrefix("abc", 0).first, -1);
  EXPECT_FALSE(ScanPiToolMarkupEnd("name", 0).second);
  EXPECT_FALSE(ScanPiToolMarkupEnd("{x}", 0).second);  // no name
  // The end lies after the closing token: 4 bytes of "n{a}" plus 12 bytes of "<tool_call|>".
  EXPECT_EQ(ScanPiToolMarkupEnd("n{a}<tool_call|>", 0), (std::pair<size_t, bool>{16, true}));
}

// ---- Arguments and session files ----

TEST(PiArgsTest, ModelSplitAndOrder) {
  CapturingLogger log;
  struct Case {
    std::string Model;
    std::vector<std::string> Want;
  };
  // The split is at the first "/", so "openrouter/meta/llama" keeps "meta/llama" as the model
  // name. A side that is empty yields no flag at all, and blanks around the model are trimmed.
  std::vector<Case> cases = {
      {"anthropic/claude", {"--provider", "anthropic", "--model", "claude"}},
      {"openrouter/meta/llama", {"--provider", "openrouter", "--model", "meta/llama"}},
      {"/only-model", {"--model", "only-model"}},
      {"prov/", {"--provider", "prov"}},
      {" plain ", {"--model", "plain"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    // These arguments come first whatever the model is.
    std::vector<std::string> want = {"-p", "--mode", "json", "--session", "/s.jsonl"};
    want.insert(want.end(), c.Want.begin(), c.Want.end());
    EXPECT_THAT(BuildPiArgs("/s.jsonl", log.Logger(), {.Model = c.Model}), ElementsAreArray(want))
        << c.Model;
  }
  // The custom "--mode" is dropped together with its value "rpc", and "--print" alone, because
  // they would interfere with the JSON mode the backend reads. "--thinking high" is passed
  // through, after the system prompt.
  EXPECT_THAT(BuildPiArgs("/s", log.Logger(),
                          {.SystemPrompt = "be brief",
                           .CustomArgs = {"--mode", "rpc", "--print", "--thinking", "high"}}),
              ElementsAre("-p", "--mode", "json", "--session", "/s", "--append-system-prompt",
                          "be brief", "--thinking", "high"));
}

TEST(PiSessionTest, FileNameCarriesNanoseconds) {
  // On a coarser clock the cast turns the 6 nanoseconds into 0, so the check below stops at the
  // eighth fractional digit and leaves the ninth open.
  base::TimePoint t =
      std::chrono::sys_days{std::chrono::year{2025} / 1 / 2} + std::chrono::hours(3) +
      std::chrono::minutes(4) + std::chrono::seconds(5) +
      std::chrono::duration_cast<base::TimePoint::duration>(std::chrono::nanoseconds(6));
  // The system clock may count in coarser units than nanoseconds.
  EXPECT_THAT(PiSessionFileName(t), ::testing::StartsWith("20250102T030405.00000000"));
  EXPECT_THAT(PiSessionFileName(t), ::testing::EndsWith(".jsonl"));
}

TEST(PiSessionTest, ResumeMustStayInsideTheSessionDirectory) {
  testkit::TempDir tmp;
  const std::string dir = tmp.Join("pi-sessions");
  testkit::MakeDirs(dir + "/sub");
  testkit::WriteFile(tmp.Join("outside.jsonl"), "secret");
  // Two links that look as if they were inside the directory: one leads to a file outside it, the
  // other to the parent directory.
  ASSERT_TRUE(base::fs::Symlink(tmp.Join("outside.jsonl"), dir + "/link.jsonl"));
  ASSERT_TRUE(base::fs::Symlink(tmp.Path(), dir + "/up"));

  // The file does not exist yet; choosing a path does not require it to.
  EXPECT_EQ(*ChoosePiSessionFile(dir, dir + "/a.jsonl"), dir + "/a.jsonl");
  // The path is cleaned before it is judged, and the cleaned form is returned: "sub/../new"
  // becomes "new".
  EXPECT_EQ(*ChoosePiSessionFile(dir, dir + "/sub/../new/b.jsonl"), dir + "/new/b.jsonl");
  // In order: a plain outside path, an escape through "..", the session directory itself, a
  // subdirectory, a relative path, a link to an outside file, and a missing file reached through a
  // linked directory.
  for (std::string bad : {tmp.Join("outside.jsonl"), dir + "/../outside.jsonl", dir, dir + "/sub",
                          std::string("rel.jsonl"), dir + "/link.jsonl", dir + "/up/x.jsonl"}) {
    auto got = ChoosePiSessionFile(dir, bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_THAT(got.error().Message(), HasSubstr("is not a file inside")) << bad;
  }
  // None of the refused attempts may have written through the link.
  EXPECT_EQ(testkit::ReadFile(tmp.Join("outside.jsonl")), "secret");

  // An existing file is kept as it is; a missing one is created with its directories.
  testkit::WriteFile(dir + "/a.jsonl", "history\n");
  ASSERT_TRUE(EnsurePiSessionFile(dir + "/a.jsonl"));
  EXPECT_EQ(testkit::ReadFile(dir + "/a.jsonl"), "history\n");
  ASSERT_TRUE(EnsurePiSessionFile(dir + "/x/y/c.jsonl"));
  EXPECT_EQ(testkit::ReadFile(dir + "/x/y/c.jsonl"), "");
}

// ---- Events ----

struct PiHarness {
  // Declared before Stream because the stream's callback appends to it: members are built in this
  // order and destroyed in reverse. The callback captures this, so a harness has to stay at the
  // address where it was built.
  std::vector<Message> Messages;
  PiStream Stream;
  explicit PiHarness(std::string model = "")
      : Stream(std::move(model), [this](Message m) { Messages.push_back(std::move(m)); }) {}
  void Lines(std::initializer_list<std::string_view> lines) {
    for (auto l : lines) Stream.HandleLine(l);
  }
};

TEST(PiStreamTest, DecodingHelpers) {
  // Strings lose their quotes, other values keep their JSON form, and a missing value gives an
  // empty string.
  EXPECT_EQ(DecodePiString(json("text")), "text");
  EXPECT_EQ(DecodePiString(json::parse(R"({"a":1})")), R"({"a":1})");
  EXPECT_EQ(DecodePiString(std::nullopt), "");
  EXPECT_EQ(DecodePiResult(json::parse("[1,2]")), "[1,2]");
  EXPECT_EQ(DecodePiResult(json("out")), "out");
  // A message that is not an object decodes to nothing rather than to an empty PiMessage.
  EXPECT_FALSE(DecodePiMessage(json("x")));
}

TEST(PiStreamTest, FailuresFirstOneWins) {
  struct Case {
    std::string Name;
    std::vector<std::string> Lines;
    std::string Status, Error;
  };
  // Stop reasons count only at Finish, which lets a later turn replace them. In the last case the
  // "overloaded" error is followed by an assistant turn that stops normally, so the run completes,
  // and the toolResult message after it must not change that.
  std::vector<Case> cases = {
      {"retries exhausted",
       {R"({"type":"auto_retry_end","success":false})"},
       "failed",
       "pi exhausted automatic retries"},
      {"retry succeeded", {R"({"type":"auto_retry_end","success":true})"}, "completed", ""},
      {"error event object",
       {R"({"type":"error","message":{"code":1}})"},
       "failed",
       R"({"code":1})"},
      {"first failure wins",
       {R"({"type":"error","message":"first"})", R"({"type":"error","message":"second"})"},
       "failed",
       "first"},
      {"last turn ended with an error",
       {R"({"type":"turn_end","message":{"stopReason":"error","errorMessage":"400 bad"}})"},
       "failed",
       "400 bad"},
      {"aborted turn without a message",
       {R"({"type":"message_end","message":{"role":"assistant","stopReason":"aborted"}})"},
       "failed",
       "pi turn ended with stop reason \"aborted\""},
      {"retried error that later succeeded",
       {R"({"type":"message_end","message":{"stopReason":"error","errorMessage":"overloaded"}})",
        R"({"type":"auto_retry_end","success":true})",
        R"({"type":"message_end","message":{"role":"assistant","stopReason":"stop"}})",
        R"({"type":"message_end","message":{"role":"toolResult"}})"},
       "completed",
       ""},
  };
  for (const auto& c : cases) {
    PiHarness h;
    for (const auto& l : c.Lines) h.Stream.HandleLine(l);
    // Without this call the stop-reason cases would still read "completed".
    h.Stream.Finish();
    EXPECT_EQ(h.Stream.Status(), c.Status) << c.Name;
    EXPECT_EQ(h.Stream.Error(), c.Error) << c.Name;
  }
  // Only the first failure sets the run's error, but every error event still reaches the caller as
  // a message, even one that carries no text: two events, two messages.
  PiHarness h;
  h.Lines({R"({"type":"error","message":"a"})", R"({"type":"error"})"});
  EXPECT_EQ(OfType(h.Messages, kMessageError).size(), 2u);
}

TEST(PiStreamTest, UsageKeys) {
  // The first turn has no usage and adds no entry. The second names no model and none was
  // requested, so its counts go under "unknown": 3 input and 2 cache-write tokens.
  PiHarness none;
  none.Lines({R"({"type":"turn_end","message":{"role":"assistant"}})",
              R"({"type":"turn_end","message":{"usage":{"input":3,"cacheWrite":2}}})"});
  EXPECT_THAT(none.Stream.Usage(), ElementsAre(std::pair<const std::string, TokenUsage>(
                                       "unknown", TokenUsage{3, 0, 0, 2})));
  // Without a model in the message, the requested name is the key, with its provider part kept.
  PiHarness requested("p/m");
  requested.Lines({R"({"type":"turn_end","message":{"usage":{"output":4}}})"});
  EXPECT_EQ(requested.Stream.Usage().at("p/m").OutputTokens, 4);
}

// ---- Runs ----

class PiRunTest : public ::testing::Test {
 protected:
  testkit::FakeTool Install(const std::string& fixture) {
    return testkit::InstallFakeTool(sandbox_.Bin(), "pi", FixtureScenario("pi/" + fixture));
  }
  base::Result<Session> Start(const std::string& prompt, const ExecOptions& opts = {}) {
    Config cfg;
    cfg.Logger = log_.Logger();
    // The backend is kept in the fixture because destroying it cancels its runs; a local one would
    // end the session before the test could drain it. A second Start replaces the backend, so the
    // earlier session has to be drained first.
    backend_ = std::make_unique<PiBackend>(std::move(cfg),
                                           RunTuning{.WaitDelay = std::chrono::seconds(2)});
    return backend_->Execute(Context::Background(), prompt, opts);
  }
  std::string SessionDir() { return sandbox_.Home() + "/.quorvantel/pi-sessions"; }

  testkit::Sandbox sandbox_;
  CapturingLogger log_;
  std::unique_ptr<PiBackend> backend_;
};

TEST_F(PiRunTest, TwoTurnsPromptOnInputAndNewSessionFile) {
  auto tool = Install("two_turns.scenario");
  // The prompt begins with "@" and contains an option-like word, both of which would be misread if
  // it were passed as an argument.
  auto session = Start("@file -looks like an option", {.Model = "prov/m1"});
  ASSERT_TRUE(session) << session.error().Message();
  auto out = Drain(*session);
  EXPECT_EQ(out.Result.Status, "completed") << out.Result.Error;
  // "Looking" is expected among the text messages below but not in the output, which holds only
  // "Done" and " now".
  EXPECT_EQ(out.Result.Output, "Done now");
  std::vector<std::string> texts;
  for (const auto& m : OfType(out.Messages, kMessageText)) texts.push_back(m.Content);
  EXPECT_THAT(texts, ElementsAre("Looking", "Done", " now"));
  // The key is "m1", without the provider that was requested; the counts are 15 input, 3 output
  // and 1 cache-read tokens.
  EXPECT_EQ(out.Result.Usage.at("m1"), (TokenUsage{15, 3, 1, 0}));
  EXPECT_EQ(OfType(out.Messages, kMessageToolResult)[0].Output,
            R"({"content":[{"text":"a","type":"text"}]})");
  EXPECT_EQ(OfType(out.Messages, kMessageThinking)[0].Content, "plan");

  // The session file existed before the tool ran and is the run's session id.
  EXPECT_EQ(base::fs::Dir(out.Result.SessionID), base::fs::Clean(SessionDir()));
  EXPECT_TRUE(base::fs::Exists(out.Result.SessionID));
  auto records = testkit::ReadFakeToolRecords(tool);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0].StdinLines, ElementsAre("@file -looks like an option"));
  // The first element is the executable, so the comparison starts after it. The session path given
  // to the tool has to equal the session id reported to the caller, or a later resume would open
  // another file.
  EXPECT_THAT(std::vector<std::string>(records[0].Argv.begin() + 1, records[0].Argv.end()),
              ElementsAre("-p", "--mode", "json", "--session", out.Result.SessionID, "--provider",
                          "prov", "--model", "m1"));
}

TEST_F(PiRunTest, ResumeCreatesMissingFileAndDirectory) {
  Install("two_turns.scenario");
  // Neither the file nor its "nested" directory exists, so the run has to create both.
  const std::string path = SessionDir() + "/nested/old.jsonl";
  auto session = Start("hi", {.ResumeSessionID = path});
  ASSERT_TRUE(session) << session.error().Message();
  auto out = Drain(*session);
  EXPECT_EQ(out.Result.SessionID, path);
  EXPECT_TRUE(base::fs::Exists(path));
}

TEST_F(PiRunTest, ResumeOutsideTheSessionDirectoryIsRefused) {
  auto tool = Install("two_turns.scenario");
  const std::string target = sandbox_.Join("elsewhere/x.jsonl");
  auto session = Start("hi", {.ResumeSessionID = target});
  ASSERT_FALSE(session);
  EXPECT_THAT(session.error().Message(), HasSubstr("pi session file: session "));
  // The refusal has to come before any side effect: no directory was created and the tool was
  // never started.
  EXPECT_FALSE(base::fs::Exists(sandbox_.Join("elsewhere")));
  EXPECT_TRUE(testkit::ReadFakeToolRecords(tool).empty());
}

TEST_F(PiRunTest, FailuresReportedOnlyInTheStream) {
  struct Case {
    std::string Fixture, Status, Error;
  };
  std::vector<Case> cases = {
      {"stop_reason_error.scenario", "failed", "400 invalid model"},
      {"errors.scenario", "failed", "pi exhausted automatic retries"},
  };
  for (const auto& c : cases) {
    Install(c.Fixture);
    auto session = Start("hi");
    ASSERT_TRUE(session);
    auto out = Drain(*session);
    EXPECT_EQ(out.Result.Status, c.Status) << c.Fixture;
    EXPECT_EQ(out.Result.Error, c.Error) << c.Fixture;
    // The failure text belongs in the error alone and must not show up as answer text.
    EXPECT_EQ(out.Result.Output, "") << c.Fixture;
  }
}

}  // namespace
}  // namespace qv::agent::cli
