// Removal of marked blocks from line-based configuration files.
#pragma once

#include <string>
#include <string_view>

namespace qv::base::text {

// `s` without every stretch from a line starting with `begin` to the next line starting with
// `end` (both lines included), nor the line feeds right after that stretch. A `begin` line with
// no later `end` line is kept, and so is everything after it. Pure; thread-safe.
std::string RemoveLineBlocks(std::string_view s, std::string_view begin, std::string_view end);

}  // namespace qv::base::text
