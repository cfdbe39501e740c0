#include "base/json_fields.h"

#include <gtest/gtest.h>

namespace qv::base::json {
namespace {

struct Inner {
  int64_t seq = 0;
};

constexpr Fields kInnerFields{Member{"seq", &Inner::seq}};

Status Decode(const Value& v, Inner& out) { return kInnerFields.Decode(v, out); }

struct Outer {
  std::string name;
  int64_t count = 0;
  std::vector<std::string> tags;
  Inner inner;
  std::vector<Inner> items;
};

constexpr Fields kOuterFields{
    Member{"name", &Outer::name},       Member{"count", &Outer::count},
    Member{"tags", &Outer::tags},       Member{"inner", &Outer::inner},
    Member{"items", &Outer::items},
};

Status Decode(const Value& v, Outer& out) { return kOuterFields.Decode(v, out); }

TEST(JsonFieldsTest, FillsEveryListedMember) {
  auto o = DecodeAs<Outer>(
      R"({"name":"n","COUNT":3,"tags":["a"],"inner":{"seq":4},"items":[{"seq":5},null]})");
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->name, "n");
  EXPECT_EQ(o->count, 3);
  EXPECT_EQ(o->tags, std::vector<std::string>{"a"});
  EXPECT_EQ(o->inner.seq, 4);
  ASSERT_EQ(o->items.size(), 2u);
  EXPECT_EQ(o->items[0].seq, 5);
  EXPECT_EQ(o->items[1].seq, 0);
  EXPECT_TRUE(DecodeAs<Outer>("null"));
}

// The first failing row of the table names the error, whatever the member order of the document.
TEST(JsonFieldsTest, ErrorsNameTheFirstFailingRowAndItsPath) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {R"({"items":5,"name":1})", R"(cannot unmarshal number into field "name" of type string)"},
      {R"({"tags":"x","count":"2"})", R"(cannot unmarshal string into field "count" of type int64)"},
      {R"({"inner":{"seq":1.5}})",
       R"(cannot unmarshal number 1.5 into field "inner.seq" of type int64)"},
      {R"({"items":[{"seq":"1"}]})",
       R"(cannot unmarshal string into field "items.seq" of type int64)"},
      {R"("x")", R"(cannot unmarshal string into value of type object)"},
  };
  for (const auto& c : cases) {
    auto o = DecodeAs<Outer>(c.text);
    ASSERT_FALSE(o) << c.text;
    EXPECT_EQ(o.error().Message(), c.want) << c.text;
  }
}

TEST(JsonFieldsTest, Strictness) {
  const Value v = Parse(R"({"name":"n","inner":{"seq":1,"extra":2}})").value();
  Outer out;
  // Lenient on its own, strict at every depth inside DecodeStrict.
  EXPECT_TRUE(kOuterFields.Decode(v, out));
  auto strict = DecodeStrict<Outer>(R"({"name":"n","inner":{"seq":1,"extra":2}})");
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().Message(), R"(unknown field "extra")");
  // DecodeStrict of a table refuses unlisted members of that record without a strict scope.
  const Value top = Parse(R"({"name":"n","other":1})").value();
  auto refused = kOuterFields.DecodeStrict(top, out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), R"(unknown field "other")");
  // Read leaves the reader open for members read after the table's.
  int64_t other = 0;
  ObjectReader r(top, /*strict=*/true);
  ASSERT_TRUE(kOuterFields.Read(r, out).Field("other", other).Finish());
  EXPECT_EQ(other, 1);
}

}  // namespace
}  // namespace qv::base::json
