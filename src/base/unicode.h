// Unicode-aware text helpers: white space by the full Unicode set, simple case folding of
// arbitrary texts, letters and decimal digits of every script, and counting by code point.
//
// TrimSpace and Fields of text.h know ASCII white space (TrimSpace also U+0085 and U+00A0); the
// functions here treat as white space every rune with the Unicode White_Space property:
// "\t\n\v\f\r ", U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and
// U+3000. Invalid UTF-8 bytes are never white space and never fold; they compare byte for byte.
//
// Every function is pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::base::text {

// True for the runes listed above.
bool IsUnicodeSpace(int32_t rune);

// s without leading and trailing Unicode white space.
std::string_view TrimUnicodeSpace(std::string_view s);

// The pieces of s between runs of Unicode white space; no empty pieces.
std::vector<std::string> UnicodeFields(std::string_view s);

// The simple case folding of one rune (the C and S mappings of the Unicode case folding data):
// 'A' -> 'a', U+212A KELVIN SIGN -> 'k', U+017F LONG S -> 's', U+1E9E -> U+00DF. Runes without
// a mapping, and negative values, are returned unchanged.
int32_t FoldRune(int32_t rune);

// True when a and b are equal rune by rune after simple case folding ("Reviewer" and "rEVIEWER",
// "ΣΊΣΥΦΟΣ" and "σίσυφος").
bool EqualFoldUnicode(std::string_view a, std::string_view b);

// True for the letters (general categories Lu, Ll, Lt, Lm and Lo) and decimal digits (Nd) of
// every script, as of Unicode 15.0: 'a', U+0416 'Ж', U+3042 'あ', U+4E2D '中', U+0663 ARABIC-INDIC
// DIGIT THREE. False for marks, letter and other numbers (U+2167 'Ⅷ', U+00B2 '²'), punctuation,
// symbols, separators, unassigned code points and negative values.
bool IsLetterOrDigit(int32_t rune);

// The number of code points in s; each invalid byte counts as one.
size_t RuneCount(std::string_view s);

// The longest prefix of s holding at most n code points (an invalid byte counts as one).
std::string_view PrefixRunes(std::string_view s, size_t n);

}  // namespace qv::base::text
