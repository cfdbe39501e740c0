/*
 * Checks JitteredBackoff against a table of expected waits under a 60s cap, and the range of
 * JitterSample over 100 draws.
 */
#include "base/backoff.h"

#include <gtest/gtest.h>

namespace qv::base {
namespace {

using namespace std::chrono_literals;

TEST(JitteredBackoff, DoublesToItsCapAndSpreadsByTheJitter) {
  // With the default spread of 0.2, r = 0.0 turns the third wait of 4s into 3200ms; at r = 1.0 a
  // wait of 60s would grow to 72s and is cut back to the cap.
  const struct {
    Duration Base;
    int Failure;
    double R;
    Duration Want;
  } cases[] = {
      {1s, 1, 0.5, 1s},     {1s, 2, 0.5, 2s},  {1s, 6, 0.5, 32s},    {1s, 7, 0.5, 60s},
      {1s, 1000, 0.5, 60s}, {1s, 0, 0.5, 1s},  {1s, 3, 0.0, 3200ms}, {1s, 3, 1.0, 4800ms},
      {1s, 9, 1.0, 60s},    {1s, 9, 0.0, 48s}, {90s, 1, 0.5, 60s},   {0s, 5, 0.5, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Base.count() << " " << c.Failure << " " << c.R);
    const Duration got = JitteredBackoff(c.Base, 60s, c.Failure, c.R);
    EXPECT_NEAR(std::chrono::duration<double>(got).count(),
                std::chrono::duration<double>(c.Want).count(), 1e-6);
  }
  for (int i = 0; i < 100; ++i) {
    const double r = JitterSample();
    EXPECT_GE(r, 0.0);
    EXPECT_LT(r, 1.0);
  }
}

}  // namespace
}  // namespace qv::base
