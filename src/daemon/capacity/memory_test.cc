/*
 * Feeds the meminfo reader small hand-written files, then a missing path and the system's own
 * file.
 */
#include "daemon/capacity/memory.h"

#include <gtest/gtest.h>

#include "tests/support/sandbox.h"

namespace qv::daemon::capacity {
namespace {

TEST(MemoryTest, ReadsMemAvailable) {
  testkit::TempDir dir;
  struct Case {
    const char* Content;
    uint64_t Want;
  };
  // A tab separates fields too, and the unit may be absent: 12 gives 12 * 1024 = 12288. Without a
  // space, "MemAvailable:4" is one field and matches nothing.
  const Case cases[] = {
      {"MemTotal:       16 kB\nMemFree:  8 kB\nMemAvailable:       4 kB\n", 4096},
      {"MemAvailable:\t12\n", 12288},
      {"MemTotal: 16 kB\n", 0},
      {"MemAvailable: lots kB\n", 0},
      {"MemAvailable: -4 kB\nMemAvailable: 2 kB\n", 2048},
      {"MemAvailable:4 kB\n", 0},
      {"memavailable: 4 kB\n", 0},
      {"MemAvailable: 18446744073709551615 kB\n", 0},
      {"", 0},
  };
  for (const Case& tc : cases) {
    std::string path = dir.Join("meminfo");
    testkit::WriteFile(path, tc.Content);
    EXPECT_EQ(AvailableMemoryBytes(path), tc.Want) << tc.Content;
  }
  EXPECT_EQ(AvailableMemoryBytes(dir.Join("missing")), 0u);
}

// Uses the default path, so it needs a kernel that provides /proc/meminfo.
TEST(MemoryTest, TheSystemFileHasAFigure) { EXPECT_GT(AvailableMemoryBytes(), 0u); }

}  // namespace
}  // namespace qv::daemon::capacity
