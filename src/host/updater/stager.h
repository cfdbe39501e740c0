// The candidate stager: turns an announced Release into a candidate executable on disk.
//
// It downloads the release's tarball into <Home>/updates/<version>/package.tgz (or reuses an
// earlier download whose SHA-512 still matches), checks it against the registry's integrity
// before anything is read from it, and extracts exactly one entry, the executable built for this
// platform ("package/vendor/quorvantel-daemon-<os>-<arch>"), as "candidate" (0755) beside it.
// The tarball is treated as hostile: entry count, declared sizes, paths, kinds, the manifest's
// name and version and the presence of exactly one platform executable are all checked, and any
// escaping path, link or special entry fails the whole staging wherever it lies.
//
// Two stagings of one version (in this process or another) exclude each other through the lock
// on ".stage.lock" in the staging directory. A Stager keeps no state in memory; Stage may run on
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "host/updater/release.h"
#include "host/updater/types.h"

namespace qv::host::updater {

inline constexpr int64_t kDefaultMaxDownloadBytes = int64_t{256} << 20;
inline constexpr int64_t kDefaultMaxExpandedBytes = int64_t{512} << 20;
inline constexpr int kDefaultMaxEntries = 4096;
inline constexpr int64_t kMaxManifestBytes = 1 << 20;

class Stager : public CandidateStager {
 public:
  // The directory under which "updates" lies (the daemon gives ~/.quorvantel).
  std::string Home;
  // Absent means a client with a 120 s limit.
  std::optional<HTTPClient> Client;
  // The platform suffix of the executable's name ("linux", "amd64").
  std::string OS;
  std::string Arch;
  // Limits; not positive means the defaults above.
  int64_t MaxDownloadBytes = 0;
  int64_t MaxExpandedBytes = 0;
  int MaxEntries = 0;
  // Time for reading Retry-After dates; null means the real clock.
  base::Clock* Clock = nullptr;

  // The candidate for `release`. Transport and body copy failures and 429/5xx answers of the
  // download are retryable (RetryableError); every other failure is not.
  Result<Candidate> Stage(const Context& ctx, const Release& release) override;

  // "package/vendor/quorvantel-daemon-<OS>-<Arch>".
  std::string BinaryEntry() const;
};

// Whether the SHA-512 of the file at `path` equals `digest` (64 bytes), compared in constant
// time. Open and read errors are returned (a missing file recognisable with fs::IsNotExist).
Result<bool> FileMatchesSHA512(const std::string& path, std::string_view digest);

}  // namespace qv::host::updater
