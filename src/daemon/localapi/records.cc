#include "daemon/localapi/records.h"

#include "base/json_fields.h"

namespace qv::daemon::localapi {

using json::kOmitEmpty;
using json::Member;

}  // namespace qv::daemon::localapi
