#include "base/unicode.h"

#include <gtest/gtest.h>

namespace qv::base::text {
namespace {

TEST(UnicodeSpaceTest, TrimsEveryWhiteSpaceRune) {
  const std::string all_spaces =
      " \t\n\v\f\r\u0085\u00a0\u1680\u2000\u2005\u200a\u2028\u2029\u202f\u205f\u3000";
  EXPECT_EQ(TrimUnicodeSpace(all_spaces + "a b" + all_spaces), "a b");
  EXPECT_EQ(TrimUnicodeSpace(all_spaces), "");
  // Zero-width space and the byte-order mark are not white space.
  EXPECT_EQ(TrimUnicodeSpace("\u200bx\ufeff"), "\u200bx\ufeff");
  // Invalid bytes are kept, also a lone lead byte of a space sequence at the end.
  EXPECT_EQ(TrimUnicodeSpace("\xff x \xe3\x80"), "\xff x \xe3\x80");
  EXPECT_EQ(TrimUnicodeSpace("x\x80\u3000"), "x\x80");
}

TEST(UnicodeSpaceTest, FieldsSplitOnRuns) {
  using V = std::vector<std::string>;
  EXPECT_EQ(UnicodeFields("  a\u3000\u3000b\u2028c\nd  "), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(UnicodeFields("\u00a0\u205f"), V{});
  EXPECT_EQ(UnicodeFields("\u4e00\u3002x"), V{"\u4e00\u3002x"});
}

TEST(UnicodeFoldTest, SimpleCaseFolding) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Reviewer", "rEVIEWER", true},
      {"\u212a", "k", true},       // Kelvin sign
      {"\u017f", "S", true},       // long s
      {"\u1e9e", "\u00df", true},  // capital sharp s folds to sharp s (simple mapping)
      {"\u00df", "ss", false},     // full folding is not used
      {"\u03a3\u038a\u03a3\u03a5\u03a6\u039f\u03a3", "\u03c3\u03af\u03c3\u03c5\u03c6\u03bf\u03c2",
       true},                  // final sigma
      {"\u0130", "i", false},  // dotted capital I has only a full or Turkic mapping
      {"\u0410\u0411", "\u0430\u0431", true},
      {"\U00010400", "\U00010428", true},  // Deseret
      {"ab", "abc", false},
      {"", "", true},
      {"\xff", "\xff", true},
      {"\xff", "\xfe", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFoldUnicode(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(EqualFoldUnicode(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
  EXPECT_EQ(FoldRune('Z'), 'z');
  EXPECT_EQ(FoldRune('z'), 'z');
  EXPECT_EQ(FoldRune(0x100), 0x101);
  EXPECT_EQ(FoldRune(0x101), 0x101);
  EXPECT_EQ(FoldRune(-1), -1);
}

TEST(UnicodeCountTest, CountsAndPrefixesByCodePoint) {
  EXPECT_EQ(RuneCount("a\u00e9\u4e00\U0001F600"), 4u);
  EXPECT_EQ(RuneCount("\xff\xfe"), 2u);
  EXPECT_EQ(PrefixRunes("a\u00e9\u4e00\U0001F600", 3), "a\u00e9\u4e00");
  EXPECT_EQ(PrefixRunes("ab", 5), "ab");
  EXPECT_EQ(PrefixRunes("ab", 0), "");
}

}  // namespace
}  // namespace qv::base::text
