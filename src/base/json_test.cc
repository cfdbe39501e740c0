/*
 * Exercises the JSON layer from text to records and back. Parse and its strict form turn text into
 * a Value, ObjectReader and Fields carry members into plain structs, and the writers render values
 * compact, sorted or indented. The two records below, Limits nested inside Server, serve most of
 * the reading tests. The streaming writers are checked against the whole-document ones:
 * CompactSize must equal the length of Compact's text, and IndentWriter must produce the bytes of
 * Indent. Error texts are compared word for word in many places, so rewording a message breaks
 * tests here.
 */
#include "base/json.h"
#include "base/json_fields.h"
#include "base/json_stream.h"

#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv::base::json {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Limits {
  int64_t MaxTokens = 0;
  std::optional<double> Ratio;
};

// Finish ends the chain and gives the status of the whole record, so a mismatch in either field
// comes back from here.
Status Decode(const Value& v, Limits& l) {
  return ObjectReader(v).Field("maxTokens", l.MaxTokens).Field("ratio", l.Ratio).Finish();
}

// Has one member for each kind of field the reader tests need: scalars, lists, a map, a nested
// record, a list of records, a free-form Value and a raw message.
struct Server {
  std::string Name;
  int Port = 0;
  uint64_t Big = 0;
  bool Enabled = false;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  // The type is written with its namespace because the member of the same name hides it inside
  // this struct.
  json::Limits Limits;
  std::vector<json::Limits> History;
  Value Extra;
  RawMessage Input;
};

Status Decode(const Value& v, Server& s) {
  return ObjectReader(v)
      .Field("name", s.Name)
      .Field("port", s.Port)
      .Field("big", s.Big)
      .Field("enabled", s.Enabled)
      .Field("args", s.Args)
      .Field("env", s.Env)
      .Field("limits", s.Limits)
      .Field("history", s.History)
      .Field("extra", s.Extra)
      .Field("input", s.Input)
      .Finish();
}

TEST(JsonParseTest, IntegersKeepSixtyFourBits) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; a detour through floating point
  // would print ...992. The other two are the ends of the signed and unsigned 64-bit ranges.
  for (const char* text : {"9007199254740993", "-9223372036854775808", "18446744073709551615"}) {
    auto v = Parse(text);
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_EQ(Compact(*v), text);
  }
  auto s = DecodeAs<Server>(R"({"port": 1, "big": 18446744073709551615})");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Big, std::numeric_limits<uint64_t>::max());
  auto l = DecodeAs<Limits>(R"({"maxTokens": -9223372036854775808})");
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->MaxTokens, std::numeric_limits<int64_t>::min());
}

TEST(JsonParseTest, MalformedInputGivesErrors) {
  for (const char* text : {"", "   ", "{", "{\"a\":}", "[1,]", "{'a':1}", "nul", "\"\\x\"", "-",
                           "{\"a\" 1}", "\"unterminated", "[1 2]"}) {
    auto v = Parse(text);
    ASSERT_FALSE(v.has_value()) << text;
    EXPECT_THAT(v.error().Message(), HasSubstr("parse json: ")) << text;
  }
  // Empty input must be reported as a parse error even by the strict form, not as something
  // following a value.
  EXPECT_THAT(ParseStrict("").error().Message(), Not(HasSubstr("top-level")));
  auto v = Parse("{\"a\": x}");
  ASSERT_FALSE(v.has_value());
  // Columns count from one: in {"a": x} the x is the seventh character.
  EXPECT_THAT(v.error().Message(), HasSubstr("column 7"));
}

TEST(JsonParseTest, TrailingValueOnlyRefusedStrictly) {
  // "01" belongs here because a number ends after a leading zero: the value is 0 and the 1 is left
  // over.
  for (const char* text : {"{} {}", "1 2", "01", "{\"a\":1}garbage"}) {
    EXPECT_TRUE(Parse(text).has_value()) << text;
    auto strict = ParseStrict(text);
    ASSERT_FALSE(strict.has_value()) << text;
    EXPECT_THAT(strict.error().Message(), HasSubstr("after top-level value"));
  }
  EXPECT_TRUE(ParseStrict(" {\"a\":1} \n").has_value());
  EXPECT_FALSE(DecodeStrict<Limits>(R"({"maxTokens":1} {"maxTokens":2})").has_value());
  // Yields 1 and not 2, since a lenient decode takes the first value and leaves the second object
  // unread.
  auto first = DecodeAs<Limits>(R"({"maxTokens":1} {"maxTokens":2})");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->MaxTokens, 1);
}

TEST(JsonParseTest, DeepNestingIsRefusedNotCrashing) {
  // Deep enough that a parser recursing without a bound could exhaust the stack; an ordinary error
  // is expected instead.
  std::string deep(100000, '[');
  auto v = Parse(deep + std::string(100000, ']'));
  ASSERT_FALSE(v.has_value());
  EXPECT_THAT(v.error().Message(), HasSubstr("max depth"));
  // One level past the limit: 1001 nested arrays are refused, while the 1000 levels below are
  // accepted.
  EXPECT_FALSE(Parse(std::string(1001, '[') + std::string(1001, ']')).has_value());
  // The deepest accepted document can be copied, written and decoded as a raw member.
  std::string ok(1000, '[');
  // The object is itself one level, so one bracket is dropped: 1 + 999 makes 1000. The member
  // alone then renders as 999 opening and 999 closing brackets, the 1998 bytes expected at the
  // end.
  auto w = Parse("{\"extra\":" + ok.substr(1) + std::string(999, ']') + "}");
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  Value copy = *w;
  EXPECT_EQ(Indent(copy).size() > 2000, true);
  auto s = FromValue<Server>(copy);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(Compact(s->Extra).size(), 1998u);
}

TEST(JsonReaderTest, DecodesEveryFieldKind) {
  auto s = DecodeAs<Server>(R"({
    "name": "fs", "port": 8080, "enabled": true,
    "args": ["-v", "x"], "env": {"A": "1"},
    "limits": {"maxTokens": 5, "ratio": 0.5},
    "history": [{"maxTokens": 1}, {"maxTokens": 2}],
    "extra": {"k": [1, 2]},
    "input": {"path": "a<b", "n": 1.5}
  })");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->Name, "fs");
  EXPECT_EQ(s->Port, 8080);
  EXPECT_TRUE(s->Enabled);
  EXPECT_EQ(s->Args, (std::vector<std::string>{"-v", "x"}));
  EXPECT_EQ(s->Env.at("A"), "1");
  EXPECT_EQ(s->Limits.MaxTokens, 5);
  EXPECT_EQ(s->Limits.Ratio, 0.5);
  ASSERT_EQ(s->History.size(), 2u);
  EXPECT_EQ(s->History[1].MaxTokens, 2);
  EXPECT_EQ(s->Extra["k"][1], 2);
  // A raw member holds the value rendered again, not the source text: spaces are gone, n comes
  // before path, and the < stays unescaped.
  EXPECT_EQ(s->Input.Text, R"({"n":1.5,"path":"a<b"})");
}

TEST(JsonReaderTest, MatchesCaseInsensitivelyExactFirst) {
  auto s = DecodeAs<Server>(R"({"NAME": "folded", "Port": 1})");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Name, "folded");
  EXPECT_EQ(s->Port, 1);
  // Both orders are tried so that the exact name wins by being exact, not by coming first or last.
  for (const char* text :
       {R"({"Name": "folded", "name": "exact"})", R"({"name": "exact", "Name": "folded"})"}) {
    auto t = DecodeAs<Server>(text);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->Name, "exact") << text;
  }
}

TEST(JsonReaderTest, NullLeavesScalarsAndEmptiesLists) {
  // The record is filled beforehand because null acts differently by kind: the string keeps its
  // value, the list is emptied, the optional is reset and the raw message becomes the text null.
  Server s;
  s.Name = "kept";
  s.Args = {"old"};
  s.Limits.Ratio = 1.0;
  auto v = Parse(R"({"name": null, "args": null, "limits": {"ratio": null}, "input": null})");
  ASSERT_TRUE(v.has_value());
  ASSERT_TRUE(Decode(*v, s).has_value());
  EXPECT_EQ(s.Name, "kept");
  EXPECT_TRUE(s.Args.empty());
  EXPECT_FALSE(s.Limits.Ratio.has_value());
  EXPECT_EQ(s.Input.Text, "null");
  // A null in place of the whole record is accepted too.
  EXPECT_TRUE(DecodeAs<Server>("null").has_value());
}

TEST(JsonReaderTest, TypeMismatchFailsWholeRecord) {
  struct Case {
    const char* Text;
    const char* Want;
  };
  // A few rules show in the texts. 3.0 is refused for an int although its value is whole, and
  // 4294967296 is 2^32, too large for an int. A wrong list as such names []string, but a wrong
  // element names string. Nested fields are joined with a dot, and a list of records adds no
  // index, as in history.ratio.
  const Case cases[] = {
      {R"({"name": 5})", R"(cannot unmarshal number into field "name" of type string)"},
      {R"({"port": "80"})", R"(cannot unmarshal string into field "port" of type int)"},
      {R"({"port": 3.0})", R"(cannot unmarshal number 3 into field "port" of type int)"},
      {R"({"port": 2.5})", R"(cannot unmarshal number 2.5 into field "port" of type int)"},
      {R"({"port": 4294967296})",
       R"(cannot unmarshal number 4294967296 into field "port" of type int)"},
      {R"({"big": -1})", R"(cannot unmarshal number -1 into field "big" of type uint64)"},
      {R"({"enabled": "true"})", R"(cannot unmarshal string into field "enabled" of type bool)"},
      {R"({"args": "x"})", R"(cannot unmarshal string into field "args" of type []string)"},
      {R"({"args": ["a", 1]})", R"(cannot unmarshal number into field "args" of type string)"},
      {R"({"env": {"A": true}})", R"(cannot unmarshal bool into field "env" of type string)"},
      {R"({"limits": []})", R"(cannot unmarshal array into field "limits" of type object)"},
      {R"({"limits": {"maxTokens": "5"}})",
       R"(cannot unmarshal string into field "limits.maxTokens" of type int64)"},
      {R"({"history": [{"ratio": "x"}]})",
       R"(cannot unmarshal string into field "history.ratio" of type float64)"},
      {R"([1])", R"(cannot unmarshal array into value of type object)"},
  };
  for (const auto& c : cases) {
    auto s = DecodeAs<Server>(c.Text);
    ASSERT_FALSE(s.has_value()) << c.Text;
    EXPECT_EQ(s.error().Message(), c.Want) << c.Text;
    // The message alone is not enough: the error must also be recognisable by type, so that
    // callers can tell a mismatch from malformed text.
    EXPECT_NE(s.error().As<TypeError>(), nullptr) << c.Text;
  }
}

TEST(JsonReaderTest, UnknownMembersIgnoredLenientlyRefusedStrictly) {
  const char* text = R"({"name": "x", "surprise": 1})";
  EXPECT_TRUE(DecodeAs<Server>(text).has_value());
  auto strict = DecodeStrict<Server>(text);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().Message(), R"(unknown field "surprise")");

  // Strictness reaches nested records; map keys stay free; folded names are known.
  auto nested = DecodeStrict<Server>(R"({"limits": {"maxTokens": 1, "other": 2}})");
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().Message(), R"(unknown field "other")");
  // The exact name supplies the value here, yet NAME beside it still counts as known and does not
  // trip the strict decode.
  EXPECT_TRUE(DecodeStrict<Server>(R"({"env": {"ANY": "v"}, "NAME": "a", "name": "b"})"));
  // A strict decode leaves later lenient decodes on the thread lenient.
  EXPECT_TRUE(DecodeAs<Server>(R"({"limits": {"other": 2}})").has_value());
}

TEST(JsonWriteTest, IndentedAndCompactForms) {
  // Braces whose elements are all pairs led by a string become an object, others an array, so {1,
  // 2} is a list. Empty containers are spelled out because bare braces would not say which is
  // meant. The ordered type keeps zeta ahead of alpha.
  OrderedValue doc = {{"zeta", 1},
                      {"alpha", {{"list", {1, 2}}, {"empty", Value::array()}}},
                      {"obj", Value::object()}};
  EXPECT_EQ(Indent(doc),
            "{\n"
            "  \"zeta\": 1,\n"
            "  \"alpha\": {\n"
            "    \"list\": [\n"
            "      1,\n"
            "      2\n"
            "    ],\n"
            "    \"empty\": []\n"
            "  },\n"
            "  \"obj\": {}\n"
            "}\n");
  EXPECT_EQ(Compact(doc), R"({"zeta":1,"alpha":{"list":[1,2],"empty":[]},"obj":{}})");
  // A bare scalar gets the final line feed as well.
  EXPECT_EQ(Indent(Value("x")), "\"x\"\n");
}

TEST(JsonWriteTest, SortedFormOrdersKeysByBytesAndEscapesHtml) {
  OrderedValue doc = {{"b", "<tag> & co"},
                      {"B", 1},
                      {"\u00e9", 2},
                      {"a", {{"z", 1}, {"_", 2}, {"A", 3}}},
                      {"a1", Value::array({OrderedValue{{"y", 1}, {"x", 2}}})}};
  // Keys sort by byte value at every level, including objects inside arrays: B (0x42) precedes a
  // (0x61), a precedes the longer a1, and the accented key comes last because its first byte is
  // 0xC3.
  EXPECT_EQ(
      CompactSorted(doc),
      R"({"B":1,"a":{"A":3,"_":2,"z":1},"a1":[{"x":2,"y":1}],"b":"\u003ctag\u003e \u0026 co",)"
      "\"\u00e9\":2}");
  EXPECT_EQ(Compact(Value("<&>"), WriteOptions{.EscapeHtml = false}), R"("<&>")");
}

TEST(JsonWriteTest, StringEscapes) {
  struct Case {
    std::string In;
    std::string Want;
  };
  const Case cases[] = {
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"caf\u00e9 \U0001F600", "\"caf\u00e9 \U0001F600\""},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"bad\xff\xc3(", R"("bad\ufffd\ufffd(")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compact(Value(c.In)), c.Want);
  }
  // Keys with invalid UTF-8 do not throw either.
  Value obj;
  obj["k\xff"] = 1;
  EXPECT_EQ(Compact(obj), R"({"k\ufffd":1})");
}

TEST(JsonWriteTest, DoublesInShortestForm) {
  struct Case {
    double In;
    const char* Want;
  };
  // Plain notation holds from 1e-6 up to but not including 1e21, and an exponent is used outside
  // that, hence the pairs on either side of each border. Infinity has no JSON form and is written
  // as null.
  const Case cases[] = {
      {3.0, "3"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-10, "1.25e-10"},
      {0.0, "0"},
      {123456.789, "123456.789"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(Compact(Value(c.In)), c.Want) << c.In;
}

// CompactSize gives Compact's length without the text, and stops past its limit with a count
// that is still above the limit.
TEST(JsonWriteTest, CompactSizeMatchesTheText) {
  Value big = {
      {"b", "<tag> & \"co\"\n\u2028\xff caf\u00e9 \U0001F600"},
      {"a", Value::array({1, -20, 3.25, 1e-7, true, nullptr, Value::object(), Value::array()})},
      {"n", std::numeric_limits<uint64_t>::max()},
      {"o", {{"z", std::string(5000, 'x')}, {"y", {{"k", "v"}}}}}};
  const Value cases[] = {Value(), Value("x\x01"), Value(1.5), Value::array(), big, big["o"]};
  for (const auto& v : cases) {
    const size_t len = Compact(v).size();
    EXPECT_EQ(CompactSize(v), len) << Compact(v);
    // A limit equal to the length is not passed, so the count must still be exact.
    EXPECT_EQ(CompactSize(v, len), len);
    // The limit measured with HTML escaping is still enough here, because leaving < or & unescaped
    // can only shorten the text.
    EXPECT_EQ(CompactSize(v, len, WriteOptions{.EscapeHtml = false}),
              Compact(v, WriteOptions{.EscapeHtml = false}).size());
    EXPECT_GT(CompactSize(v, len - 1), len - 1);  // every case writes something
  }
  // Counting a long document stops soon after the limit.
  EXPECT_LT(CompactSize(big, 100), 200u);
}

// IndentWriter writes byte for byte what Indent writes for the same document.
TEST(JsonWriteTest, IndentWriterMatchesIndent) {
  OrderedValue doc = {{"zeta", "<\u2028>"},
                      {"alpha", {{"list", {1, 2}}, {"empty", Value::array()}}},
                      {"obj", Value::object()},
                      {"val", {{"a", Value::object()}, {"b", {1.5, "x"}}}},
                      {"arr", {Value::array(), {{"k", false}}}}};
  std::string out;
  IndentWriter w(out);
  w.BeginObject();
  w.Key("zeta");
  w.String("<\u2028>");
  w.Key("alpha");
  w.BeginObject();
  w.Key("list");
  w.BeginArray();
  w.Int(1);
  w.Int(2);
  w.EndArray();
  w.Key("empty");
  w.BeginArray();
  w.EndArray();
  w.EndObject();
  w.Key("obj");
  w.BeginObject();
  w.EndObject();
  std::string taken = out;  // the text so far may be taken out between calls
  // The writer holds a reference to this very string, so it is emptied in place. The comma before
  // "val" must then come from the writer's own record of open containers, as there is no earlier
  // text left to inspect.
  out.clear();
  w.Key("val");
  // Given with b first but written with a first, since a Value keeps its members in byte order;
  // the ordered document above lists them that way for the comparison.
  w.Write(Value{{"b", {1.5, "x"}}, {"a", Value::object()}});
  w.Key("arr");
  w.BeginArray();
  w.Write(Value::array());
  w.BeginObject();
  w.Key("k");
  w.Bool(false);
  w.EndObject();
  w.EndArray();
  w.EndObject();
  w.Finish();
  EXPECT_EQ(taken + out, Indent(doc));
}

// A writer into a sink gives Indent's bytes in pieces no larger than its buffer, except a long
// string's text, which comes straight from the caller's string; once the sink refuses a piece
// nothing more reaches it.
TEST(JsonWriteTest, IndentWriterIntoASinkHoldsLittle) {
  // Three times the buffer and free of escapes, so it qualifies for going to the sink without
  // being copied.
  const std::string long_text(3 * IndentWriter::kSinkPiece, 'a');
  // Each < grows to six bytes, so this one string renders to over 390000 bytes and has to leave
  // the buffer in several pieces.
  std::string escaped(IndentWriter::kSinkPiece, '<');
  escaped += "\u00e9\u2028\n\x01";
  Value doc = {{"long", long_text},
               {"escaped", escaped},
               {"short", "x"},
               {"list", Value::array({1, true, nullptr, Value::object()})}};
  // The address of the document's own copy of the string. A piece starting there can only be the
  // caller's text passed straight through, which is how the sink below tells it from buffered
  // text; doc must not change while the writer runs.
  const char* held_text = doc["long"].get_ref<const std::string&>().data();
  std::string joined;
  size_t largest_copied = 0;
  bool long_text_passed_through = false;
  IndentWriter w([&](std::string_view piece) {
    if (piece.data() == held_text) {
      long_text_passed_through = true;
    } else {
      largest_copied = std::max(largest_copied, piece.size());
    }
    joined += piece;
    return true;
  });
  w.Write(doc);
  w.Finish();
  EXPECT_TRUE(w.Ok());
  EXPECT_EQ(joined, Indent(doc));
  EXPECT_TRUE(long_text_passed_through);
  // The small allowance is for a last escape or separator that carries a piece slightly past the
  // nominal size.
  EXPECT_LT(largest_copied, IndentWriter::kSinkPiece + 16);

  int calls = 0;
  IndentWriter refused([&](std::string_view) {
    ++calls;
    return false;
  });
  // The document is larger than the buffer, so the refusal already happens during this call. The
  // calls after it only show that neither further values nor Finish reach the sink again, which
  // leaves the count at one.
  refused.Write(doc);
  refused.Key("after");
  refused.Null();
  refused.Finish();
  EXPECT_FALSE(refused.Ok());
  EXPECT_EQ(calls, 1);
}

TEST(JsonWriteTest, RawMessageIsInsertedAsValue) {
  OrderedValue doc;
  doc["raw"] = RawMessage{R"({"b":1,"a":[true]})"};
  doc["bad"] = RawMessage{"{not json"};
  doc["none"] = RawMessage{};
  // Members of a raw message keep their order, b before a. Text that is not JSON and an empty
  // message both become null, so the document around them stays valid.
  EXPECT_EQ(Compact(doc), R"({"raw":{"b":1,"a":[true]},"bad":null,"none":null})");
}

// Taking reads like decoding, but leaves the document without the strings it took and without
// the array elements it took.
TEST(JsonReaderTest, TakingMovesStringsOut) {
  struct Rec {
    std::string Name;
    std::vector<std::string> Tags;
    int64_t N = 0;
  };
  // The table ties each JSON name to a struct member and is a constant, so one instance can serve
  // many reads.
  constexpr Fields kRec{Member{"name", &Rec::Name}, Member{"tags", &Rec::Tags},
                        Member{"n", &Rec::N}};
  // The upper-case name shows that taking matches names regardless of case, as decoding does. The
  // string is long so that it owns heap memory, which is where moving differs from copying.
  Value v = Parse(R"({"NAME":"long enough to live on the heap","tags":["t1"],"n":3})").value();
  Rec r;
  ASSERT_TRUE(kRec.Take(v, r));
  EXPECT_EQ(r.Name, "long enough to live on the heap");
  EXPECT_EQ(r.Tags, std::vector<std::string>{"t1"});
  EXPECT_EQ(r.N, 3);
  EXPECT_EQ(v["NAME"], "");
  // The array keeps its length: the element taken is left behind as null. The string member above
  // likewise stays in the object, but empty.
  EXPECT_EQ(v["tags"], Value::array({nullptr}));

  // A mismatch met while taking gives the same message as one met while decoding.
  Value bad = Parse(R"({"name":5})").value();
  Rec r2;
  auto st = kRec.Take(bad, r2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), R"(cannot unmarshal number into field "name" of type string)");
}

}  // namespace
}  // namespace qv::base::json
