// The extraction half of VerifyAndExtract.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/archive.h"
#include "base/error.h"

namespace qv::task::packageverifier {

// Unpacks the archive's entries (already listed and checked: safe names, no duplicates, files,
// directories and symbolic links only) into a fresh staging directory beside destination, checking
// the listed digests as the data streams through. Only when every entry is unpacked and every
// digest matched does the staged tree replace destination (one rename each way; the archive is kept
// when it lies directly in destination). With read_only the staged tree is made 0555/0444 before it
// is swapped in. On any failure the staging directory is removed and destination is untouched.
// Staging and set-aside directories of an earlier call that a crash interrupted are removed
// first. A symbolic link entry is written as a regular file holding the link's text. A positive
// max_bytes bounds the data written in all ("package expands beyond <n> bytes").
Status ExtractVerified(std::string_view zip_path, const std::vector<base::archive::Entry>& entries,
                       const std::map<std::string, std::string>& digests,
                       std::string_view destination, bool read_only, int64_t max_bytes = 0);

}  // namespace qv::task::packageverifier
