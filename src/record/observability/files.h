// Whole-file writes of the observability package: a temporary file in the target's directory,
// mode 0600 from its creation, flushed and renamed into place, removed on every failure.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::record::observability::internal {

// Streams the regular file src into dst (replaced whole, mode 0600). Missing src: nothing is
// done and the result is false. Errors: "open <src>: ...", "create <dst>: ...",
// "copy <src> to <dst>: ...".
Result<bool> CopyIfExists(const std::string& src, const std::string& dst);

// Writes dst whole (mode 0600) from the chunks `produce` hands to `sink`; a failure of produce
// or of writing leaves dst as it was.
Status WriteStreamed(
    const std::string& dst,
    const std::function<Status(const std::function<Status(std::string_view)>& sink)>& produce);

}  // namespace qv::record::observability::internal
