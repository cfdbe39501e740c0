#include "base/chan.h"

namespace qv::base {

Chan<TimePoint> After(Clock& clock, Duration d) {
  Chan<TimePoint> ch(1);
  // The handle may be dropped: destroying it does not disarm the timer.
  clock.AfterFunc(d, [ch, &clock] { ch.TrySend(clock.Now()); });
  return ch;
}

}  // namespace qv::base
