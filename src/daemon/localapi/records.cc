#include "daemon/localapi/records.h"

#include "base/json_fields.h"

namespace qv::daemon::localapi {

using json::Member;
using json::OmitEmpty;

}  // namespace qv::daemon::localapi
