/*
 * Runs HTTPClient against a fake HTTP server and checks both sides of each exchange: the value or
 * error the call returns, and the path and body the server recorded. A test first sets the answer
 * for a path, or a handler for all paths, and then makes the call, since the request is answered
 * at once from what was set. A few cases use an address where nothing listens, to get an error
 * from the transport itself. The tests at the end need no server: they check how the records are
 * written to JSON, read back and refused.
 */
#include "daemon/serverapi/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http.h"
#include "tests/testkit/fake_http_server.h"

namespace qv::daemon::serverapi {
namespace {

using ::testing::HasSubstr;
using testkit::FakeHttpServer;
using testkit::FakeResponse;

// GoogleTest builds a new fixture for each test, so answers and recorded requests do not carry
// over from one test to the next.
class ServerAPITest : public ::testing::Test {
 protected:
  // Returned by value, so a test may change its copy's Timeout without touching another client.
  // The 30 s lie far below the ten-minute stalls used below: a call that waited for one would end
  // in a time-out, not in the expected result.
  HTTPClient Client() {
    HTTPClient c;
    c.BaseURL = server_.Url();
    c.Timeout = std::chrono::seconds(30);
    return c;
  }
  FakeHttpServer server_;
  Context ctx_ = Context::Background();
};

// The same request is sent throughout while the answer set for its path changes, so each
// difference in the outcome comes from the answer alone.
TEST_F(ServerAPITest, ClaimAnswers) {
  auto c = Client();
  ClaimRequest req{.RuntimeID = "rt_claude_default", .ExecutorID = "9", .Capacity = 2};
  const std::string path = "/api/daemon/runtimes/rt_claude_default/dispatches/claim";

  server_.Respond("POST", path, FakeResponse::Text(204, ""));
  auto none = c.ClaimDispatch(ctx_, req);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->has_value());
  // The exact text pins the order of the keys and their types: the ids stay strings, even the
  // all-digit "9", while capacity is a number.
  EXPECT_EQ(server_.Last(path)->Body,
            R"({"runtimeId":"rt_claude_default","executorId":"9","capacity":2})");
  EXPECT_EQ(server_.Last(path)->Header("Content-Type"), "application/json");

  // An object without the key and one with a null value must both read as no work, just like the
  // 204 above.
  for (std::string body : {R"({"dispatch":null})", R"({})"}) {
    server_.Respond("POST", path, FakeResponse::Json(200, body));
    auto r = c.ClaimDispatch(ctx_, req);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE(r->has_value()) << body;
  }

  server_.Respond("POST", path,
                  FakeResponse::Json(200, R"({"dispatch":{"dispatchId":"41","attempt":2}})"));
  auto one = c.ClaimDispatch(ctx_, req);
  // Both levels are checked before the dereferences below: the call succeeded, and it brought an
  // assignment.
  ASSERT_TRUE(one && one->has_value());
  EXPECT_EQ((*one)->DispatchID, "41");
  EXPECT_EQ((*one)->Attempt, 2);

  server_.Respond("POST", path, FakeResponse::Json(200, "not json"));
  auto bad = c.ClaimDispatch(ctx_, req);
  ASSERT_FALSE(bad);
  // Only the prefix is compared, because the rest of the text is the parser's own.
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("decode response: "));

  // A numeric id is an error and is not converted to the string "41".
  server_.Respond("POST", path, FakeResponse::Json(200, R"({"dispatch":{"dispatchId":41}})"));
  ASSERT_FALSE(c.ClaimDispatch(ctx_, req));
}

TEST_F(ServerAPITest, ErrorStatusCarriesPathStatusAndTrimmedBodyPrefix) {
  auto c = Client();
  // A server failing on every request must not fill the log with its error pages.
  std::string body = "  " + std::string(510, 'e') + std::string(5904, 'z');
  // The two blanks and the 510 "e" fill exactly 512 bytes, so the cut falls just before the first
  // "z". Trimming before cutting would let two "z" into the text, and a limit one byte larger
  // would let in one.
  server_.Respond("POST", "/api/daemon/dispatches/7/fail", FakeResponse::Text(500, body));
  DispatchResult r;
  r.Assignment.DispatchID = "7";
  r.State = "failed";
  auto st = c.FailDispatch(ctx_, r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "POST /api/daemon/dispatches/7/fail returned 500: " + std::string(510, 'e'));
  // The status must also be readable from the detail, since IsTransient works from that and not
  // from the text.
  ASSERT_NE(st.error().As<StatusError>(), nullptr);
  EXPECT_EQ(st.error().As<StatusError>()->Status(), 500);
}

TEST_F(ServerAPITest, WhichFailuresAreWorthATryAgain) {
  const std::string path = "/api/daemon/runtimes/rt/heartbeat";
  // 408 and 429 are the two 4xx statuses that count as passing trouble; the other 4xx rows must
  // not be tried again.
  const struct {
    FakeResponse Answer;
    bool Transient;
  } cases[] = {
      {FakeResponse::Text(500, "down"), true},   {FakeResponse::Text(503, ""), true},
      {FakeResponse::Text(408, ""), true},       {FakeResponse::Text(429, ""), true},
      {FakeResponse::Text(400, "bad"), false},   {FakeResponse::Text(404, ""), false},
      {FakeResponse::Text(409, "taken"), false},
  };
  auto c = Client();
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.Answer.Status);
    server_.Respond("POST", path, cs.Answer);
    Status st = c.Heartbeat(ctx_, {.RuntimeID = "rt"});
    ASSERT_FALSE(st);
    EXPECT_EQ(IsTransient(st.error()), cs.Transient);
  }

  // No answer at all: a closed port, and an answer that does not come within the time limit.
  HTTPClient refused;
  refused.BaseURL = "http://127.0.0.1:1";
  EXPECT_TRUE(IsTransient(refused.Heartbeat(ctx_, {.RuntimeID = "rt"}).error()));
  server_.Respond("POST", path, FakeResponse::Stalled("{", std::chrono::minutes(10)));
  HTTPClient slow = Client();
  // Short enough to keep the test quick, and set on this copy only; c keeps its 30 s.
  slow.Timeout = std::chrono::milliseconds(200);
  Status timed_out = slow.Heartbeat(ctx_, {.RuntimeID = "rt"});
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(IsTransient(timed_out.error())) << timed_out.error().Message();

  // Neither a request refused before it was sent nor the caller's own end.
  EXPECT_FALSE(IsTransient(c.Heartbeat(ctx_, {}).error()));
  // The context is cancelled before the call, so the failure is the caller's own doing. If it
  // counted as transient, a loop could go on retrying after it had been told to stop.
  auto [done, cancel] = Context::WithCancel(ctx_);
  cancel();
  EXPECT_FALSE(IsTransient(c.Heartbeat(done, {.RuntimeID = "rt"}).error()));
}

TEST_F(ServerAPITest, RetryAfterIsReadFromTheFailedAnswer) {
  // Taken once and passed in, so the expected waits do not depend on how long the requests take.
  const TimePoint now = std::chrono::system_clock::now();
  const std::string path = "/api/daemon/runtimes/rt/heartbeat";
  auto c = Client();
  const struct {
    std::string Header;  // empty: none sent
    base::Duration Want;
  } cases[] = {{"60", std::chrono::seconds(60)},
               {"", base::Duration::zero()},
               {"soon", base::Duration::zero()}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.Header);
    FakeResponse busy = FakeResponse::Text(429, "slow down");
    // Added only when there is text, so the empty row tests an answer without the header and not
    // one with an empty value.
    if (!cs.Header.empty()) busy.Headers.push_back({"Retry-After", cs.Header});
    server_.Respond("POST", path, busy);
    Status st = c.Heartbeat(ctx_, {.RuntimeID = "rt"});
    ASSERT_FALSE(st);
    EXPECT_EQ(RetryAfter(st.error(), now), cs.Want);
  }
  // An error without a StatusError has no header to read and gives zero as well.
  EXPECT_EQ(RetryAfter(Error::New("plain"), now), base::Duration::zero());
}

TEST_F(ServerAPITest, AnOversizedClaimAnswerFailsWithoutBeingBuffered) {
  auto c = Client();
  const std::string path = "/api/daemon/runtimes/rt/dispatches/claim";
  // As large as the limit itself, so the few bytes sent around it take the answer over. Blanks are
  // valid between JSON tokens: if the limit did not hold, the chunked answer would decode as no
  // work and the call would succeed.
  const std::string big(int64_t{16} << 20, ' ');
  // Declared bigger than a claim can be: refused on its headers, so the stall after the first
  // bytes is never waited for.
  server_.Respond("POST", path, FakeResponse::Stalled("{", std::chrono::minutes(10), big));
  // Sent without a length: cut off where it passes the limit.
  FakeResponse chunked = FakeResponse::Json(200, "");
  // The first piece has 16 bytes and the last one 1, so the body comes to 16777216 + 17 = 16777233
  // bytes.
  chunked.Chunks = {{{}, "{\"dispatch\":null"}, {{}, big}, {{}, "}"}};
  chunked.ChunkedEncoding = true;
  // The first pass meets the stalled answer set above; the second replaces it with the chunked one
  // before its call.
  for (bool declared : {true, false}) {
    SCOPED_TRACE(declared);
    if (!declared) server_.Respond("POST", path, chunked);
    auto r = c.ClaimDispatch(ctx_, {.RuntimeID = "rt"});
    ASSERT_FALSE(r);
    // The transport's error must come through with its type kept, although the status was 200;
    // Limit shows that the claim's own limit was applied and not another route's.
    const auto* too_large = r.error().As<base::http::ResponseTooLargeError>();
    ASSERT_NE(too_large, nullptr) << r.error().Message();
    EXPECT_EQ(too_large->Limit(), int64_t{16} << 20);
  }

  // The answer to a report is not read, so a big one does not fail the report.
  server_.Respond("POST", "/api/daemon/dispatches/7/ack", FakeResponse::Json(200, big));
  task::dispatch::DispatchAssignment a;
  a.DispatchID = "7";
  // The same bytes that failed the claim are cut off here after 4096, and the call still succeeds.
  EXPECT_TRUE(c.AckDispatch(ctx_, a));
}

// One call for each kind of body, with the id left empty. The paths are built from these ids, so
// the checks have to come before the request is put together.
TEST_F(ServerAPITest, RequiredFieldsFailBeforeAnyRequest) {
  auto c = Client();
  DispatchResult r;
  EXPECT_EQ(c.CompleteDispatch(ctx_, r).error().Message(), "dispatchId is required");
  EXPECT_EQ(c.AckDispatch(ctx_, {}).error().Message(), "dispatchId is required");
  EXPECT_EQ(c.ReportDispatchProgress(ctx_, {}).error().Message(), "dispatchId is required");
  EXPECT_EQ(c.Heartbeat(ctx_, {}).error().Message(), "runtimeId is required");
  EXPECT_EQ(c.ClaimDispatch(ctx_, {}).error().Message(), "runtimeId is required");
  // The error texts alone would not show whether something had been sent; the server's empty
  // record does.
  EXPECT_TRUE(server_.Requests().empty());

  // BaseURL is left empty, and the runtime id is given because its check comes first and would
  // hide this error.
  HTTPClient no_base;
  EXPECT_EQ(no_base.Heartbeat(ctx_, {.RuntimeID = "r"}).error().Message(),
            "server base URL is required");
}

// The order of the calls matters: the bodies are picked out further down by position, 2 for
// complete, 4 for heartbeat, 5 for progress and 6 for registration. A call added in between shifts
// those numbers.
TEST_F(ServerAPITest, PathsAndBodies) {
  auto c = Client();
  // One answer serves every route. Its only key is one that no record here knows, so the
  // registration below also shows that unknown keys are ignored.
  server_.HandlePrefix("POST", "/",
                       [](const auto&) { return FakeResponse::Json(200, R"({"x":1})"); });
  task::dispatch::DispatchAssignment a;
  a.DispatchID = "12";
  ASSERT_TRUE(c.AckDispatch(ctx_, a));  // an answer body to an acknowledgement is ignored
  ASSERT_TRUE(c.StartDispatch(ctx_, a));
  // The checkpoint number is above 2^53 = 9007199254740992 and odd, so a trip through a double
  // would change its digits. Retryable is false and ArtifactCount stays 0, so both keys should be
  // missing from the body.
  DispatchResult r{.Assignment = a,
                   .State = "completed",
                   .Summary = "done",
                   .Retryable = false,
                   .CheckpointSeq = 1765000000123456789,
                   .CheckpointSHA256 = "sha256:ab"};
  ASSERT_TRUE(c.CompleteDispatch(ctx_, r));
  ASSERT_TRUE(c.CancelDispatch(ctx_, r));
  ASSERT_TRUE(c.Heartbeat(ctx_, {.RuntimeID = "rt", .DaemonID = "d", .Status = "online"}));
  ASSERT_TRUE(c.ReportDispatchProgress(ctx_, {.DispatchID = "12",
                                              .State = "running",
                                              .Message = "step.started",
                                              .Meta = {{"stepId", base::json::Value("s1")}}}));
  auto reg = c.RegisterRuntime(ctx_, {.ExecutorID = "9", .RuntimeID = "rt", .MaxConcurrent = 3});
  ASSERT_TRUE(reg);
  // The answer had no "runtimeId", which leaves the field empty and is not an error.
  EXPECT_EQ(reg->RuntimeID, "");

  std::vector<std::string> paths;
  for (const auto& req : server_.Requests()) paths.push_back(req.Path);
  EXPECT_THAT(paths, ::testing::ElementsAre(
                         "/api/daemon/dispatches/12/ack", "/api/daemon/dispatches/12/start",
                         "/api/daemon/dispatches/12/complete", "/api/daemon/dispatches/12/cancel",
                         "/api/daemon/runtimes/rt/heartbeat", "/api/daemon/dispatches/12/progress",
                         "/api/daemon/runtimes/register"));
  auto reqs = server_.Requests();
  // The match starts after the assignment, whose encoding is not the subject here. With "summary"
  // directly followed by "checkpointSeq", it proves that the empty members between them were left
  // out; the closing brace proves that nothing follows.
  EXPECT_THAT(
      reqs[2].Body,
      HasSubstr(
          R"("state":"completed","summary":"done","checkpointSeq":1765000000123456789,"checkpointSha256":"sha256:ab"})"));
  // ExecutorID was not set, so its key is absent and not sent as an empty string.
  EXPECT_EQ(reqs[4].Body, R"({"runtimeId":"rt","daemonId":"d","status":"online"})");
  EXPECT_EQ(
      reqs[5].Body,
      R"({"dispatchId":"12","state":"running","message":"step.started","meta":{"stepId":"s1"}})");
  EXPECT_EQ(reqs[6].Body, R"({"executorId":"9","runtimeId":"rt","maxConcurrentRuns":3})");
}

TEST_F(ServerAPITest, IdsAreEscapedAsOnePathSegment) {
  auto c = Client();
  server_.HandlePrefix("POST", "/", [](const auto&) { return FakeResponse::Json(200, "{}"); });
  task::dispatch::DispatchAssignment a;
  a.DispatchID = "1?x=2";
  ASSERT_TRUE(c.AckDispatch(ctx_, a));
  auto req = server_.Requests().at(0);
  // The recorded path is the decoded one, so the "?" in it arrived escaped. Unescaped, it would
  // have ended the path at "/api/daemon/dispatches/1" and left "x=2/ack" as the query.
  EXPECT_EQ(req.Path, "/api/daemon/dispatches/1?x=2/ack");
  EXPECT_EQ(req.Query, "");

  // Dot segments would otherwise be resolved away and the request sent to another endpoint.
  for (std::string id : {".", ".."}) {
    // Sent as it is, ".." would turn "/api/daemon/dispatches/../ack" into "/api/daemon/ack". The
    // whole path is compared, for a dispatch and for a runtime, as both kinds of route place an id
    // in the middle.
    a.DispatchID = id;
    ASSERT_TRUE(c.AckDispatch(ctx_, a));
    EXPECT_EQ(server_.Requests().back().Path, "/api/daemon/dispatches/" + id + "/ack");
    ASSERT_TRUE(c.Heartbeat(ctx_, Heartbeat{.RuntimeID = id}));
    EXPECT_EQ(server_.Requests().back().Path, "/api/daemon/runtimes/" + id + "/heartbeat");
  }
}

TEST_F(ServerAPITest, TransportErrorsCarryNoQuery) {
  // Nothing answers at this address, so the error text is made by the transport, which knows the
  // full URL, and not by the StatusError branch, which names only the path.
  HTTPClient c;
  c.BaseURL = "http://127.0.0.1:1/base?token=secret-token";
  auto st = c.Heartbeat(ctx_, {.RuntimeID = "rt"});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::Not(HasSubstr("secret-token")));
}

}  // namespace
}  // namespace qv::daemon::serverapi

namespace qv::daemon::serverapi {
namespace {

// Each record read back from its own JSON form encodes to the same bytes: every member reaches its
// own field.
TEST(ServerAPIRecordsTest, DecodeReadsWhatEncodeWrites) {
  // The nested assignment gets a few values too, one of them a level deeper in Recovery, so the
  // round trip covers records inside records.
  task::dispatch::DispatchAssignment a;
  a.DispatchID = "12";
  a.Recovery.CheckpointSeq = 3;
  // Every field is set to something other than empty, zero or false. A field left at its default
  // would be omitted from the JSON, and the round trip would say nothing about it.
  const RuntimeRegistration reg{.DaemonID = "d",
                                .ExecutorID = "e",
                                .TenantID = "t",
                                .AgentID = "a",
                                .HostID = "h",
                                .RuntimeID = "r",
                                .Provider = "p",
                                .Command = "c",
                                .Version = "v",
                                .Models = {"m1", "m2"},
                                .Features = {{"f", base::json::Value(1)}},
                                .MaxConcurrent = 4};
  const Heartbeat hb{.RuntimeID = "r", .DaemonID = "d", .ExecutorID = "e", .Status = "s"};
  const ClaimRequest claim{.RuntimeID = "r", .ExecutorID = "e", .Capacity = 2};
  const Progress progress{.DispatchID = "12",
                          .State = "running",
                          .Message = "m",
                          .Meta = {{"k", base::json::Value("v")}}};
  const DispatchResult result{.Assignment = a,
                              .State = "failed",
                              .Summary = "s",
                              .Error = "e",
                              .FailureCategory = "fc",
                              .FailureScope = "fs",
                              .Retryable = true,
                              .ArtifactCount = 5,
                              .LearningDeltaRef = "l",
                              .HandoffProposalRef = "h",
                              .ObservabilityRef = "o",
                              .CheckpointSeq = 6,
                              .CheckpointSHA256 = "x"};
  // Gives a fixed word on success and otherwise the decode error or the JSON itself, so a failed
  // comparison prints what is needed to find the member. Each return has to be a std::string,
  // because the lambda's return type is deduced from all of them.
  auto again = [](const auto& record) {
    using T = std::decay_t<decltype(record)>;
    const std::string text = base::json::Compact(base::json::ToOrdered(record));
    auto back = base::json::DecodeStrict<T>(text);
    if (!back) return "error: " + back.error().Message();
    return base::json::Compact(base::json::ToOrdered(*back)) == text ? std::string("same") : text;
  };
  EXPECT_EQ(again(reg), "same");
  EXPECT_EQ(again(hb), "same");
  EXPECT_EQ(again(claim), "same");
  EXPECT_EQ(again(progress), "same");
  EXPECT_EQ(again(result), "same");
  // Here the field itself is checked against a known key, which a round trip alone would not do.
  auto id = base::json::DecodeStrict<RuntimeRegistrationResult>(R"({"runtimeId":"r"})");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->RuntimeID, "r");
}

// The error of a failed lenient decode, or "" when it succeeds.
template <class T>
std::string DecodeError(std::string_view text) {
  auto r = base::json::DecodeAs<T>(text);
  return r ? std::string() : r.error().Message();
}

TEST(ServerAPIRecordsTest, DecodeErrorTexts) {
  struct Case {
    // A plain function pointer whose type does not mention the record, so one table can hold
    // instances of DecodeError for different records.
    std::string (*Decode)(std::string_view);
    const char* Text;
    const char* Want;
  };
  // The first row has two wrong members: the error names "daemonId", which FieldsOf lists first,
  // although "maxConcurrentRuns" comes first in the text. The row with "retryable" and
  // "assignment" shows the same, and that a nested member is named by its path,
  // "assignment.attempt". For a list, the error names the list's key but the element's type, as in
  // the "models" row.
  const Case cases[] = {
      {DecodeError<RuntimeRegistration>, R"({"maxConcurrentRuns":"1","daemonId":2})",
       R"(cannot unmarshal number into field "daemonId" of type string)"},
      {DecodeError<RuntimeRegistration>, R"({"features":[]})",
       R"(cannot unmarshal array into field "features" of type map[string]any)"},
      {DecodeError<RuntimeRegistration>, R"({"models":[1]})",
       R"(cannot unmarshal number into field "models" of type string)"},
      {DecodeError<RuntimeRegistrationResult>, R"({"runtimeId":{}})",
       R"(cannot unmarshal object into field "runtimeId" of type string)"},
      {DecodeError<Heartbeat>, R"({"status":false})",
       R"(cannot unmarshal bool into field "status" of type string)"},
      {DecodeError<ClaimRequest>, R"({"capacity":0.5})",
       R"(cannot unmarshal number 0.5 into field "capacity" of type int64)"},
      {DecodeError<Progress>, R"({"meta":"x"})",
       R"(cannot unmarshal string into field "meta" of type map[string]any)"},
      {DecodeError<DispatchResult>, R"({"retryable":"yes","assignment":{"attempt":"1"}})",
       R"(cannot unmarshal string into field "assignment.attempt" of type int64)"},
      {DecodeError<DispatchResult>, R"({"checkpointSha256":1})",
       R"(cannot unmarshal number into field "checkpointSha256" of type string)"},
      {DecodeError<DispatchResult>, "[]", "cannot unmarshal array into value of type object"},
  };
  // The input is printed on failure, since the rows have no names of their own.
  for (const auto& c : cases) EXPECT_EQ(c.Decode(c.Text), c.Want) << c.Text;
}

}  // namespace
}  // namespace qv::daemon::serverapi
