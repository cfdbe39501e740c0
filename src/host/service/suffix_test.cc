#include "host/service/suffix.h"

#include <gtest/gtest.h>

namespace qv::host::service {
namespace {

TEST(ServiceInstanceSuffix, Table) {
  struct Case {
    std::string_view Id;
    std::string_view Want;
  };
  const Case cases[] = {
      {"", "default"},
      {"   \t\n", "default"},
      {"\u3000\u00a0", "default"},  // Unicode spaces only
      {"Team A/1", "Team-A-1"},
      {"  team_a.1  ", "team_a.1"},
      {"team/a", "team-a"},
      {"team:a", "team-a"},
      {"///", ""},  // only replaced characters: empty, not "default"
      {"--a--", "a"},
      {"a  b", "a--b"},  // one "-" per replaced character, runs are not collapsed
      {"\u3000abc\u3000", "abc"},
      {"équipe/Ω", "équipe-Ω"},
      {"团队1", "团队1"},
      {"فريق٣", "فريق٣"},   // Arabic letters and an Arabic-Indic digit (Nd)
      {"a😀b", "a-b"},       // one code point of four bytes gives one "-"
      {"x\u2167", "x"},     // a letter number (Nl) is not a letter
      {"x\u00b2y", "x-y"},  // a superscript digit (No) is not a decimal digit
      {"e\u0301", "e"},     // a combining mark (Mn) is replaced
      {"a\xff"
       "b",
       "a-b"},  // an invalid byte counts as one character
      {"a\xe4\xb8"
       "b",
       "a--b"},
      {"\xff", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ServiceInstanceSuffix(c.Id), c.Want) << "id: " << c.Id;
  }
}

}  // namespace
}  // namespace qv::host::service
