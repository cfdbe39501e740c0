/*
 * Checks the telemetry functions through their public interface, mostly with tables of inputs and
 * expected results that print the failing input or case name. The tests follow a message's path:
 * classification and normalisation first, then text redaction and the summary limit, then whole
 * payloads, and last the live copy. Two properties recur: arguments stay unchanged, and sanitising
 * something already sanitised gives the same value again. One test reads a fixture from the source
 * tree, so QV_SOURCE_DIR must point there.
 */
#include "record/telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.h"

namespace qv::record::telemetry {
namespace {

namespace json = base::json;

// Runs through NormalizeProviderEvent rather than ClassifyEvent, so the folding of the reported
// type is covered too. Several rows pin the order of the rules: "text" with "mcp_x" is a call by
// its tool name alone, and "completed" without a tool stays a message because a result needs
// either a known tool or "tool" in the type.
TEST(ClassifyTest, ClassificationTable) {
  struct Case {
    const char* Type;  // as the backend reports it
    const char* Tool;
    const char* Want;
  };
  const Case cases[] = {
      {"thinking", "", "llm.thinking_started"},
      {"reasoning", "bash", "llm.thinking_started"},
      {"Thinking-Started", "", "llm.thinking_started"},
      {"thinking_completed", "", "llm.thinking_completed"},
      {"usage", "", "llm.usage"},
      {"llm-usage", "", "llm.usage"},
      {"tool_use", "Bash", "bash.call"},
      {"tool_result", "Bash", "bash.result"},
      {"tool_use", " shell ", "bash.call"},
      {"tool_complete", "exec_command", "bash.result"},
      {"tool_result", "mcp__github__search", "mcp.result"},
      {"tool_use", "mcp__github__search", "mcp.call"},
      {"text", "mcp_x", "mcp.call"},
      {"tool_use", "run_command", "cli.call"},
      {"tool_result", "CLI", "cli.result"},
      {"tool_use", "Read", "agent.tool_use"},
      {"tool_result", "Read", "agent.tool_result"},
      {"TOOL-USE", "", "agent.tool_use"},
      {"text", "", "agent.message"},
      {"error", "", "agent.message"},
      {"completed", "", "agent.message"},
      {"bashful", "bash2", "agent.message"},
  };
  for (const auto& c : cases) {
    ProviderEvent ev;
    ev.Type = c.Type;
    ev.Tool = c.Tool;
    EXPECT_EQ(NormalizeProviderEvent(ev).Type, c.Want) << c.Type << " / " << c.Tool;
  }
}

// The event is passed as an lvalue, which picks the copying overload; that is why its fields can
// still be compared with the result afterwards.
TEST(NormalizeTest, CopiesRawValuesAndSummarisesRedacted) {
  ProviderEvent ev;
  ev.Type = "tool_use";
  ev.Tool = "Bash";
  ev.CallID = "c1";
  ev.Status = "ok";
  ev.SessionID = "s";
  ev.TurnID = "t";
  ev.Model = "m";
  ev.ErrorCategory = "e";
  ev.DurationMs = 42;
  // One value is hidden by its key ("apiKey" folds to "apikey"), one by the path inside its text,
  // and the number passes through. The expected summary lists the keys in sorted order.
  ev.Input = json::Value{{"command", "cat /home/bob/.env"}, {"apiKey", "k-123"}, {"n", 1}};
  ev.Output = "password=hunter2, done";
  ev.Content = "<b>";
  auto n = NormalizeProviderEvent(ev);
  EXPECT_EQ(n.Type, "bash.call");
  EXPECT_EQ(n.Tool, "Bash");
  EXPECT_EQ(n.CallID, "c1");
  EXPECT_EQ(n.Status, "ok");
  EXPECT_EQ(n.SessionID, "s");
  EXPECT_EQ(n.TurnID, "t");
  EXPECT_EQ(n.Model, "m");
  EXPECT_EQ(n.ErrorCategory, "e");
  EXPECT_EQ(n.DurationMs, 42);
  EXPECT_EQ(n.Input, ev.Input);
  EXPECT_EQ(n.InputSummary, R"({"apiKey":"[REDACTED]","command":"cat [LOCAL_PATH]","n":1})");
  EXPECT_EQ(n.Output, ev.Output);
  EXPECT_EQ(n.OutputSummary, "password=[REDACTED], done");
  // Counts the raw output, not the summary: "password=hunter2, done" has 22 bytes, while its
  // redacted form has 25.
  EXPECT_EQ(n.OutputBytes, 22);
  EXPECT_EQ(n.Content, "<b>");
  EXPECT_EQ(n.ContentSummary, "<b>");
  EXPECT_EQ(n.ContentBytes, 3);

  // An event without input holds JSON null and gets an empty summary, whereas an empty object is
  // real input and is summarised as "{}".
  ProviderEvent bare;
  bare.Type = "text";
  EXPECT_EQ(NormalizeProviderEvent(bare).InputSummary, "");
  bare.Input = json::Value::object();
  EXPECT_EQ(NormalizeProviderEvent(bare).InputSummary, "{}");
}

// "thinking_delta" is here because only the "thinking_" prefix withholds its content; the
// classification does not treat it as thinking. The length is still that of the raw text, 11 bytes
// for "secret plan".
TEST(NormalizeTest, ThinkingKeepsOnlyTheContentLength) {
  for (const char* type : {"Thinking-Started", "thinking", "reasoning", "thinking_delta"}) {
    ProviderEvent ev;
    ev.Type = type;
    ev.Content = "secret plan";
    auto n = NormalizeProviderEvent(ev);
    EXPECT_EQ(n.Content, "") << type;
    EXPECT_EQ(n.ContentSummary, "") << type;
    EXPECT_EQ(n.ContentBytes, 11) << type;
  }
}

TEST(RedactTextTest, SecretAssignmentsAndLocalPaths) {
  struct Case {
    std::string In;
    std::string Want;
  };
  // A value runs to the next line break, comma or semicolon, so blanks inside it are hidden too.
  // In "password= \n" the blanks reach the end of the text, so the matcher gives them back until
  // the space itself can serve as the value; the line break stays. "credentials:zz" is kept
  // because the "s" separates the key word from its sign. The "\xff" literal is split, since "abc"
  // would otherwise be read as more hex digits. In the last row the secret pass runs before the
  // path pass, so no path is left to mark.
  const Case cases[] = {
      {"password=hunter2, next", "password=[REDACTED], next"},
      {"PASSWORD : a b c;rest", "PASSWORD : [REDACTED];rest"},
      {"my_api_key=abc\nline2", "my_api_key=[REDACTED]\nline2"},
      {"Api-Key: x", "Api-Key: [REDACTED]"},
      {"apikey=1", "apikey=[REDACTED]"},
      {"access-token=t1;access_token=t2", "access-token=[REDACTED];access_token=[REDACTED]"},
      {"Authorization: Bearer abc.def", "Authorization: [REDACTED]"},
      {"cookie=a=b", "cookie=[REDACTED]"},
      {"credential:zz", "credential:[REDACTED]"},
      {"credentials:zz", "credentials:zz"},
      {"token=abc key=def", "token=abc key=def"},
      {"password", "password"},
      {"password=", "password="},
      {"password= \nx", "password= \n[REDACTED]"},
      {"password= \n", "password=[REDACTED]\n"},
      {"password=\n,", "password=\n,"},
      {"password=\xff"
       "abc,x",
       "password=[REDACTED],x"},
      {"secret\t=\tv", "secret\t=\t[REDACTED]"},
      {"see /home/bob/file.txt, then", "see [LOCAL_PATH], then"},
      {"/tmp/a;/Users/b c /var/folders/x/y", "[LOCAL_PATH];[LOCAL_PATH] c [LOCAL_PATH]"},
      {"/tmp/ alone", "/tmp/ alone"},
      {"/HOME/bob", "/HOME/bob"},
      {"/opt/tool", "/opt/tool"},
      {"password=/home/bob/x", "password=[REDACTED]"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactText(c.In), c.Want) << c.In;
}

// Sensitive words are searched anywhere in the key once case, "_" and "-" are folded away, so
// "x-access-token" matches as "xaccesstoken".
TEST(RedactTextTest, KeyPredicates) {
  for (const char* key : {"Authorization", "api_key", "API-KEY", "apiKey", "myPasswordHint",
                          "x-access-token", "Set-Cookie", "client_secret", "passwd"}) {
    EXPECT_TRUE(IsSensitiveKey(key)) << key;
  }
  // Near misses: "token" alone is not in the vocabulary, only "accesstoken" is.
  for (const char* key : {"token", "key", "pass", "author"})
    EXPECT_FALSE(IsSensitiveKey(key)) << key;
  // A path key contains "path" or ends in "dir", which is why "directory" below is not one.
  for (const char* key : {"filePath", "dir", "workDir", "PATHS", "xdir"})
    EXPECT_TRUE(IsPathKey(key)) << key;
  for (const char* key : {"cwd", "directory", "file"}) EXPECT_FALSE(IsPathKey(key)) << key;
  for (const char* text : {"/", "/a", "C:\\x", "c:/x"}) EXPECT_TRUE(IsAbsolutePath(text)) << text;
  // A drive letter needs a slash or backslash right after the colon, so "C:" and "C:x" count as
  // relative.
  for (const char* text : {"", "a/b", "C:", "C:x", "./a"})
    EXPECT_FALSE(IsAbsolutePath(text)) << text;
}

TEST(TruncateTest, SummaryCutsAtTheLimit) {
  EXPECT_EQ(SummarizeText(std::string(3000, 'z')).size(), 1024u);
  std::string three;
  for (int i = 0; i < 700; ++i) three += "\xE2\x82\xAC";  // 2100 bytes
  // 1024 is not a multiple of 3, so the cut falls back to 341 whole characters, 341 * 3 = 1023
  // bytes.
  EXPECT_EQ(SummarizeText(three).size(), 1023u);          // on a character boundary
}

// A summary cut at the limit never ends in a key and sign whose value the cut took away, which a
// second sanitising would read as a new secret.
TEST(TruncateTest, ACutAssignmentGoesWhole) {
  const size_t limit = kSummaryLimit;
  struct Case {
    std::string Name;
    std::string Text;
    std::string Want;
  };
  // The padding places the cut exactly. In the first case 1014 letters, ", " and "apikey:\t" make
  // 1024 bytes, so the whole marker is lost; in the second, 1012 letters, ", " and "password="
  // make 1023, so only "[" survives. In the third the marker ends well before the cut, and
  // "apikey=[REDACTED], " takes 19 bytes, leaving 1005 for the filler.
  const std::vector<Case> cases = {
      // The redacted text is cut right after the blank that follows the sign.
      {"sign and blank left", std::string(limit - 10, 'a') + ", apikey:\tbbbb",
       std::string(limit - 10, 'a') + ", "},
      {"part of the marker left", std::string(limit - 12, 'a') + ", password=cc",
       std::string(limit - 12, 'a') + ", "},
      {"assignment before the cut stays", "apikey=s, " + std::string(2 * limit, 'z'),
       "apikey=[REDACTED], " + std::string(limit - 19, 'z')},
      {"no assignment", std::string(2 * limit, 'q'), std::string(limit, 'q')},
  };
  for (const auto& c : cases) {
    const std::string once = SummarizeText(c.Text);
    EXPECT_EQ(once, c.Want) << c.Name;
    // The second pass must find nothing new to redact or drop.
    EXPECT_EQ(SummarizeText(once), once) << c.Name;
  }

  // The input on which this was found: a long text with many assignments cut after "apikey:\t".
  const std::string fixture =
      std::string(QV_SOURCE_DIR) + "/tests/fixtures/telemetry/cut-assignment.json";
  const auto found = json::Parse(qv::base::fs::ReadFile(fixture).value());
  // Ends the test on a failed parse, before the result is dereferenced.
  ASSERT_TRUE(found);
  const json::Value once = SanitizePayload(*found);
  EXPECT_EQ(SanitizePayload(once), once);
}

// Each key takes a different branch of the walk. "rootDir" keeps "/" as its own base name, hence
// the double slash, and "winPath" has no forward slash to split at, so its whole text follows the
// marker. "relPath" is not absolute and is redacted as plain text.
TEST(SanitizePayloadTest, RedactsKeysPathsAndTextsAtAnyDepth) {
  json::Value payload = {
      {"Authorization", {{"scheme", "Bearer"}, {"token", "t"}}},
      {"filePath", "/home/bob/project/main.go"},
      {"workDir", "/srv/data/"},
      {"rootDir", "/"},
      {"winPath", "C:\\Users\\bob\\x.txt"},
      {"relPath", "src/password=x"},
      {"outPath", "/srv/out/password=hunter2"},
      {"listPath", {"/home/bob/a"}},
      {"note", "token in /tmp/x"},
      {"nested",
       {{"apiKey", 5}, {"msg", std::string(2000, 'n')}, {"arr", {"password=1", 2, true}}}},
      {"n", 1700000000123456789LL},
      {"flag", false},
      {"none", nullptr},
  };
  const json::Value before = payload;
  json::Value got = SanitizePayload(payload);
  EXPECT_EQ(payload, before);  // the argument is not changed
  EXPECT_EQ(got["Authorization"], "[REDACTED]");
  EXPECT_EQ(got["filePath"], "[LOCAL_PATH]/main.go");
  EXPECT_EQ(got["workDir"], "[LOCAL_PATH]/data");
  EXPECT_EQ(got["rootDir"], "[LOCAL_PATH]//");
  EXPECT_EQ(got["winPath"], "[LOCAL_PATH]/C:\\Users\\bob\\x.txt");
  EXPECT_EQ(got["relPath"], "src/password=[REDACTED]");
  // The base name kept after the path marker is redacted like any other text.
  EXPECT_EQ(got["outPath"], "[LOCAL_PATH]/password=[REDACTED]");
  // Only a string directly under a path key keeps its base name; inside a list the path is
  // ordinary text and is replaced whole.
  EXPECT_EQ(got["listPath"], json::Value({"[LOCAL_PATH]"}));
  EXPECT_EQ(got["note"], "token in [LOCAL_PATH]");
  EXPECT_EQ(got["nested"]["apiKey"], "[REDACTED]");
  EXPECT_EQ(got["nested"]["msg"].get<std::string>().size(), 1024u);
  EXPECT_EQ(got["nested"]["arr"], json::Value({"password=[REDACTED]", 2, true}));
  EXPECT_EQ(got["n"], 1700000000123456789LL);
  EXPECT_EQ(got["flag"], false);
  EXPECT_TRUE(got["none"].is_null());
  // A marked path starts with "[" and is no longer absolute, so a second pass does not shorten it
  // again.
  EXPECT_EQ(SanitizePayload(got), got);  // sanitising again changes nothing
}

// The sensitive-key test comes before the typed one, so naming "secretRefs" as typed does not
// expose it. "evidenceRefs" keeps both its local path and its 1500-byte text, while the untyped
// "notes" is redacted.
TEST(SanitizePayloadTest, TypedValuesStayAsPlacedButSensitiveKeysDoNot) {
  json::Value payload = {{"evidenceRefs", {"/home/bob/e.md", std::string(1500, 'x')}},
                         {"secretRefs", {"a"}},
                         {"notes", {"/home/bob/e.md"}}};
  json::Value got = SanitizePayload(payload, {"evidenceRefs", "secretRefs"});
  EXPECT_EQ(got["evidenceRefs"], payload["evidenceRefs"]);
  EXPECT_EQ(got["secretRefs"], "[REDACTED]");
  EXPECT_EQ(got["notes"], json::Value({"[LOCAL_PATH]"}));
}

// A value built in code may nest deeper than any parsed document; the walks stop at the parser's
// limit and hide the rest instead of recursing until the stack runs out.
TEST(SanitizePayloadTest, NestingBeyondTheParsersLimitIsHiddenNotWalked) {
  json::Value deep = json::Value::array();
  // Wraps the value from the inside out; moving it avoids copying a chain that grows with each
  // turn.
  for (int i = 0; i < 200000; ++i) {
    json::Value outer = json::Value::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  json::Value payload = json::Value::object();
  payload["deep"] = std::move(deep);
  // Depth of the first text found going down the first elements.
  auto text_depth = [](const json::Value& root) {
    int depth = 0;
    const json::Value* v = &root;
    while (v->is_array() && !v->empty()) {
      v = &(*v)[0];
      ++depth;
    }
    // Ending on anything but a string, such as an empty array, gives -1, so a walk that hid
    // nothing would fail the checks below.
    return v->is_string() ? depth : -1;
  };
  json::Value redacted = RedactValue(payload["deep"]);
  // The outermost array is depth 0, so the array at depth 1000 is the first one replaced by the
  // marker.
  EXPECT_EQ(text_depth(redacted), 1000);
  json::Value sanitized = SanitizePayload(payload);
  // Here the payload object takes depth 0 and the "deep" array depth 1, so the marker sits one
  // step nearer to that array.
  EXPECT_EQ(text_depth(sanitized["deep"]), 999);
}

TEST(LiveCopyTest, DropsBulkyKeysAndKeepsIntegersExact) {
  events::RuntimeEvent ev;
  ev.EventID = "1:1";
  ev.Type = "turn.started";
  struct Case {
    const char* Payload;
    const char* Want;
  };
  // Only top-level keys are dropped, so the "prompt" inside "x" stays. The large integers would
  // lose digits if they passed through a double. Lists, bare texts and broken JSON all end as an
  // empty payload, but null is kept.
  const Case cases[] = {
      {R"({"prompt":"p","model":"m","error":"e","systemPrompt":"s","input":{},"output":"o","content":"c","x":{"prompt":1}})",
       R"({"model":"m","x":{"prompt":1}})"},
      {R"({"checkpointSeq":1765700000123456789,"max":18446744073709551615,"min":-9223372036854775808,"f":1.5})",
       R"({"checkpointSeq":1765700000123456789,"f":1.5,"max":18446744073709551615,"min":-9223372036854775808})"},
      {R"({"b":"<&>","a":1})", R"({"a":1,"b":"\u003c\u0026\u003e"})"},
      {"null", "null"},
      {"[1,2]", ""},
      {"\"text\"", ""},
      {"{broken", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    ev.Payload.Text = c.Payload;
    auto live = CompactRuntimeEventForLive(ev);
    EXPECT_EQ(live.Payload.Text, c.Want) << c.Payload;
    EXPECT_EQ(live.EventID, "1:1");
    EXPECT_EQ(ev.Payload.Text, c.Payload);  // the argument is not changed
  }
}

}  // namespace
}  // namespace qv::record::telemetry
