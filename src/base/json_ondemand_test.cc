#include "base/json_ondemand.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>

#include "base/json.h"

namespace qv::base::json::ondemand {
namespace {

// The whole line as ToValue reads it: nullopt when it leaves the line.
std::optional<nlohmann::json> Read(std::string_view text) {
  Line line;
  if (!line.Start(text)) return std::nullopt;
  // A scalar root is a document of its own in simdjson; the readers only take objects.
  auto obj = line.RootObject();
  if (!obj) return std::nullopt;
  nlohmann::json out = nlohmann::json::object();
  for (auto member : *obj) {
    sj::field f;
    std::string_view key;
    if (std::move(member).get(f) || f.unescaped_key().get(key)) return std::nullopt;
    if (!ToValue(f.value(), out[std::string(key)], 1)) return std::nullopt;
  }
  if (!line.AtEnd()) return std::nullopt;
  return out;
}

// The value with the type of every number spelled out, so that 0 and 0u, 1 and 1.0 differ.
std::string Typed(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      std::string s = "{";
      for (auto it = v.begin(); it != v.end(); ++it) s += it.key() + ":" + Typed(*it) + ",";
      return s + "}";
    }
    case nlohmann::json::value_t::array: {
      std::string s = "[";
      for (const auto& e : v) s += Typed(e) + ",";
      return s + "]";
    }
    case nlohmann::json::value_t::number_unsigned: return "u" + v.dump();
    case nlohmann::json::value_t::number_integer: return "i" + v.dump();
    case nlohmann::json::value_t::number_float: return "f" + v.dump();
    default: return v.dump();
  }
}

// What simdjson reads, nlohmann-json reads the same, type for type; what it leaves, nlohmann-json
// refuses too unless the case says otherwise.
TEST(OnDemand, ReadsAsNlohmannDoes) {
  struct Case {
    std::string Text;
    bool Read;      // simdjson reads it
    bool Nlohmann;  // nlohmann-json reads it
  };
  const Case cases[] = {
      {R"({"a":1,"b":-1,"c":-0,"d":0,"e":18446744073709551615,"f":-9223372036854775808})", true,
       true},
      {R"({"a":1.0,"b":-0.0,"c":1e5,"d":1e-400,"e":2.5E+3,"f":123456789012345678})", true, true},
      // More than 19 significant digits: the value, not 0.
      {R"({"a":182446.44073709551615,"b":-0.12345678901234567890123,"c":1.0000000000000000000001e5})",
       true, true},
      {R"({"a":"\u00e9\ud83d\ude00\n\"\\\/","b":"","c":"\u0000"})", true, true},
      {R"({"a":[],"b":{},"c":[null,true,false,{"x":[1,[2]]}],"a":"last"})", true, true},
      {" \t\r\n{\"a\" : [ 1 , 2 ] }\n ", true, true},
      {std::string(R"({"a":)") + std::string(60, '[') + std::string(60, ']') + "}", true, true},
      // Left to nlohmann-json, which reads these.
      {std::string(R"({"a":)") + std::string(70, '[') + std::string(70, ']') + "}", false, true},
      {R"({"a":123456789012345678901234567890})", false, true},
      {R"({"a":-9223372036854775809})", false, true},
      {"\xEF\xBB\xBF{}", false, true},
      // Refused by both.
      {R"({"a":1e400})", false, false},
      {R"({"a":"\udc00"})", false, false},
      {R"({"a":"\ud800x"})", false, false},
      {R"({"a":"\ud800\u0041"})", false, false},
      {"{\"a\":\"\x01\"}", false, false},
      {"{\"a\":\"\xc3\"}", false, false},
      {"{\"a\":\"\xed\xa0\x80\"}", false, false},
      {R"({"a":[1,2}})", false, false},
      {R"({"a":[1,]})", false, false},
      {R"({"a":1,})", false, false},
      {R"({"a" 1})", false, false},
      {R"({"a":01})", false, false},
      {R"({"a":1.})", false, false},
      {R"({"a":-})", false, false},
      {R"({"a":nul})", false, false},
      {R"({"a":nullx})", false, false},
      {R"({"a":[tru]})", false, false},
      {R"({"a":"\x"})", false, false},
      {R"({"a":1} x)", false, false},
      {R"({"a":1}})", false, false},
      {R"({"a":1)", false, false},
      {R"({"a":"open)", false, false},
      {"", false, false},
      {"[1]", false, true},
  };
  for (const auto& c : cases) {
    auto mine = Read(c.Text);
    auto theirs = ParseStrict(c.Text);
    EXPECT_EQ(mine.has_value(), c.Read) << c.Text;
    EXPECT_EQ(theirs.has_value(), c.Nlohmann) << c.Text;
    if (mine && theirs) {
      EXPECT_EQ(Typed(*mine), Typed(*theirs)) << c.Text;
    }
  }
}

TEST(OnDemand, LongLinesAndNestedLines) {
  // A line past the thread's buffer gets its own; a Line opened while another is held too.
  std::string text(200000, 'x');
  std::string big = R"({"a":")" + text + R"("})";
  Line outer;
  ASSERT_TRUE(outer.Start(R"({"b":"small"})"));
  EXPECT_EQ(Read(big), nlohmann::json({{"a", text}}));
  EXPECT_EQ(Read(R"({"c":1})"), nlohmann::json({{"c", 1}}));
  auto obj = outer.RootObject();
  ASSERT_TRUE(obj);
  std::string b;
  for (auto member : *obj) {
    sj::field f;
    ASSERT_FALSE(std::move(member).get(f));
    ASSERT_TRUE(GetText(f.value(), b));
  }
  EXPECT_EQ(b, "small");
  EXPECT_TRUE(outer.AtEnd());
}

TEST(OnDemand, MatchMember) {
  const std::array<std::string_view, 2> names = {"type", "text"};
  uint32_t seen = 0;
  EXPECT_EQ(MatchMember(names, "text", seen, true), 1);
  EXPECT_EQ(MatchMember(names, "other", seen, true), kOther);
  EXPECT_EQ(MatchMember(names, "text", seen, true), std::nullopt);  // given twice
  EXPECT_EQ(MatchMember(names, "Type", seen, true), std::nullopt);  // another case
  EXPECT_EQ(MatchMember(names, "Type", seen, false), kOther);
  EXPECT_EQ(MatchMember(names, "type", seen, false), 0);
}

// ReadMembers hands over the named members with their names unescaped, reads the others through
// and stops at the first member that is refused, whether by the reader, the caller or simdjson.
TEST(OnDemand, ReadMembers) {
  const std::array<std::string_view, 2> names = {"a", "b"};
  struct Case {
    std::string_view Line;
    bool Read;
    std::string Taken;  // "<index>=<text>" of each member handed over
  };
  const Case cases[] = {
      {R"({"a":"x","z":[1,{"q":[]}],"b":"y"})", true, "0=x 1=y "},
      {R"({"\u0062":"y"})", true, "1=y "},
      {R"({"a":"x","a":"y"})", false, "0=x "},           // given twice
      {R"({"A":"x","b":"y"})", false, ""},               // another case, with fold
      {R"({"a":"x","z":[1,],"b":"y"})", false, "0=x "},  // malformed member read through
      {R"({"b":"stop","a":"x"})", false, "1=stop "},     // refused by the caller
      {R"({"a":"x" "b":"y"})", false, "0=x "},           // no comma between members
  };
  for (const Case& c : cases) {
    Line line;
    ASSERT_TRUE(line.Start(c.Line)) << c.Line;
    auto obj = line.RootObject();
    ASSERT_TRUE(obj.has_value()) << c.Line;
    std::string taken;
    const bool read = ReadMembers(*obj, names, /*fold=*/true, 1, [&](int at, sj::value& v) {
      std::string text;
      if (!GetText(v, text)) return false;
      taken += std::to_string(at) + "=" + text + " ";
      return text != "stop";
    });
    EXPECT_EQ(read, c.Read) << c.Line;
    EXPECT_EQ(taken, c.Taken) << c.Line;
  }
}

}  // namespace
}  // namespace qv::base::json::ondemand
