// How much memory the kernel reports as available, for the daemon's adaptive capacity.
//
// Pure apart from reading one file; safe to call from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace qv::daemon::capacity {

inline constexpr std::string_view kMeminfoPath = "/proc/meminfo";

// The "MemAvailable:" figure of the meminfo file at `path`, times 1024 (the kernel reports
// kibibytes; the unit field is not consulted). The first such line whose figure parses as an
// unsigned 64-bit decimal wins; 0 when the file cannot be read or no line qualifies, or when the
// figure in bytes would not fit 64 bits.
uint64_t AvailableMemoryBytes(std::string_view path = kMeminfoPath);

}  // namespace qv::daemon::capacity
