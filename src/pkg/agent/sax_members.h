// Member lookup for the one-pass line readers: each reads a few members of known objects by exact
// name and hands the line back to the general (tree) reading whenever that reading could see the
// line differently.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/text.h"

namespace qv::pkg::agent {

template <class Slot>
struct SaxMember {
  std::string_view name;
  Slot slot;
};

// The slot of the member `name` of an object whose readable members are `members` (at most 32):
// `other` for a name that is none of them; nullopt when the line must be handed back: a member
// given twice (`seen` remembers those given), or, with `fold`, a name that matches one only
// without regard to case.
template <class Slot, size_t N>
std::optional<Slot> MatchSaxMember(const std::array<SaxMember<Slot>, N>& members,
                                   std::string_view name, uint32_t& seen, Slot other,
                                   bool fold = true) {
  static_assert(N <= 32);
  for (size_t i = 0; i < N; ++i) {
    if (members[i].name == name) {
      if (seen & (1u << i)) return std::nullopt;
      seen |= 1u << i;
      return members[i].slot;
    }
    if (fold && base::text::EqualFold(members[i].name, name)) return std::nullopt;
  }
  return other;
}

}  // namespace qv::pkg::agent
