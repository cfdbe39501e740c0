// Archive members built from fuzz input, shared by the targets that unpack archives.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <span>
#include <string>
#include <vector>

#include "base/archive.h"

namespace qv::fuzz {

// A name from `names` (paths known to be hostile or meaningful to the reader) or a random one.
inline std::string PickName(FuzzedDataProvider& in, std::span<const char* const> names) {
  if (in.ConsumeBool()) return names[in.ConsumeIntegralInRange<size_t>(0, names.size() - 1)];
  return in.ConsumeRandomLengthString(40);
}

// Up to six members: directories, symbolic links (to `link_target` or a random target) and
// regular files with random modes and data.
inline std::vector<base::archive::WriteEntry> HostileEntries(FuzzedDataProvider& in,
                                                             std::span<const char* const> names,
                                                             const std::string& link_target) {
  std::vector<base::archive::WriteEntry> entries;
  const int count = in.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < count; ++i) {
    base::archive::WriteEntry e;
    e.Name = PickName(in, names);
    switch (in.ConsumeIntegralInRange(0, 3)) {
      case 0:
        e.Type = base::archive::EntryType::kDir;
        e.Mode = 0755;
        break;
      case 1:
        e.Type = base::archive::EntryType::kSymlink;
        e.Mode = 0777;
        e.SymlinkTarget = in.ConsumeBool() ? link_target : in.ConsumeRandomLengthString(16);
        break;
      default:
        e.Mode = in.ConsumeIntegralInRange<mode_t>(0, 07777);
        e.Data = in.ConsumeRandomLengthString(64);
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace qv::fuzz
