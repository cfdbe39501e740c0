// Arithmetic on the token counts that agent tools report.
//
// A tool's output may claim any number, so the counts read from it are summed and converted
// without overflow: a result beyond the int64 range is held at its end (a wrong count at worst,
// never undefined behaviour). Pure functions; any thread.
#pragma once

#include <cstdint>

#include "agent/backend.h"

namespace qv::agent {

// a + b, held at the int64 range's ends.
int64_t SaturatingAdd(int64_t a, int64_t b);
// a - b, held at the int64 range's ends.
int64_t SaturatingSub(int64_t a, int64_t b);
// d truncated toward zero, held at the int64 range's ends; NaN gives 0.
int64_t SaturatingInt64(double d);
// Adds each count of `add` to the same count of `into` with SaturatingAdd.
void AddTokenUsage(TokenUsage& into, const TokenUsage& add);

}  // namespace qv::agent
