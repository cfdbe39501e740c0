/*
 * Holds the fast reader to the library's own SAX parser. One text goes through both, each feeding
 * a fresh DOM-building handler of the same kind, and the two resulting trees are compared with a
 * check stricter than the library's equality. Fixed lists cover texts that must be accepted and
 * texts that must be refused, and randomly edited agent lines look for disagreement between them.
 * Agreement is required in one direction: a refusal by the fast reader is allowed, an acceptance
 * with another value is not.
 */
#include "base/json_sax.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qv::base::json {
namespace {

using J = nlohmann::json;

// Same JSON type at every level (the library's == calls 1 and 1u and 1.0 equal) and same values.
bool Same(const J& a, const J& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // The size check above keeps ib from running past its end. Both objects hold their members
    // sorted by key, so walking them in step compares like with like whatever the order in the
    // text.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !Same(*ia, *ib)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!Same(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_number_float()) {
    // Bit for bit: -0.0 and 0.0 differ.
    return std::signbit(a.get<double>()) == std::signbit(b.get<double>()) && a == b;
  }
  return a == b;
}

struct Outcome {
  bool fast_ok = false;
  bool lib_ok = false;
  J fast;
  J lib;
};

Outcome Both(std::string_view text, bool whole) {
  Outcome o;
  {
    // The handler builds straight into o.fast, so after a refusal that tree may be half built and
    // means nothing; check fast_ok before looking at it.
    nlohmann::detail::json_sax_dom_parser<J> dom(o.fast, /*allow_exceptions=*/false);
    o.fast_ok = FastSaxParse(text, dom, whole);
  }
  {
    nlohmann::detail::json_sax_dom_parser<J> dom(o.lib, /*allow_exceptions=*/false);
    // An exception out of the library counts as a refusal, so callers have one flag to look at.
    try {
      o.lib_ok = J::sax_parse(text.begin(), text.end(), &dom, J::input_format_t::json, whole);
    } catch (const std::exception&) {
      o.lib_ok = false;
    }
  }
  return o;
}

// What the fast reader accepts, the library accepts with the same value.
void ExpectAgrees(std::string_view text, bool whole) {
  Outcome o = Both(text, whole);
  // A refusal here is no failure, because the caller then falls back to the library.
  if (!o.fast_ok) return;
  EXPECT_TRUE(o.lib_ok) << "accepted only by the fast reader: " << J(std::string(text)).dump();
  EXPECT_TRUE(Same(o.fast, o.lib)) << J(std::string(text)).dump() << ": " << o.fast.dump()
                                   << " vs " << o.lib.dump();
}

TEST(FastSaxParse, ReadsWhatTheLibraryReads) {
  const std::vector<std::string> accepted = {
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{}}})",
      R"( [1, -2, 0, -0, 18446744073709551615, -9223372036854775808, 1.5, -0.0, 2e10, 1E-5] )",
      R"({"a":{"b":[[],{},[{}]]},"a":"last wins","c":null,"d":true,"e":false})",
      R"("esc \" \\ \/ \b \f \n \r \t \u00e9 \u20ac \ud83d\ude00 \u0000")",
      "\"raw \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \x7f\"",
      "\t\r\n{ \"k\" : [ 1 , 2 ] }\n",
      // A byte order mark first, integers beyond 64 bits (floats then) and floats that underflow.
      "\xef\xbb\xbf{\"a\":[1]}",
      "[18446744073709551616, -9223372036854775809, 123456789012345678901234567890e-10]",
      "[1e-400, -1e-400, 2.5e-320]",
  };
  for (const auto& text : accepted) {
    Outcome o = Both(text, true);
    EXPECT_TRUE(o.fast_ok) << text;
    EXPECT_TRUE(o.lib_ok) << text;
    EXPECT_TRUE(Same(o.fast, o.lib)) << text << ": " << o.fast.dump() << " vs " << o.lib.dump();
  }
}

// Only the fast reader runs here. "01" fails because Number stops after a leading zero and the 1
// is left over; 1e999 fails because its value is not finite. Of the nested arrays, the 65th
// bracket finds 64 containers already open and ends the read.
TEST(FastSaxParse, LeavesEverythingElseToTheLibrary) {
  struct Case {
    std::string text;
    bool whole;
  };
  // Malformed texts, and valid ones the fast reader does not take on (the library decides those).
  const std::vector<Case> refused = {
      {"", true},
      {"   ", true},
      {"{\"a\":1} x", true},
      {"{\"a\":1,}", true},
      {"[1,]", true},
      {"{\"a\" 1}", true},
      {"{a:1}", true},
      {"01", true},
      {"[01]", true},
      {"1.", true},
      {"-", true},
      {".5", true},
      {"1e", true},
      {"+1", true},
      {"tru", true},
      {"nul", true},
      {"\"unterminated", true},
      {"\"ctl \x01\"", true},
      {"\"tab \t\"", true},
      {"\"bad \\x\"", true},
      {"\"\\u12\"", true},
      {"\"\\udc00\"", true},
      {"\"\\ud800\"", true},
      {"\"\\ud800\\u0041\"", true},
      {"\"\xc0\xaf\"", true},
      {"\"\xed\xa0\x80\"", true},
      {"\"\xf4\x90\x80\x80\"", true},
      {"\"\xe2\x82\"", true},
      {"\"\x80\"", true},
      {"\xef\xbb{}", true},
      {" \xef\xbb\xbf{}", true},
      {"1e999", true},
      {"-184467440737095516160000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000",
       true},
      {std::string(kFastSaxMaxDepth + 1, '[') + std::string(kFastSaxMaxDepth + 1, ']'), true},
      {"[1] [2]", true},
  };
  for (const auto& c : refused) {
    nlohmann::json out;
    nlohmann::detail::json_sax_dom_parser<J> dom(out, false);
    EXPECT_FALSE(FastSaxParse(c.text, dom, c.whole)) << J(c.text).dump();
  }
}

TEST(FastSaxParse, FirstValueOnlyUnlessWhole) {
  // In "nullx" the literal ends the read after four characters, and the x is never looked at.
  for (std::string text : {"{\"a\":1} x", "[1] [2]", "nullx", "12 ab"}) {
    Outcome o = Both(text, false);
    EXPECT_TRUE(o.fast_ok) << text;
    EXPECT_TRUE(o.lib_ok) << text;
    EXPECT_TRUE(Same(o.fast, o.lib)) << text;
  }
}

TEST(FastSaxParse, AHandlerThatStopsEndsTheRead) {
  struct StopAtKey : nlohmann::detail::json_sax_dom_parser<J> {
    using json_sax_dom_parser::json_sax_dom_parser;
    // This hides the base's key rather than overriding it, which works because the reader is a
    // template on the handler's own type. The text is well-formed, so only this refusal can end
    // the read.
    bool key(std::string& k) { return k != "stop" && json_sax_dom_parser::key(k); }
  };
  J out;
  StopAtKey h(out, false);
  EXPECT_FALSE(FastSaxParse(R"({"a":1,"stop":2})", h, true));
}

// Mutated agent lines: whatever the fast reader accepts, the library accepts alike.
TEST(FastSaxParse, AgreesWithTheLibraryOnMutatedLines) {
  const std::vector<std::string> seeds = {
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"h\u00e9llo \ud83d\ude00"}}}})",
      R"({"id":7,"result":{"stopReason":"end_turn","usage":{"inputTokens":12,"outputTokens":3.5e2}}})",
      R"([-0,0.25,1e-3,-12,true,false,null,"x\ny",[],{}])",
  };
  // Brackets, number and literal characters, escapes, control bytes and pieces of UTF-8 sequences,
  // so that edits tend to land on the borders of the grammar.
  const std::string alphabet = "{}[]\":,.-+0123456789eEtrufalsn \\u\t\n\x01\x80\xc3\xa9\xed\xf4";
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(20261215);
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[round % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    // Erasing can empty the text, and the modulo below would then divide by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = rng() % text.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: text[at] = c; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default: text.erase(at, 1); break;
      }
    }
    ExpectAgrees(text, true);
    ExpectAgrees(text, false);
    // Stops at the first disagreement instead of reporting thousands of related ones.
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace qv::base::json
