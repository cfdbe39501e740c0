// The release source: which release of the daemon's own package is the newest on a registry that
// speaks the npm registry's HTTP interface, where its tarball lies and which SHA-512 it must have.
// Also the version and integrity rules the whole update path shares.
//
// A stable version is three decimal numbers separated by "." (major, minor, patch), optionally
// preceded by one lower-case "v" and surrounded by white space; each number is non-empty, has no
// sign and fits 64 bits; leading zeros are allowed ("1.04.0" equals "1.4.0"). Pre-release and build
// suffixes make a version unstable.
//
// Thread-safety: RegistrySource keeps no state; Latest and the parsers may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "host/updater/errors.h"
#include "host/updater/types.h"

namespace qv::host::updater {

// The HTTP client the update path shares: its overall limit per request (zero for none).
struct HTTPClient {
  base::Duration Timeout{0};
};

inline constexpr std::string_view kDefaultRegistryURL = "https://registry.npmjs.org";
inline constexpr std::string_view kDefaultPackage = "quorvantel";
inline constexpr int64_t kDefaultMaxResponseSize = 1 << 20;

// Asks the registry for the newest release of one package.
class RegistrySource : public ReleaseSource {
 public:
  // Trailing "/" characters are removed; empty means kDefaultRegistryURL. Must be https, or http
  // to a loopback host (localhost, 127.0.0.0/8, [::1]).
  std::string BaseURL;
  // Empty means kDefaultPackage.
  std::string Package;
  // Absent means a client with a 10 s limit.
  std::optional<HTTPClient> Client;
  // Also accept tarball URLs with the scheme "http". The daemon never sets it.
  bool AllowHTTP = false;
  // Largest accepted metadata body; not positive means kDefaultMaxResponseSize.
  int64_t MaxResponseSize = 0;
  // Time for reading Retry-After dates; null means the real clock.
  base::Clock* Clock = nullptr;

  // GET <base>/<package as one path segment>/latest. Errors (texts hold no URL query):
  //  - `insecure npm registry URL "<base URL>"` before any request, for a refused base URL;
  //  - "fetch npm latest: <cause>" (no answer, or an unreadable body): retryable, no delay;
  //  - "npm latest returned HTTP <status>": retryable with the Retry-After delay for 429 and 5xx;
  //  - "npm latest response exceeds <limit> bytes", "decode npm latest: <cause>",
  //    `npm package mismatch: got "<name>" want "<package>"`, the version's error, `invalid npm
  //    tarball URL "<URL>"`, the integrity's error: not retryable.
  Result<Release> Latest(const Context& ctx) override;
};

// The 64-byte digest of an integrity string "sha512-<standard base64 with padding>". Errors:
// `unsupported npm integrity "<text>"` (another algorithm or nothing after "-"; the text as
// received), "invalid npm sha512 integrity" (not base64 of exactly 64 bytes).
Result<std::string> ParseIntegrity(std::string_view text);

struct StableVersion {
  uint64_t Major = 0;
  uint64_t Minor = 0;
  uint64_t Patch = 0;
  auto operator<=>(const StableVersion&) const = default;
};

// Error: `version "<version>" is not a stable semantic version` (the text trimmed, without its
// "v").
Result<StableVersion> ParseStableVersion(std::string_view text);

// -1, 0 or 1 as a is older than, equal to or newer than b; the first parse failure (a's first).
Result<int> CompareStableVersions(std::string_view a, std::string_view b);

// The text with one leading "v" removed.
std::string_view TrimVersionPrefix(std::string_view version);

}  // namespace qv::host::updater
