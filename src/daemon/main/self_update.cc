/*
 * Lets the daemon replace its own executable and settle the outcome at the next start.
 * PrepareAutoUpdate wires source, stager, installer and gate into a coordinator, whose callbacks
 * test a candidate, check for idleness and exec the installed file. After a start,
 * AttemptStartupRollback undoes a swap and CommitStartedUpdate confirms it; both act only on a
 * transaction swapped to exactly the running version. The executable path, arguments and exec are
 * reached through UpdateProcess, which RunningProcess fills with the real ones.
 */
#include "daemon/main/self_update.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "daemon/intake/version.h"
#include "agent/env.h"

extern char** environ;

namespace qv::daemon::main {

namespace fs = base::fs;
namespace process = base::process;
namespace text = base::text;

namespace {

// The candidate's own report is only for the error text.
constexpr size_t kMaxSelfCheckOutput = size_t{64} << 10;

// The kernel's link names the running file whatever argv[0] or the search path say.
Result<std::string> ReadSelfExe() {
  auto path = fs::ReadLink("/proc/self/exe");
  if (!path) return Fail(path.error().Wrap("find running executable"));
  return *path;
}

// The kernel separates arguments with NUL bytes, and empty ones must survive: "a\0\0b\0" gives
// "a", "" and "b". A last piece without its NUL is still kept.
Result<std::vector<std::string>> ReadSelfArgs() {
  QV_ASSIGN_OR_RETURN(std::string raw, fs::ReadFile("/proc/self/cmdline"), "read own arguments");
  std::vector<std::string> args;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  if (args.empty()) return Fail(Error::New("read own arguments: empty command line"));
  return args;
}

Result<std::string> ResolveSymlinks(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    return Fail(fs::MakePathError("resolve", path, errno));
  }
  return std::string(buf);
}

// The flag acts only when an exec succeeds, so after a failed one this process still has its
// descriptors open, though they stay marked.
void MarkDescriptorsCloseOnExec() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) {
    // Without the /proc listing, a fixed range of numbers is tried; fcntl merely fails on those
    // that are not open.
    for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return;
  }
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, the three standard streams, which the new program
    // inherits, and the listing's own descriptor, closed below.
    if (end == e->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(d);
}

// The transaction beside the executable, or nullopt when there is none.
Result<std::optional<updater::Transaction>> ReadTransaction(const updater::UnixInstaller& inst) {
  auto t = inst.Store.Read();
  if (t) return std::optional<updater::Transaction>(std::move(*t));
  // Only a missing file counts as no transaction. Other read errors go to the caller, so an
  // unreadable one is not mistaken for nothing pending.
  if (fs::IsNotExist(t.error())) return std::optional<updater::Transaction>();
  return Fail(t.error());
}

// A transaction this start completes: swapped to exactly the running version.
bool SwappedTo(const updater::Transaction& t, std::string_view version) {
  return t.Phase == updater::kPhaseSwapped && t.TargetVersion == version;
}

}  // namespace

UpdateProcess RunningProcess() {
  return UpdateProcess{.Version = intake::CurrentReleaseIdentity().Version,
                       .ExecutablePath = ReadSelfExe,
                       .Args = ReadSelfArgs,
                       .Exec = ReplaceProcess};
}

// Returns only on failure, since a successful execve never comes back. The pointers in cargv
// borrow from argv, which outlives the call, and execve does not write through them.
Status ReplaceProcess(const std::string& path, const std::vector<std::string>& argv) {
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  MarkDescriptorsCloseOnExec();
  sigset_t none;
  sigset_t old;
  sigemptyset(&none);
  // The signal mask survives execve, so signals blocked in this thread would stay blocked in the
  // new program. The old mask is put back if the exec fails.
  pthread_sigmask(SIG_SETMASK, &none, &old);
  ::execve(path.c_str(), cargv.data(), environ);
  // Saved at once, before a later call can change errno.
  const int err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return Fail(fs::MakePathError("exec", path, err));
}

// Requires a stable release installed as .quorvantel/bin/<kDaemonName>, under whatever parent
// directory; a copy run from elsewhere is never updated.
bool AutoUpdateSupported(std::string_view version, std::string_view executable_path) {
  if (!intake::IsStableRelease(version)) return false;
  const std::string bin = fs::Dir(executable_path);
  const std::string home = fs::Dir(bin);
  return fs::Base(executable_path) == updater::kDaemonName && fs::Base(bin) == "bin" &&
         fs::Base(home) == ".quorvantel";
}

// An empty result means there was nothing to roll back. Attempted false with an error means the
// path or transaction could not be read; Attempted true means Rollback was called, even if a later
// step failed.
StartupRollback AttemptStartupRollback(const UpdateProcess& proc) {
  auto path = proc.ExecutablePath();
  if (!path) return {.Attempted = false, .Succeeded = Fail(path.error())};
  if (!AutoUpdateSupported(proc.Version, *path)) return {};

  updater::UnixInstaller installer(fs::Dir(*path));
  auto t = ReadTransaction(installer);
  if (!t) return {.Attempted = false, .Succeeded = Fail(t.error())};
  // A transaction that already records a rollback attempt is left alone, which keeps failing
  // starts from rolling back again and again.
  if (!*t || !SwappedTo(**t, proc.Version) || (*t)->RollbackAttempts != 0) return {};

  if (auto st = installer.Rollback((*t)->Id); !st) return {.Attempted = true, .Succeeded = st};
  auto args = proc.Args();
  if (!args) return {.Attempted = true, .Succeeded = Fail(args.error())};
  // With ReplaceProcess as Exec, reaching the return means the restored executable could not be
  // started.
  return {.Attempted = true, .Succeeded = proc.Exec(installer.InstalledPath(), *args)};
}

// An unknown path or unsupported install is not an error here, as there is no update to confirm;
// an unreadable transaction is.
Status CommitStartedUpdate(const UpdateProcess& proc) {
  auto path = proc.ExecutablePath();
  if (!path || !AutoUpdateSupported(proc.Version, *path)) return Ok();
  updater::UnixInstaller installer(fs::Dir(*path));
  QV_ASSIGN_OR_RETURN(auto t, ReadTransaction(installer));
  if (!t || !SwappedTo(*t, proc.Version)) return Ok();
  return installer.Commit(proc.Version);
}

// Dispatches in the pool refuse the update. The outbox refuses it only when it cannot be listed;
// results listed in it do not. A null sender skips that check.
Status StrictUpdateIdle(const slots::Pool& pool, serversession::TaskResultSender* sender) {
  if (const int64_t held = pool.InUse(); held > 0) {
    return Fail(Errorf("{} dispatches are active", held));
  }
  if (sender != nullptr) {
    if (auto listed = sender->Outbox().List(); !listed) {
      return Fail(listed.error().Wrap("inspect result outbox"));
    }
  }
  return Ok();
}

// Runs the candidate with the expected version and judges it by exit status alone; the output,
// both streams together, only explains a failure.
Status SelfCheckCandidate(const Context& ctx, const updater::Candidate& candidate) {
  std::mutex mu;
  std::string output;
  process::Command cmd;
  cmd.Argv = {candidate.Path, "--self-check", "--expected-version", candidate.Version};
  cmd.Env = agent::MergeEnvWithoutSecrets(agent::ProcessEnviron(), {});
  cmd.StdOut = process::Stdio::Writer([&](std::string_view chunk) {
    std::lock_guard lock(mu);
    // Keeps the first 64 KiB: with 65000 bytes held, at most 536 more are taken. The inner min
    // stops the unsigned subtraction from wrapping.
    output.append(
        chunk.substr(0, kMaxSelfCheckOutput - std::min(output.size(), kMaxSelfCheckOutput)));
  });
  cmd.StdErr = process::Stdio::SameAsStdout();
  cmd.Ctx = ctx;
  auto started = process::Start(std::move(cmd));
  if (!started) {
    return Fail(Wrapf(started.error(), "candidate self-check: {}: ", started.error()));
  }
  const process::ExitStatus status = (*started)->Wait();
  if (status.Success()) return Ok();
  std::lock_guard lock(mu);
  return Fail(Errorf("candidate self-check: {}: {}", status.Text(), text::TrimSpace(output)));
}

// Returns a null pointer, not an error, when updates are switched off or the install does not
// support them, so callers must test the value too.
Result<std::shared_ptr<AutoUpdater>> PrepareAutoUpdate(
    intake::DaemonState& state, std::shared_ptr<host::workgate::Gate> gate,
    std::shared_ptr<slots::Pool> pool, std::shared_ptr<serversession::TaskResultSender> sender,
    const config::Config& cfg, const UpdateProcess& proc) {
  QV_ASSIGN_OR_RETURN(std::string path, proc.ExecutablePath());
  if (!cfg.AutoUpdateEnabled || !AutoUpdateSupported(proc.Version, path)) {
    return std::shared_ptr<AutoUpdater>();
  }
  // Symlinks are resolved first so that the installer, the stager's home and the restart all work
  // on the real directory.
  QV_ASSIGN_OR_RETURN(std::string resolved, ResolveSymlinks(path));
  const std::string bin_dir = fs::Dir(resolved);

  auto u = std::make_shared<AutoUpdater>(bin_dir);
  // Recovery comes before the wiring, and its failure means no updater is returned.
  QV_RETURN_IF_ERROR(u->Installer.Recover(), "recover daemon update");

  const updater::HTTPClient client{.Timeout = cfg.AutoUpdateDownloadTimeout};
  u->Source.BaseURL = cfg.NPMRegistry;
  u->Source.Client = client;
  u->Stager.Home = fs::Dir(bin_dir);
  u->Stager.Client = client;
  u->Stager.OS = "linux";
  u->Stager.Arch = "amd64";
  u->Gate = std::move(gate);

  // The coordinator gets raw pointers to members of the same object and to the gate that object
  // holds, so it must not outlive the AutoUpdater, nor may that be moved.
  updater::Coordinator& c = u->Coordinator;
  c.CurrentVersion = proc.Version;
  c.Source = &u->Source;
  c.Stager = &u->Stager;
  c.Installer = &u->Installer;
  c.Gate = u->Gate.get();
  c.InitialDelay = cfg.AutoUpdateInitialDelay;
  c.Interval = cfg.AutoUpdateInterval;
  c.CheckCandidate = SelfCheckCandidate;
  // The callback shares ownership of the pool and sender, keeping the references passed on valid
  // for as long as it exists.
  c.StrictIdle = [pool = std::move(pool), sender = std::move(sender)] {
    return StrictUpdateIdle(*pool, sender.get());
  };
  // Uses the path resolved at startup, because once the file has been replaced /proc/self/exe may
  // name the old, deleted one. The arguments are read afresh.
  c.Restart = [proc, resolved]() -> Status {
    QV_ASSIGN_OR_RETURN(auto args, proc.Args());
    return proc.Exec(resolved, args);
  };

  // The closure owns a reference to the updater, so it lives at least as long as the state keeps
  // this function, even if the caller drops its own.
  state.SetUpdateSnapshot([u]() {
    const updater::Snapshot s = u->Coordinator.Snapshot();
    return intake::UpdateStatus{
        .State = s.State, .TargetVersion = s.TargetVersion, .LastError = s.LastError};
  });
  return u;
}

}  // namespace qv::daemon::main
