#include "host/updater/errors.h"

#include <gtest/gtest.h>

namespace qv::host::updater {
namespace {

constexpr base::Sentinel kErrA{"a failed"};
constexpr base::Sentinel kErrB{"b failed"};

TEST(RetryableErrorTest, FoundThroughWrappingAndJoins) {
  using namespace std::chrono_literals;
  Error inner = Retryable(Error::Of(kErrA), 5s);
  EXPECT_EQ(inner.Message(), "a failed");
  EXPECT_TRUE(inner.Is(kErrA));

  Error wrapped = inner.Wrap("stage").Wrap("cycle");
  ASSERT_NE(FindRetryable(wrapped), nullptr);
  EXPECT_EQ(FindRetryable(wrapped)->RetryAfter, 5s);
  EXPECT_EQ(FindRetryable(Error::Of(kErrA).Wrap("x")), nullptr);

  // The retryable error is the second of a join, the first is plain.
  Error joined = JoinErrors({Error::Of(kErrB), wrapped});
  EXPECT_EQ(joined.Message(), "b failed\ncycle: stage: a failed");
  ASSERT_NE(FindRetryable(joined), nullptr);
  EXPECT_EQ(FindRetryable(joined.Wrap("outer"))->RetryAfter, 5s);
  EXPECT_TRUE(IsAny(joined, kErrA));
  EXPECT_TRUE(IsAny(joined, kErrB));
  EXPECT_TRUE(joined.Is(kErrB));  // the first error is seen by Is itself

  EXPECT_EQ(JoinErrors({Error::Of(kErrA)}).Message(), "a failed");
}

}  // namespace
}  // namespace qv::host::updater
