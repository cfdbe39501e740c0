/*
 * Keeps one control token per daemon instance in a file under the home directory.
 * LoadOrCreateControlToken asks ReadExisting for a reusable token and, on any error from it,
 * writes a new one over whatever is at the path. The error also decides whether the replacement is
 * logged.
 */
#include "daemon/localapi/control_token.h"

#include <optional>

#include "base/fs.h"
#include "base/hash.h"
#include "base/log.h"

namespace qv::daemon::localapi {

namespace fs = base::fs;

namespace {

constexpr size_t kTokenBytes = 32;

bool IsTokenText(std::string_view s) {
  // Two hex digits per byte: 32 bytes give 64 characters.
  if (s.size() != 2 * kTokenBytes) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The token stored at path, or why it cannot be reused.
Result<std::string> ReadExisting(const std::string& path) {
  // Lstat describes a symbolic link itself, not its target, so a link fails the regular-file test.
  QV_ASSIGN_OR_RETURN(fs::FileInfo info, fs::Lstat(path));
  if (!info.IsRegular()) return Fail(Error::New("not a regular file"));
  if (info.Mode != fs::kSecretMode) {
    return Fail(Errorf("mode {:04o} is not 0600", static_cast<unsigned>(info.Mode)));
  }
  QV_ASSIGN_OR_RETURN(std::string data, fs::ReadFile(path, 4096));
  // The newline test must run first: on an empty file, size() - 1 would wrap around. Keep file
  // content out of these errors, since the caller logs them.
  if (!data.ends_with('\n') || !IsTokenText(std::string_view(data).substr(0, data.size() - 1))) {
    return Fail(Error::New("content is not a token"));
  }
  data.pop_back();
  return data;
}

}  // namespace

std::string ControlTokenPath(std::string_view home, std::string_view instance_suffix) {
  return fs::Join(home, ".quorvantel", "run",
                  "local-api-" + std::string(instance_suffix) + ".token");
}

Result<ControlToken> LoadOrCreateControlToken(std::string_view home,
                                              std::string_view instance_suffix) {
  if (home.empty()) return Fail(Error::New("home directory is required"));
  ControlToken out;
  out.Path = ControlTokenPath(home, instance_suffix);
  const std::string dir = fs::Dir(out.Path);
  if (!fs::Exists(dir)) {
    QV_RETURN_IF_ERROR(fs::MakeDirs(dir, fs::kPrivateDirMode), "create local api token dir");
  }
  auto existing = ReadExisting(out.Path);
  if (existing) {
    out.Token = std::move(*existing);
    return out;
  }
  // A missing file is the normal first start and stays silent; other failures count as a
  // replacement.
  const bool missing = fs::IsNotExist(existing.error());
  out.Token = base::hash::RandomHex(kTokenBytes);
  // The newline is part of the format: without it ReadExisting would reject the file and every
  // start would make a new token.
  QV_RETURN_IF_ERROR(fs::WriteFileAtomic(out.Path, out.Token + "\n", fs::kSecretMode),
                     "write local api control token");
  if (!missing) {
    base::log::Printf("local api control token replaced path={} reason={}", out.Path,
                      existing.error());
  }
  return out;
}

}  // namespace qv::daemon::localapi
