// The closed set of runtime event types.
//
// Event types are a family and an event in lower snake case joined by a dot
// ("step.completion_requested"). Only the types listed in types.cc may be stored in a ledger or
// reported live; the set is fixed at program start and read-only afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::record::events {

// The name of a runtime event type.
using EventType = std::string;

// True exactly when `type` is one of the known event types, compared byte for byte (case matters,
// no trimming). Pure; safe from any thread.
bool IsKnownEventType(std::string_view type);

// Every known type in declaration order (for tests and listings).
const std::vector<std::string_view>& KnownEventTypes();

}  // namespace qv::record::events
