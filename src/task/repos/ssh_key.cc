#include "task/repos/ssh_key.h"

#include <unistd.h>

#include "base/fs.h"

namespace qv::task::repos {
namespace bfs = base::fs;
namespace {

// Single-quotes s for the shell that git runs GIT_SSH_COMMAND through.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

}  // namespace

SshKeyFile& SshKeyFile::operator=(SshKeyFile&& o) noexcept {
  if (this != &o) {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

SshKeyFile::~SshKeyFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<SshKeyFile> WriteSshKeyFile(const std::string& key) {
  auto path = bfs::MakeTempFile(bfs::SystemTempDir(), "quorvantel-ssh-key-*");
  if (!path) return Fail(path.error().Wrap("create temp ssh key file"));
  SshKeyFile file;
  file.path_ = *path;  // removed by the destructor on every failure below
  std::string body = key;
  while (!body.empty() && (body.back() == ' ' || body.back() == '\t' || body.back() == '\r' ||
                           body.back() == '\n')) {
    body.pop_back();
  }
  body += '\n';
  if (auto st = bfs::WriteFile(file.path_, body, bfs::kSecretMode); !st) {
    return Fail(st.error().Wrap("write ssh key"));
  }
  if (auto st = bfs::Chmod(file.path_, bfs::kSecretMode); !st) {
    return Fail(st.error().Wrap("chmod ssh key"));
  }
  return file;
}

Result<GitEnv> SetupSshKey(const std::string& key, const GitEnv& base, SshKeyFile& key_file) {
  if (key.empty()) return base;
  auto file = WriteSshKeyFile(key);
  if (!file) return Fail(file.error().Wrap("setup ssh key"));
  GitEnv env;
  env.reserve(base.size() + 1);
  for (const std::string& kv : base) {
    if (kv.starts_with("GIT_SSH_COMMAND=")) continue;
    env.push_back(kv);
  }
  // ssh checks the server's host key against the user's known hosts as usual.
  env.push_back("GIT_SSH_COMMAND=ssh -i " + ShellQuote(file->Path()));
  key_file = std::move(*file);
  return env;
}

}  // namespace qv::task::repos
