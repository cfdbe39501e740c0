/*
 * Exercises the Unicode helpers at their edges: neighbours of white space that must stay, broken
 * UTF-8, foldings that change the encoded length, and runes from many general categories. Most
 * non-ASCII text is written as escapes and has to reach the functions as UTF-8, which needs a
 * UTF-8 execution character set.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>

namespace qv::base::text {
namespace {

TEST(UnicodeSpaceTest, TrimsEveryWhiteSpaceRune) {
  // Mixes spaces of one, two and three bytes, and takes both ends and a middle rune of the range
  // U+2000 to U+200A, so that an off-by-one in its bounds shows up.
  const std::string all_spaces =
      " \t\n\v\f\r\u0085\u00a0\u1680\u2000\u2005\u200a\u2028\u2029\u202f\u205f\u3000";
  EXPECT_EQ(TrimUnicodeSpace(all_spaces + "a b" + all_spaces), "a b");
  // With nothing but spaces the front loop consumes the whole text, and the back loop must cope
  // with an empty view.
  EXPECT_EQ(TrimUnicodeSpace(all_spaces), "");
  // Zero-width space and the byte-order mark are not white space.
  EXPECT_EQ(TrimUnicodeSpace("\u200bx\ufeff"), "\u200bx\ufeff");
  // Invalid bytes are kept, also a lone lead byte of a space sequence at the end.
  EXPECT_EQ(TrimUnicodeSpace("\xff x \xe3\x80"), "\xff x \xe3\x80");
  // The space after the stray continuation byte goes, but the byte itself stays: stepping back
  // over it reaches 'x', which does not account for both bytes.
  EXPECT_EQ(TrimUnicodeSpace("x\x80\u3000"), "x\x80");
}

TEST(UnicodeSpaceTest, FieldsSplitOnRuns) {
  using V = std::vector<std::string>;
  // Covers leading, doubled and trailing spaces, none of which may yield an empty piece.
  EXPECT_EQ(UnicodeFields("  a\u3000\u3000b\u2028c\nd  "), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(UnicodeFields("\u00a0\u205f"), V{});
  // U+3002 is punctuation close to the space U+3000 and shares its first two bytes, so it must not
  // split the text.
  EXPECT_EQ(UnicodeFields("\u4e00\u3002x"), V{"\u4e00\u3002x"});
}

TEST(UnicodeFoldTest, SimpleCaseFolding) {
  struct Case {
    const char* A;
    const char* B;
    bool Equal;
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
  // Each pair is compared in both directions, because folding has to be symmetric even where only
  // one side has a table entry.
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFoldUnicode(c.A, c.B), c.Equal) << c.A << " vs " << c.B;
    EXPECT_EQ(EqualFoldUnicode(c.B, c.A), c.Equal) << c.B << " vs " << c.A;
  }
  EXPECT_EQ(FoldRune('Z'), 'z');
  // Already folded: 'z' lies past the end of the range holding 'A' to 'Z'.
  EXPECT_EQ(FoldRune('z'), 'z');
  EXPECT_EQ(FoldRune(0x100), 0x101);
  // Inside a range of stride 2 but off its stride, so it must not move on to 0x102.
  EXPECT_EQ(FoldRune(0x101), 0x101);
  // The value lies below the first range, where the lookup has no preceding entry to read.
  EXPECT_EQ(FoldRune(-1), -1);
}

TEST(UnicodeLetterTest, LettersAndDecimalDigitsOfEveryScript) {
  struct Case {
    int32_t Rune;
    bool Want;
    const char* What;
  } cases[] = {
      {'7', true, "ASCII digit"},
      {'Z', true, "ASCII letter"},
      {'_', false, "ASCII punctuation"},
      {0x00E9, true, "Latin e with acute"},
      {0x00D7, false, "multiplication sign (Sm)"},
      {0x01C5, true, "Latin Dz digraph (Lt)"},
      {0x02B0, true, "modifier letter small h (Lm)"},
      {0x03A9, true, "Greek Omega"},
      {0x0416, true, "Cyrillic Zhe"},
      {0x05D0, true, "Hebrew Alef"},
      {0x05BC, false, "Hebrew point dagesh (Mn)"},
      {0x0627, true, "Arabic Alef"},
      {0x0663, true, "Arabic-Indic digit three"},
      {0x06F5, true, "extended Arabic-Indic digit five"},
      {0x0915, true, "Devanagari Ka"},
      {0x094D, false, "Devanagari virama (Mn)"},
      {0x0967, true, "Devanagari digit one"},
      {0x0BE7, true, "Tamil digit one"},
      {0x0BF0, false, "Tamil number ten (No)"},
      {0x0E01, true, "Thai Ko Kai"},
      {0x0E51, true, "Thai digit one"},
      {0x10D0, true, "Georgian An"},
      {0x1100, true, "Hangul choseong Kiyeok"},
      {0xAC00, true, "Hangul syllable Ga"},
      {0x16EE, false, "runic Arlaug symbol (Nl)"},
      {0x3042, true, "Hiragana A"},
      {0x30A2, true, "Katakana A"},
      {0x30FC, true, "Katakana prolonged sound mark (Lm)"},
      {0x4E2D, true, "CJK ideograph"},
      {0x3007, false, "ideographic number zero (Nl)"},
      {0x20BB7, true, "CJK ideograph beyond the BMP"},
      {0x2167, false, "Roman numeral eight (Nl)"},
      {0x00B2, false, "superscript two (No)"},
      {0x00BD, false, "vulgar fraction one half (No)"},
      {0x0301, false, "combining acute accent (Mn)"},
      {0xFF21, true, "fullwidth Latin A"},
      {0xFF10, true, "fullwidth digit zero"},
      {0x104A0, true, "Osmanya digit zero"},
      {0x1D7CE, true, "mathematical bold digit zero"},
      {0x1E900, true, "Adlam capital Alif"},
      {0x11F04, true, "Kawi letter A (new in Unicode 15)"},
      {0x1E4D0, true, "Nag Mundari letter O (new in Unicode 15)"},
      {0x1E4F0, true, "Nag Mundari digit zero (new in Unicode 15)"},
      {0x1F600, false, "emoji (So)"},
      {0x2F00, false, "Kangxi radical one (So)"},
      {0x200D, false, "zero width joiner (Cf)"},
      {0x2028, false, "line separator (Zl)"},
      {0xE000, false, "private use"},
      {0x0378, false, "unassigned"},
      {0x10FFFF, false, "last code point (noncharacter)"},
      {0x110000, false, "beyond Unicode"},
      {-1, false, "invalid byte"},
  };
  // The description is printed on failure, as a bare code point would say little about which
  // category went wrong.
  for (const auto& c : cases) EXPECT_EQ(IsLetterOrDigit(c.Rune), c.Want) << c.What;
}

TEST(UnicodeCountTest, CountsAndPrefixesByCodePoint) {
  // The four runes take 1, 2, 3 and 4 bytes, so a count of bytes would give 10.
  EXPECT_EQ(RuneCount("a\u00e9\u4e00\U0001F600"), 4u);
  // Neither byte can start a sequence, and each counts on its own.
  EXPECT_EQ(RuneCount("\xff\xfe"), 2u);
  // Three runes are 1 + 2 + 3 = 6 bytes; the cut falls before the four-byte one.
  EXPECT_EQ(PrefixRunes("a\u00e9\u4e00\U0001F600", 3), "a\u00e9\u4e00");
  // A limit beyond the length returns the whole text.
  EXPECT_EQ(PrefixRunes("ab", 5), "ab");
  EXPECT_EQ(PrefixRunes("ab", 0), "");
}

}  // namespace
}  // namespace qv::base::text
