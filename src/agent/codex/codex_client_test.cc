/*
 * Checks the client against exact wire bytes with no process behind it: the tests play the tool.
 * What the client writes lands in Harness as a list of lines, and what the tool would say is fed
 * in by hand or produced by an answer function while the write is still running. Callbacks only
 * append to lists, so a test feeds lines first and then compares messages, activities and turn
 * ends as a whole. Tests whose request has to stay open run it on a second thread, wait until its
 * line is written, and only then reply, cancel or end the process.
 */
#include "agent/codex/codex_client.h"

#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/fs.h"
#include "base/text.h"
#include "tests/support/capturing_logger.h"

namespace qv::agent::codex {
namespace {

namespace json = base::json;
using namespace std::chrono_literals;

// A client whose standard input is a list of lines; `answer` may reply to each request at once.
struct Harness {
  using AnswerFn = std::function<std::optional<json::Value>(const std::string& method,
                                                            const json::Value& params)>;
  // The client's constructor reads Log and takes a lambda over this harness, so Client is declared
  // last: the members it uses are built before it and destroyed after it. A null clock leaves the
  // client on the real one.
  explicit Harness(AnswerFn a = nullptr, base::Clock* clock = nullptr)
      : Answer(std::move(a)),
        Client(
            Config{"", {}, Log.Logger()},
            [this](std::string_view line) -> base::Status { return Write(line); }, clock) {
    // The three callbacks append without taking Mu. They run on whichever thread feeds the line,
    // so a test must read these lists from that thread or after joining it.
    Client.OnMessage = [this](Message m) { Messages.push_back(std::move(m)); };
    Client.OnSemanticActivity = [this](const std::string& a) { Activities.push_back(a); };
    Client.OnTurnDone = [this](bool interrupted) { Done.push_back(interrupted); };
  }

  // Stands in for the tool's standard input. A failed write returns before the line is recorded,
  // so Lines holds successful writes only and its indexes can fall behind the request ids.
  base::Status Write(std::string_view line) {
    if (FailWrites) return base::Fail(Error::New("broken pipe"));
    std::optional<json::Value> reply;
    {
      // The lock ends before the answer is produced: HandleLine may make the client write again,
      // and that nested call would lock Mu a second time on the same thread.
      std::lock_guard lk(Mu);
      Lines.emplace_back(line);
      Cv.notify_all();
    }
    auto msg = json::Parse(line);
    // Only a line with both a method and an id is a request that expects a reply. Notifications
    // have no id, and the client's answers to the tool have no method, so neither reaches Answer.
    if (Answer && msg && msg->contains("method") && msg->contains("id")) {
      if (auto r = Answer((*msg)["method"], (*msg)["params"])) {
        json::Value out = *r;
        // The id is copied from the request, so an answer function supplies just the result or
        // error member. The reply is handled before Write returns, on the requesting thread;
        // Request therefore has to register its id before it writes, or it would miss this reply
        // and wait forever.
        out["id"] = (*msg)["id"];
        Client.HandleLine(json::Compact(out));
      }
    }
    return {};
  }

  // Blocks until line i (from 0) has been written and returns a copy, since a later write may
  // reallocate the list. There is no timeout: if the line never comes, the test hangs instead of
  // failing.
  std::string WaitLine(size_t i) {
    std::unique_lock lk(Mu);
    Cv.wait(lk, [&] { return Lines.size() > i; });
    return Lines[i];
  }
  // The parse result is dereferenced unchecked, which relies on the client writing valid JSON.
  json::Value Sent(size_t i) { return *json::Parse(WaitLine(i)); }
  void Feed(std::string_view line) { Client.HandleLine(line); }

  CapturingLogger Log;
  AnswerFn Answer;
  bool FailWrites = false;
  std::mutex Mu;
  std::condition_variable Cv;
  std::vector<std::string> Lines;
  std::vector<Message> Messages;
  std::vector<std::string> Activities;
  std::vector<bool> Done;
  CodexClient Client;
};

TEST(CodexClient, RequestWireBytesAndIds) {
  Harness h([](const std::string&, const json::Value&) {
    return json::Value{{"result", {{"ok", true}}}};
  });
  auto r = h.Client.Request(Context::Background(), "initialize");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, R"({"ok":true})");
  // Bytes are compared, not trees: keys come out sorted, absent params are sent as null, and the
  // line ends with one newline. The notification below has neither an id nor a params key.
  EXPECT_EQ(h.Lines[0],
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"initialize\",\"params\":null}\n");
  h.Client.Notify("initialized");
  EXPECT_EQ(h.Lines[1], "{\"jsonrpc\":\"2.0\",\"method\":\"initialized\"}\n");
  // The failed request still uses up id 2 but leaves no entry in Lines. The next request is
  // therefore at index 2 with id 3, after initialize (index 0, id 1) and the notification (index
  // 1, no id).
  h.FailWrites = true;
  auto failed = h.Client.Request(Context::Background(), "thread/start", {{"b", 1}, {"a", 2}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "write thread/start: broken pipe");
  // A failed write counts as a transport error although the process was never marked as exited.
  EXPECT_TRUE(IsCodexTransportError(failed.error()));
  h.FailWrites = false;
  (void)h.Client.Request(Context::Background(), "x", {{"b", 1}, {"a", 2}});
  // The params were given as b, then a, and are written sorted.
  EXPECT_EQ(h.Lines[2],
            "{\"id\":3,\"jsonrpc\":\"2.0\",\"method\":\"x\",\"params\":{\"a\":2,\"b\":1}}\n");
}

TEST(CodexClient, ErrorReplyAndLateReply) {
  Harness h;
  std::jthread t([&] {
    auto r = h.Client.Request(Context::Background(), "turn/start");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "turn/start: busy (code=-32000)");
    EXPECT_FALSE(IsCodexTransportError(r.error()));
  });
  // Once the line is visible the request is pending under id 1, so the reply below cannot arrive
  // too early and be dropped.
  h.WaitLine(0);
  // Both members: the error wins.
  h.Feed(R"({"id":1,"result":{},"error":{"code":-32000,"message":"busy"}})");
  t.join();

  // The second request gets id 2 and is cancelled after it is written, which leaves its reply to
  // arrive with nobody waiting.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::jthread t2([&, ctx = ctx] {
    auto r = h.Client.Request(ctx, "slow");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::kErrCanceled));
  });
  h.WaitLine(1);
  cancel();
  t2.join();
  h.Feed(R"({"id":2,"result":{}})");  // late: ignored
  // An id given as text does not match the numeric id 2. These last lines have no expectation of
  // their own: the client has to ignore them without crashing or blocking.
  h.Feed(R"({"id":"2","result":{}})");
  h.Feed("not json");
}

TEST(CodexClient, ProcessExitFailsPendingAndRefusesLater) {
  Harness h;
  // Written by the second thread and read only after the join, so it needs no lock.
  std::optional<base::Result<std::string>> got;
  std::jthread t([&] { got = h.Client.Request(Context::Background(), "initialize"); });
  h.WaitLine(0);
  // The wrapped error replaces the message text but still matches kErrCodexProcessExited, which is
  // how IsCodexTransportError recognises it below.
  auto cause = Wrapf(Error::Of(kErrCodexProcessExited), "{}: read: boom", "codex process exited");
  h.Client.MarkProcessExited(cause);
  // Called without an error, this would record the plain exit error; the later request shows that
  // the first cause is kept.
  h.Client.MarkProcessExited();  // a second end changes nothing
  t.join();
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().Message(), "codex process exited: read: boom");
  EXPECT_TRUE(IsCodexTransportError(got->error()));
  auto later = h.Client.Request(Context::Background(), "thread/start");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Message(), "codex process exited: read: boom");
  // The refused request fails before the write, so the count stays at the one line sent before the
  // exit.
  EXPECT_EQ(h.Lines.size(), 1u);  // nothing written after the exit
  EXPECT_FALSE(IsCodexTransportError(std::nullopt));
}

TEST(CodexClient, AnswersTheToolsRequests) {
  Harness h;
  // The tool numbers its requests from 0 and may use strings: the id comes back verbatim and a
  // request is never taken for a reply to the client's own id 0 or 1.
  h.Feed(R"({"id":0,"method":"execCommandApproval","params":{}})");
  h.Feed(R"({"id":"a-1","method":"applyPatchApproval","params":{}})");
  // This id equals the client's own first id; the method member is what marks the line as a
  // request. The item/ approvals are answered with "accept", the two older-style methods above
  // with "approved".
  h.Feed(R"({"id":1,"method":"item/commandExecution/requestApproval","params":{}})");
  // A request without params is accepted just the same.
  h.Feed(R"({"id":2,"method":"item/fileChange/requestApproval"})");
  h.Feed(R"({"id":3,"method":"mcpServer/elicitation/request","params":{}})");
  // Three outcomes in one request: fileSystem is granted as asked, network is left out because it
  // is null, and shell is dropped with a warning because it is not a handled key.
  h.Feed(
      R"({"id":4,"method":"item/permissions/requestApproval","params":{"permissions":{"fileSystem":{"write":["/w"]},"network":null,"shell":true}}})");
  // Params that are not an object still get a well-formed answer that grants nothing, so the tool
  // is not left waiting.
  h.Feed(R"({"id":5,"method":"item/permissions/requestApproval","params":"bad"})");
  // A method the client does not handle gets error -32601 and also becomes the turn's error. The
  // second one below is answered too, but does not replace the first text.
  h.Feed(R"({"id":6,"method":"account/login"})");
  h.Feed(R"({"id":7,"method":"other/thing"})");
  std::vector<std::string> want = {
      R"({"id":0,"jsonrpc":"2.0","result":{"decision":"approved"}})",
      R"({"id":"a-1","jsonrpc":"2.0","result":{"decision":"approved"}})",
      R"({"id":1,"jsonrpc":"2.0","result":{"decision":"accept"}})",
      R"({"id":2,"jsonrpc":"2.0","result":{"decision":"accept"}})",
      R"({"id":3,"jsonrpc":"2.0","result":{"_meta":null,"action":"accept","content":null}})",
      R"({"id":4,"jsonrpc":"2.0","result":{"permissions":{"fileSystem":{"write":["/w"]}},"scope":"turn"}})",
      R"({"id":5,"jsonrpc":"2.0","result":{"permissions":{},"scope":"turn"}})",
      R"({"error":{"code":-32601,"message":"unsupported codex app-server request: account/login"},"id":6,"jsonrpc":"2.0"})",
      R"({"error":{"code":-32601,"message":"unsupported codex app-server request: other/thing"},"id":7,"jsonrpc":"2.0"})",
  };
  // Must stop the test on a mismatch, since the loop below indexes Lines by the length of want. No
  // waiting is needed: answers are written inside Feed.
  ASSERT_EQ(h.Lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(h.Lines[i], want[i] + "\n");
  // The first turn error stays.
  EXPECT_EQ(h.Client.GetTurnError(), "unsupported codex app-server request: account/login");
  h.Client.SetTurnError("");
  EXPECT_TRUE(h.Log.Records().Has(base::log::Level::kWarn,
                                  "codex: dropping unrecognized permission keys from approval "
                                  "request; add explicit handling if the app-server protocol "
                                  "expanded",
                                  "keys", "shell"));
}

TEST(CodexNotifications, FamilyLatch) {
  Harness raw;
  raw.Feed(R"({"method":"error","params":{"message":"early","willRetry":false}})");  // dropped
  // Selects the raw notification family; the error line before it came while the family was still
  // unknown.
  raw.Feed(R"({"method":"thread/started","params":{}})");
  // An error that will be retried is reported as activity only: it neither sets the turn error nor
  // ends the turn.
  raw.Feed(R"({"method":"error","params":{"error":{"message":"quota"},"willRetry":true}})");
  EXPECT_EQ(raw.Activities, std::vector<std::string>{"error:retry"});
  EXPECT_EQ(raw.Client.GetTurnError(), "");
  EXPECT_TRUE(raw.Done.empty());
  // Without willRetry the error is final. The text may sit directly in params, as here, or in a
  // nested error object, as above. The turn ends with interrupted false, so the failure shows only
  // in the turn error.
  raw.Feed(R"({"method":"error","params":{"message":"fatal"}})");
  EXPECT_EQ(raw.Client.GetTurnError(), "fatal");
  EXPECT_EQ(raw.Done, std::vector<bool>{false});

  // The legacy family takes over even after a raw notification was handled. From the first
  // codex/event line on, raw lines are ignored: turn/completed adds nothing to Done, whose single
  // entry comes from turn_aborted.
  Harness legacy;
  legacy.Feed(R"({"method":"turn/started","params":{"turn":{"id":"t"}}})");
  legacy.Feed(R"({"method":"codex/event/task_started","params":{"msg":{"type":"task_started"}}})");
  legacy.Feed(R"({"method":"turn/completed","params":{"turn":{"id":"t","status":"completed"}}})");
  legacy.Feed(
      R"({"method":"codex/event","params":{"msg":{"type":"exec_command_begin","call_id":"c","command":"ls"}}})");
  legacy.Feed(R"({"method":"codex/event","params":{"msg":{"type":"turn_aborted"}}})");
  ASSERT_EQ(legacy.Messages.size(), 3u);  // raw status, legacy status, tool-use
  EXPECT_EQ(legacy.Messages[2].Tool, "exec_command");
  EXPECT_EQ(legacy.Messages[2].Input, json::Value({{"command", "ls"}}));
  EXPECT_EQ(legacy.Done, std::vector<bool>{true});
}

TEST(CodexNotifications, TurnEndings) {
  Harness h;
  h.Client.SetThreadID("th");
  // An empty text is enough: the final_answer phase is what ends a turn, and only after a turn
  // start was seen.
  h.Feed(
      R"({"method":"item/completed","params":{"threadId":"th","item":{"type":"agentMessage","text":"","phase":"final_answer"}}})");
  EXPECT_TRUE(h.Done.empty());  // no turn start seen yet
  h.Feed(R"({"method":"turn/started","params":{"threadId":"th","turn":{"id":"t1"}}})");
  EXPECT_EQ(h.Client.GetTurnID(), "t1");
  // A turn of another thread must not replace the current turn id, or later checks against that id
  // would use the wrong turn.
  h.Feed(R"({"method":"turn/started","params":{"threadId":"other","turn":{"id":"t9"}}})");
  EXPECT_EQ(h.Client.GetTurnID(), "t1");
  // The final answer, the idle status and the first completion of t1 each report the end, so
  // OnTurnDone can fire several times for one turn and its receiver has to cope with that.
  h.Feed(
      R"({"method":"item/completed","params":{"threadId":"th","item":{"type":"agentMessage","text":"","phase":"final_answer"}}})");
  h.Feed(
      R"({"method":"thread/status/changed","params":{"threadId":"th","status":{"type":"idle"}}})");
  h.Feed(
      R"({"method":"turn/completed","params":{"threadId":"th","turn":{"id":"t1","status":"completed","usage":{"input_tokens":1000,"cached_input_tokens":800,"output_tokens":50}}}})");
  // A repeat of t1 is dropped whole: it adds no entry to Done, and its 1000 input tokens are not
  // counted again.
  h.Feed(
      R"({"method":"turn/completed","params":{"threadId":"th","turn":{"id":"t1","status":"completed","usage":{"input_tokens":1000}}}})");
  // The two completions from here on carry no turn id, so they cannot be matched to a finished
  // turn and both count.
  h.Feed(
      R"({"method":"turn/completed","params":{"threadId":"th","turn":{"status":"interrupted"}}})");
  h.Feed(
      R"({"method":"turn/completed","params":{"threadId":"th","turn":{"status":"failed","usage":{"input_tokens":0,"prompt_tokens":120,"cache_read_tokens":500}}}})");
  EXPECT_EQ(h.Done, (std::vector<bool>{false, false, false, true, false}));
  EXPECT_EQ(h.Client.GetTurnError(), "codex turn failed");
  // Fields are input, output, cache read, cache write. The first completion gives 1000 - 800 = 200
  // input and 50 output; the last has more cached than input tokens, so its input is held at 0
  // instead of lowering the sum. Cache reads add up to 800 + 500 = 1300.
  EXPECT_EQ(h.Client.Usage(), (TokenUsage{200, 50, 1300, 0}));
  EXPECT_FALSE(h.Client.UsageFromTokenUpdates());
}

// Deltas are read in one pass; the shapes that pass hands back must come out as the tree reads
// them.
TEST(CodexNotifications, DeltasOfEveryShape) {
  // Lines are fed in order to a fresh client on thread thr-1. Activities is the complete expected
  // list, so an empty one means that the lines were dropped or were not notifications.
  struct Case {
    std::string Name;
    std::vector<std::string> Lines;
    std::vector<std::string> Activities;
  };
  // No thread/started comes first in these cases: an item/ notification is enough by itself to
  // select the raw family.
  const std::string delta =
      R"({"method":"item/agentMessage/delta","params":{"threadId":"thr-1","delta":"x"}})";
  // A missing or non-text threadId is treated as the run's own thread; only a text that differs
  // from thr-1 drops the line. Without an item the activity ends in "unknown"; with one it names
  // the item's type and id.
  const Case cases[] = {
      {"own thread", {delta}, {"item/agentMessage/delta:unknown"}},
      {"no thread",
       {R"({"method":"item/x/delta","params":{"delta":{"a":[1,{}]}}})"},
       {"item/x/delta:unknown"}},
      {"other thread",
       {R"({"method":"item/agentMessage/delta","params":{"threadId":"thr-2","delta":"x"}})"},
       {}},
      {"thread given twice, the last counts",
       {R"({"method":"item/d","params":{"threadId":"thr-2","threadId":"thr-1"}})"},
       {"item/d:unknown"}},
      {"thread not text", {R"({"method":"item/d","params":{"threadId":7}})"}, {"item/d:unknown"}},
      {"params not an object", {R"({"method":"item/d","params":[1]})"}, {"item/d:unknown"}},
      {"with an item",
       {R"({"method":"item/d","params":{"item":{"type":"t","id":"i"}}})"},
       {"item/d:t:i"}},
      {"trailing text ignored", {delta + " tail"}, {"item/agentMessage/delta:unknown"}},
      {"a request is no delta", {R"({"id":1,"method":"item/d","params":{}})"}, {}},
      {"after the legacy protocol",
       {R"({"method":"codex/event","params":{"msg":{"type":"agent_message","message":"m"}}})",
        delta},
       {}},
  };
  for (const auto& c : cases) {
    Harness h;
    h.Client.SetThreadID("thr-1");
    for (const auto& line : c.Lines) h.Feed(line);
    EXPECT_EQ(h.Activities, c.Activities) << c.Name;
  }
}

TEST(CodexNotifications, ItemsAndActivity) {
  // Declared before the harness because the client keeps a reference to it.
  base::FakeClock clock;
  Harness h(nullptr, &clock);
  h.Feed(
      R"({"method":"item/started","params":{"item":{"type":"mcpToolCall","id":"m1","server":"docs","tool":"search"}}})");
  clock.Advance(25s);
  h.Feed(
      R"({"method":"item/started","params":{"item":{"type":"commandExecution","id":"c1","command":"make"}}})");
  clock.Advance(5s);
  auto [busy, age] = h.Client.InFlightToolState();
  EXPECT_TRUE(busy);
  // The age is that of the oldest open call: m1 started at 0 s and c1 at 25 s, so at 30 s the
  // answer is 30 s and not 5 s.
  EXPECT_EQ(age, 30s);
  h.Feed(
      R"({"method":"item/completed","params":{"item":{"type":"mcpToolCall","id":"m1","tool":"search","result":{"a":[1]}}}})");
  h.Feed(
      R"({"method":"item/completed","params":{"item":{"type":"commandExecution","id":"c1","aggregatedOutput":"ok"}}})");
  // A call without an id cannot be matched to its completion, so it is not tracked: the in-flight
  // check below is false although this call never completes. It still produces a message and an
  // activity, the latter without the id part.
  h.Feed(R"({"method":"item/started","params":{"item":{"type":"mcpToolCall","id":""}}})");
  h.Feed(R"({"method":"item/completed","params":{"item":{"type":"reasoning","id":"r1"}}})");
  h.Feed(R"({"method":"item/agentMessage/delta","params":{"delta":"x"}})");
  EXPECT_FALSE(h.Client.InFlightToolState().first);
  EXPECT_EQ(h.Activities, (std::vector<std::string>{
                              "item/started:mcpToolCall:m1", "item/started:commandExecution:c1",
                              "item/completed:mcpToolCall:m1", "item/completed:commandExecution:c1",
                              "item/started:mcpToolCall", "item/completed:reasoning:r1",
                              "item/agentMessage/delta:unknown"}));
  // Two starts, two completions and the start without an id make five. The reasoning item and the
  // delta are reported as activity only.
  ASSERT_EQ(h.Messages.size(), 5u);
  // The tool name is server and tool joined by a dot, the tool alone when no server is given, and
  // "mcp" when both are missing. A structured result becomes compact JSON text.
  EXPECT_EQ(h.Messages[0].Tool, "docs.search");
  EXPECT_EQ(h.Messages[1].Input, json::Value({{"command", "make"}}));
  EXPECT_EQ(h.Messages[2].Tool, "search");
  EXPECT_EQ(h.Messages[2].Output, R"({"a":[1]})");
  EXPECT_EQ(h.Messages[3].Output, "ok");
  EXPECT_EQ(h.Messages[4].Tool, "mcp");
}

// The arrays hold input, cached input, cache write and output, in that order. total is the running
// sum of the thread, last the share of the latest model call.
std::string UsageLine(const char* thread, const char* turn, std::array<int, 4> total,
                      std::array<int, 4> last) {
  auto obj = [](std::array<int, 4> v) {
    return json::Value{{"inputTokens", v[0]},
                       {"cachedInputTokens", v[1]},
                       {"cacheWriteInputTokens", v[2]},
                       {"outputTokens", v[3]}};
  };
  return json::Compact(
      json::Value{{"method", "thread/tokenUsage/updated"},
                  {"params",
                   {{"threadId", thread},
                    {"turnId", turn},
                    {"tokenUsage", {{"total", obj(total)}, {"last", obj(last)}}}}}});
}

TEST(CodexNotifications, TokenUsageUpdatesCountThisTurnOnly) {
  Harness h;
  h.Client.SetThreadID("th");
  // Has no turn id, so the turn id stays unknown while the replayed figures arrive.
  h.Feed(R"({"method":"turn/started","params":{}})");
  // A resumed thread replays its previous turn before this turn's id is known.
  h.Feed(UsageLine("th", "old", {5000, 1000, 0, 200}, {900, 100, 0, 20}));
  h.Client.SetTurnID("t1");
  h.Feed(UsageLine("th", "old", {5000, 1000, 0, 200}, {900, 100, 0, 20}));
  // The turn id fits but the thread does not; both have to match before an update counts.
  h.Feed(UsageLine("other", "t1", {9, 9, 9, 9}, {9, 9, 9, 9}));
  EXPECT_FALSE(h.Client.UsageFromTokenUpdates());
  // Two model calls in the turn of a thread (a fork, say) that already had totals.
  h.Feed(UsageLine("th", "t1", {6000, 1200, 10, 300}, {1000, 200, 10, 100}));
  // The turn's usage is the latest total minus that baseline, so intermediate updates need not be
  // added up: 6500 - 5000 = 1500 input and 400 - 200 = 200 output.
  h.Feed(UsageLine("th", "t1", {6500, 1300, 30, 400}, {500, 100, 20, 100}));
  // Once updates were seen, completion reports no longer matter: these 77 tokens would otherwise
  // count the same work twice.
  h.Feed(
      R"({"method":"turn/completed","params":{"turn":{"id":"t1","usage":{"input_tokens":77}}}})");
  EXPECT_TRUE(h.Client.UsageFromTokenUpdates());
  // input 1500 less cached 300; cache write 30; output 200.
  EXPECT_EQ(h.Client.Usage(), (TokenUsage{1200, 200, 300, 30}));
}

// Counts beyond the int64 range (floats such as 1e300, 2^64-1) and sums or differences of counts
// that overflow are held at the range's ends instead of wrapping or being converted undefined.
TEST(CodexNotifications, OutOfRangeTokenCountsSaturate) {
  auto lines = base::fs::ReadFile(std::string(QV_SOURCE_DIR) +
                                  "/tests/fixtures/codex/usage_out_of_range.jsonl");
  ASSERT_TRUE(lines);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  auto feed_all = [&](Harness& h) {
    for (auto line : base::text::Split(*lines, "\n")) {
      // The client expects non-empty lines, and splitting a text that ends in a newline leaves an
      // empty last piece.
      if (!line.empty()) h.Feed(line);
    }
  };
  // This client has neither a thread id nor a turn id; the one below has both. The same lines
  // therefore take different paths, and the output total is kMax here but 0 there.
  Harness completions;
  feed_all(completions);
  EXPECT_EQ(completions.Client.Usage(), (TokenUsage{kMax, kMax, 0, 0}));

  Harness updates;
  updates.Client.SetThreadID("th");
  updates.Client.SetTurnID("t1");
  feed_all(updates);
  EXPECT_EQ(updates.Client.Usage(), (TokenUsage{kMax, 0, 0, 0}));
}

// A responder for the thread requests; refuses the methods in `refuse`.
Harness::AnswerFn Threads(std::set<std::string> refuse, std::string transport = "") {
  return [refuse, transport](const std::string& method,
                             const json::Value& params) -> std::optional<json::Value> {
    if (method == transport) return std::nullopt;
    // Checked before the normal answers, so a refused method fails with an error reply. That is
    // not a transport error, which is what lets the fallbacks run.
    if (refuse.count(method)) {
      return json::Value{{"error", {{"code", -32600}, {"message", "no"}}}};
    }
    if (method == "thread/start") return json::Value{{"result", {{"thread", {{"id", "new"}}}}}};
    if (method == "thread/resume" || method == "thread/fork") {
      // Echoes the requested id, so a fork also comes back as the source thread. Tests tell a fork
      // from a resume by the method sent and by Resumed, not by the id.
      return json::Value{{"result", {{"thread", {{"id", params["threadId"]}}}}}};
    }
    return json::Value{{"result", json::Value::object()}};
  };
}

// Reads Lines without the lock, which is fine as long as the requests ran on the calling thread or
// that thread was joined.
std::vector<std::string> Methods(Harness& h) {
  std::vector<std::string> out;
  for (const auto& l : h.Lines) out.push_back((*json::Parse(l))["method"]);
  return out;
}

TEST(CodexThread, RequestsCarryEveryKey) {
  Harness h(Threads({}));
  // The default permission mode is empty and so counts as unattended, which gives approvalPolicy
  // "never" and sandbox "danger-full-access". Options left unset are sent as null rather than
  // omitted, except cwd, which is sent as an empty text.
  ExecOptions opts;
  opts.ThreadName = "  ";
  opts.ThinkingLevel = "high";
  auto t = h.Client.StartOrResumeThread(Context::Background(), h.Log.Logger(), opts);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Id, "new");
  EXPECT_FALSE(t->Resumed);
  EXPECT_EQ(
      h.Lines[0],
      R"({"id":1,"jsonrpc":"2.0","method":"thread/start","params":{"approvalPolicy":"never","baseInstructions":null,"compactPrompt":null,"config":{"model_reasoning_effort":"high"},"cwd":"","developerInstructions":null,"ephemeral":false,"experimentalRawEvents":false,"includeApplyPatchTool":null,"model":null,"modelProvider":null,"persistExtendedHistory":true,"profile":null,"sandbox":"danger-full-access"}})"
      "\n");
  EXPECT_EQ(h.Lines.size(), 1u);  // a blank thread name is not set

  Harness r(Threads({}));
  opts = {};
  opts.ResumeSessionID = "old";
  // With a mode that is not unattended, both approvalPolicy and sandbox are sent as null.
  opts.PermissionMode = "ask";
  opts.Cwd = "/w";
  opts.Model = "o3";
  t = r.Client.StartOrResumeThread(Context::Background(), r.Log.Logger(), opts);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->Resumed);
  EXPECT_EQ(
      r.Lines[0],
      R"({"id":1,"jsonrpc":"2.0","method":"thread/resume","params":{"approvalPolicy":null,"cwd":"/w","developerInstructions":null,"excludeTurns":true,"model":"o3","sandbox":null,"threadId":"old"}})"
      "\n");

  Harness f(Threads({}));
  // The other options carry over from the resume case. ForkSession turns the same source id into a
  // fork, which is ephemeral and not reported as resumed.
  opts.ForkSession = true;
  opts.SystemPrompt = "sys";
  t = f.Client.StartOrResumeThread(Context::Background(), f.Log.Logger(), opts);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->Resumed);
  EXPECT_EQ(
      f.Lines[0],
      R"({"id":1,"jsonrpc":"2.0","method":"thread/fork","params":{"approvalPolicy":null,"cwd":"/w","developerInstructions":"sys","ephemeral":true,"excludeTurns":true,"model":"o3","sandbox":null,"threadId":"old"}})"
      "\n");
}

TEST(CodexThread, Fallbacks) {
  ExecOptions fork;
  fork.ResumeSessionID = "old";
  fork.ForkSession = true;
  fork.SystemPrompt = "sys";
  fork.ThreadName = "My task";
  Harness h(Threads({"thread/fork"}));
  auto t = h.Client.StartOrResumeThread(Context::Background(), h.Log.Logger(), fork);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Id, "new");
  EXPECT_EQ(Methods(h),
            (std::vector<std::string>{"thread/fork", "thread/start", "thread/name/set"}));
  // The fresh thread that replaces a refused fork stays ephemeral, as the fork would have been.
  // After a refused resume it is not, as checked further down.
  EXPECT_EQ(h.Sent(1)["params"]["ephemeral"], true);
  // The name goes to the thread that was actually opened, not to the source "old".
  EXPECT_EQ(h.Sent(2)["params"], json::Value({{"name", "My task"}, {"threadId", "new"}}));

  ExecOptions resume;
  resume.ResumeSessionID = "old";
  // A blank prompt counts as missing. The fallback to a fresh thread is then refused with an error
  // instead of starting one without instructions.
  resume.SystemPrompt = " ";
  Harness r(Threads({"thread/resume"}));
  t = r.Client.StartOrResumeThread(Context::Background(), r.Log.Logger(), resume);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "codex fresh-session fallback refused: system prompt is missing");

  resume.SystemPrompt = "sys";
  // Refusing the name as well shows that a failed title costs only a warning; the opened thread is
  // still returned.
  Harness r2(Threads({"thread/resume", "thread/name/set"}));
  resume.ThreadName = "n";
  t = r2.Client.StartOrResumeThread(Context::Background(), r2.Log.Logger(), resume);
  ASSERT_TRUE(t);
  EXPECT_EQ(r2.Sent(1)["params"]["ephemeral"], false);
  EXPECT_TRUE(r2.Log.Records().Has(base::log::Level::kWarn,
                                   "codex thread/name/set failed; continuing without "
                                   "provider-native thread title"));

  ExecOptions bad;
  // No source id is given, so the call fails before anything is written.
  bad.ForkSession = true;
  Harness b(Threads({}));
  t = b.Client.StartOrResumeThread(Context::Background(), b.Log.Logger(), bad);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "codex thread/fork requires a source thread ID");
  EXPECT_TRUE(b.Lines.empty());

  // A transport error ends the attempt without a fallback.
  Harness x(Threads({}));
  x.Client.MarkProcessExited();
  // These options do have a system prompt, so a refused fork would have fallen back to
  // thread/start. The error names thread/fork, which shows that no second request was tried.
  t = x.Client.StartOrResumeThread(Context::Background(), x.Log.Logger(), fork);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "codex thread/fork failed: codex process exited");

  // Nothing is left to fall back to after thread/start. Its method appears twice in the message:
  // once from the wrapping text and once from the error reply.
  Harness s(Threads({"thread/start"}));
  t = s.Client.StartOrResumeThread(Context::Background(), s.Log.Logger(), ExecOptions{});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "codex thread/start failed: thread/start: no (code=-32600)");
}

TEST(CodexThread, SteerAndHelpers) {
  Harness h(Threads({}));
  ASSERT_TRUE(h.Client.SteerTurn(Context::Background(), "th", "t1", "look again"));
  // The steering request names the turn it is meant for in expectedTurnId, along with the thread
  // and the text as a one-element input list.
  EXPECT_EQ(
      h.Lines[0],
      R"({"id":1,"jsonrpc":"2.0","method":"turn/steer","params":{"expectedTurnId":"t1","input":[{"text":"look again","type":"text"}],"threadId":"th"}})"
      "\n");
  EXPECT_EQ(ExtractCodexTurnID(R"({"turn":{"id":"t"}})"), "t");
  // An id that is not text and a reply that is not JSON both give an empty string, so callers need
  // to test for empty only.
  EXPECT_EQ(ExtractCodexTurnID(R"({"turn":{"id":1}})"), "");
  EXPECT_EQ(ExtractThreadID("oops"), "");
  // A config that is not an object is replaced by one, so the level is not lost.
  json::Value p = {{"config", 3}};
  ApplyCodexReasoningEffort(p, "low");
  EXPECT_EQ(p, json::Value({{"config", {{"model_reasoning_effort", "low"}}}}));
  // The presence of input, even an empty list, marks a turn request and puts the level in effort
  // instead of config.
  json::Value turn = {{"input", json::Value::array()}};
  ApplyCodexReasoningEffort(turn, "low");
  EXPECT_EQ(turn["effort"], "low");
}

}  // namespace
}  // namespace qv::agent::codex
