/*
 * Checks the trace from end to end: short event rows become full ledger events, are written as a
 * ledger, read back into a TraceStream, and the resulting document is parsed or compared byte for
 * byte. Expected ids follow from the position of a row, because the event ids are numbered in the
 * order of the list. The cases cover how turns, calls, thinking spans and waits are built from
 * events, how usage is summed, and what is left behind on disk. Inserting a row in the middle of a
 * list therefore shifts the ids that later expectations name.
 */
#include "record/observability/trace.h"

#include <algorithm>
#include <functional>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "record/ledger/ledger.h"

namespace qv::record::observability {
namespace {

namespace fs = base::fs;
namespace json = base::json;
using events::RuntimeEvent;

// One ledger event in short form, filled by position. Span comes after Provider, so a row that
// sets a span has to spell out the provider too, as the "mcp.call" row below does.
struct Ev {
  std::string Type, Time, Session, Turn, Payload, Provider = "claude", Span;
};

// Completes the rows into events of one dispatch and attempt. The sequence starts at 1 and is part
// of the event id, so the fourth row gets "9:4", the id under which a thinking span started there
// appears in the trace.
std::vector<RuntimeEvent> MakeEvents(const std::vector<Ev>& evs) {
  std::vector<RuntimeEvent> out;
  int64_t seq = 0;
  for (const auto& v : evs) {
    RuntimeEvent e;
    e.Seq = ++seq;
    e.EventID = "9:" + std::to_string(seq);
    e.TenantID = "1";
    e.WorkitemID = "2";
    e.DispatchID = "9";
    e.Attempt = 1;
    e.Type = v.Type;
    e.Time = v.Time;
    e.SessionID = v.Session;
    e.TurnID = v.Turn;
    // An event of no session carries no provider, whatever the row's default says.
    e.Provider = v.Session.empty() ? "" : v.Provider;
    e.SpanID = v.Span;
    e.Actor = "runtime";
    // The payload is given as raw JSON text; a row without one leaves it empty, which the trace
    // shows as a missing "detail".
    e.Payload.Text = v.Payload;
    out.push_back(std::move(e));
  }
  return out;
}

// Takes minutes and seconds, with an optional fraction, within a fixed hour: "00:12.53" stands for
// 10:00:12.53 UTC. The text is not normalised, so fractions of different lengths reach the trace
// as written.
std::string T(const char* hms) { return std::string("2026-12-14T10:") + hms + "Z"; }

// The trace document of DocumentBytesAreStable below.
constexpr std::string_view kGoldenTrace = R"golden({
  "schemaVersion": "quorvantel.runtime-trace.v2",
  "dispatchId": "9",
  "provider": "claude",
  "startTime": "2026-12-14T10:00:00Z",
  "endTime": "2026-12-14T10:00:12Z",
  "durationMs": 12000,
  "sessions": [
    {
      "sessionId": "s1",
      "provider": "claude",
      "status": "RUNNING",
      "startedAt": "2026-12-14T10:00:00.25Z",
      "tokenUsage": {
        "available": true,
        "availability": "AVAILABLE",
        "source": "PROVIDER_REPORTED",
        "inputTokens": 10,
        "outputTokens": 5,
        "totalTokens": 15
      },
      "turns": [
        {
          "traceId": "t1",
          "turnId": "t1",
          "status": "COMPLETED",
          "startedAt": "2026-12-14T10:00:01Z",
          "endedAt": "2026-12-14T10:00:08Z",
          "durationMs": 7000,
          "prompt": "café ✓ \u2028 \"q\"\n",
          "systemPrompt": "sys",
          "output": "done \u003cok\u003e",
          "providerCoverage": "EXACT",
          "usage": {
            "available": true,
            "availability": "AVAILABLE",
            "source": "PROVIDER_REPORTED",
            "inputTokens": 10,
            "outputTokens": 5,
            "totalTokens": 15
          },
          "contextFiles": [
            {
              "role": "CONTEXT",
              "name": "a.md",
              "mediaType": "text/markdown",
              "sizeBytes": 3,
              "sha256": "b2e77fbb5f564e2145071c75ac6a7d56478cf3ef696e5100f53378a7bb185750",
              "contentRef": "context/files/b2e77fbb5f564e2145071c75ac6a7d56478cf3ef696e5100f53378a7bb185750",
              "previewable": true
            }
          ],
          "observations": [
            {
              "observationId": "t1:provider",
              "type": "PROVIDER",
              "name": "claude Provider Turn",
              "status": "COMPLETED",
              "startedAt": "2026-12-14T10:00:01Z",
              "endedAt": "2026-12-14T10:00:08Z",
              "durationMs": 7000,
              "usage": {
                "available": true,
                "availability": "AVAILABLE",
                "source": "PROVIDER_REPORTED",
                "inputTokens": 10,
                "outputTokens": 5,
                "totalTokens": 15
              },
              "children": [
                {
                  "observationId": "t1:provider:wait:1",
                  "parentObservationId": "t1:provider",
                  "type": "WAIT",
                  "name": "Model / Provider Wait",
                  "status": "COMPLETED",
                  "startedAt": "2026-12-14T10:00:01Z",
                  "endedAt": "2026-12-14T10:00:01.5Z",
                  "durationMs": 500,
                  "usage": {
                    "available": false,
                    "availability": "UNAVAILABLE",
                    "source": "NOT_REPORTED"
                  }
                },
                {
                  "observationId": "9:4",
                  "parentObservationId": "t1:provider",
                  "type": "THINKING",
                  "name": "Observed Thinking",
                  "status": "COMPLETED",
                  "startedAt": "2026-12-14T10:00:01.5Z",
                  "endedAt": "2026-12-14T10:00:02Z",
                  "durationMs": 500,
                  "model": "m",
                  "usage": {
                    "available": false,
                    "availability": "UNAVAILABLE",
                    "source": "PROVIDER_REPORTED"
                  }
                },
                {
                  "observationId": "t1:provider:wait:2",
                  "parentObservationId": "t1:provider",
                  "type": "WAIT",
                  "name": "Model / Provider Wait",
                  "status": "COMPLETED",
                  "startedAt": "2026-12-14T10:00:02Z",
                  "endedAt": "2026-12-14T10:00:03Z",
                  "durationMs": 1000,
                  "usage": {
                    "available": false,
                    "availability": "UNAVAILABLE",
                    "source": "NOT_REPORTED"
                  }
                },
                {
                  "observationId": "c1",
                  "parentObservationId": "t1:provider",
                  "type": "TOOL",
                  "name": "Bash",
                  "status": "COMPLETED",
                  "startedAt": "2026-12-14T10:00:03Z",
                  "endedAt": "2026-12-14T10:00:04Z",
                  "durationMs": 1000,
                  "input": {
                    "arr": [
                      true,
                      {}
                    ],
                    "cmd": "ls",
                    "n": 2.5,
                    "z": 1e-7
                  },
                  "output": {
                    "a": 18446744073709551615,
                    "b": "x"
                  },
                  "usage": {
                    "available": false,
                    "availability": "UNAVAILABLE",
                    "source": "PROVIDER_REPORTED"
                  }
                },
                {
                  "observationId": "t1:provider:wait:3",
                  "parentObservationId": "t1:provider",
                  "type": "WAIT",
                  "name": "Model / Provider Wait",
                  "status": "COMPLETED",
                  "startedAt": "2026-12-14T10:00:04Z",
                  "endedAt": "2026-12-14T10:00:05Z",
                  "durationMs": 1000,
                  "usage": {
                    "available": false,
                    "availability": "UNAVAILABLE",
                    "source": "NOT_REPORTED"
                  }
                },
                {
                  "observationId": "c9",
                  "parentObservationId": "t1:provider",
                  "type": "SKILL",
                  "name": "Skill",
                  "status": "COMPLETED",
                  "startedAt": "2026-12-14T10:00:05Z",
                  "endedAt": "2026-12-14T10:00:05Z",
                  "durationMs": 7,
                  "error": "boom",
                  "orphan": true,
                  "usage": {
                    "available": false,
                    "availability": "UNAVAILABLE",
                    "source": "PROVIDER_REPORTED"
                  }
                },
                {
                  "observationId": "t1:provider:wait:4",
                  "parentObservationId": "t1:provider",
                  "type": "WAIT",
                  "name": "Model / Provider Wait",
                  "status": "COMPLETED",
                  "startedAt": "2026-12-14T10:00:05Z",
                  "endedAt": "2026-12-14T10:00:08Z",
                  "durationMs": 3000,
                  "usage": {
                    "available": false,
                    "availability": "UNAVAILABLE",
                    "source": "NOT_REPORTED"
                  }
                }
              ]
            }
          ]
        }
      ]
    },
    {
      "sessionId": "s2",
      "provider": "zelto",
      "status": "RUNNING",
      "tokenUsage": {
        "available": false,
        "availability": "UNAVAILABLE",
        "source": "PROVIDER_REPORTED"
      },
      "boundaries": [
        {
          "eventId": "9:14",
          "type": "INTERRUPTED",
          "time": "2026-12-14T10:00:11Z",
          "detail": {
            "reason": "r"
          }
        },
        {
          "eventId": "9:15",
          "type": "RESUMED",
          "time": "2026-12-14T10:00:12Z"
        }
      ],
      "turns": [
        {
          "traceId": "t2",
          "turnId": "t2",
          "status": "RUNNING",
          "startedAt": "2026-12-14T10:00:10Z",
          "providerCoverage": "PARTIAL",
          "usage": {
            "available": false,
            "availability": "UNAVAILABLE",
            "source": "PROVIDER_REPORTED"
          },
          "contextFiles": [
            {
              "role": "CONTEXT",
              "name": "a.md",
              "mediaType": "text/markdown",
              "sizeBytes": 3,
              "sha256": "b2e77fbb5f564e2145071c75ac6a7d56478cf3ef696e5100f53378a7bb185750",
              "contentRef": "context/files/b2e77fbb5f564e2145071c75ac6a7d56478cf3ef696e5100f53378a7bb185750",
              "previewable": true
            }
          ],
          "observations": [
            {
              "observationId": "t2:provider",
              "type": "PROVIDER",
              "name": "zelto Provider Turn",
              "status": "RUNNING",
              "startedAt": "2026-12-14T10:00:10Z",
              "usage": {
                "available": false,
                "availability": "UNAVAILABLE",
                "source": "PROVIDER_REPORTED"
              }
            }
          ]
        }
      ]
    }
  ],
  "events": [
    {
      "eventId": "9:1",
      "eventType": "dispatch.assigned",
      "eventTime": "2026-12-14T10:00:00Z",
      "detail": {
        "a": [
          1,
          null
        ],
        "k": "\u003cv\u003e \u0026 w",
        "n": 1.5
      }
    },
    {
      "eventId": "9:12",
      "eventType": "dispatch.progress",
      "eventTime": "2026-12-14T10:00:09Z"
    }
  ],
  "tokenUsage": {
    "available": true,
    "availability": "AVAILABLE",
    "source": "PROVIDER_REPORTED",
    "inputTokens": 10,
    "outputTokens": 5,
    "totalTokens": 15
  }
}
)golden";

// Writes the events as "events.jsonl" of state.
void WriteLedger(const std::string& state, const std::vector<RuntimeEvent>& events) {
  // One encoded event per line, in list order, which is the order in which the stream receives
  // them.
  std::string lines;
  for (const auto& e : events) lines += events::EncodeEvent(e).value() + "\n";
  // A fatal assertion returns from this helper alone, so the calling test goes on and fails later
  // at reading the ledger.
  ASSERT_TRUE(fs::MakeDirs(state));
  ASSERT_TRUE(fs::WriteFile(fs::Join(state, "events.jsonl"), lines));
}

// The trace of the ledger in state as TraceStream writes it, fed by one read of the ledger.
std::string StreamedTrace(const std::string& state, const std::string& out,
                          const std::vector<ContextRoot>& roots = {}) {
  // The options are filled by position: state directory, output path, dispatch id, context roots.
  // The id is the one MakeEvents gives its events.
  TraceStream stream({state, out, "9", roots});
  auto read =
      ledger::RebuildEach(state, [&](RuntimeEvent& e, json::Value& p) { stream.Add(e, p); });
  // Fatal assertions need a function returning void, so failures are recorded with EXPECT here and
  // the missing result is handled by the early return below.
  EXPECT_TRUE(read) << read.error().Message();
  auto built = stream.Finish();
  EXPECT_TRUE(built) << built.error().Message();
  if (!built) return "";
  EXPECT_FALSE(built->WriteError) << built->WriteError->Message();
  // The mode is checked in this helper, so each test that writes a trace through it also proves
  // that the file is readable by its owner alone.
  EXPECT_EQ(fs::Stat(out).value().Mode, 0600u);
  return fs::ReadFile(out).value();
}

// A long text whose multi-byte characters straddle the pieces the stream keeps its output in.
std::string LongText(size_t n, const std::string& unit) {
  // Whole units are repeated until the length is reached, so the text is never cut inside a
  // character and may be longer than n by less than one unit.
  std::string s;
  while (s.size() < n) s += unit;
  return s;
}

// The trace document of these events, streamed from a ledger that holds them.
json::Value TraceDoc(const std::vector<Ev>& evs) {
  auto tmp = fs::TempDir::New("trace").value();
  const std::string state = tmp.Sub("state");
  WriteLedger(state, MakeEvents(evs));
  // The "obs" directory is not made beforehand; the stream has to create it for its spill before
  // it writes the trace there.
  auto doc = json::Parse(StreamedTrace(state, tmp.Sub("obs/trace.json")));
  EXPECT_TRUE(doc) << doc.error().Message();
  // A failed parse is recorded above and gives a null value, so the caller still gets something to
  // look into.
  return doc ? *doc : json::Value();
}

// The children of the first observation of a turn, or an empty list.
json::Value ChildrenOf(const json::Value& turn) {
  // A provider observation without children has no "children" member at all, so its absence is
  // read as an empty list. The result is a copy and stays usable in a loop after the expression
  // that made it.
  const json::Value& p = turn["observations"][0];
  return p.contains("children") ? p["children"] : json::Value::array();
}

// Follows one turn through the kinds of events that shape it: model start, thinking, a matched
// call, a result without a call, a call without a result, split output, repeated usage and an
// explicit duration.
TEST(TraceTest, ATurnWithToolsThinkingUsageAndWaits) {
  // Positions matter here: the thinking span opens at the fourth row and so is called "9:4". Call
  // c1 has both its ends, c9 has a result alone, and the "mcp.call" row has no call id and is
  // known by its span sp1.
  const json::Value doc = TraceDoc({
      {"session.started", T("00:00"), "s1", ""},
      {"turn.started", T("00:00"), "s1", "t1", R"({"prompt":"do it","systemPrompt":"sys"})"},
      {"llm.started", T("00:00.5"), "s1", "t1", R"({"model":"m"})"},
      {"llm.thinking_started", T("00:01"), "s1", "t1", R"({"model":"m"})"},
      {"llm.thinking_started", T("00:01.5"), "s1", "t1"},
      {"llm.thinking_completed", T("00:02"), "s1", "t1"},
      {"agent.tool_use", T("00:03"), "s1", "t1",
       R"({"callId":"c1","tool":"Bash","input":{"cmd":"ls"}})"},
      {"agent.tool_result", T("00:04"), "s1", "t1",
       R"({"callId":"c1","status":"OK","output":"x"})"},
      {"agent.tool_result", T("00:05"), "s1", "t1",
       R"({"callId":"c9","tool":"Skill","durationMs":7,"errorCategory":"boom"})"},
      {"mcp.call", T("00:06"), "s1", "t1", R"({"tool":"search"})", "claude", "sp1"},
      {"agent.message", T("00:07"), "s1", "t1", R"({"content":"hel"})"},
      {"agent.message", T("00:07"), "s1", "t1", R"({"content":"lo"})"},
      {"llm.usage", T("00:08"), "s1", "t1", R"({"inputTokens":1,"outputTokens":1})"},
      {"llm.usage", T("00:08"), "s1", "t1",
       R"({"inputTokens":10,"outputTokens":5,"reasoningTokens":2})"},
      {"turn.completed", T("00:10"), "s1", "t1", R"({"durationMs":9999})"},
      {"session.completed", T("00:11"), "s1", ""},
  });
  // Sizes are asserted before indexing, so a missing session or turn stops the test instead of
  // reading past the list.
  ASSERT_EQ(doc["sessions"].size(), 1u);
  const json::Value& s = doc["sessions"][0];
  EXPECT_EQ(s["status"], "COMPLETED");
  // From session.started at 0 s to session.completed at 11 s; the turn inside ends a second
  // earlier.
  EXPECT_EQ(s["durationMs"], 11000);
  ASSERT_EQ(s["turns"].size(), 1u);
  const json::Value& turn = s["turns"][0];
  EXPECT_EQ(turn["status"], "COMPLETED");
  // The duration reported in the payload wins over the 10000 ms between the turn's two times.
  EXPECT_EQ(turn["durationMs"], 9999);
  EXPECT_EQ(turn["prompt"], "do it");
  // Two messages, "hel" and "lo", are joined with nothing between them.
  EXPECT_EQ(turn["output"], "hello");
  EXPECT_EQ(turn["providerCoverage"], "EXACT");
  // The later usage report replaces the earlier one: 10 and not 1 + 10 = 11.
  EXPECT_EQ(turn["usage"]["inputTokens"], 10);
  // Input and output make the total, 10 + 5 = 15; the 2 reasoning tokens are not added on top.
  EXPECT_EQ(turn["usage"]["totalTokens"], 15);
  const json::Value& p = turn["observations"].at(0);
  EXPECT_EQ(p["observationId"], "t1:provider");
  EXPECT_EQ(p["name"], "claude Provider Turn");
  // The turn's own start names no model; it comes from the model events that follow.
  EXPECT_EQ(p["model"], "m");

  const json::Value kids = ChildrenOf(turn);
  std::vector<std::string> names;
  for (const auto& c : kids) {
    names.push_back(c["type"].get<std::string>() + ":" + c["observationId"].get<std::string>() +
                    ":" + c["status"].get<std::string>());
  }
  // The children in time order with the gaps between them filled: waits at 0 to 1 s, 2 to 3 s, 4
  // to 5 s and 5 to 6 s. The open call runs from 6 s to the end of the turn at 10 s, so no wait
  // follows it. c1 is FAILED because its status "OK" is not the lower-case "ok", while c9 carries
  // no status and counts as COMPLETED despite its error.
  EXPECT_THAT(names,
              ::testing::ElementsAre("WAIT:t1:provider:wait:1:COMPLETED", "THINKING:9:4:COMPLETED",
                                     "WAIT:t1:provider:wait:2:COMPLETED", "TOOL:c1:FAILED",
                                     "WAIT:t1:provider:wait:3:COMPLETED", "SKILL:c9:COMPLETED",
                                     "WAIT:t1:provider:wait:4:COMPLETED", "MCP:sp1:INTERRUPTED"));
  ASSERT_EQ(kids.size(), 8u);
  EXPECT_EQ(kids[1]["durationMs"], 1000);  // the second start was ignored
  EXPECT_EQ(kids[3]["input"], json::Parse(R"({"cmd":"ls"})").value());
  EXPECT_EQ(kids[3]["durationMs"], 1000);
  // A result whose call was not seen is kept as a child of its own and marked, rather than
  // dropped.
  EXPECT_EQ(kids[5]["orphan"], true);
  EXPECT_FALSE(kids[5].contains("input"));
  // With no start to measure from, the 7 ms come from the payload of the result.
  EXPECT_EQ(kids[5]["durationMs"], 7);
  EXPECT_EQ(kids[5]["error"], json::Value("boom"));
  EXPECT_EQ(kids[7]["endedAt"], T("00:10"));  // interrupted at the turn's end
  // From the call at 6 s to the end of the turn at 10 s.
  EXPECT_EQ(kids[7]["durationMs"], 4000);
  EXPECT_EQ(kids[0]["durationMs"], 1000);  // 10:00:00 -> the thinking start at 10:00:01
  // A wait is worked out from the gaps, so its usage names a source different from that of the
  // observations taken from events.
  EXPECT_EQ(kids[0]["usage"]["source"], "NOT_REPORTED");
}

// A turn is the pair of session and turn id: two sessions reusing a turn id, their events
// interleaved, keep turns of their own.
TEST(TraceTest, InterleavedSessionsSharingATurnIDKeepTheirOwnTurns) {
  // Both sessions use the turn id "t1" and their events alternate, so a lookup by turn id alone
  // would mix prompts and output: the letters come in the order a, b, c, d but belong to s1, s2,
  // s2, s1.
  const json::Value doc = TraceDoc({
      {"turn.started", T("00:00"), "s1", "t1", R"({"prompt":"one"})"},
      {"turn.started", T("00:01"), "s2", "t1", R"({"prompt":"two"})"},
      {"agent.message", T("00:02"), "s1", "t1", R"({"content":"a"})"},
      {"agent.message", T("00:02"), "s2", "t1", R"({"content":"b"})"},
      {"agent.message", T("00:03"), "s2", "t1", R"({"content":"c"})"},
      {"agent.message", T("00:03"), "s1", "t1", R"({"content":"d"})"},
      {"turn.completed", T("00:04"), "s1", "t1"},
  });
  const json::Value& sessions = doc["sessions"];
  ASSERT_EQ(sessions.size(), 2u);
  ASSERT_EQ(sessions[0]["turns"].size(), 1u);
  ASSERT_EQ(sessions[1]["turns"].size(), 1u);
  EXPECT_EQ(sessions[0]["turns"][0]["prompt"], "one");
  // The first and last of the four messages, in ledger order.
  EXPECT_EQ(sessions[0]["turns"][0]["output"], "ad");
  EXPECT_EQ(sessions[0]["turns"][0]["status"], "COMPLETED");
  EXPECT_EQ(sessions[1]["turns"][0]["prompt"], "two");
  EXPECT_EQ(sessions[1]["turns"][0]["output"], "bc");
  // The completion names s1; the turn of the same id in s2 has to stay open.
  EXPECT_EQ(sessions[1]["turns"][0]["status"], "RUNNING");
}

// Counts are the agent's own claims: sums beyond the int64 range are held at its end.
TEST(TraceTest, UsageSumsSaturate) {
  // Both counts are the largest int64, 2^63 - 1. Their plain sum would overflow, which is
  // undefined for signed integers, so the total has to stop at the limit.
  const json::Value doc = TraceDoc({
      {"session.started", T("00:00"), "s1", ""},
      {"turn.started", T("00:00"), "s1", "t1", R"({"prompt":"p"})"},
      {"llm.usage", T("00:01"), "s1", "t1",
       R"({"inputTokens":9223372036854775807,"outputTokens":9223372036854775807})"},
      {"turn.completed", T("00:02"), "s1", "t1"},
  });
  ASSERT_EQ(doc["sessions"].size(), 1u);
  ASSERT_EQ(doc["sessions"][0]["turns"].size(), 1u);
  // The expected total equals either count alone, as the second addition finds no room left.
  EXPECT_EQ(doc["sessions"][0]["turns"][0]["usage"]["totalTokens"],
            std::numeric_limits<int64_t>::max());
}

// Children are placed by the instant they start, not by ledger order or by the text of the time.
// Compared as text, "12.53Z" would sort before "12.5Z", since '3' comes before 'Z'.
TEST(TraceTest, WaitsFollowTheTimeValueOfChildren) {
  // The call at 12.53 s stands in the ledger before the one at 12.5 s, so both ledger order and
  // text order would put "late" first.
  const json::Value doc = TraceDoc({
      {"turn.started", T("00:12"), "s1", "t1"},
      {"bash.call", T("00:12.53"), "s1", "t1", R"({"callId":"late"})"},
      {"bash.result", T("00:12.6"), "s1", "t1", R"({"callId":"late"})"},
      {"cli.call", T("00:12.5"), "s1", "t1", R"({"callId":"early"})"},
      {"cli.result", T("00:12.52"), "s1", "t1", R"({"callId":"early","status":"cancelled"})"},
      {"turn.completed", T("00:13"), "s1", "t1"},
  });
  const json::Value kids = ChildrenOf(doc["sessions"][0]["turns"][0]);
  std::vector<std::string> names;
  for (const auto& c : kids) {
    names.push_back(c["observationId"].get<std::string>() + "/" +
                    std::to_string(c.value("durationMs", int64_t{0})));
  }
  // Between the turn's start at 12 s and its end at 13 s the pieces are 500 ms of waiting, "early"
  // for 20, a wait of 10 up to 12.53 s, "late" for 70, and 400 of waiting from 12.6 s. They add up
  // to 1000 ms.
  EXPECT_THAT(names,
              ::testing::ElementsAre("t1:provider:wait:1/500", "early/20", "t1:provider:wait:2/10",
                                     "late/70", "t1:provider:wait:3/400"));
  EXPECT_EQ(kids[1]["status"], "CANCELLED");
}

// A child without a start time gets no wait before it and does not move the waits of the others.
TEST(TraceTest, UntimedChildrenTakeNoWait) {
  // The first call has an empty time and gets no result. The other one runs from 2 s to 3 s inside
  // a turn of 5 s.
  const json::Value doc = TraceDoc({
      {"turn.started", T("00:00"), "s1", "t1"},
      {"agent.tool_use", "", "s1", "t1", R"({"callId":"untimed"})"},
      {"agent.tool_use", T("00:02"), "s1", "t1", R"({"callId":"a"})"},
      {"agent.tool_result", T("00:03"), "s1", "t1", R"({"callId":"a"})"},
      {"turn.completed", T("00:05"), "s1", "t1"},
  });
  std::vector<std::string> names;
  for (const auto& c : ChildrenOf(doc["sessions"].at(0)["turns"].at(0))) {
    names.push_back(c["observationId"].get<std::string>() + "/" + c["status"].get<std::string>());
  }
  // The untimed call keeps its place at the front and uses up no wait number: the waits are 0 to 2
  // s, before "a", and 3 to 5 s, after it. It ends INTERRUPTED because no result came.
  EXPECT_THAT(names, ::testing::ElementsAre("untimed/INTERRUPTED", "t1:provider:wait:1/COMPLETED",
                                            "a/COMPLETED", "t1:provider:wait:2/COMPLETED"));
}

// Two turns with opposite gaps: one ended without children, one with children but without an end.
// The table at the end checks the status words on their own.
TEST(TraceTest, EdgeCases) {
  // A turn with no children gets one wait; an unended turn's open call has no end.
  const json::Value doc = TraceDoc({
      {"turn.started", T("00:00"), "s1", "t1"},
      {"turn.failed", T("00:05"), "s1", "t1"},
      {"turn.started", T("00:06"), "s2", "t2", "", "zelto"},
      {"agent.tool_use", T("00:07"), "s2", "t2", R"({"callId":"x"})", "zelto"},
      {"llm.thinking_started", T("00:07"), "s2", "t2", "", "zelto"},
      {"session.interrupted", T("00:08"), "s2", "", R"({"reason":"r"})", "zelto"},
  });
  const json::Value& sessions = doc["sessions"];
  ASSERT_EQ(sessions.size(), 2u);
  const json::Value& p1 = sessions[0]["turns"][0]["observations"][0];
  const json::Value kids1 = ChildrenOf(sessions[0]["turns"][0]);
  // The single wait spans the whole turn, from 0 s to 5 s; a turn that failed is filled in the
  // same way as one that completed.
  ASSERT_EQ(kids1.size(), 1u);
  EXPECT_EQ(kids1[0]["observationId"], "t1:provider:wait:1");
  EXPECT_EQ(kids1[0]["durationMs"], 5000);
  EXPECT_EQ(p1["status"], "FAILED");
  const json::Value& turn2 = sessions[1]["turns"][0];
  EXPECT_EQ(turn2["providerCoverage"], "PARTIAL");
  const json::Value kids2 = ChildrenOf(turn2);
  // No wait is expected in the unended turn, though it started at 6 s and its children at 7 s.
  EXPECT_EQ(kids2.size(), 2u);
  for (const auto& c : kids2) {
    // Both children are cut off, yet have neither end nor duration: the turn has no end to lend
    // them, and the session's interruption at 8 s does not serve as one.
    EXPECT_EQ(c["status"], "INTERRUPTED");
    EXPECT_FALSE(c.contains("endedAt"));
    EXPECT_FALSE(c.contains("durationMs"));
  }
  EXPECT_EQ(sessions[1]["status"], "INTERRUPTED");
  // The interruption is kept as a boundary of the session, with its payload as the detail, beside
  // changing the session's status.
  ASSERT_EQ(sessions[1]["boundaries"].size(), 1u);
  EXPECT_EQ(sessions[1]["boundaries"][0]["detail"], json::Parse(R"({"reason":"r"})").value());

  // Status words are matched by case: "ok" is COMPLETED while "OK" falls to FAILED like an unknown
  // word. The spelling with one l is accepted for CANCELLED, and a missing status or one that is
  // not a text counts as COMPLETED.
  std::vector<std::pair<std::string, std::string>> statuses = {
      {R"({})", "COMPLETED"},
      {R"({"status":"ok"})", "COMPLETED"},
      {R"({"status":"OK"})", "FAILED"},
      {R"({"status":"canceled"})", "CANCELLED"},
      {R"({"status":5})", "COMPLETED"}};
  for (const auto& [payload, want] : statuses) {
    // The payload is streamed into the message so that a failing row can be told from the others.
    EXPECT_EQ(internal::NormalizeStatus(json::Parse(payload).value()), want) << payload;
  }
}

// The document's exact bytes: member order, left-out empty members, escapes, numbers and nested
// payloads in ascending key order.
TEST(TraceTest, DocumentBytesAreStable) {
  // Compares with the constant above, so a change in member order, spacing, escaping or number
  // format shows here even when the parsed values stay equal. Such a change means a new constant.
  auto tmp = fs::TempDir::New("trace").value();
  std::string state = tmp.Sub("state"), out = tmp.Sub("obs/trace.json");
  ASSERT_TRUE(fs::MakeDirs(state));
  std::string lines;
  // MakeEvents returns its list by value and the loop keeps that list alive; the rows are
  // temporaries, but their texts have been copied into the events by then. Rows 1 and 12 have no
  // session and become "9:1" and "9:12" in "events", while rows 14 and 15 become the boundaries of
  // s2, which ends RUNNING because the resumption comes last.
  for (
      const auto& e : MakeEvents({
          {"dispatch.assigned", T("00:00"), "", "", R"({"k":"<v> & w","n":1.5,"a":[1,null]})"},
          {"session.started", T("00:00.25"), "s1", ""},
          {"turn.started", T("00:01"), "s1", "t1",
           R"({"prompt":"caf\u00e9 \u2713 \u2028 \"q\"\n","systemPrompt":"sys"})"},
          {"llm.thinking_started", T("00:01.5"), "s1", "t1", R"({"model":"m"})"},
          {"llm.thinking_completed", T("00:02"), "s1", "t1"},
          {"agent.tool_use", T("00:03"), "s1", "t1",
           R"({"callId":"c1","tool":"Bash","input":{"z":1e-7,"cmd":"ls","n":2.5,"arr":[true,{}]}})"},
          {"agent.tool_result", T("00:04"), "s1", "t1",
           R"({"callId":"c1","status":"ok","output":{"b":"x","a":18446744073709551615}})"},
          {"agent.tool_result", T("00:05"), "s1", "t1",
           R"({"callId":"c9","tool":"Skill","durationMs":7,"errorCategory":"boom"})"},
          {"agent.message", T("00:06"), "s1", "t1", R"({"content":"done <ok>"})"},
          {"llm.usage", T("00:07"), "s1", "t1", R"({"inputTokens":10,"outputTokens":5})"},
          {"turn.completed", T("00:08"), "s1", "t1"},
          {"dispatch.progress", T("00:09"), "", ""},
          {"turn.started", T("00:10"), "s2", "t2", "", "zelto"},
          {"session.interrupted", T("00:11"), "s2", "", R"({"reason":"r"})", "zelto"},
          {"session.resumed", T("00:12"), "s2", "", "", "zelto"},
      })) {
    lines += events::EncodeEvent(e).value() + "\n";
  }
  ASSERT_TRUE(fs::WriteFile(fs::Join(state, "events.jsonl"), lines));
  ASSERT_TRUE(fs::MakeDirs(tmp.Sub("ctx")));
  // Three bytes, the "sizeBytes" of the constant; the hash there is that of this content, so the
  // two have to change together.
  ASSERT_TRUE(fs::WriteFile(tmp.Sub("ctx/a.md"), "# a"));
  EXPECT_EQ(StreamedTrace(state, out, {{"CONTEXT", tmp.Sub("ctx"), {}}}), kGoldenTrace);
}

// Looks at the header, the events of no session, the rolled-up usage and the context copy of an
// ordinary dispatch, then runs a second ledger without sessions over the same output path.
TEST(TraceTest, WritesThePrivateDocument) {
  auto tmp = fs::TempDir::New("trace").value();
  std::string state = tmp.Sub("state"), out = tmp.Sub("obs/trace.json");
  ASSERT_TRUE(fs::MakeDirs(state));
  std::string lines;
  for (const auto& e : MakeEvents({
           {"dispatch.assigned", T("00:00"), "", "", R"({"k":"v"})"},
           {"turn.started", T("00:01"), "s1", "t1"},
           {"llm.usage", T("00:02"), "s1", "t1", R"({"inputTokens":4,"outputTokens":2})"},
           {"turn.completed", T("00:03"), "s1", "t1"},
           {"dispatch.completed", T("00:04"), "", ""},
       })) {
    lines += events::EncodeEvent(e).value() + "\n";
  }
  ASSERT_TRUE(fs::WriteFile(fs::Join(state, "events.jsonl"), lines));
  ASSERT_TRUE(fs::MakeDirs(tmp.Sub("ctx")));
  ASSERT_TRUE(fs::WriteFile(tmp.Sub("ctx/a.md"), "# a"));
  auto doc = json::Parse(StreamedTrace(state, out, {{"CONTEXT", tmp.Sub("ctx"), {}}})).value();
  EXPECT_EQ(doc["schemaVersion"], "quorvantel.runtime-trace.v2");
  EXPECT_EQ(doc["provider"], "claude");
  // The trace runs from the first event to the last whether or not they have a session: 0 s to 4
  // s, although the turn covers just 1 s to 3 s.
  EXPECT_EQ(doc["durationMs"], 4000);
  EXPECT_EQ(doc["events"].size(), 2u);
  EXPECT_EQ(doc["events"][0]["detail"]["k"], "v");
  // The completion has no payload, so its detail is left out rather than written as an empty
  // object.
  EXPECT_FALSE(doc["events"][1].contains("detail"));
  EXPECT_EQ(doc["tokenUsage"]["availability"], "AVAILABLE");
  // 4 + 2 from the one turn, carried through its session up to the trace.
  EXPECT_EQ(doc["tokenUsage"]["totalTokens"], 6);
  EXPECT_EQ(doc["sessions"][0]["turns"][0]["contextFiles"][0]["name"], "a.md");
  // The context snapshot goes beside the trace, under the directory of the output path.
  EXPECT_TRUE(fs::Exists(tmp.Sub("obs/context/files")));

  // Only session-less events: no sessions, usage unavailable.
  std::string lone;
  for (const auto& e : MakeEvents({{"dispatch.assigned", T("00:00"), "", ""}})) {
    lone += events::EncodeEvent(e).value() + "\n";
  }
  // Takes the place of the earlier ledger, so what the first trace held must not show up in the
  // second one.
  ASSERT_TRUE(fs::WriteFile(fs::Join(state, "events.jsonl"), lone));
  doc = json::Parse(StreamedTrace(state, out)).value();
  EXPECT_TRUE(doc["sessions"].empty());
  // With no turn that reported usage the total stays unavailable instead of claiming a count of
  // zero.
  EXPECT_EQ(doc["tokenUsage"]["available"], false);
}

// The streamed trace holds whatever the ledger holds, whole: out-of-order, untimed, orphaned,
// re-keyed and never-closed calls, interleaved turns, output and payloads larger than the pieces
// the stream spills, and many events of no session.
TEST(TraceStreamTest, WritesEverythingTheLedgerHolds) {
  // The unit takes 25 bytes in UTF-8 and is repeated 12288 times, giving 307200 bytes. That is
  // more than the spill's 256 KiB buffer and several of the 64 KiB pieces a growing text is
  // written in; quotes and newlines need escaping on top.
  const std::string big = LongText(300 << 10, "caf\u00e9 \u2713 \U0001F600 <a&b> \"q\"\n");
  json::Value big_input = json::Value::object();
  big_input["text"] = big;
  const std::string big_payload = json::Compact(big_input);
  std::vector<Ev> flood;
  std::string flood_output;
  // Events of no session alternate with messages of one turn, so both texts grow side by side. The
  // 3000 lines of output come to 46890 bytes as plain text, less than one 64 KiB piece, and the
  // turn appears without a turn.started.
  for (int i = 0; i < 3000; ++i) {
    // The expected text holds the characters themselves while the payload below spells them as
    // JSON escapes, so equality also shows that the escapes were decoded.
    flood_output += "line " + std::to_string(i) + " \u00e9\u2713\n";
    flood.push_back(
        {"dispatch.progress", T("00:30"), "", "", R"({"step":")" + std::to_string(i) + R"("})"});
    flood.push_back({"agent.message", T("00:30"), "s1", "t9",
                     R"({"content":"line )" + std::to_string(i) + R"( \u00e9\u2713\n"})"});
  }
  // The ids of the children of a turn that are not waits, sorted.
  auto child_i_ds = [](const json::Value& turn) {
    std::vector<std::string> ids;
    // Waits are left out because their number depends on the gaps between the children; sorting
    // keeps the expectation free of their order.
    for (const auto& c : ChildrenOf(turn)) {
      if (c["type"] != "WAIT") ids.push_back(c["observationId"].get<std::string>());
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  // The child of a turn with this id and input (any input when null).
  auto child_of = [](const json::Value& turn, std::string_view id, const json::Value& input) {
    // Gives the first match as a copy, since the list walked here is local, or null when there is
    // none. The input tells apart two calls that share an id.
    for (const auto& c : ChildrenOf(turn)) {
      if (c["observationId"] == id &&
          (input.is_null() || c.value("input", json::Value()) == input)) {
        return c;
      }
    }
    return json::Value();
  };
  // The check is a function returning void, so fatal assertions may be used in it; they leave the
  // check alone and the loop below still looks at the files.
  struct Case {
    const char* Name;
    std::vector<Ev> Events;
    std::function<void(const json::Value&)> Check;
  };
  // The second case is the dense one. "late" stands before "early" but starts after it, "untimed"
  // has no time, and "gone" has a result without a call. "twice" is opened two times before its
  // one result, "across" is opened in t1 and answered in t2, and the second thinking start falls
  // inside the open span. The third and fourth cases are about size.
  std::vector<Case> cases = {
      {"only events of no session",
       {{"dispatch.assigned", T("00:00"), "", "", R"({"k":"v"})"},
        {"dispatch.completed", T("00:01"), "", ""}},
       [](const json::Value& doc) {
         EXPECT_TRUE(doc["sessions"].empty());
         ASSERT_EQ(doc["events"].size(), 2u);
         EXPECT_EQ(doc["events"][0]["detail"]["k"], "v");
         EXPECT_EQ(doc["events"][1]["eventType"], "dispatch.completed");
       }},
      {"children out of order, untimed, orphaned, re-keyed and open",
       {
           {"session.started", T("00:00"), "s1", ""},
           {"turn.started", T("00:00"), "s1", "t1", R"({"prompt":"p","systemPrompt":"s"})"},
           {"llm.started", T("00:00.5"), "s1", "t1", R"({"model":"m"})"},
           {"bash.call", T("00:12.53"), "s1", "t1", R"({"callId":"late","input":{"a":1}})"},
           {"cli.call", T("00:12.5"), "s1", "t1", R"({"callId":"early"})"},
           {"agent.tool_use", "", "s1", "t1", R"({"callId":"untimed"})"},
           {"agent.tool_use", T("00:13"), "s1", "t1", R"({"callId":"twice","input":"first"})"},
           {"agent.tool_use", T("00:14"), "s1", "t1", R"({"callId":"twice","input":"second"})"},
           {"llm.thinking_started", T("00:15"), "s1", "t1", R"({"model":"m"})"},
           {"llm.thinking_started", T("00:15.5"), "s1", "t1"},
           {"bash.result", T("00:12.6"), "s1", "t1", R"({"callId":"late","status":"OK"})"},
           {"agent.tool_result", T("00:16"), "s1", "t1",
            R"({"callId":"gone","tool":"Skill","errorCategory":"x"})"},
           {"agent.tool_result", T("00:17"), "s1", "t1", R"({"callId":"twice","output":[1,2]})"},
           {"agent.tool_use", T("00:18"), "s1", "t1", R"({"callId":"across"})"},
           {"llm.usage", T("00:19"), "s1", "t1", R"({"inputTokens":3,"outputTokens":4})"},
           {"turn.completed", T("00:20"), "s1", "t1"},
           {"session.interrupted", T("00:21"), "s1", "", R"({"reason":"r"})"},
           {"session.resumed", T("00:22"), "s1", ""},
           {"turn.started", T("00:23"), "s1", "t2", "", "zelto"},
           {"agent.tool_result", T("00:24"), "s1", "t2", R"({"callId":"across","output":"done"})"},
           {"turn.started", T("00:25"), "s2", "t1", R"({"prompt":"other session"})"},
           {"agent.message", T("00:25"), "s1", "t2", R"({"content":"a"})"},
           {"agent.message", T("00:26"), "s2", "t1", R"({"content":"b"})"},
           {"agent.message", T("00:27"), "s1", "t2", R"({"content":"c"})"},
           {"turn.failed", T("00:28"), "s1", "t2", R"({"durationMs":7})"},
           {"session.completed", T("00:29"), "s1", ""},
       },
       [&](const json::Value& doc) {
         ASSERT_EQ(doc["sessions"].size(), 2u);
         const json::Value& s1 = doc["sessions"][0];
         ASSERT_EQ(s1["turns"].size(), 2u);
         ASSERT_EQ(s1["boundaries"].size(), 2u);
         EXPECT_EQ(s1["boundaries"][0]["type"], "INTERRUPTED");
         EXPECT_EQ(s1["boundaries"][1]["type"], "RESUMED");
         const json::Value& t1 = s1["turns"][0];
         // Eight children: the thinking span "9:9" from the ninth row, five calls opened under
         // different ids, the second "twice" and the orphan "gone". Reusing an id does not drop
         // the earlier call.
         EXPECT_THAT(child_i_ds(t1), ::testing::ElementsAre("9:9", "across", "early", "gone",
                                                            "late", "twice", "twice", "untimed"));
         // The result came in t2, after t1 had completed, yet it belongs to the call opened in t1;
         // a finished turn must not close its calls before the ledger ends.
         EXPECT_EQ(child_of(t1, "across", nullptr)["output"], "done");
         EXPECT_EQ(child_of(t1, "gone", nullptr)["orphan"], true);
         // The second call took over the id, so the first one is left without a result, and the
         // next check finds the output with the later call.
         EXPECT_FALSE(child_of(t1, "twice", "first").contains("output"));
         EXPECT_EQ(child_of(t1, "twice", "second")["output"], json::Value({1, 2}));
         EXPECT_EQ(child_of(t1, "late", nullptr)["input"], json::Value({{"a", 1}}));
         const json::Value& t2 = s1["turns"][1];
         // Messages "a" and "c" with one of another session between them.
         EXPECT_EQ(t2["output"], "ac");
         EXPECT_EQ(t2["status"], "FAILED");
         // Taken from the payload of turn.failed; the times, 23 s to 28 s, would give 5000.
         EXPECT_EQ(t2["durationMs"], 7);
         EXPECT_EQ(doc["sessions"][1]["turns"][0]["output"], "b");
       }},
      {"payloads and output beyond the spill's pieces",
       {
           {"turn.started", T("00:00"), "s1", "t1"},
           {"agent.tool_use", T("00:01"), "s1", "t1",
            R"({"callId":"c","input":)" + big_payload + "}"},
           {"agent.tool_result", T("00:02"), "s1", "t1",
            R"({"callId":"c","output":)" + big_payload + "}"},
           {"agent.message", T("00:03"), "s1", "t1",
            big_payload.substr(0, 0) + R"({"content":)" + json::Compact(json::Value(big)) + "}"},
           {"agent.message", T("00:03"), "s1", "t1", R"({"content":"\u00e9 tail"})"},
           {"turn.completed", T("00:04"), "s1", "t1"},
       },
       [&](const json::Value& doc) {
         const json::Value& turn = doc["sessions"][0]["turns"][0];
         // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of some 300
         // KiB. The short second message checks that text after a large piece is appended in
         // order.
         EXPECT_TRUE(turn["output"] == big + "\u00e9 tail");
         const json::Value call = child_of(turn, "c", nullptr);
         // Input and output of the same call are both larger than the spill's buffer, so the
         // closed child is read back from the file and has to parse to the same value.
         EXPECT_TRUE(call["input"] == big_input);
         EXPECT_TRUE(call["output"] == big_input);
       }},
      {"a flood of output and events of no session", flood,
       [&](const json::Value& doc) {
         ASSERT_EQ(doc["events"].size(), 3000u);
         // The last event is looked at by position, which together with the count shows that none
         // was lost or moved at the end.
         EXPECT_EQ(doc["events"][2999]["detail"]["step"], "2999");
         EXPECT_TRUE(doc["sessions"][0]["turns"][0]["output"] == flood_output);
       }},
  };
  for (const auto& c : cases) {
    // Adds the case's name to failures, including those raised inside its check function.
    SCOPED_TRACE(c.Name);
    // A new directory for each case, so that the listing at the end shows what this run left and
    // nothing of the one before.
    auto tmp = fs::TempDir::New("trace-stream").value();
    const std::string state = tmp.Sub("state");
    WriteLedger(state, MakeEvents(c.Events));
    ASSERT_TRUE(fs::MakeDirs(tmp.Sub("ctx")));
    ASSERT_TRUE(fs::WriteFile(tmp.Sub("ctx/a.md"), "# a"));
    const std::vector<ContextRoot> roots = {{"CONTEXT", tmp.Sub("ctx"), {}}};
    auto doc = json::Parse(StreamedTrace(state, tmp.Sub("streamed/trace.json"), roots));
    // Stops the whole test, later cases included, because the check reads the parsed document.
    ASSERT_TRUE(doc) << doc.error().Message();
    c.Check(*doc);
    // Only the two traces and the context copy are left: the spill has no name.
    std::vector<std::string> names;
    auto entries = fs::ReadDir(tmp.Sub("streamed"));
    ASSERT_TRUE(entries);
    for (const auto& e : *entries) names.push_back(e.Name);
    // The names are compared without order, as a directory listing promises none.
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("context", "trace.json"));
  }
}

// An empty ledger writes nothing; missing options fail.
TEST(TraceStreamTest, EmptyLedgerAndMissingOptions) {
  // The state directory is not created: without an Add, Finish returns before it touches the disk.
  auto tmp = fs::TempDir::New("trace-stream").value();
  TraceStream empty({tmp.Sub("state"), tmp.Sub("obs/trace.json"), "9", {}});
  auto built = empty.Finish();
  ASSERT_TRUE(built);
  // The header is filled in after the check for events, so an empty schema version shows that a
  // default trace came back.
  EXPECT_EQ(built->Trace.SchemaVersion, "");
  // The output directory is made at the first event, so a stream that saw none leaves no trace of
  // itself.
  EXPECT_FALSE(fs::Exists(tmp.Sub("obs")));
  // Both options are missing here and the state directory is checked first; with that one given,
  // the next line reaches the output path.
  EXPECT_EQ(TraceStream({}).Finish().error().Message(), "state dir is required");
  EXPECT_EQ(TraceStream({tmp.Sub("state")}).Finish().error().Message(), "output path is required");
}

}  // namespace
}  // namespace qv::record::observability
