/*
 * Checks how a StreamState turns JSON lines into messages, output text, token usage, session state
 * and answers to control requests. The StreamState tests feed lines to a Harness, whose callbacks
 * collect emitted messages and written answers, and then compare those and the state's getters
 * with expected values. The state accumulates from line to line, so the order of feeding is part
 * of what is tested. Tables of named cases pin the usage, async-launch and control-request rules,
 * some of them through free functions without a Harness.
 */
#include "agent/stream/stream_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "tests/support/agent_run.h"
#include "tests/support/capturing_logger.h"

namespace qv::agent::stream {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Drives a StreamState line by line and keeps what it emits and writes.
struct Harness {
  // The three callbacks stand in for the message sink, the write to the process's input and the
  // closing of that input. They capture this, so a Harness must stay where it was built: a copy
  // would still report into the original.
  explicit Harness(StreamFlavor flavor = {"claude", true, true}, std::string model = "")
      : State(
            std::move(flavor), std::move(model), Log.Logger(),
            [this](Message m) { Messages.push_back(std::move(m)); },
            [this](const std::string& line) -> base::Status {
              // Once the input is closed, a write fails and nothing is recorded, so Written holds
              // just the lines that were accepted.
              if (InputClosed) return base::Fail(Error::New("file already closed"));
              Written.push_back(line);
              return base::Ok();
            },
            [this] { InputClosed = true; }) {}

  // Each string is one call to HandleLine, even when a raw literal spans several source lines; the
  // breaks inside it are plain JSON whitespace.
  void Feed(std::initializer_list<std::string_view> lines) {
    for (auto l : lines) State.HandleLine(l);
  }

  CapturingLogger Log;
  std::vector<Message> Messages;
  std::vector<std::string> Written;
  // Set by the state's close callback, or by a test that wants the next write to fail.
  bool InputClosed = false;
  // Must stay the last member. Members are built in declaration order, so the logger and the
  // containers exist before the state takes them, and the state is destroyed before anything its
  // callbacks refer to.
  StreamState State;
};

TEST(StreamState, MapsAssistantBlocksToMessagesAndOutput) {
  Harness h;
  // The assistant line has spaces around it to show that outer whitespace does not stop it from
  // decoding.
  h.Feed({R"({"type":"system","subtype":"init","session_id":"S1"})",
          R"(  {"type":"assistant","message":{"model":"m1","content":[
                {"type":"text","text":"Hel"},{"type":"thinking","text":"hmm"},
                {"type":"tool_use","id":"c1","name":"Bash","input":{"command":"ls"}},
                {"type":"tool_use","id":"c2","name":"Read","input":"not an object"},
                {"type":"text","text":""},{"type":"image"},{"type":"text","text":"lo"}]}}  )",
          "", "not json at all", R"({"type":"log","log":{"level":"warn","message":"careful"}})",
          R"({"type":"log"})", R"({"type":"stream_event"})"});
  // One status, "Hel", "hmm", two tool uses, "lo" and one log make seven. The empty text, the
  // image block, the blank line, the non-JSON line, the log line without a body and the
  // stream_event line emit nothing.
  ASSERT_EQ(h.Messages.size(), 7u);
  EXPECT_EQ(h.Messages[0].Type, "status");
  EXPECT_EQ(h.Messages[0].Status, "running");
  EXPECT_EQ(h.Messages[0].SessionID, "S1");
  EXPECT_EQ(h.Messages[1].Type, "text");
  EXPECT_EQ(h.Messages[1].Content, "Hel");
  EXPECT_EQ(h.Messages[2].Type, "thinking");
  EXPECT_EQ(h.Messages[2].Content, "hmm");
  EXPECT_EQ(h.Messages[3].Type, "tool-use");
  EXPECT_EQ(h.Messages[3].Tool, "Bash");
  EXPECT_EQ(h.Messages[3].CallID, "c1");
  EXPECT_EQ(h.Messages[3].Input, json({{"command", "ls"}}));
  // The second tool use gave a string as its input. The message is still emitted, but with a null
  // input instead of the string.
  EXPECT_TRUE(h.Messages[4].Input.is_null());
  EXPECT_EQ(h.Messages[5].Content, "lo");
  EXPECT_EQ(h.Messages[6].Type, "log");
  EXPECT_EQ(h.Messages[6].Content, "careful");
  EXPECT_EQ(h.Messages[6].Level, "warn");
  // Output joins the text blocks alone, "Hel" and "lo"; the thinking text between them goes out as
  // a message but not into the output.
  EXPECT_EQ(h.State.Output(), "Hello");
  EXPECT_EQ(h.State.SessionID(), "S1");
}

TEST(StreamState, ALineWithAMistypedFieldIsSkippedWhole) {
  Harness h;
  // The first two lines each hold a number where a string belongs, one at the top level and one
  // inside a content block; neither yields a message. The third differs from the usual names by
  // letter case alone.
  h.Feed({R"({"type":"system","session_id":5})",
          R"({"type":"assistant","message":{"content":[{"type":"text","text":7}]}})",
          R"({"TYPE":"system","Session_ID":"S2"})"});
  ASSERT_EQ(h.Messages.size(), 1u);  // only the case-insensitive match decodes
  EXPECT_EQ(h.State.SessionID(), "S2");
}

TEST(StreamState, SystemLineWithoutIdKeepsTheEarlierOne) {
  Harness h;
  h.Feed({R"({"type":"system","session_id":"S1"})", R"({"type":"system","subtype":"x"})"});
  ASSERT_EQ(h.Messages.size(), 2u);
  // The second system line still emits a status message, and it carries the remembered S1 instead
  // of an empty id.
  EXPECT_EQ(h.Messages[1].SessionID, "S1");
}

TEST(StreamState, ToolResultsCarryTheRawContent) {
  Harness h;
  h.Feed({R"({"type":"user","message":{"content":[
              {"type":"tool_result","tool_use_id":"c1","content":"line \"1\"\n"},
              {"type":"tool_result","tool_use_id":"c2","content":[{"type":"text","text":"x"}]},
              {"type":"tool_result","tool_use_id":"c3"},
              {"type":"text","text":"ignored"}]}})"});
  // The text block in the user message emits nothing, which leaves the three tool results.
  ASSERT_EQ(h.Messages.size(), 3u);
  EXPECT_EQ(h.Messages[0].Type, "tool-result");
  EXPECT_EQ(h.Messages[0].CallID, "c1");
  // String content is passed on as JSON text, so the surrounding quotes and the escapes stay in
  // the output.
  EXPECT_EQ(h.Messages[0].Output, R"("line \"1\"\n")");
  // List content is serialised again from the parsed value. nlohmann's default object type sorts
  // its keys, which is why "text" now comes before "type".
  EXPECT_EQ(h.Messages[1].Output, R"([{"text":"x","type":"text"}])");
  // A result without any content is still reported, with an empty output.
  EXPECT_EQ(h.Messages[2].Output, "");
  EXPECT_FALSE(h.State.AsyncLaunch());
}

TEST(StreamState, UsageAddsPerModelAndResultModelUsageReplacesIt) {
  Harness h;
  // Builds an assistant line with empty content, so that its usage is what matters. The counts are
  // in the order of TokenUsage's fields: input, output, cache read, cache creation.
  auto assistant = [](const char* model, int in, int out, int cr, int cw) {
    return json({{"type", "assistant"},
                 {"message",
                  {{"model", model},
                   {"content", json::array()},
                   {"usage",
                    {{"input_tokens", in},
                     {"output_tokens", out},
                     {"cache_read_input_tokens", cr},
                     {"cache_creation_input_tokens", cw}}}}}})
        .dump();
  };
  auto a1 = assistant("m1", 10, 1, 100, 5);
  auto a2 = assistant("m1", 20, 2, 200, 6);
  auto a3 = assistant("m2", 1, 1, 1, 1);
  // The last line reports 9 input tokens but names no model, and this harness has an empty run
  // model.
  h.Feed(
      {a1, a2, a3, R"({"type":"assistant","message":{"content":[],"usage":{"input_tokens":9}}})"});
  // The two m1 lines add up field by field: 10+20, 1+2, 100+200 and 5+6.
  EXPECT_EQ(h.State.Usage().at("m1"), (TokenUsage{30, 3, 300, 11}));
  // Just m1 and m2 have entries; the count without a model name was not filed under an empty key.
  EXPECT_EQ(h.State.Usage().size(), 2u);

  // The result line's per-model counts use camel-case names, unlike the snake-case names in
  // "usage".
  h.Feed({R"({"type":"result","session_id":"S","result":"done","modelUsage":{
              "m9":{"inputTokens":5,"outputTokens":6,"cacheReadInputTokens":7,
                    "cacheCreationInputTokens":8},
              "zero":{"inputTokens":0},"":{"inputTokens":3}}})"});
  // The sums for m1 and m2 are gone, not merged with m9. The model with a zero count and the one
  // with an empty name get no entry, though the latter reports 3 tokens.
  EXPECT_EQ(h.State.Usage(), (std::map<std::string, TokenUsage>{{"m9", {5, 6, 7, 8}}}));
  EXPECT_EQ(h.State.Output(), "done");
  EXPECT_EQ(h.State.Status(), "completed");
  // Handling the result line closed the input through the harness's callback.
  EXPECT_TRUE(h.InputClosed);
}

// Two turns each claiming the largest count: the per-model sum is held there, not overflowed.
TEST(StreamState, UsageSumsSaturate) {
  Harness h;
  for (auto line : base::text::Split(FixtureScenario("claude/usage_overflow.jsonl"), "\n")) {
    // Splitting on line breaks can leave an empty piece, for instance after a final newline.
    if (!line.empty()) h.State.HandleLine(line);
  }
  // Only the input sum is held at the int64 maximum; the output count beside it still comes to 2.
  EXPECT_EQ(h.State.Usage().at("m"), (TokenUsage{std::numeric_limits<int64_t>::max(), 2, 0, 0}));
}

// RunModel is the model name known from the run, used when the line itself names none. Want lists
// counts as input, output, cache read, cache creation.
struct ResultUsageCase {
  std::string Name;
  std::string Line;
  std::string RunModel;
  std::map<std::string, TokenUsage> Want;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name on a failure
// instead of the bytes of the struct.
void PrintTo(const ResultUsageCase& c, std::ostream* os) { *os << c.Name; }

class ClaudeResultUsageTest : public ::testing::TestWithParam<ResultUsageCase> {};

TEST_P(ClaudeResultUsageTest, Table) {
  const auto& c = GetParam();
  auto line = DecodeSDKMessage(c.Line);
  // A line that fails to decode must stop the test here, since the next statement dereferences it.
  ASSERT_TRUE(line);
  EXPECT_EQ(ClaudeResultUsage(*line, c.RunModel), c.Want);
}

// "usage" is filed under the line's model, or else under the run model; with neither name it is
// dropped. Counts that are all zero give no entry. In the last case "modelUsage" has just a count
// of -1, which yields nothing usable, so the 3 input tokens from "usage" are taken and filed under
// "run".
INSTANTIATE_TEST_SUITE_P(
    Cases, ClaudeResultUsageTest,
    ::testing::Values(
        ResultUsageCase{"NothingReported", R"({"type":"result"})", "run", {}},
        ResultUsageCase{"UsageUnderLineModel",
                        R"({"type":"result","model":"m","usage":{"output_tokens":4}})",
                        "run",
                        {{"m", {0, 4, 0, 0}}}},
        ResultUsageCase{
            "UsageUnderRunModel",
            R"({"type":"result","usage":{"input_tokens":1,"cache_read_input_tokens":2}})",
            "run",
            {{"run", {1, 0, 2, 0}}}},
        ResultUsageCase{
            "UsageWithoutAnyModel", R"({"type":"result","usage":{"input_tokens":1}})", "", {}},
        ResultUsageCase{"AllZeroUsage", R"({"type":"result","model":"m","usage":{}})", "run", {}},
        ResultUsageCase{"ZeroModelUsageFallsBackToUsage",
                        R"({"type":"result","modelUsage":{"m":{"inputTokens":-1}},
                            "usage":{"input_tokens":3}})",
                        "run",
                        {{"run", {3, 0, 0, 0}}}}),
    [](const auto& info) { return info.param.Name; });

// An Earlier of nullopt means that the session's total before this run is unknown, which is not
// the same as a known total that can be subtracted.
struct ResumedUsageCase {
  std::string Name;
  std::string Line;
  std::optional<std::map<std::string, TokenUsage>> Earlier;
  std::string RunModel;
  std::map<std::string, TokenUsage> Want;
};
void PrintTo(const ResumedUsageCase& c, std::ostream* os) { *os << c.Name; }

class ClaudeResumedRunUsageTest : public ::testing::TestWithParam<ResumedUsageCase> {};

// A resumed run's "modelUsage" counts the whole session; "usage" this run alone.
TEST_P(ClaudeResumedRunUsageTest, Table) {
  const auto& c = GetParam();
  Harness h({"claude", true, true}, c.RunModel);
  // Set before any line is fed, because the result line's counts are worked out against this
  // earlier total.
  h.State.SetResumed(c.Earlier);
  // The assistant line's count stands when the result line gives nothing better.
  h.Feed({R"({"type":"assistant","message":{"model":"a","usage":{"input_tokens":1}}})", c.Line});
  EXPECT_EQ(h.State.Usage(), c.Want);
}

// The session total for x is 50 in, 25 out and 7 cache reads, while this run alone used 20 and 10.
// The figures differ so that a test can tell which of the two was taken.
constexpr const char* kResumedLine =
    R"({"type":"result","usage":{"input_tokens":20,"output_tokens":10},
        "modelUsage":{"x":{"inputTokens":50,"outputTokens":25,"cacheReadInputTokens":7}}})";

// With a usable earlier total, x gives 50-30=20 and 25-15=10, y is new and keeps 3, and z gives
// 9-9=0 and vanishes. An unknown total, a count that would go negative (50 against 60) or an
// earlier model absent from the new total makes "usage" count instead. That goes under x when x is
// the one model listed; with several listed, under the line's model, or else the run model.
// Without "usage", the assistant line's count of 1 for "a" remains.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClaudeResumedRunUsageTest,
    ::testing::Values(
        ResumedUsageCase{
            "TotalLessEarlierTotal",
            R"({"type":"result","usage":{"input_tokens":20,"output_tokens":10},
                             "modelUsage":{"x":{"inputTokens":50,"outputTokens":25},
                                           "y":{"outputTokens":3},
                                           "z":{"inputTokens":9}}})",
            std::map<std::string, TokenUsage>{{"x", {30, 15, 0, 0}}, {"z", {9, 0, 0, 0}}},
            "run",
            {{"x", {20, 10, 0, 0}}, {"y", {0, 3, 0, 0}}}},
        ResumedUsageCase{"EarlierTotalUnknownTakesUsageUnderTheOneModel",
                         kResumedLine,
                         std::nullopt,
                         "run",
                         {{"x", {20, 10, 0, 0}}}},
        ResumedUsageCase{"CountBelowEarlierTotalTakesUsage",
                         kResumedLine,
                         std::map<std::string, TokenUsage>{{"x", {60, 0, 0, 0}}},
                         "run",
                         {{"x", {20, 10, 0, 0}}}},
        ResumedUsageCase{"ModelMissingFromTotalTakesUsage",
                         kResumedLine,
                         std::map<std::string, TokenUsage>{{"w", {1, 0, 0, 0}}},
                         "run",
                         {{"x", {20, 10, 0, 0}}}},
        ResumedUsageCase{"LineModelNamesTheUsage",
                         R"({"type":"result","model":"m","usage":{"input_tokens":2},
                             "modelUsage":{"x":{"inputTokens":50},"y":{"inputTokens":5}}})",
                         std::nullopt,
                         "run",
                         {{"m", {2, 0, 0, 0}}}},
        ResumedUsageCase{"SeveralModelsWithoutLineModelTakeTheRunModel",
                         R"({"type":"result","usage":{"input_tokens":2},
                             "modelUsage":{"x":{"inputTokens":50},"y":{"inputTokens":5}}})",
                         std::nullopt,
                         "run",
                         {{"run", {2, 0, 0, 0}}}},
        ResumedUsageCase{"NoUsageLeavesTheAssistantCount",
                         R"({"type":"result","modelUsage":{"x":{"inputTokens":50}}})",
                         std::nullopt,
                         "run",
                         {{"a", {1, 0, 0, 0}}}}),
    [](const auto& info) { return info.param.Name; });

TEST(StreamState, SessionTotalIsTheResultLinesModelUsage) {
  Harness h;
  h.State.SetResumed(std::nullopt);
  h.Feed({kResumedLine});
  // SessionTotal is the unreduced figure for the whole session, 50, 25 and 7, even though the
  // run's own "usage" says 20 and 10. A later resumed run needs such a total to subtract from.
  EXPECT_EQ(h.State.SessionTotal(), (std::map<std::string, TokenUsage>{{"x", {50, 25, 7, 0}}}));
}

TEST(StreamState, ResultLineOwnsSessionAndFailure) {
  Harness h;
  h.Feed({R"({"type":"system","session_id":"S1"})",
          R"({"type":"assistant","message":{"content":[{"type":"text","text":"partial"}]}})",
          R"({"type":"result","is_error":true,"result":""})"});
  EXPECT_EQ(h.State.SessionID(), "");  // even an empty id replaces the earlier one
  // The is_error flag alone makes the run failed; the error text stays empty because the result
  // text is empty.
  EXPECT_EQ(h.State.Status(), "failed");
  EXPECT_EQ(h.State.Error(), "");
  // An empty result text does not replace the output, so the assistant's partial text survives.
  EXPECT_EQ(h.State.Output(), "partial");
}

// Assistant text of more than one megabyte is joined in order; a result text replaces what came
// before it, and text after it is appended; TakeOutput hands the whole of it over once.
TEST(StreamState, OutputJoinsTextAcrossPiecesAndResult) {
  Harness h;
  auto text_line = [](const std::string& text) {
    // json::array keeps the single block inside a list, which is the shape that message content
    // has.
    return json({{"type", "assistant"},
                 {"message", {{"content", json::array({{{"type", "text"}, {"text", text}}})}}}})
        .dump();
  };
  std::string want;
  for (int i = 0; i < 300; ++i) {
    // The leading number makes each piece distinct, so a lost or swapped piece shows up in the
    // comparison. 300 pieces of just over 5000 bytes come to about 1.5 million.
    std::string text = std::to_string(i) + ":" + std::string(5000, static_cast<char>('a' + i % 26));
    want += text;
    h.State.HandleLine(text_line(text));
  }
  // Guards the test's own premise: shrinking the loop or the pieces below 1048576 bytes fails
  // here.
  ASSERT_GT(want.size(), size_t{1} << 20);
  // Output only reads, so TakeOutput on the next line still gets the full text; after that the
  // output is empty.
  EXPECT_EQ(h.State.Output(), want);
  EXPECT_EQ(h.State.TakeOutput(), want);
  EXPECT_EQ(h.State.Output(), "");

  h.Feed({R"({"type":"assistant","message":{"content":[{"type":"text","text":"before"}]}})",
          R"({"type":"result","result":"final"})"});
  h.State.HandleLine(text_line(" after"));
  EXPECT_EQ(h.State.Output(), "final after");
  EXPECT_EQ(h.State.TakeOutput(), "final after");
}

// Raw is the JSON text of a tool result's content, not a whole stream line.
struct AsyncCase {
  std::string Name;
  std::string Raw;
  bool Want;
};
void PrintTo(const AsyncCase& c, std::ostream* os) { *os << c.Name; }

class AsyncLaunchTest : public ::testing::TestWithParam<AsyncCase> {};

TEST_P(AsyncLaunchTest, Table) {
  EXPECT_EQ(ClaudeToolResultHasAsyncLaunch(std::string_view(GetParam().Raw)), GetParam().Want);
}

// The marker counts in the top object, in an element of a top-level list, or in an element of the
// object's "content" list; elements of other types, such as 1, are passed over. It does not count
// when "content" is itself an object, nor inside a string that holds JSON text. Empty or
// undecodable text gives false.
INSTANTIATE_TEST_SUITE_P(
    Cases, AsyncLaunchTest,
    ::testing::Values(
        AsyncCase{"Empty", "", false}, AsyncCase{"Undecodable", "{", false},
        AsyncCase{"Object", R"({"status":"async_launched"})", true},
        AsyncCase{"OtherStatus", R"({"status":"done"})", false},
        AsyncCase{"NestedContent", R"({"content":[{"type":"text"},{"status":"async_launched"}]})",
                  true},
        AsyncCase{"NestedNotArray", R"({"content":{"status":"async_launched"}})", false},
        AsyncCase{"Array", R"([1,{"status":"async_launched"}])", true},
        AsyncCase{"JsonString", R"("{\"status\":\"async_launched\"}")", false}),
    [](const auto& info) { return info.param.Name; });

TEST(StreamState, AsyncLaunchIsDetectedOnlyForClaude) {
  const char* line =
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"c",
          "content":{"status":"async_launched"}}]}})";
  Harness claude;
  claude.Feed({line});
  EXPECT_TRUE(claude.State.AsyncLaunch());
  // The same line, with the marker in plain view, leaves the flag unset under this flavor.
  Harness codebuddy({"codebuddy", false, false});
  codebuddy.Feed({line});
  EXPECT_FALSE(codebuddy.State.AsyncLaunch());
}

// Request is raw JSON for the "request" member; an empty string leaves the member out altogether.
struct ControlCase {
  std::string Name;
  StreamFlavor Flavor;
  std::string Request;
  std::optional<json> WantInput;  // nullopt: nothing written
};
void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.Name; }

class ControlRequestTest : public ::testing::TestWithParam<ControlCase> {};

TEST_P(ControlRequestTest, AnswersAllowWithTheInput) {
  const auto& c = GetParam();
  Harness h(c.Flavor);
  // The line is spliced together as text so that a case can supply null, a string or no request at
  // all.
  std::string line = R"({"type":"control_request","request_id":"r1")";
  if (!c.Request.empty()) line += R"(,"request":)" + c.Request;
  line += "}";
  h.Feed({line});
  if (!c.WantInput) {
    EXPECT_THAT(h.Written, IsEmpty());
    return;
  }
  ASSERT_EQ(h.Written.size(), 1u);
  ASSERT_TRUE(h.Written[0].ends_with("\n"));
  // The first line break is also the last character, so the answer is exactly one line.
  EXPECT_EQ(h.Written[0].find('\n'), h.Written[0].size() - 1);
  // The answer repeats the request's id, which ties it to the request, and returns the input to
  // use under updatedInput.
  json want = {{"type", "control_response"},
               {"response",
                {{"subtype", "success"},
                 {"request_id", "r1"},
                 {"response", {{"behavior", "allow"}, {"updatedInput", *c.WantInput}}}}}};
  EXPECT_EQ(json::parse(h.Written[0]), want);
}

const StreamFlavor kClaude{"claude", true, true};
const StreamFlavor kCodebuddy{"codebuddy", false, false};

// A boolean true for run_in_background becomes false under kClaude and stays true under
// kCodebuddy; the string "true" is left alone. Input that is not an object is answered with an
// empty object, and so is a null request. A request that is a string, or is missing, gets no
// answer.
INSTANTIATE_TEST_SUITE_P(
    Cases, ControlRequestTest,
    ::testing::Values(ControlCase{"ForegroundForced", kClaude,
                                  R"({"subtype":"can_use_tool","tool_name":"Bash",
                        "input":{"command":"x","run_in_background":true}})",
                                  json{{"command", "x"}, {"run_in_background", false}}},
                      ControlCase{"StringTrueUnchanged", kClaude,
                                  R"({"tool_name":"Bash","input":{"run_in_background":"true"}})",
                                  json{{"run_in_background", "true"}}},
                      ControlCase{"CodebuddyLeavesBackgroundOn", kCodebuddy,
                                  R"({"tool_name":"Bash","input":{"run_in_background":true}})",
                                  json{{"run_in_background", true}}},
                      ControlCase{"InputNotAnObject", kClaude, R"({"input":[1,2]})",
                                  json::object()},
                      ControlCase{"NullRequest", kClaude, "null", json::object()},
                      ControlCase{"RequestNotAnObject", kClaude, R"("x")", std::nullopt},
                      ControlCase{"NoRequest", kClaude, "", std::nullopt}),
    [](const auto& info) { return info.param.Name; });

TEST(StreamState, ForcedForegroundIsLoggedAndWriteFailureIsOnlyAWarning) {
  Harness h;
  h.Feed({R"({"type":"control_request","request_id":"r1",
              "request":{"tool_name":"Bash","input":{"run_in_background":true}}})"});
  EXPECT_THAT(h.Log.Text(), HasSubstr("claude: forced foreground tool execution"));
  EXPECT_THAT(h.Log.Text(), HasSubstr("request_id=r1"));
  EXPECT_THAT(h.Log.Text(), HasSubstr("tool=Bash"));
  // Set by hand, as no result line has come; the next answer's write now fails.
  h.InputClosed = true;
  h.Feed({R"({"type":"control_request","request_id":"r2","request":{}})"});
  EXPECT_THAT(h.Log.Text(), HasSubstr("claude: failed to write control response"));
  // The first answer alone was recorded. The failed second one left a log entry and did not stop
  // the test's call to Feed.
  EXPECT_EQ(h.Written.size(), 1u);
}

TEST(BuildClaudeInput, IsOneUserLine) {
  auto line = BuildClaudeInput("say \"hi\"\nplease");
  ASSERT_TRUE(line);
  ASSERT_TRUE(line->ends_with("\n"));
  // The line break inside the prompt has to be escaped, or the reader would see two lines where
  // one message is meant.
  EXPECT_EQ(line->find('\n'), line->size() - 1);
  EXPECT_EQ(json::parse(*line), json::parse(R"({"type":"user","message":{"role":"user","content":[
                            {"type":"text","text":"say \"hi\"\nplease"}]}})"));
  // The byte 0xFF never occurs in valid UTF-8. The prompt is still accepted, with the replacement
  // character U+FFFD in place of that byte.
  auto replaced = BuildClaudeInput("bad \xff utf8");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(json::parse(*replaced)["message"]["content"][0]["text"], "bad \uFFFD utf8");
}

}  // namespace
}  // namespace qv::agent::stream
