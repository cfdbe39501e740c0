// Time points moved by durations without wrapping.
//
// A deadline computed from a huge duration (a server's wait, a configured limit) must stay far in
// the future instead of wrapping into the past, where it would end every wait at once.
#pragma once

#include <chrono>

#include "base/clock.h"

namespace qv::base {

// t + d, held at the time point's smallest or largest value instead of wrapping.
template <class TP>
TP AddSaturating(TP t, Duration d) {
  using D = typename TP::duration;
  const D step = std::chrono::duration_cast<D>(d);
  if (step > D::zero() && t.time_since_epoch() > D::max() - step) return TP(D::max());
  if (step < D::zero() && t.time_since_epoch() < D::min() - step) return TP(D::min());
  return t + step;
}

}  // namespace qv::base
