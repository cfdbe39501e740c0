// The temporary identity file for git over SSH.
#pragma once

#include <string>

#include "base/error.h"
#include "task/repos/git.h"

namespace qv::task::repos {

// An SSH private key written to a private temporary file ("quorvantel-ssh-key-*", mode 0600) in
// the system's temporary directory, removed again when the object is destroyed. Move-only.
class SshKeyFile {
 public:
  SshKeyFile() = default;
  SshKeyFile(SshKeyFile&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  SshKeyFile& operator=(SshKeyFile&& o) noexcept;
  ~SshKeyFile();

  const std::string& Path() const { return path_; }

 private:
  friend Result<SshKeyFile> WriteSshKeyFile(const std::string& key);
  std::string path_;
};

// Writes the key text with trailing blanks and line ends removed and one line feed appended.
// Errors: "create temp ssh key file: ...", "write ssh key: ...", "chmod ssh key: ..." (nothing is
// left behind on failure).
Result<SshKeyFile> WriteSshKeyFile(const std::string& key);

// The git environment for a request: base, and with a key, base without GIT_SSH_COMMAND followed by
// GIT_SSH_COMMAND naming the key file as ssh's identity file. The key file (if any) lands in
// key_file and must be kept until the operation ends. Errors: "setup ssh key: ...".
Result<GitEnv> SetupSshKey(const std::string& key, const GitEnv& base, SshKeyFile& key_file);

}  // namespace qv::task::repos
