// The release identity of the running executable and the self-check that proves it.
//
// "--self-check" prints the identity as one JSON object after checking that it names a complete,
// stable release (optionally the expected one). The self-update runs the same check on a
// downloaded executable before trusting it, and the local API's health answer reports the
// identity's version.
//
// The version and the commit id are put into the executable when it is built (see this
// directory's CMakeLists.txt). Everything here is pure and safe from any thread.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::daemon::intake {

inline constexpr std::string_view kPackageName = "quorvantel";

struct ReleaseIdentity {
  std::string Package;  // "package"
  std::string Version;  // "version": trimmed, one leading "v" removed
  std::string Commit;   // "commit": the abbreviated source commit, "unknown" outside git
  std::string GOOS;     // "goos"
  std::string GOARCH;   // "goarch"
};

// The identity built into this executable.
ReleaseIdentity CurrentReleaseIdentity();

// The identity as one JSON object, keys in the order package, version, commit, goos, goarch.
std::string ReleaseIdentityJSON(const ReleaseIdentity& id);

// White space trimmed, then one leading "v" removed.
std::string NormalizeVersion(std::string_view version);

// Exactly three "."-separated parts after NormalizeVersion, each a non-empty run of decimal digits
// (leading zeros allowed) whose value fits in 64 unsigned bits.
bool IsStableRelease(std::string_view version);

// The checks, first failure wins: `unexpected package "<package>"`, `daemon version "<version>"
// is not a stable release`, `expected version "<expected>", daemon reports "<version>"` (only
// when the normalised expected version is not empty), "daemon platform identity is incomplete".
Status RunSelfCheck(std::string_view expected_version, const ReleaseIdentity& id);

struct SelfCheckOutcome {
  bool Handled = false;
  Status Passed;
};

// Looks for "--self-check" and "--expected-version <value>" among `args` (the program's arguments
// without its name). Not handled when "--self-check" is absent, unless "--expected-version" is the
// last argument: that is handled with "--expected-version requires a value". When handled and the
// check passes, writes the identity's JSON and a newline to `out`.
SelfCheckOutcome HandleSelfCheck(const std::vector<std::string>& args, std::ostream& out,
                                 const ReleaseIdentity& id = CurrentReleaseIdentity());

}  // namespace qv::daemon::intake
