#include "workflow/sdlc/gate_policy.h"

#include "base/json_fields.h"

namespace qv::workflow::sdlc {}  // namespace qv::workflow::sdlc
