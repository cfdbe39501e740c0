// Whole-file replacement from pieces, for files too large to hold in memory twice.
//
// Thread-safety: reentrant.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string_view>

#include "base/error.h"

namespace qv::base::fs {

// WriteFileAtomic for content made piece by piece (a document too large to hold twice):
// `produce` is called once with `write`, which appends one piece to the temporary file and
// returns false once a write has failed (later pieces are dropped). The file replaces `path` only
// when produce returns success and every write succeeded; produce's own error is returned as it
// is, a failed write as "write <path>: ...".
using AppendPiece = std::function<bool(std::string_view piece)>;
Status WriteFileAtomicStream(std::string_view path, mode_t mode,
                             const std::function<Status(const AppendPiece& write)>& produce);

// WriteFileAtomic with the bytes of the file `src`, copied by the kernel where it can (no copy
// passes through memory of the process). Errors: "open <src>: ...", "read <src>: ...", and
// WriteFileAtomic's for `path`; `path` is left untouched on every failure.
Status CopyFileAtomic(std::string_view src, std::string_view path, mode_t mode);

}  // namespace qv::base::fs
