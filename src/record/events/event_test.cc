/*
 * Tests the event record from three sides: the closed table of type names, the identity check that
 * decides whether a record may be stored, and the JSON text in both directions. The identity and
 * encoding cases and the round trip start from one well-formed record and change a few fields, so
 * a failure points at what was changed. Encoded lines are compared as exact text, which pins key
 * order, escaping and the omission of empty members.
 */
#include "record/events/event.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qv::record::events {
namespace {

// Leaves the runtime, provider, session, turn, span and payload fields empty, so the minimal
// encoding can expect their keys to be absent. The type must be one listed in types.cc, or the
// "valid" case would fail.
RuntimeEvent Valid() {
  RuntimeEvent e;
  e.EventID = "123:7";
  e.Seq = 7;
  e.TenantID = "1";
  e.WorkitemID = "2";
  e.DispatchID = "123";
  e.Attempt = 1;
  e.Type = "step.started";
  e.Time = "2026-03-01T08:15:30.5Z";
  e.Actor = "runtime";
  return e;
}

TEST(KnownEventTypesTest, ClosedSetOf83) {
  const auto& all = KnownEventTypes();
  EXPECT_EQ(all.size(), 83u);
  // A name listed twice collapses in the set and makes it smaller than the vector; the lookups
  // below would not notice the repeat.
  std::set<std::string_view> unique(all.begin(), all.end());
  EXPECT_EQ(unique.size(), all.size());
  for (auto t : all) EXPECT_TRUE(IsKnownEventType(t)) << t;
}

TEST(KnownEventTypesTest, NearMissesAreUnknown) {
  // The second and third names are well formed but not in the table; the others differ from a
  // listed name by case, whitespace or separator, or are empty.
  for (std::string_view t :
       {"", "dispatch.started", "turn.cancelled", "step.Started", "Step.started", " step.started",
        "step.started ", "step_started", "step.started\n"}) {
    EXPECT_FALSE(IsKnownEventType(t)) << '"' << t << '"';
  }
}

TEST(ValidateIdentityTest, FirstFailingCheckWins) {
  struct Case {
    const char* Name;
    // The lambdas capture nothing, so they convert to plain function pointers.
    void (*Mutate)(RuntimeEvent&);
    const char* Want;
  };
  const Case cases[] = {
      {"valid", [](RuntimeEvent&) {}, ""},
      {"no event id and zero seq",
       [](RuntimeEvent& e) {
         // Two fields are broken at once; expecting only the event id message proves that this
         // check runs before the one on seq.
         e.EventID.clear();
         e.Seq = 0;
       },
       "eventId is required"},
      {"zero seq", [](RuntimeEvent& e) { e.Seq = 0; }, "seq must be positive"},
      {"negative seq", [](RuntimeEvent& e) { e.Seq = -3; }, "seq must be positive"},
      {"no tenant", [](RuntimeEvent& e) { e.TenantID.clear(); }, "tenantId is required"},
      {"no workitem", [](RuntimeEvent& e) { e.WorkitemID.clear(); }, "workitemId is required"},
      {"no dispatch", [](RuntimeEvent& e) { e.DispatchID.clear(); }, "dispatchId is required"},
      {"zero attempt", [](RuntimeEvent& e) { e.Attempt = 0; }, "attempt must be positive"},
      {"no type", [](RuntimeEvent& e) { e.Type.clear(); }, "type is required"},
      {"capitalised type", [](RuntimeEvent& e) { e.Type = "step.Started"; }, "type is unknown"},
      {"padded type", [](RuntimeEvent& e) { e.Type = " step.started"; }, "type is unknown"},
      {"unchecked fields empty",
       [](RuntimeEvent& e) {
         e.Time.clear();
         e.Actor.clear();
         // Malformed payload text passes here because only EncodeEvent parses it.
         e.Payload.Text = "not json";
       },
       ""},
  };
  for (const auto& c : cases) {
    RuntimeEvent e = Valid();
    c.Mutate(e);
    auto st = e.ValidateIdentity();
    if (std::string(c.Want).empty()) {
      EXPECT_TRUE(st) << c.Name << ": " << st.error().Message();
    } else {
      // The assertion leaves the test on an unexpected success, so the error is not read from a
      // status that has none.
      ASSERT_FALSE(st) << c.Name;
      EXPECT_EQ(st.error().Message(), c.Want) << c.Name;
    }
  }
}

TEST(EncodeEventTest, MinimalEventLeavesOptionalKeysOut) {
  auto line = EncodeEvent(Valid());
  ASSERT_TRUE(line) << line.error().Message();
  EXPECT_EQ(
      *line,
      R"({"eventId":"123:7","seq":7,"tenantId":"1","workitemId":"2","dispatchId":"123",)"
      R"("attempt":1,"type":"step.started","time":"2026-03-01T08:15:30.5Z","actor":"runtime"})");
}

TEST(EncodeEventTest, FullEventKeyOrderEscapesAndEmbeddedPayload) {
  RuntimeEvent e = Valid();
  e.RuntimeID = "rt";
  e.Provider = "claude";
  e.SessionID = "s<1>";
  e.ParentSessionID = "p";
  e.TurnID = "t";
  e.SpanID = "sp";
  e.ParentSpanID = "psp";
  // The spaces must vanish while "z" stays ahead of "a": the payload is compacted, not sorted.
  e.Payload.Text = "{ \"z\": 1, \"a\": \"x&y\" }";
  auto line = EncodeEvent(e);
  ASSERT_TRUE(line) << line.error().Message();
  EXPECT_EQ(*line,
            R"({"eventId":"123:7","seq":7,"tenantId":"1","workitemId":"2","dispatchId":"123",)"
            R"("attempt":1,"runtimeId":"rt","provider":"claude","sessionId":"s\u003c1\u003e",)"
            R"("parentSessionId":"p","turnId":"t","spanId":"sp","parentSpanId":"psp",)"
            R"("type":"step.started","time":"2026-03-01T08:15:30.5Z","actor":"runtime",)"
            R"("payload":{"z":1,"a":"x\u0026y"}})");

  // An empty object is not empty text, so the payload key is still written.
  e.Payload.Text = "{}";
  line = EncodeEvent(e);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(R"("payload":{}})"), std::string::npos) << *line;

  // A truncated object must fail the whole encoding.
  e.Payload.Text = "{\"a\":";
  line = EncodeEvent(e);
  ASSERT_FALSE(line);
  EXPECT_TRUE(line.error().Message().starts_with("invalid payload: ")) << line.error().Message();
}

TEST(DecodeEventTest, RoundTripKeepsPayloadRawAndIgnoresUnknownKeys) {
  RuntimeEvent e = Valid();
  e.TurnID = "t1";
  // The number is above 2^53 and has no exact double, so a decoder passing it through floating
  // point would change its digits.
  e.Payload.Text = R"({"big":1700000000123456789,"s":"<a>"})";
  auto line = EncodeEvent(e);
  ASSERT_TRUE(line);
  auto back = DecodeEvent(*line);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Payload.Text, R"({"big":1700000000123456789,"s":"<a>"})");
  back->Payload = e.Payload;
  EXPECT_EQ(*back, e);

  // Tenant, dispatch and type are missing, yet decoding succeeds: it does not apply the identity
  // check, and the payload need not be an object.
  auto extra = DecodeEvent(R"({"eventId":"1:1","seq":1,"unknown":[1,2],"payload":[3]})");
  ASSERT_TRUE(extra) << extra.error().Message();
  EXPECT_EQ(extra->Payload.Text, "[3]");
}

TEST(DecodeEventTest, RefusesWhatIsNotAnEvent) {
  // Covers blank text, values that are not objects, a string and a fraction where integers belong,
  // an unclosed object, and a second value after the first.
  for (std::string_view line : {"", "   ", "[1]", "\"x\"", R"({"seq":"1"})", R"({"attempt":1.5})",
                                R"({"eventId":"1:1")", R"({"eventId":"1:1"} {})"}) {
    EXPECT_FALSE(DecodeEvent(line)) << line;
  }
}

}  // namespace
}  // namespace qv::record::events
