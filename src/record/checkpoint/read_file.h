// Reading one workspace file into a checkpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::record::checkpoint {

// Reads the regular file `rel` below `root` without following a symbolic link at any element.
// nullopt when the file is to be left out: it vanished, a link stands in its path, or it is
// larger than `limit` bytes, which no checkpoint can hold (logged at WARN, before any byte is
// read). Other failures (permissions, not a regular file, read errors) are returned.
Result<std::optional<std::string>> ReadCheckpointFile(std::string_view root, std::string_view rel,
                                                      int64_t limit);

}  // namespace qv::record::checkpoint
