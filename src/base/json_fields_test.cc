#include "base/json_fields.h"

#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qv::base::json {
namespace {

struct Inner {
  int64_t Seq = 0;
};

constexpr auto FieldsOf(const Inner*) { return Fields{Member{"seq", &Inner::Seq}}; }

struct Outer {
  std::string Name;
  int64_t Count = 0;
  std::vector<std::string> Tags;
  json::Inner Inner;
  std::vector<json::Inner> Items;
};

constexpr auto FieldsOf(const Outer*) {
  return Fields{
      Member{"name", &Outer::Name},   Member{"count", &Outer::Count}, Member{"tags", &Outer::Tags},
      Member{"inner", &Outer::Inner}, Member{"items", &Outer::Items},
  };
}

TEST(JsonFieldsTest, FillsEveryListedMember) {
  auto o = DecodeAs<Outer>(
      R"({"name":"n","COUNT":3,"tags":["a"],"inner":{"seq":4},"items":[{"seq":5},null]})");
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->Name, "n");
  EXPECT_EQ(o->Count, 3);
  EXPECT_EQ(o->Tags, std::vector<std::string>{"a"});
  EXPECT_EQ(o->Inner.Seq, 4);
  ASSERT_EQ(o->Items.size(), 2u);
  EXPECT_EQ(o->Items[0].Seq, 5);
  EXPECT_EQ(o->Items[1].Seq, 0);
  EXPECT_TRUE(DecodeAs<Outer>("null"));
}

// The first failing row of the table names the error, whatever the member order of the document.
TEST(JsonFieldsTest, ErrorsNameTheFirstFailingRowAndItsPath) {
  struct Case {
    const char* Text;
    const char* Want;
  };
  const Case cases[] = {
      {R"({"items":5,"name":1})", R"(cannot unmarshal number into field "name" of type string)"},
      {R"({"tags":"x","count":"2"})",
       R"(cannot unmarshal string into field "count" of type int64)"},
      {R"({"inner":{"seq":1.5}})",
       R"(cannot unmarshal number 1.5 into field "inner.seq" of type int64)"},
      {R"({"items":[{"seq":"1"}]})",
       R"(cannot unmarshal string into field "items.seq" of type int64)"},
      {R"("x")", R"(cannot unmarshal string into value of type object)"},
  };
  for (const auto& c : cases) {
    auto o = DecodeAs<Outer>(c.Text);
    ASSERT_FALSE(o) << c.Text;
    EXPECT_EQ(o.error().Message(), c.Want) << c.Text;
  }
}

TEST(JsonFieldsTest, Strictness) {
  const Value v = Parse(R"({"name":"n","inner":{"seq":1,"extra":2}})").value();
  Outer out;
  // Lenient on its own, strict at every depth inside DecodeStrict.
  EXPECT_TRUE(FieldsFor<Outer>().Decode(v, out));
  auto strict = DecodeStrict<Outer>(R"({"name":"n","inner":{"seq":1,"extra":2}})");
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().Message(), R"(unknown field "extra")");
  // DecodeStrict of a table refuses unlisted members of that record without a strict scope.
  const Value top = Parse(R"({"name":"n","other":1})").value();
  auto refused = FieldsFor<Outer>().DecodeStrict(top, out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), R"(unknown field "other")");
  // Read leaves the reader open for members read after the table's.
  int64_t other = 0;
  ObjectReader r(top, /*strict=*/true);
  ASSERT_TRUE(FieldsFor<Outer>().Read(r, out).Field("other", other).Finish());
  EXPECT_EQ(other, 1);
}

// Every kind of member, each once as written always and once with OmitEmpty or EmptyAsNull.
struct Kinds {
  std::string Text;
  std::string TextOmit;
  int64_t Count = 0;
  int64_t CountOmit = 0;
  uint64_t Size = 0;
  double Ratio = 0;
  bool Flag = false;
  bool FlagOmit = false;
  std::vector<std::string> List;
  std::vector<std::string> ListNull;
  std::vector<std::string> ListOmit;
  std::map<std::string, json::Inner> Table;
  std::map<std::string, int64_t> TableOmit;
  std::optional<json::Inner> Maybe;
  std::optional<int64_t> MaybeOmit;
  Value Any;
  Value AnyOmit;
  RawMessage Raw;
  RawMessage RawOmit;
  json::Inner Inner;  // a record is never empty
  json::Inner InnerOmit;
};

using K = Kinds;
constexpr auto FieldsOf(const Kinds*) {
  return Fields{
      Member{"text", &K::Text},
      Member{"textOmit", &K::TextOmit, kOmitEmpty},
      Member{"count", &K::Count},
      Member{"countOmit", &K::CountOmit, kOmitEmpty},
      Member{"size", &K::Size, kOmitEmpty},
      Member{"ratio", &K::Ratio, kOmitEmpty},
      Member{"flag", &K::Flag},
      Member{"flagOmit", &K::FlagOmit, kOmitEmpty},
      Member{"list", &K::List},
      Member{"listNull", &K::ListNull, kEmptyAsNull},
      Member{"listOmit", &K::ListOmit, kOmitEmpty},
      Member{"table", &K::Table},
      Member{"tableOmit", &K::TableOmit, kOmitEmpty},
      Member{"maybe", &K::Maybe},
      Member{"maybeOmit", &K::MaybeOmit, kOmitEmpty},
      Member{"any", &K::Any},
      Member{"anyOmit", &K::AnyOmit, kOmitEmpty},
      Member{"raw", &K::Raw},
      Member{"rawOmit", &K::RawOmit, kOmitEmpty},
      Member{"inner", &K::Inner},
      Member{"innerOmit", &K::InnerOmit, kOmitEmpty},
  };
}

std::string Indented(const Kinds& k) {
  std::string text;
  IndentWriter w(text);
  FieldsFor<Kinds>().Write(w, k);
  w.Finish();
  return text;
}

TEST(JsonFieldsTest, EncodesEmptyMembersAsEachRowSays) {
  const char* want =
      R"({"text":"","count":0,"flag":false,"list":[],"listNull":null,"table":{},)"
      R"("maybe":null,"any":null,"raw":null,"inner":{"seq":0},"innerOmit":{"seq":0}})";
  EXPECT_EQ(Compact(FieldsFor<Kinds>().ToOrdered(Kinds{})), want);
  // An empty object or array is as empty as null.
  Kinds k;
  k.AnyOmit = Value::object();
  EXPECT_EQ(Compact(FieldsFor<Kinds>().ToOrdered(k)), want);
}

// One table gives the same document as a Value, as an OrderedValue (in table order) and as indented
// text, and decodes what it encodes.
TEST(JsonFieldsTest, EncodesEveryKindAndReadsItBack) {
  Kinds k;
  k.Text = "a<b";
  k.TextOmit = "t";
  k.Count = -3;
  k.CountOmit = 4;
  k.Size = 18446744073709551615u;
  k.Ratio = 0.5;
  k.Flag = true;
  k.FlagOmit = true;
  k.List = {"x"};
  k.ListNull = {"y", "z"};
  k.ListOmit = {""};
  k.Table = {{"b", Inner{2}}, {"a", Inner{1}}};
  k.TableOmit = {{"n", 0}};
  k.Maybe = Inner{7};
  k.MaybeOmit = 0;  // present, so written although zero
  k.Any = Parse(R"({"z":1,"a":[true]})").value();
  k.AnyOmit = Value::array({0});
  k.Raw = RawMessage{R"({"z":1,"a":2})"};
  k.RawOmit = RawMessage{"[1]"};
  k.Inner = Inner{8};
  k.InnerOmit = Inner{9};

  const OrderedValue ordered = FieldsFor<Kinds>().ToOrdered(k);
  EXPECT_EQ(
      Compact(ordered),
      R"({"text":"a\u003cb","textOmit":"t","count":-3,"countOmit":4,"size":18446744073709551615,)"
      R"("ratio":0.5,"flag":true,"flagOmit":true,"list":["x"],"listNull":["y","z"],)"
      R"("listOmit":[""],"table":{"a":{"seq":1},"b":{"seq":2}},"tableOmit":{"n":0},)"
      R"("maybe":{"seq":7},"maybeOmit":0,"any":{"a":[true],"z":1},"anyOmit":[0],)"
      R"("raw":{"z":1,"a":2},"rawOmit":[1],"inner":{"seq":8},"innerOmit":{"seq":9}})");
  // The Value holds the same members, and the indented text is Indent's form of the ordered
  // document except for the embedded document, which indented text writes in byte order.
  EXPECT_EQ(Compact(FieldsFor<Kinds>().ToValue(k)), CompactSorted(ordered));
  OrderedValue sorted_raw = ordered;
  sorted_raw["raw"] = OrderedValue::parse(R"({"a":2,"z":1})");
  EXPECT_EQ(Indented(k), Indent(sorted_raw));

  auto back = DecodeAs<Kinds>(Compact(ordered));
  ASSERT_TRUE(back) << back.error().Message();
  // (Decoding keeps an embedded document in its compact form, members in byte order.)
  EXPECT_EQ(Compact(FieldsFor<Kinds>().ToValue(*back)), Compact(FieldsFor<Kinds>().ToValue(k)));
}

// Nested records, lists of them and the free functions reach a record through its Encode.
TEST(JsonFieldsTest, EncodesNestedRecordsThroughTheirEncode) {
  Outer o{"n", 2, {"t"}, Inner{3}, {Inner{4}, Inner{5}}};
  const char* want = R"({"name":"n","count":2,"tags":["t"],"inner":{"seq":3},)"
                     R"("items":[{"seq":4},{"seq":5}]})";
  EXPECT_EQ(Compact(ToOrdered(o)), want);
  EXPECT_EQ(Compact(ToValue(std::vector<Outer>{o})),
            CompactSorted(Value::array({Parse(want).value()})));
  std::string text;
  IndentWriter w(text);
  WriteIndented(w, o);
  w.Finish();
  EXPECT_EQ(text, Indent(OrderedValue::parse(want)));
}

// WriteMembers leaves the object open for an encoder that adds members of its own.
TEST(JsonFieldsTest, WriteMembersIntoTheCallersObject) {
  TreeWriter<OrderedValue> w;
  w.BeginObject();
  w.Key("type");
  w.String("outer");
  FieldsFor<Outer>().WriteMembers(w, Outer{.Name = "n"});
  w.EndObject();
  EXPECT_EQ(Compact(w.Take()),
            R"({"type":"outer","name":"n","count":0,"tags":[],"inner":{"seq":0},"items":[]})");
}

// A member the kinds cannot say: whole seconds written as "5s".
struct Timer {
  std::string Name;
  std::chrono::seconds Wait{7};
};

Status DecodeSeconds(const Value& v, std::chrono::seconds& out) {
  std::string text;
  QV_RETURN_IF_ERROR(internal::DecodeInto(v, text));
  if (text.empty()) return Ok();
  if (text.back() != 's') {
    return Fail(Error::New(fmt::format("\"{}\" has no unit", text)).Wrap("wait"));
  }
  out = std::chrono::seconds(std::stoll(text));
  return Ok();
}
void EncodeSeconds(Writer& w, const std::chrono::seconds& v) {
  w.String(fmt::format("{}s", v.count()));
}

constexpr Fields kTimerFields{
    Member{"name", &Timer::Name},
    Coded{"wait", &Timer::Wait, Codec<std::chrono::seconds>{DecodeSeconds, EncodeSeconds}},
};

TEST(JsonFieldsTest, CodedMembersReadAndWriteThroughTheirCodec) {
  Timer t;
  ASSERT_TRUE(kTimerFields.Decode(Parse(R"({"name":"n","WAIT":"5s"})").value(), t));
  EXPECT_EQ(t.Wait, std::chrono::seconds(5));
  EXPECT_EQ(Compact(kTimerFields.ToOrdered(t)), R"({"name":"n","wait":"5s"})");

  // Absent, the field stays; present, the codec decides, null included.
  for (const char* text : {R"({"name":"n"})", R"({"wait":null})", R"({"wait":""})"}) {
    Timer kept;
    ASSERT_TRUE(kTimerFields.Decode(Parse(text).value(), kept)) << text;
    EXPECT_EQ(kept.Wait, std::chrono::seconds(7)) << text;
  }

  // A bare type error is named after the member; one with the codec's own context is kept.
  struct Case {
    const char* Text;
    const char* Want;
  };
  const Case cases[] = {
      {R"({"wait":5})", R"(cannot unmarshal number into field "wait" of type string)"},
      {R"({"wait":"5m"})", R"(wait: "5m" has no unit)"},
      {R"({"wait":[],"name":1})", R"(cannot unmarshal number into field "name" of type string)"},
  };
  for (const auto& c : cases) {
    Timer bad;
    auto st = kTimerFields.Decode(Parse(c.Text).value(), bad);
    ASSERT_FALSE(st) << c.Text;
    EXPECT_EQ(st.error().Message(), c.Want) << c.Text;
  }
}

struct Stamp {
  TimePoint At{};
};

constexpr Fields kStampFields{Coded{"at", &Stamp::At, kTimeText}};

TEST(JsonFieldsTest, TimeTextReadsRFC3339AndWritesItWithNanoseconds) {
  Stamp s;
  ASSERT_TRUE(kStampFields.Decode(Parse(R"({"at":"2026-01-02T04:04:05.5+01:00"})").value(), s));
  EXPECT_EQ(Compact(kStampFields.ToOrdered(s)), R"({"at":"2026-01-02T03:04:05.5Z"})");

  const TimePoint kept = s.At;
  for (const char* text : {R"({"at":""})", R"({"at":null})", "{}"}) {
    ASSERT_TRUE(kStampFields.Decode(Parse(text).value(), s)) << text;
    EXPECT_EQ(s.At, kept) << text;
  }
  EXPECT_EQ(kStampFields.Decode(Parse(R"({"at":1})").value(), s).error().Message(),
            R"(cannot unmarshal number into field "at" of type string)");
  EXPECT_FALSE(kStampFields.Decode(Parse(R"({"at":"yesterday"})").value(), s));
}

}  // namespace
}  // namespace qv::base::json
