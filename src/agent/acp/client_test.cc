/*
 * Plays the agent's side of the protocol against ACPClient in-process, then checks three
 * reply-parsing helpers with tables. Request blocks until its outcome is known, so most tests run
 * it on a second thread while the test thread takes the written line from the sink and feeds a
 * reply to HandleLine. Taking that line first is the required order: it shows that the request is
 * out and has its id before a reply, a cancel or a sweep reaches it. Ids count up from 0 for each
 * client, which is why replies can be written with fixed numbers.
 */
#include "agent/acp/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <string>

#include "base/log.h"
#include "base/pipe.h"
#include "base/process.h"
#include "agent/acp/test_util.h"
#include "tests/support/capturing_logger.h"

namespace qv::agent::acp {
namespace {

using nlohmann::json;

// The client is declared last and so destroyed first, while the log, sink and collector that its
// callbacks use still exist.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_.Cfg.Logger = logs_.Logger();
    client_.StdinWriter = sink_.Writer();
    got_.Attach(client_);
  }

  // Starts a request on its own thread; the returned future holds its outcome.
  std::future<base::Result<std::string>> Start(const std::string& method,
                                               json params = json::object(),
                                               Context ctx = Context::Background()) {
    // The async policy forces a real thread; a deferred task would not run until get(), and
    // sink_.Next() would have no line to take. The arguments are captured by value because Start
    // returns before the request ends. A future from std::async also waits in its destructor, so
    // each request needs some outcome before its test can finish.
    return std::async(std::launch::async,
                      [this, method, params, ctx] { return client_.Request(ctx, method, params); });
  }

  CapturingLogger logs_;
  StdinSink sink_;
  Collected got_;
  ACPClient client_;
};

TEST_F(ClientTest, FirstRequestBytesAndReplyMatching) {
  auto initialize =
      Start("initialize", json{{"protocolVersion", 1}, {"clientCapabilities", json::object()}});
  // The bytes can be compared exactly because nlohmann::json keeps object keys sorted:
  // clientCapabilities comes out before protocolVersion although it was inserted second.
  EXPECT_EQ(
      sink_.Next(),
      R"({"id":0,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{},"protocolVersion":1}})"
      "\n");
  // A string id answers nothing; the float id 0.0 answers request 0.
  client_.HandleLine(R"({"jsonrpc":"2.0","id":"0","result":{"from":"string id"}})");
  client_.HandleLine(R"({"jsonrpc":"2.0","id":0.0,"result":{ "from" : "float id" }})");
  auto r = initialize.get();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, R"({ "from" : "float id" })");  // the result's text as the agent wrote it

  auto next = Start("session/new");
  EXPECT_EQ(sink_.NextJSON()["id"], 1);
  client_.HandleLine(R"({"jsonrpc":"2.0","id":1,"result":null})");
  // A null result is a success whose text is "null", not an error or an empty string.
  EXPECT_EQ(next.get().value(), "null");

  // Another client numbers its requests on its own.
  ACPClient other;
  StdinSink other_sink;
  other.StdinWriter = other_sink.Writer();
  auto f = std::async(std::launch::async,
                      [&] { return other.Request(Context::Background(), "x", nullptr); });
  EXPECT_EQ(other_sink.NextJSON()["id"], 0);
  other.HandleLine(R"({"id":0,"result":{}})");
  EXPECT_TRUE(f.get().has_value());
}

TEST_F(ClientTest, NonIntegralIdsTruncateAndNullIsZero) {
  // One at a time, so that "a" is sure to get id 0 and "b" id 1.
  auto r0 = Start("a");
  sink_.Next();
  auto r1 = Start("b");
  sink_.Next();
  // 1.9 truncates to 1 and so answers "b", though "a" was sent first: replies are matched by id,
  // not by order of arrival.
  client_.HandleLine(R"({"id":1.9,"result":"one"})");
  // A null id counts as 0, so this error ends "a".
  client_.HandleLine(R"({"id":null,"error":{"code":5,"message":"nope"}})");
  client_.HandleLine(
      R"({"id":null,"error":{"code":5,"message":"late"}})");  // nothing pending: dropped
  // The result is raw JSON text, so a string result keeps its quotes.
  EXPECT_EQ(r1.get().value(), R"("one")");
  auto e = r0.get();
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Message(), "a: nope (code=5)");
}

TEST_F(ClientTest, ErrorReplies) {
  struct Case {
    std::string Name;
    std::string Reply;  // the reply to request "session/new"
    std::string Text;
    int64_t Code;
    std::string Message;
    std::string Data;
  };
  // Data that is a JSON string is shown decoded, while an object keeps its spacing and key order.
  // Null data leaves Data empty and drops the "data=" part. The mere presence of "error" makes the
  // reply a failure, even when it is null beside a result; code and message then fall back to 0
  // and "", which explains the two spaces in "session/new:  (code=0)". A code of the wrong type
  // becomes 0 without losing the message.
  const Case cases[] = {
      {"string data is unescaped",
       R"({"id":ID,"error":{"code":-32000,"message":"boom","data":"a \"quoted\" text"}})",
       R"(session/new: boom (code=-32000, data=a "quoted" text))", -32000, "boom",
       R"(a "quoted" text)"},
      {"object data keeps the agent's bytes",
       R"({"id":ID,"error":{"code":-32603,"message":"internal","data":{"z": 1, "a":[2]}}})",
       R"(session/new: internal (code=-32603, data={"z": 1, "a":[2]}))", -32603, "internal",
       R"({"z": 1, "a":[2]})"},
      {"null data gives the short form",
       R"({"id":ID,"error":{"code":-32602,"message":"bad","data":null}})",
       "session/new: bad (code=-32602)", -32602, "bad", ""},
      {"a null error beside a result is still an error",
       R"({"id":ID,"result":{"sessionId":"s"},"error":null})", "session/new:  (code=0)", 0, "", ""},
      {"mistyped fields stay empty", R"({"id":ID,"error":{"code":"x","message":"m"}})",
       "session/new: m (code=0)", 0, "m", ""},
  };
  // Mirrors the client's own counter: all cases share one client, so the five requests get ids 0
  // to 4.
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto f = Start("session/new");
    sink_.Next();
    std::string reply = c.Reply;
    // The search is case-sensitive, so it finds the placeholder and not the "id" key or
    // "sessionId".
    reply.replace(reply.find("ID"), 2, std::to_string(id++));
    client_.HandleLine(reply);
    auto r = f.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.Text);
    // The typed error has to be found beneath an added layer of context, since callers may wrap it
    // before they look at the code.
    const AcpRPCError* rpc = AsACPRPCError(r.error().Wrap("open session"));
    ASSERT_NE(rpc, nullptr);
    EXPECT_EQ(rpc->Method, "session/new");
    EXPECT_EQ(rpc->Code, c.Code);
    EXPECT_EQ(rpc->Message, c.Message);
    EXPECT_EQ(rpc->Data, c.Data);
  }
}

TEST_F(ClientTest, CloseAllPendingEndsWaitersButNotLaterRequests) {
  auto a = Start("initialize");
  auto b = Start("session/new");
  // Two lines taken means both requests are out before the sweep. Which of them got id 0 does not
  // matter, as both must end with the same error.
  sink_.Next();
  sink_.Next();
  client_.CloseAllPending(base::Error::New("hermes process exited"));
  EXPECT_EQ(a.get().error().Message(), "hermes process exited");
  EXPECT_EQ(b.get().error().Message(), "hermes process exited");

  auto c = Start("session/prompt");
  // The sweep does not reset the counter: ids 0 and 1 are used up, so the next is 2.
  EXPECT_EQ(sink_.NextJSON()["id"], 2);
  client_.HandleLine(R"({"id":2,"result":{"stopReason":"end_turn"}})");
  EXPECT_TRUE(c.get().has_value());
}

TEST_F(ClientTest, CancelledRequestDropsItsLateReply) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto f = Start("session/prompt", json::object(), ctx);
  // Waiting for the line makes the cancel hit a request that is already awaiting its reply.
  sink_.Next();
  cancel();
  auto r = f.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::kErrCanceled));
  // The late reply finds no entry: no outcome is reported for it.
  client_.HandleLine(R"({"id":0,"result":{"stopReason":"end_turn"}})");
  EXPECT_TRUE(got_.Outcomes.empty());

  auto next = Start("x");
  // The cancelled request's id 0 is not reused, so a late reply to it cannot be taken for the
  // answer to a newer request.
  EXPECT_EQ(sink_.NextJSON()["id"], 1);
  client_.HandleLine(R"({"id":1,"result":1})");
  EXPECT_EQ(next.get().value(), "1");
}

TEST_F(ClientTest, DeadlineBeforeReply) {
  base::FakeClock clock;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5), clock);
  auto f = Start("initialize", json::object(), ctx);
  sink_.Next();
  // The fake clock moves exactly to the five-second limit, so the deadline passes without a real
  // wait.
  clock.Advance(std::chrono::seconds(5));
  auto r = f.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::kErrDeadlineExceeded));
  // Called only after the error is checked, so that cancellation cannot be what ended the request.
  cancel();
}

TEST_F(ClientTest, PromptOutcomeIsReportedBeforeRequestReturns) {
  auto f = Start("session/prompt");
  sink_.Next();
  client_.HandleLine(R"({"id":0,"result":{"stopReason":"end_turn","usage":{"inputTokens":7}}})");
  ASSERT_TRUE(f.get().has_value());
  // No waiting: the outcome is already there once request has returned.
  ASSERT_EQ(got_.Outcomes.size(), 1u);
  EXPECT_EQ(got_.Outcomes[0].StopReason, "end_turn");
  EXPECT_EQ(got_.Outcomes[0].Usage.InputTokens, 7);
  // Presence is recorded apart from the count, next to the value 7 itself.
  EXPECT_TRUE(got_.Outcomes[0].UsagePresence.InputTokens);

  // Only the prompt's reply carries an outcome.
  auto g = Start("session/new");
  sink_.Next();
  // The body has the same stopReason as the prompt's reply, so it is the method of the request
  // that decides whether an outcome is reported.
  client_.HandleLine(R"({"id":1,"result":{"stopReason":"end_turn"}})");
  ASSERT_TRUE(g.get().has_value());
  EXPECT_EQ(got_.Outcomes.size(), 1u);
}

TEST_F(ClientTest, AgentRequestsAreAnswered) {
  struct Case {
    std::string Request;
    std::string Reply;
    std::string Log;
  };
  // With no option of an allowing kind, as in the first case, the answer falls back to
  // "approve_for_session". In the second case allow_always wins although allow_once is listed
  // before it. Other methods get error -32601. The id is echoed in its own JSON type, be it
  // string, number or object, and a method that is not a string, such as 42, is treated as an
  // empty name.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":"perm-1","method":"session/request_permission","params":{"options":[{"optionId":"reject"}]}})",
       R"({"id":"perm-1","jsonrpc":"2.0","result":{"outcome":{"optionId":"approve_for_session","outcome":"selected"}}})",
       "auto-approved agent permission request"},
      // Real agents accept only an option they offered: allow_always first, else allow_once.
      {R"({"jsonrpc":"2.0","id":0,"method":"session/request_permission","params":{"options":[{"optionId":"proceed_once","kind":"allow_once"},{"optionId":"proceed_always","kind":"allow_always"},{"optionId":"cancel","kind":"reject_once"}]}})",
       R"({"id":0,"jsonrpc":"2.0","result":{"outcome":{"optionId":"proceed_always","outcome":"selected"}}})",
       "auto-approved agent permission request"},
      {R"({"jsonrpc":"2.0","id":"p2","method":"session/request_permission","params":{"options":[{"optionId":"reject","kind":"reject_once"},{"optionId":"allow","kind":"allow_once"}]}})",
       R"({"id":"p2","jsonrpc":"2.0","result":{"outcome":{"optionId":"allow","outcome":"selected"}}})",
       "auto-approved agent permission request"},
      // A request whose id collides with one of ours, even with a stray result member, is the
      // agent's own.
      {R"({"jsonrpc":"2.0","id":0,"method":"session/request_permission","result":{}})",
       R"({"id":0,"jsonrpc":"2.0","result":{"outcome":{"optionId":"approve_for_session","outcome":"selected"}}})",
       "auto-approved agent permission request"},
      {R"({"jsonrpc":"2.0","id":7,"method":"fs/read_text_file","params":{"path":"/etc/passwd"}})",
       R"({"error":{"code":-32601,"message":"method not found: fs/read_text_file"},"id":7,"jsonrpc":"2.0"})",
       "unhandled agent\u2192client request"},
      {R"({"id":{"n":1},"method":42})",
       R"({"error":{"code":-32601,"message":"method not found: "},"id":{"n":1},"jsonrpc":"2.0"})",
       "unhandled agent\u2192client request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Request);
    client_.HandleLine(c.Request);
    EXPECT_EQ(sink_.Next(), c.Reply + "\n");
    EXPECT_TRUE(logs_.Records().Has(base::log::Level::kDebug, c.Log));
  }
}

TEST_F(ClientTest, IgnoresLinesThatAreNotMessages) {
  // No request is in flight, so these lines must cause no write, message or log entry. An id of
  // 1e300 parses as a number but fits no 64-bit integer, and converting it with a plain C++ cast
  // would be undefined.
  for (std::string_view line : {"not json", "[1,2]", "42", R"({"id":0})", R"({"jsonrpc":"2.0"})",
                                R"({"id":true,"result":1})", R"({"id":1e300,"result":1})",
                                R"({"id":0,"result":1} trailing)"}) {
    client_.HandleLine(line);
  }
  EXPECT_EQ(sink_.Pending(), 0u);
  EXPECT_TRUE(got_.Messages.empty());
  EXPECT_TRUE(logs_.Lines().empty());
}

// Writing to a tool that has gone must come back as an error, not end the daemon with SIGPIPE.
TEST_F(ClientTest, WriteToDeadToolFails) {
  // Must come before the write: the default action of SIGPIPE would end the whole test process.
  base::process::IgnoreSigpipe();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // With the read end closed, a write to this end fails with EPIPE.
  auto pipe = base::Pipe::Adopt(fds[1]);
  ASSERT_TRUE(pipe.has_value());
  client_.StdinWriter = [p = *pipe](std::string_view line) { return p->Write(line); };

  // Can run on the test thread because the failed write ends the request at once, with no reply to
  // wait for.
  auto r = client_.Request(Context::Background(), "initialize", json::object());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "write initialize: write: broken pipe");

  // An agent request that cannot be answered is logged and otherwise ignored.
  client_.HandleLine(R"({"id":3,"method":"session/request_permission"})");
  EXPECT_TRUE(logs_.Records().Has(base::log::Level::kWarn, "write agent-request response", "method",
                                  "session/request_permission"));
  (*pipe)->Close();
}

TEST(SessionNotFound, Table) {
  struct Case {
    int64_t Code;
    std::string Message, Data;
    bool Want;
  };
  // Both the code and the text must fit: -32000 fails despite matching text, and -32603 fails with
  // "internal error". The text may be in Message or Data, in any letter case. For -32002,
  // "Resource not found" is enough, and an id may stand between the words, as in "session abc not
  // found".
  const Case cases[] = {
      {-32603, "Session not found", "", true},
      {-32602, "invalid params", "SESSION NOT FOUND: abc", true},
      {-32602, "No session found for id", "", true},
      {-32603, "", "invalid_session_identifier", true},
      {-32603, "Invalid session identifier", "", true},
      {-32000, "session not found", "", false},
      {-32603, "internal error", "", false},
      {-32002, "Resource not found", "", true},
      {-32002, "Resource unavailable", "session abc not found", true},
      {-32002, "Resource unavailable", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Message + "|" + c.Data);
    auto err = NewACPRPCError({"session/prompt", c.Code, c.Message, c.Data}).Wrap("prompt");
    EXPECT_EQ(IsACPSessionNotFound(err), c.Want);
  }
  // The same words in a plain error do not count, because it carries no RPC code.
  EXPECT_FALSE(IsACPSessionNotFound(base::Error::New("session not found")));
}

TEST(ResolveResumedSessionID, Table) {
  struct Case {
    std::string Raw;
    std::string Id;
    bool Changed;
  };
  // The requested id "req" stands unless the reply holds a different string under sessionId. Empty
  // text, null, a non-object or a numeric id all fall back to it with changed false.
  const Case cases[] = {
      {R"({"sessionId":"other"})", "other", true},
      {R"({"sessionId":"req"})", "req", false},
      {"{}", "req", false},
      {"null", "req", false},
      {"", "req", false},
      {R"({"sessionId":5})", "req", false},
      {R"("text")", "req", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Raw);
    auto [id, changed] = ResolveResumedSessionID("req", c.Raw);
    EXPECT_EQ(id, c.Id);
    EXPECT_EQ(changed, c.Changed);
  }
}

TEST(ExtractACPCurrentModelID, Table) {
  struct Case {
    std::string Raw, Want;
  };
  // The rows fix the order of lookup: models.currentModelId, models.current_model_id, then the
  // same two keys at the top level. A blank value is passed over, not returned, so the first row
  // goes through two blanks to " m-4 " and trims it. Wrong types and unreadable text give "".
  const Case cases[] = {
      {R"({"models":{"currentModelId":"  ","current_model_id":""},"current_model_id":" m-4 "})",
       "m-4"},
      {R"({"models":{"currentModelId":"a","current_model_id":"b"},"currentModelId":"c"})", "a"},
      {R"({"models":{"current_model_id":"b"},"currentModelId":"c"})", "b"},
      {R"({"currentModelId":"c","current_model_id":"d"})", "c"},
      {R"({"models":[]})", ""},
      {R"({"currentModelId":3})", ""},
      {"not json", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Raw);
    EXPECT_EQ(ExtractACPCurrentModelID(c.Raw), c.Want);
  }
}

}  // namespace
}  // namespace qv::agent::acp
