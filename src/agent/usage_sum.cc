/*
 * Adds, subtracts and converts token counts, replacing a result outside the int64 range with the
 * nearest end of it.
 */
#include "agent/usage_sum.h"

#include <cmath>
#include <limits>

namespace qv::agent {

namespace {
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
}  // namespace

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  // A sum overflows only if both operands have the same sign, so b's sign tells the direction.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
  return r;
}

int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t r = 0;
  // Subtracting a negative b can only overflow upward.
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMax : kMin;
  return r;
}

int64_t SaturatingInt64(double d) {
  if (std::isnan(d)) return 0;
  d = std::trunc(d);
  // 2^63 is exactly representable; every double below it converts.
  if (d >= 9223372036854775808.0) return kMax;
  // Strictly less, because -2^63 itself is a valid int64.
  if (d < -9223372036854775808.0) return kMin;
  return static_cast<int64_t>(d);
}

void AddTokenUsage(TokenUsage& into, const TokenUsage& add) {
  into.InputTokens = SaturatingAdd(into.InputTokens, add.InputTokens);
  into.OutputTokens = SaturatingAdd(into.OutputTokens, add.OutputTokens);
  into.CacheReadTokens = SaturatingAdd(into.CacheReadTokens, add.CacheReadTokens);
  into.CacheWriteTokens = SaturatingAdd(into.CacheWriteTokens, add.CacheWriteTokens);
}

}  // namespace qv::agent
