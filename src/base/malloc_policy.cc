#include "base/malloc_policy.h"

#include <malloc.h>

namespace qv::base {

void KeepLargeAllocationsApart() {
  // A fixed threshold also turns off glibc's adjustment of it (and of the trim threshold).
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeAllocation));
}

}  // namespace qv::base
