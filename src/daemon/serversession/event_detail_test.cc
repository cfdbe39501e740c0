/*
 * Pins down the exact keys and values of the event detail, before and after the payload is merged.
 * Event supplies a fixed sequence and type, so each test varies only the time, the payload or the
 * identity fields. Most expectations compare whole objects, which also catches keys that should
 * not be there.
 */
#include "daemon/serversession/event_detail.h"

#include <gtest/gtest.h>

namespace qv::daemon::serversession {
namespace {

namespace json = base::json;
using record::events::RuntimeEvent;

// An empty time does not parse, so tests that pass "" get a detail without "eventTime" and need
// not list it.
RuntimeEvent Event(std::string time, std::string payload = "") {
  RuntimeEvent e;
  e.Seq = 4;
  e.Type = "step.started";
  e.Time = std::move(time);
  e.Payload.Text = std::move(payload);
  return e;
}

TEST(RuntimeEventDetailTest, OnlySeqTypeAndTime) {
  json::Value d = RuntimeEventDetail(Event("2026-01-02T03:04:05Z"));
  EXPECT_EQ(
      d, json::Value::parse(R"({"seq":4,"eventType":"step.started","eventTime":1767323045000})"));
}

// Every optional field is filled, along with tenant, workitem, dispatch and actor. Comparing the
// complete object proves that the last four are left out.
TEST(RuntimeEventDetailTest, IdentityKeysWhenSetTenantAndActorNever) {
  RuntimeEvent e = Event("");
  e.EventID = "9:4";
  e.RuntimeID = "rt";
  e.Provider = "codex";
  e.SessionID = "s";
  e.ParentSessionID = "ps";
  e.TurnID = "t";
  e.SpanID = "sp";
  e.ParentSpanID = "psp";
  e.TenantID = "1";
  e.WorkitemID = "2";
  e.DispatchID = "9";
  e.Actor = "runtime";
  json::Value d = RuntimeEventDetail(e);
  EXPECT_EQ(d, json::Value::parse(R"({"seq":4,"eventType":"step.started","eventId":"9:4",
      "runtimeId":"rt","provider":"codex","sessionId":"s","parentSessionId":"ps","turnId":"t",
      "spanId":"sp","parentSpanId":"psp"})"));
}

TEST(RuntimeEventDetailTest, EventTime) {
  // No Want means the key must be missing, not null or 0. The last row fails to parse for its
  // space in place of the "T".
  const struct {
    std::string Time;
    std::optional<int64_t> Want;
  } cases[] = {
      {"2026-01-02T05:04:05+02:00", 1767323045000},       // the same instant as ...03:04:05Z
      {"2026-01-02T03:04:05.123999999Z", 1767323045123},  // cut, not rounded
      {"2026-01-02T03:04:05.5Z", 1767323045500},
      {"1969-12-31T23:59:59.9995Z", -1},  // whole milliseconds below the instant
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"2026-01-02 03:04:05Z", std::nullopt},
  };
  for (const auto& c : cases) {
    json::Value d = RuntimeEventDetail(Event(c.Time));
    if (c.Want) {
      // Checked first, because reading a missing key through d[...] would not show that it was
      // absent.
      ASSERT_TRUE(d.contains("eventTime")) << c.Time;
      EXPECT_EQ(d["eventTime"].get<int64_t>(), *c.Want) << c.Time;
    } else {
      EXPECT_FALSE(d.contains("eventTime")) << c.Time;
    }
  }
}

// The first four payloads are empty, an array, a string and cut-off JSON, and each must leave the
// base object as it was. In the last, "seq" even changes from number to string, "eventTime"
// becomes null instead of being removed, and "n" is added with its nested numbers converted.
TEST(MergeRuntimeEventPayloadTest, Cases) {
  const std::string base = R"({"seq":4,"eventType":"step.started","eventTime":1767323045000})";
  const struct {
    std::string Payload;
    std::string Want;
  } cases[] = {
      {"", base},
      {R"([1,2])", base},
      {R"("text")", base},
      {R"({"a":)", base},
      {R"({"eventType":"x","seq":"s","eventTime":null,"n":{"k":[1,{"m":2}]}})",
       R"({"seq":"s","eventType":"x","eventTime":null,"n":{"k":[1.0,{"m":2.0}]}})"},
  };
  for (const auto& c : cases) {
    RuntimeEvent e = Event("2026-01-02T03:04:05Z", c.Payload);
    json::Value d = RuntimeEventDetail(e);
    MergeRuntimeEventPayload(d, e);
    EXPECT_EQ(d, json::Value::parse(c.Want)) << c.Payload;
  }
}

TEST(MergeRuntimeEventPayloadTest, NumbersBecomeDoubles) {
  // The three numbers cover a value that loses precision, the largest uint64_t, which only the
  // unsigned branch can read, and a small one.
  RuntimeEvent e = Event("", R"({"big":9007199254740993,"u":18446744073709551615,"i":7})");
  json::Value d = RuntimeEventDetail(e);
  MergeRuntimeEventPayload(d, e);
  ASSERT_TRUE(d["big"].is_number_float());
  EXPECT_EQ(d["big"].get<double>(), 9007199254740992.0);  // 2^53 + 1 is not a double
  EXPECT_TRUE(d["u"].is_number_float());
  // A double with a whole value is written without a fraction, so 7 looks the same in the report
  // as before the conversion.
  EXPECT_EQ(json::CompactSorted(d["i"]), "7");
}

}  // namespace
}  // namespace qv::daemon::serversession
