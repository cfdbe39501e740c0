#include "host/service/runtime_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "host/service/suffix.h"

namespace qv::host::service {

namespace fs = qv::base::fs;

namespace {

std::string LockDir(std::string_view home) { return fs::Join(home, ".quorvantel", "run"); }

// Writes "<pid>\n", then `more`, over whatever the file held; false when it could not be written
// whole. Best effort: the lock is what counts, the content only tells a person (or a refused start)
// who holds it.
bool WriteHolderPid(int fd, std::string_view more = {}) {
  if (::ftruncate(fd, 0) != 0) return false;
  const std::string text = std::to_string(::getpid()) + "\n" + std::string(more);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n =
        ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Up to the first 512 bytes of the open file; empty when it cannot be read.
std::string HolderText(int fd) {
  char buf[512];
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The pid a holder wrote first; 0 when it wrote none that reads as one.
pid_t HolderPid(std::string_view text) {
  pid_t pid = 0;
  for (size_t i = 0; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (pid > 100000000) return 0;
    pid = pid * 10 + (text[i] - '0');
  }
  return pid;
}

// The executor id a directory's holder wrote after its pid; empty when it wrote none.
std::string HolderExecutor(std::string_view text) {
  const size_t first = text.find('\n');
  if (first == std::string_view::npos) return {};
  text.remove_prefix(first + 1);
  return std::string(text.substr(0, text.find('\n')));
}

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// How long a lock whose holder has died may still be held. A daemon killed while it had just
// forked a child leaves the lock with that child until it execs or dies of its parent-death signal,
// which on a busy machine can be a moment after the daemon itself is gone.
constexpr auto kDeadHolderWait = std::chrono::seconds(5);
constexpr auto kDeadHolderPoll = std::chrono::milliseconds(10);

}  // namespace

std::string RuntimeLockPath(std::string_view home, std::string_view executor_id) {
  return fs::Join(LockDir(home), "executor-" + ServiceInstanceSuffix(executor_id) + ".lock");
}

namespace {

// Takes the lock of the open fd. A lock held by a live process (or by one that wrote no pid, as
// holder_pid reads it) is refused at once; one whose recorded holder has died is waited for up to
// kDeadHolderWait, since a child the dead holder had just forked keeps it until that child execs
// or dies. 0, or the errno of the refused lock (EWOULDBLOCK when someone else holds it).
int LockWaitingForADeadHolder(int fd, const std::function<pid_t()>& holder_pid) {
  auto try_lock = [fd] {
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
  };
  int err = try_lock();
  if (err == EWOULDBLOCK) {
    // A holder that is alive (or that never said who it is) refuses at once; one that died leaves
    // the lock only to what it forked last, which follows it shortly.
    const pid_t holder = holder_pid();
    if (holder > 0 && !Alive(holder)) {
      const auto deadline = std::chrono::steady_clock::now() + kDeadHolderWait;
      while (err == EWOULDBLOCK && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kDeadHolderPoll);
        err = try_lock();
      }
    }
  }
  return err;
}

RuntimeLockRelease ReleaseOf(int fd) {
  auto released = std::make_shared<std::atomic<bool>>(false);
  return RuntimeLockRelease([fd, released] {
    if (released->exchange(true)) return;
    ::flock(fd, LOCK_UN);
    ::close(fd);
  });
}

}  // namespace

Result<RuntimeLockRelease> AcquireRuntimeLock(std::string_view executor_id) {
  if (executor_id.empty()) return RuntimeLockRelease([] {});
  QV_ASSIGN_OR_RETURN(const std::string home, fs::HomeDir(), "resolve runtime lock home");
  QV_RETURN_IF_ERROR(fs::MakeDirs(LockDir(home), fs::kPrivateDirMode),
                     "create runtime lock directory");
  const std::string path = RuntimeLockPath(home, executor_id);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, fs::kSecretMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(fs::MakePathError("open", path, errno).Wrap("open runtime lock"));
  const int err = LockWaitingForADeadHolder(fd, [fd] { return HolderPid(HolderText(fd)); });
  if (err != 0) {
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return Fail(
          Errorf("runtime for executor {} is already running on this machine", executor_id));
    }
    return Fail(Error::New(fs::ErrnoText(err)).Wrap("acquire runtime lock"));
  }
  (void)WriteHolderPid(fd);
  return ReleaseOf(fd);
}

std::string WorkspaceRootLockPath(std::string_view workspace_root) {
  return fs::Join(workspace_root, kWorkspaceRootLockFile);
}

// ---- DirectoryLock ----

namespace {

// Locks the open directory `fd` as a start does (see LockWaitingForADeadHolder): 0, or the errno of
// the refusal. When someone else holds it, *holder gets the executor its holder file names (empty
// when it names none).
int LockDirectory(int fd, std::string* holder) {
  // What the holder file says; empty when there is none to read.
  auto holder_text = [fd] {
    int h;
    do {
      h = ::openat(fd, std::string(kWorkspaceRootLockFile).c_str(),
                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (h < 0 && errno == EINTR);
    if (h < 0) return std::string();
    struct stat st {};
    std::string text = ::fstat(h, &st) == 0 && S_ISREG(st.st_mode) ? HolderText(h) : "";
    ::close(h);
    return text;
  };
  const int err = LockWaitingForADeadHolder(fd, [&] { return HolderPid(holder_text()); });
  if (err == EWOULDBLOCK) *holder = HolderExecutor(holder_text());
  return err;
}

// Whether the open fd and the path lead to one file.
bool SameFile(int fd, const std::string& path) {
  struct stat held {};
  struct stat found {};
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &found) == 0 &&
         held.st_dev == found.st_dev && held.st_ino == found.st_ino;
}

void Unlock(int fd) {
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

}  // namespace

struct DirectoryLock::State {
  // Serialises Check, which looks for a directory to take up at the path without holding Mu.
  std::mutex CheckMu;
  std::mutex Mu;  // guards every member below
  int DirFd = -1;
  // The directories held before the one at DirFd, each still locked: work begun in one may still
  // run there (a directory renamed away keeps its files), so no other daemon may start on it.
  std::vector<int> Former;
  // The holder file as last written, kept open so that its inode cannot be reused by a file made
  // in its place; -1 when it could not be written.
  int HolderFd = -1;
  std::string Dir;       // the path as given
  std::string What;      // "workspace root", "assignment queue"
  std::string Executor;  // the holder's executor id
  std::string Reported;  // what the last Check found amiss

  ~State() { Release(); }

  void Release() {
    if (HolderFd >= 0) ::close(HolderFd);
    HolderFd = -1;
    for (const int fd : Former) Unlock(fd);
    Former.clear();
    if (DirFd < 0) return;
    Unlock(DirFd);
    DirFd = -1;
  }

  // Opens (creating) the holder file of the directory and writes who holds it. Only a regular file
  // is written; the file is opened without following a link and without blocking on a FIFO.
  Status WriteHolder() {
    if (HolderFd >= 0) ::close(HolderFd);
    HolderFd = -1;
    const std::string path = WorkspaceRootLockPath(Dir);
    int fd;
    do {
      fd = ::openat(DirFd, std::string(kWorkspaceRootLockFile).c_str(),
                    O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, fs::kSecretMode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Fail(fs::MakePathError("open", path, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return Fail(Errorf("open {}: not a regular file", path));
    }
    if (!WriteHolderPid(fd, Executor + "\n")) {
      const int err = errno;
      ::close(fd);
      return Fail(fs::MakePathError("write", path, err));
    }
    HolderFd = fd;
    return Ok();
  }

  // What is amiss with the holder file of a hold that stands; empty when nothing. Mends the file
  // where it can.
  std::string HolderProblem() {
    struct stat written {};
    struct stat at_path {};
    if (HolderFd >= 0 && ::fstat(HolderFd, &written) == 0 &&
        ::fstatat(DirFd, std::string(kWorkspaceRootLockFile).c_str(), &at_path,
                  AT_SYMLINK_NOFOLLOW) == 0 &&
        written.st_dev == at_path.st_dev && written.st_ino == at_path.st_ino) {
      return {};
    }
    if (Status st = WriteHolder(); !st) {
      return fmt::format("{} {} stays held, but its holder file cannot be written: {}", What, Dir,
                         st.error().Message());
    }
    return fmt::format(
        "{} {} stays held; its holder file {} was removed or replaced and is "
        "written again",
        What, Dir, kWorkspaceRootLockFile);
  }

  // Makes `fd`, a directory locked by this process, the one held; the one held until now joins
  // Former.
  void MoveTo(int fd) {
    if (DirFd >= 0) Former.push_back(DirFd);
    DirFd = fd;
    // A holder file that cannot be written leaves the hold standing; the next Check reports it.
    (void)WriteHolder();
  }

  // Takes out of Former a directory held before that is at the path again; -1 when none is.
  int FormerAtPath() {
    for (auto it = Former.begin(); it != Former.end(); ++it) {
      if (SameFile(*it, Dir)) {
        const int fd = *it;
        Former.erase(it);
        return fd;
      }
    }
    return -1;
  }
};

DirectoryLock::DirectoryLock() = default;
DirectoryLock::~DirectoryLock() = default;
DirectoryLock::DirectoryLock(DirectoryLock&&) noexcept = default;
DirectoryLock& DirectoryLock::operator=(DirectoryLock&&) noexcept = default;

void DirectoryLock::Release() {
  if (!s_) return;
  std::lock_guard lk(s_->Mu);
  s_->Release();
}

bool DirectoryLock::Holds(std::string_view path) const {
  if (!s_ || path.empty()) return false;
  std::lock_guard lk(s_->Mu);
  return s_->DirFd >= 0 && SameFile(s_->DirFd, std::string(path));
}

bool DirectoryLock::Stands() const {
  if (!s_) return false;
  std::lock_guard lk(s_->Mu);
  return s_->DirFd >= 0 && SameFile(s_->DirFd, s_->Dir);
}

std::string DirectoryLock::Check() {
  if (!s_) return {};
  State& s = *s_;
  std::lock_guard checking(s.CheckMu);
  std::unique_lock lk(s.Mu);
  if (s.DirFd < 0) return {};
  std::string found;
  if (SameFile(s.DirFd, s.Dir)) {
    found = s.HolderProblem();
  } else if (const int former = s.FormerAtPath(); former >= 0) {
    // A directory this daemon held before is back at the path: it never stopped being held.
    s.MoveTo(former);
    found = fmt::format(
        "{} {} was removed or replaced: this daemon holds the directory now at that path and "
        "uses it from now on",
        s.What, s.Dir);
  } else {
    // The directory now at the path is taken up only as a start would take it, and never made:
    // one made again by someone else is held first, and one another daemon holds stays its own.
    // The lock may wait a moment for a holder that died, so it is taken without Mu.
    const std::string dir = s.Dir;
    lk.unlock();
    int fd;
    do {
      fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    const int open_err = fd < 0 ? errno : 0;
    std::string holder;
    const int lock_err = fd >= 0 ? LockDirectory(fd, &holder) : 0;
    if (fd >= 0 && lock_err != 0) {
      ::close(fd);
      fd = -1;
    }
    lk.lock();
    if (s.DirFd < 0) {  // released meanwhile
      if (fd >= 0) Unlock(fd);
      return {};
    }
    if (fd >= 0) {
      s.MoveTo(fd);
      found = fmt::format(
          "{} {} was removed or replaced: this daemon holds the directory now at that path and "
          "uses it from now on",
          s.What, s.Dir);
    } else if (open_err == ENOENT) {
      found = fmt::format(
          "{} {} is no longer the directory this daemon holds (removed or replaced): this daemon "
          "uses that path for no new work until it holds a directory there",
          s.What, s.Dir);
    } else if (lock_err == EWOULDBLOCK) {
      found = fmt::format(
          "{} {} was removed or replaced, and the directory now at that path is in use by the "
          "daemon of executor {}: this daemon uses that path for no new work until it can hold "
          "it",
          s.What, s.Dir, holder.empty() ? std::string("(unknown)") : holder);
    } else {
      found = fmt::format(
          "{} {} was removed or replaced, and the directory now at that path cannot be held ({}): "
          "this daemon uses that path for no new work until it can hold it",
          s.What, s.Dir, fs::ErrnoText(open_err != 0 ? open_err : lock_err));
    }
  }
  if (found.empty() || found == s.Reported) {
    s.Reported = std::move(found);
    return {};
  }
  s.Reported = found;
  return found;
}

Result<DirectoryLock> DirectoryLock::Acquire(std::string_view dir, std::string_view executor_id,
                                             std::string_view what, std::string_view own,
                                             std::string_view setting) {
  if (dir.empty()) return DirectoryLock();
  QV_RETURN_IF_ERROR(fs::MakeDirs(dir, fs::kDirMode), fmt::format("create {}", what));
  const std::string path(dir);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return Fail(fs::MakePathError("open", path, errno).Wrap(fmt::format("open {} lock", what)));
  }
  std::string holder;
  const int err = LockDirectory(fd, &holder);
  if (err != 0) {
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return Fail(
          Errorf("{} {} is in use by the daemon of executor {}; give this executor {} of "
                 "its own with {}",
                 what, dir, holder.empty() ? std::string("(unknown)") : holder, own, setting));
    }
    return Fail(Error::New(fs::ErrnoText(err)).Wrap(fmt::format("acquire {} lock", what)));
  }
  DirectoryLock lock;
  lock.s_ = std::make_unique<DirectoryLock::State>();
  DirectoryLock::State& s = *lock.s_;
  s.DirFd = fd;
  s.Dir = path;
  s.What = std::string(what);
  s.Executor = std::string(executor_id);
  // A holder file that cannot be written leaves the hold standing; Check reports it.
  (void)s.WriteHolder();
  return lock;
}

Result<DirectoryLock> AcquireWorkspaceRootLock(std::string_view workspace_root,
                                               std::string_view executor_id) {
  return DirectoryLock::Acquire(workspace_root, executor_id, "workspace root", "a workspace root",
                                kWorkspaceRootSetting);
}

Result<DirectoryLock> AcquireAssignmentQueueLock(std::string_view queue_dir,
                                                 std::string_view executor_id) {
  return DirectoryLock::Acquire(queue_dir, executor_id, "assignment queue", "an assignment queue",
                                kAssignmentQueueSetting);
}

}  // namespace qv::host::service
