// Hand-off target resolution: turns an agent's free-text hand-off request into exactly one
// receiver from the task package's "roster.json" (its digital teammates, which are agent roles,
// and its human teammates).
//
// The local API's hand-off route resolves the agent's requested role with Resolve and answers an
// invalid target (recognised through InvalidTargetError anywhere in the chain) as a bad request;
// the root prompt shows the agent the allowed targets from DescribeAllowed.
//
// Thread-safety: pure functions of their arguments.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::workflow::handoff {

inline constexpr std::string_view kToTypeAgent = "AGENT";
inline constexpr std::string_view kToTypeHuman = "HUMAN";

// One resolved receiver. Two targets are the same when all three fields are equal.
struct Target {
  std::string NextOwner;
  std::string NextRole;
  std::string ToType;  // "AGENT" or "HUMAN"

  bool operator==(const Target&) const = default;
};

// What both target errors are: a request that names no receiver or more than one. Callers ask
// err.As<InvalidTargetError>() to tell them from a roster that cannot be read.
class InvalidTargetError : public base::ErrorDetail {
 public:
  InvalidTargetError(std::string input, std::string allowed)
      : Input(std::move(input)), Allowed(std::move(allowed)) {}
  // Marker; does nothing.
  void InvalidHandoffTarget() const {}

  std::string Input;    // the trimmed request
  std::string Allowed;  // the allowed-targets text of the roster
};

// `unknown handoff target "<input>"; allowed targets: <allowed>`
class UnknownTargetError : public InvalidTargetError {
 public:
  using InvalidTargetError::InvalidTargetError;
  std::string Message() const override;
};

// `ambiguous handoff target "<input>"; allowed targets: <allowed>`
class AmbiguousTargetError : public InvalidTargetError {
 public:
  using InvalidTargetError::InvalidTargetError;
  std::string Message() const override;
};

// Resolves `requested` against the roster. The trimmed request matches a candidate value (trimmed,
// never when blank) without regard to case under Unicode simple case folding. A digital teammate
// matches by "roleCode" or "roleName" and gives owner = role = its trimmed role code, "AGENT"; a
// human teammate with a usable user id matches by the user id, "name", "relation" or "role" and
// gives owner = the user id, role = the first non-blank of relation, role and name (else
// "HUMAN"), "HUMAN". Equal candidates count once. Errors: "decode roster: <cause>";
// UnknownTargetError for no candidate, AmbiguousTargetError for several.
//
// The user id is used as text: a string unchanged, a number exactly as written in the document,
// true or false as those words. An absent, null or blank one, or an object or array, makes the
// human teammate unusable: it is neither matched nor listed.
Result<Target> Resolve(std::string_view roster_json, std::string_view requested);

// The allowed-targets text: "`code` (name)" or "`code`" per digital teammate with a role code,
// "`label` (name, userId id)" or "`label` (userId id)" per usable human teammate with a label
// (first non-blank of relation, role, name), sorted byte-wise and joined with ", ". Empty when
// the roster has no usable teammate. Error: "decode roster: <cause>".
Result<std::string> DescribeAllowed(std::string_view roster_json);

}  // namespace qv::workflow::handoff
