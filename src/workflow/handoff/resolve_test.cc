/*
 * Checks target resolution and the allowed-targets text against one shared roster that mixes
 * usable, duplicate, blank and malformed teammates. The matching, listing and error tests all read
 * that roster, so a changed entry there can shift the expectations of each. The last test uses
 * small documents of its own to separate rosters that decode from those that do not.
 */
#include "workflow/handoff/resolve.h"

#include <gtest/gtest.h>

namespace qv::workflow::handoff {
namespace {

// The second numeric id exceeds the signed 64-bit maximum, which the first one equals, so the pair
// covers both the signed limit and the unsigned range above it. The teammate with the larger id
// has no label at all: it resolves by id but is missing from the listing.
const char* kRoster = R"({
  "digitalTeammates": [
    {"roleCode": "reviewer", "roleName": "Code Reviewer"},
    {"roleCode": " qa ", "roleName": "  "},
    {"roleCode": "reviewer", "roleName": "Code Reviewer"},
    {"roleCode": "  ", "roleName": "Ghost"},
    {"roleCode": "ΣΟΦΟΣ", "roleName": "Sage"}
  ],
  "humanTeammates": [
    {"userId": 42, "name": "Ann", "relation": " ", "role": "product owner"},
    {"userId": 9223372036854775807, "name": "Bob", "relation": "manager"},
    {"userId": "u-7", "name": "Cy", "relation": "qa"},
    {"userId": 12345678901234567890, "name": "", "relation": "", "role": ""},
    {"userId": -7, "name": "Dee"},
    {"name": "NoId", "relation": "mentor"},
    {"userId": null, "name": "Null"},
    {"userId": {"id": 5}, "name": "Obj", "relation": "boss"},
    {"userId": ["x"], "name": "Arr"},
    {"userId": "  ", "name": "Blank"},
    {"userId": true, "name": "Tru", "role": "bot"}
  ]
})";

TEST(ResolveTest, Matches) {
  struct Case {
    std::string Request;
    Target Want;
  } cases[] = {
      {"code reviewer",
       {"reviewer", "reviewer", "AGENT"}},  // role name, other case; duplicate once
      {"  REVIEWER\u3000", {"reviewer", "reviewer", "AGENT"}},
      {"σοφος", {"ΣΟΦΟΣ", "ΣΟΦΟΣ", "AGENT"}},  // Unicode simple case folding
      {"Product Owner", {"42", "product owner", "HUMAN"}},
      {"42", {"42", "product owner", "HUMAN"}},
      {"9223372036854775807", {"9223372036854775807", "manager", "HUMAN"}},
      {"12345678901234567890", {"12345678901234567890", "HUMAN", "HUMAN"}},
      {"-7", {"-7", "Dee", "HUMAN"}},
      {"dee", {"-7", "Dee", "HUMAN"}},
      {"true", {"true", "bot", "HUMAN"}},
      {"u-7", {"u-7", "qa", "HUMAN"}},
  };
  for (const auto& c : cases) {
    auto got = Resolve(kRoster, c.Request);
    ASSERT_TRUE(got.has_value()) << c.Request << ": " << got.error().Message();
    EXPECT_EQ(*got, c.Want) << c.Request;
  }
}

TEST(ResolveTest, DescribeSortsAndSkipsUnusable) {
  auto text = DescribeAllowed(kRoster);
  ASSERT_TRUE(text.has_value());
  // Entries sort by bytes as whole strings: "D" (0x44) precedes "b" (0x62), and the Greek code,
  // whose first byte is 0xCE, comes last. The bare "qa" entry is a prefix of the one for Cy and
  // therefore precedes it. The repeated reviewer stays listed twice.
  EXPECT_EQ(*text,
            "`Dee` (Dee, userId -7), `bot` (Tru, userId true), "
            "`manager` (Bob, userId 9223372036854775807), "
            "`product owner` (Ann, userId 42), `qa`, `qa` (Cy, userId u-7), "
            "`reviewer` (Code Reviewer), `reviewer` (Code Reviewer), "
            "`ΣΟΦΟΣ` (Sage)");
}

TEST(ResolveTest, InvalidTargets) {
  // Dereferenced without a check, as the test above asserts that this roster decodes.
  const std::string allowed = *DescribeAllowed(kRoster);
  struct Case {
    std::string Request;
    bool Ambiguous;
    std::string Input;
  } cases[] = {
      {"", false, ""},
      {"  ", false, ""},
      {"mentor", false, "mentor"},  // no user id
      {"NoId", false, "NoId"},
      {"Null", false, "Null"},
      {"boss", false, "boss"},  // object user id
      {"5", false, "5"},
      {"Arr", false, "Arr"},
      {"Blank", false, "Blank"},
      {"Ghost", false, "Ghost"},  // no role code
      {" qa", true, "qa"},        // role code and a human relation
  };
  for (const auto& c : cases) {
    auto got = Resolve(kRoster, c.Request);
    ASSERT_FALSE(got.has_value()) << c.Request;
    const auto* invalid = got.error().As<InvalidTargetError>();
    ASSERT_NE(invalid, nullptr) << c.Request;
    invalid->InvalidHandoffTarget();
    EXPECT_EQ(invalid->Input, c.Input);
    EXPECT_EQ(invalid->Allowed, allowed);
    const std::string kind = c.Ambiguous ? "ambiguous" : "unknown";
    EXPECT_EQ(got.error().Message(),
              kind + " handoff target \"" + c.Input + "\"; allowed targets: " + allowed);
    // Tells the two error kinds apart by type as well as by message text.
    EXPECT_EQ(got.error().As<AmbiguousTargetError>() != nullptr, c.Ambiguous);
    // Still recognisable when wrapped.
    EXPECT_NE(got.error().Wrap("handoff").As<InvalidTargetError>(), nullptr);
  }
}

TEST(ResolveTest, RosterShapes) {
  // A JSON null decodes to a roster with no teammates, so the listing is empty and a request fails
  // as unknown, not as undecodable.
  EXPECT_EQ(*DescribeAllowed("null"), "");
  // Text after the first complete JSON value is ignored by the roster decoder.
  EXPECT_EQ(*DescribeAllowed(R"({"digitalTeammates":[{"roleCode":"a"}]} trailing)"), "`a`");
  auto none = Resolve("null", "x");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "unknown handoff target \"x\"; allowed targets: ");
  // Empty text, truncated JSON, an object or number where another type is expected, and a
  // top-level array all have to fail as decoding errors, which callers distinguish by the absence
  // of InvalidTargetError.
  for (const char* bad :
       {"", "{", R"({"digitalTeammates":{}})", R"({"digitalTeammates":[{"roleCode":5}]})", "[1]",
        R"({"humanTeammates":[{"name":3}]})"}) {
    auto got = Resolve(bad, "x");
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().As<InvalidTargetError>(), nullptr) << bad;
    EXPECT_TRUE(got.error().Message().starts_with("decode roster: ")) << got.error().Message();
    EXPECT_FALSE(DescribeAllowed(bad).has_value()) << bad;
  }
  // A user id under a key written in another case is still read as written.
  auto upper = Resolve(R"({"HumanTeammates":[{"USERID":7.0,"relation":"lead"}]})", "lead");
  ASSERT_TRUE(upper.has_value()) << upper.error().Message();
  // The fraction survives: an id written 7.0 must not turn into "7", since the owner is compared
  // and passed on as text.
  EXPECT_EQ(upper->NextOwner, "7.0");
}

}  // namespace
}  // namespace qv::workflow::handoff
