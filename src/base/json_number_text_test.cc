/*
 * Checks the texts and pointers recorded for valid documents, and that malformed or too deeply
 * nested ones fail.
 */
#include "base/json_number_text.h"

#include <gtest/gtest.h>

namespace qv::base::json {
namespace {

TEST(NumberTextsTest, KeepsTheLiteralText) {
  // The string "x-1" gives no entry but still takes index 1 of the array, and the 7 after the root
  // value is ignored.
  auto texts = NumberTexts(
      R"({"a":1.50,"b":[1e3,"x-1",12345678901234567890,-0],"c/d":{"e~":-2.5E+10},"s":"9"} 7)");
  ASSERT_TRUE(texts.has_value()) << texts.error().Message();
  std::map<std::string, std::string> want = {{"/a", "1.50"},
                                             {"/b/0", "1e3"},
                                             {"/b/2", "12345678901234567890"},
                                             {"/b/3", "-0"},
                                             {"/c~1d/e~0", "-2.5E+10"}};
  EXPECT_EQ(*texts, want);
}

TEST(NumberTextsTest, RepeatedKeyKeepsTheLast) {
  // The second "x" array counts from 0 again, so 4e0 replaces 3 at the same pointer.
  auto texts = NumberTexts(R"({"id":1,"id":2.0,"x":[{"id":3}],"x":[{"id":4e0}]})");
  ASSERT_TRUE(texts.has_value());
  EXPECT_EQ(texts->at("/id"), "2.0");
  EXPECT_EQ(texts->at("/x/0/id"), "4e0");
  EXPECT_EQ(NumberTexts("42")->at(""), "42");
}

TEST(NumberTextsTest, RefusesWhatParseRefuses) {
  for (const char* bad : {"", "{", "[1,]", "{\"a\":01}"}) {
    EXPECT_FALSE(NumberTexts(bad).has_value()) << bad;
  }
  // Reading stops at the 1001st bracket, before the missing closing ones matter.
  std::string deep(2000, '[');
  EXPECT_FALSE(NumberTexts(deep).has_value());
}

}  // namespace
}  // namespace qv::base::json
