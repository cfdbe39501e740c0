// A daemon that fails to start after a swap to its own version puts the previous executable back
// and runs it, once, as the built binary does it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/unique_fd.h"
#include "daemon/intake/version.h"
#include "host/updater/installer.h"
#include "tests/support/sandbox.h"

namespace qv::tests::daemon {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace updater = host::updater;
using updater::Transaction;
namespace fs = base::fs;
namespace process = base::process;

Transaction Swapped(std::string target) {
  return Transaction{.Id = "tx-1",
                     .SourceVersion = "1.3.0",
                     .TargetVersion = std::move(target),
                     .CandidateSHA256 = std::string(64, 'a'),
                     .Phase = std::string(updater::kPhaseSwapped)};
}

// A listening socket on a free loopback port, so that the daemon cannot listen there.
class TakenPort {
 public:
  TakenPort() {
    fd_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        ::listen(fd_.Get(), 1) == 0 &&
        ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  int Port() const { return port_; }

 private:
  base::UniqueFd fd_;
  int port_ = 0;
};

// The built daemon installed in a home with a swapped transaction to its own version, and a
// previous executable that records how it was started.
class StartupRollbackBinary : public ::testing::Test {
 protected:
  StartupRollbackBinary() {
    EXPECT_TRUE(fs::MakeDirs(bin_));
    Install();
    testkit::WriteFile(bin_ + "/quorvantel-daemon.previous", PreviousScript(), 0755);
    EXPECT_TRUE(store_.Write(Swapped(qv::daemon::intake::CurrentReleaseIdentity().Version)));
  }

  void Install() { ASSERT_TRUE(fs::CopyFile(QV_DAEMON_BIN, installed_, 0755)); }

  // Its arguments one a line, then how many sockets it inherited.
  std::string PreviousScript() const {
    return "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record_ + "'\n" +
           "echo \"sockets=$(ls -l /proc/$$/fd | grep -c socket:)\" >> '" + record_ + "'\n";
  }

  process::Captured Run(const std::vector<std::string>& extra_env) {
    process::Command cmd;
    cmd.Argv = {installed_, "--from-test", "two words"};
    std::vector<std::string> env = {"HOME=" + sb_.Home(), "PATH=/usr/bin:/bin",
                                    "QUORVANTEL_EXECUTOR_ID=exec-1"};
    if (const char* asan = std::getenv("ASAN_OPTIONS")) {
      env.push_back(std::string("ASAN_OPTIONS=") + asan);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    cmd.Env = std::move(env);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 120s);
    auto out = process::Output(ctx, std::move(cmd));
    cancel();
    EXPECT_TRUE(out) << out.error().Message();
    return out ? *out : process::Captured{};
  }

  std::string Recorded() const {
    return fs::Exists(record_) ? testkit::ReadFile(record_) : std::string();
  }

  testkit::Sandbox sb_;
  const std::string bin_ = sb_.Home() + "/.quorvantel/bin";
  const std::string installed_ = bin_ + "/quorvantel-daemon";
  const std::string record_ = sb_.Join("previous-run");
  updater::StateStore store_{bin_ + "/.update-state.json"};
};

TEST_F(StartupRollbackBinary, PortTakenRestoresAndExecutesThePreviousOnce) {
  TakenPort port;
  ASSERT_NE(port.Port(), 0);
  const std::string addr = "QUORVANTEL_LOCAL_API_ADDR=127.0.0.1:" + std::to_string(port.Port());

  const process::Captured first = Run({addr});
  EXPECT_EQ(first.Status.Code, 0) << first.Err;
  EXPECT_EQ(Recorded(), "--from-test\ntwo words\nsockets=0\n");
  EXPECT_EQ(testkit::ReadFile(installed_), PreviousScript());
  const auto t = store_.Read();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Phase, updater::kPhaseRolledBack);
  EXPECT_EQ(t->RollbackAttempts, 1);

  // Once only: the same daemon failing again just reports its own failure.
  Install();
  const process::Captured second = Run({addr});
  EXPECT_EQ(second.Status.Code, 1);
  EXPECT_THAT(second.Err, HasSubstr("listen local api: "));
  EXPECT_EQ(Recorded(), "--from-test\ntwo words\nsockets=0\n");
}

}  // namespace
}  // namespace qv::tests::daemon
