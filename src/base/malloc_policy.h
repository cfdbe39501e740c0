// The process's policy for large allocations, set once at its start.
#pragma once

#include <cstddef>

namespace qv::base {

// From this size up, a block is a mapping of its own, handed back to the system when freed.
inline constexpr size_t kLargeAllocation = size_t{1} << 20;

// Makes every allocation of kLargeAllocation bytes or more a mapping of its own. glibc otherwise
// raises that bound (up to 32 MB) each time a mapped block is freed, so that once a large frame
// or file has come and gone, the next ones are carved from the heap, whose pages stay with the
// process after they are freed: a daemon that met one 4 MB frame would hold the room of two or
// three of them from then on, and a frame's copies would no longer leave when freed.
//
// Call at the start of the process, before other threads run; not thread-safe.
void KeepLargeAllocationsApart();

}  // namespace qv::base
