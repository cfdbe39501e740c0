// Identifiers that become path segments.
//
// A dispatch, tenant or workitem id names directories of the attempt tree, stored assignment
// files and local API paths, so every way in that accepts one from outside checks it with this
// one rule before anything is stored or run.
#pragma once

#include <string_view>

#include "base/error.h"
#include "task/dispatch/assignment.h"

namespace qv::task::dispatch {

inline constexpr size_t kMaxSafeIDLength = 128;

// True when `id` is 1 to 128 characters from A-Z, a-z, 0-9, ".", "_" and "-", and is neither "."
// nor "..".
bool IsSafeID(std::string_view id);

// Error `unsafe <label> "<id>"` (the id quoted with escapes) when `id` breaks the rule.
Status CheckSafeID(std::string_view label, std::string_view id);

// Checks the assignment's non-empty "dispatchId", "tenantId" and "workitemId", in that order,
// naming the JSON key: `unsafe tenantId "../x"`. Empty ids pass; callers require what they need.
Status CheckAssignmentIDs(const DispatchAssignment& a);

}  // namespace qv::task::dispatch
