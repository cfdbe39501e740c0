/*
 * Builds the identity of the running executable from build-time macros and checks that it names a
 * stable release for a known platform. HandleSelfCheck scans the arguments, passes the identity to
 * RunSelfCheck and prints it as JSON only when that succeeds. Versions go through NormalizeVersion
 * first, so "v1.2.3" and "1.2.3" compare as equal.
 */
#include "daemon/intake/version.h"

#include <charconv>
#include <cstdint>

#include "base/json_fields.h"
#include "base/text.h"

#ifndef QV_DAEMON_VERSION
// This fallback can't pass the self-check: it splits into "0", "0" and "0-dev", and the last part
// is not a number.
#define QV_DAEMON_VERSION "0.0.0-dev"
#endif
#ifndef QV_DAEMON_COMMIT
#define QV_DAEMON_COMMIT "unknown"
#endif

namespace qv::daemon::intake {

namespace text = base::text;

namespace {

std::string_view PlatformOS() {
#if defined(__linux__)
  return "linux";
#else
  // An empty name marks an unsupported platform, which RunSelfCheck reports as an incomplete
  // identity.
  return "";
#endif
}

std::string_view PlatformArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "";
#endif
}

bool IsUint64(std::string_view part) {
  if (part.empty()) return false;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
  }
  uint64_t value = 0;
  // The number itself is dropped; parsing is there to catch overflow. 18446744073709551615 passes,
  // 18446744073709551616 sets ec to out of range.
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  return ec == std::errc() && end == part.data() + part.size();
}

}  // namespace

ReleaseIdentity CurrentReleaseIdentity() {
  return ReleaseIdentity{std::string(kPackageName), NormalizeVersion(QV_DAEMON_VERSION),
                         QV_DAEMON_COMMIT, std::string(PlatformOS()), std::string(PlatformArch())};
}

namespace {

using base::json::Member;
constexpr base::json::Fields kReleaseIdentityFields{
    Member{"package", &ReleaseIdentity::Package}, Member{"version", &ReleaseIdentity::Version},
    Member{"commit", &ReleaseIdentity::Commit},   Member{"goos", &ReleaseIdentity::GOOS},
    Member{"goarch", &ReleaseIdentity::GOARCH},
};

}  // namespace

std::string ReleaseIdentityJSON(const ReleaseIdentity& id) {
  return base::json::Compact(kReleaseIdentityFields.ToOrdered(id));
}

std::string NormalizeVersion(std::string_view version) {
  std::string_view v = text::TrimSpace(version);
  // Trimming has to come first, or the "v" in " v1.2.3" would not be at the front.
  if (v.starts_with('v')) v.remove_prefix(1);
  return std::string(v);
}

bool IsStableRelease(std::string_view version) {
  const std::string v = NormalizeVersion(version);
  const std::vector<std::string> parts = text::Split(v, ".");
  // "1.2" fails here with two parts; "1.2.3-rc1" has three and fails below on "3-rc1".
  if (parts.size() != 3) return false;
  for (const std::string& part : parts) {
    if (!IsUint64(part)) return false;
  }
  return true;
}

Status RunSelfCheck(std::string_view expected_version, const ReleaseIdentity& id) {
  if (id.Package != kPackageName) {
    return Fail(Errorf("unexpected package {}", text::Quote(id.Package)));
  }
  if (!IsStableRelease(id.Version)) {
    return Fail(Errorf("daemon version {} is not a stable release", text::Quote(id.Version)));
  }
  const std::string expected = NormalizeVersion(expected_version);
  // Only the expected side is normalised here, so id.Version must already be, as
  // CurrentReleaseIdentity makes it. An empty expected version skips the comparison.
  if (!expected.empty() && expected != id.Version) {
    return Fail(Errorf("expected version {}, daemon reports {}", text::Quote(expected),
                       text::Quote(id.Version)));
  }
  if (id.GOOS.empty() || id.GOARCH.empty()) {
    return Fail(Error::New("daemon platform identity is incomplete"));
  }
  return Ok();
}

SelfCheckOutcome HandleSelfCheck(const std::vector<std::string>& args, std::ostream& out,
                                 const ReleaseIdentity& id) {
  bool self_check = false;
  std::string expected;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--self-check") {
      self_check = true;
    } else if (args[i] == "--expected-version") {
      if (i + 1 >= args.size()) {
        return {true, Fail(Error::New("--expected-version requires a value"))};
      }
      // Steps over the value, so it is never read as a flag itself. If the option is repeated, the
      // last value wins; unknown arguments are ignored.
      expected = args[++i];
    }
  }
  if (!self_check) return {false, Ok()};
  if (Status st = RunSelfCheck(expected, id); !st) return {true, st};
  out << ReleaseIdentityJSON(id) << '\n';
  // Flushing before the test lets a failed write of buffered output show in the stream state, so
  // the check does not pass with its identity unprinted.
  out.flush();
  if (!out) return {true, Fail(Error::New("write self-check identity"))};
  return {true, Ok()};
}

}  // namespace qv::daemon::intake
