// The instance suffix of an executor: the one cleaned form of an executor identifier that names
// both the executor's systemd user unit ("quorvantel-daemon-<suffix>.service") and its runtime lock
// file ("executor-<suffix>.lock"), and that other per-executor names (such as the local API's
// control token) share, so that every name of one executor agrees.
#pragma once

#include <string>
#include <string_view>

namespace qv::host::service {

// Cleans an executor identifier for use in file and unit names:
//   1. white space (Unicode White_Space) is trimmed from both ends; an empty result gives
//      "default";
//   2. letters of any script (Unicode categories L*), decimal digits (Nd), "-", "." and "_" are
//      kept; every other code point becomes one "-" (a byte that is not valid UTF-8 counts as one
//      code point);
//   3. "-" is trimmed from both ends.
// The result may be empty (an identifier made only of replaced characters, such as "///"); it is
// returned as it is. Pure and thread-safe.
std::string ServiceInstanceSuffix(std::string_view executor_id);

}  // namespace qv::host::service
