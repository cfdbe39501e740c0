/*
 * Checks the texts that wrapping builds, the search for sentinels and typed details, and the early
 * returns of the macros. Parse, Twice and Check call one another, so one failure at the bottom
 * picks up context on its way up.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace qv::base {
namespace {

inline constexpr Sentinel kErrA{"thing a failed"};
// Same text as kErrA but another object, so a comparison by text would be caught.
inline constexpr Sentinel kErrSameText{"thing a failed"};

struct StatusDetail : ErrorDetail {
  explicit StatusDetail(int c) : Code(c) {}
  std::string Message() const override { return fmt::format("status {}", Code); }
  int Code;
};

struct RetryDetail : ErrorDetail {
  explicit RetryDetail(Error c) : Cause(std::move(c)) {}
  std::string Message() const override { return "retryable: " + Cause.Message(); }
  // Lets Is and As continue into the held error; the base version returns nullptr and would end
  // the search here.
  const Error* Unwrap() const override { return &Cause; }
  Error Cause;
};

Result<int> Parse(bool ok) {
  if (!ok) return Fail(kErrA);
  return 7;
}

Result<int> Twice(bool ok) {
  QV_ASSIGN_OR_RETURN(int v, Parse(ok), "parse");
  return v * 2;
}

Status Check(bool ok) {
  // Twice gives a Result<int> and Check a Status; this works because the macro passes on only the
  // error.
  QV_RETURN_IF_ERROR(Twice(ok), "check");
  QV_RETURN_IF_ERROR(Twice(ok));
  return Ok();
}

TEST(Error, WrapBuildsContextChainAndKeepsIdentity) {
  Error e = Error::Of(kErrA).Wrap("open ledger").Wrap("execute dispatch");
  EXPECT_EQ(e.Message(), "execute dispatch: open ledger: thing a failed");
  EXPECT_TRUE(e.Is(kErrA));
  // Identity is the sentinel object, never its text.
  EXPECT_FALSE(e.Is(kErrSameText));
  EXPECT_FALSE(Error::New("thing a failed").Is(kErrA));
}

TEST(Error, AsFindsTypedDetailThroughWrapsAndDetails) {
  Error inner = Error::Make<StatusDetail>(503).Wrap("upload");
  Error outer = Error::Make<RetryDetail>(inner).Wrap("send");
  EXPECT_EQ(outer.Message(), "send: retryable: upload: status 503");
  ASSERT_NE(outer.As<RetryDetail>(), nullptr);
  // The search passes the "send" link, enters RetryDetail through Unwrap, passes "upload" and
  // finds the status.
  const auto* st = outer.As<StatusDetail>();
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->Code, 503);
  EXPECT_EQ(Error::New("x").As<StatusDetail>(), nullptr);
  Error with_sentinel = Error::Make<RetryDetail>(Error::Of(kErrA));
  EXPECT_TRUE(with_sentinel.Is(kErrA));
}

TEST(Error, WrapfPlacesCauseAnywhere) {
  Error cause = Error::Of(kErrA);
  Error e = Wrapf(cause, "read {} ({}) again", "x.json", cause);
  EXPECT_EQ(e.Message(), "read x.json (thing a failed) again");
  EXPECT_TRUE(e.Is(kErrA));
  EXPECT_TRUE(e.Is(cause));
  // e has no sentinel on its outermost link, so the link itself is looked for, and the cause's
  // chain does not hold it.
  EXPECT_FALSE(cause.Is(e));
  EXPECT_EQ(fmt::format("{}", e), e.Message());
}

TEST(Error, MacrosPropagateWithContext) {
  EXPECT_EQ(*Twice(true), 14);
  auto st = Check(false);
  ASSERT_FALSE(st);
  // Twice adds "parse" first and Check then puts "check" in front.
  EXPECT_EQ(st.error().Message(), "check: parse: thing a failed");
  EXPECT_TRUE(st.error().Is(kErrA));
  EXPECT_TRUE(Check(true));
}

}  // namespace
}  // namespace qv::base
