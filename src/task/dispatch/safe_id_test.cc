/*
 * Checks the identifier rule on its own, then the error text built on top of it.
 */
#include "task/dispatch/safe_id.h"

#include <string>

#include <gtest/gtest.h>

namespace qv::task::dispatch {
namespace {

TEST(SafeIDTest, Rule) {
  // Covers both sides of the length limit (128 passes, 129 fails) and of the dot rule ("..."
  // passes, ".." fails). The NUL case gives its length so that the string does not end at "a".
  const std::pair<std::string, bool> cases[] = {
      {"7", true},
      {"A-z_0.9", true},
      {"...", true},
      {".hidden", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"../x", false},
      {"a b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"caf\xc3\xa9", false},
      {"a%2Fb", false},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(IsSafeID(id), want) << id;
}

TEST(SafeIDTest, ErrorsNameTheKeyAndQuoteTheValue) {
  EXPECT_EQ(CheckSafeID("dispatch id", "a\nb").error().Message(), "unsafe dispatch id \"a\\nb\"");
  DispatchAssignment a;
  EXPECT_TRUE(CheckAssignmentIDs(a).has_value());
  a.DispatchID = "7";
  a.TenantID = "..";
  a.WorkitemID = "w/1";
  // Both tenantId and workitemId are bad here, and the earlier one is reported; once it is mended,
  // the next check names workitemId.
  EXPECT_EQ(CheckAssignmentIDs(a).error().Message(), "unsafe tenantId \"..\"");
  a.TenantID = "t1";
  EXPECT_EQ(CheckAssignmentIDs(a).error().Message(), "unsafe workitemId \"w/1\"");
  a.DispatchID = "x y";
  EXPECT_EQ(CheckAssignmentIDs(a).error().Message(), "unsafe dispatchId \"x y\"");
}

}  // namespace
}  // namespace qv::task::dispatch
