// Test tarballs for the update path: hand-made tar archives (so that tests can hold entries the
// archive library refuses to write: links, devices, FIFOs, hostile names), gzip and npm integrity
// strings. Used by the updater's tests and by the stager's fuzz target.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qv::host::updater::testutil {

struct TarEntry {
  std::string Name;
  // ustar type flag: '0' file, '1' hard link, '2' symbolic link, '3' character device, '5'
  // directory, '6' FIFO.
  char Type = '0';
  std::string Data;
  std::string Link;  // target of a link
  mode_t Mode = 0644;
};

std::string TarBytes(const std::vector<TarEntry>& entries);
std::string Gzip(std::string_view data);
std::string TarGz(const std::vector<TarEntry>& entries);

// The entries of an npm package: "package/package.json" with name and version, then one file
// per binary under "package/vendor/" (key: the file name).
std::vector<TarEntry> PackageEntries(const std::string& version,
                                     const std::map<std::string, std::string>& binaries,
                                     const std::string& name = "quorvantel");

// "sha512-<base64>" of the bytes.
std::string Integrity(std::string_view tarball);

}  // namespace qv::host::updater::testutil
