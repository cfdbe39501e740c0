// Entry names exactly as a zip archive's central directory stores them.
//
// The zip reader the daemon uses rewrites some names before reporting them (backslashes become
// slashes in names it takes for Windows paths), so a check of the names as the archive spells
// them needs its own reading of the central directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::task::packageverifier {

// The names of the central directory of the zip file at `path`, in directory order, as raw bytes.
// The end-of-central-directory record is the last valid one in the final 64 KiB (its Zip64 form
// when present). Errors: "open <path>: ...", "read <path>: ...", "zip central directory not
// found", "zip central directory is truncated".
Result<std::vector<std::string>> RawZipEntryNames(std::string_view path);

}  // namespace qv::task::packageverifier
