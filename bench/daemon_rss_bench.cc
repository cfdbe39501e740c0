// Private memory of an idle quorvantel-daemon.
//
// Starts the built daemon with no server in a temporary HOME, waits for its listening line and 3 s
// more, and reads its RssAnon (resident anonymous memory: what the process itself holds; the
// file-backed pages of its code are not counted, the kernel can drop them); does the same with
// daemon_rss_idle, a program that links the same libraries and only pauses. Prints both figures,
// their VmRSS for reference, and the ratio of RssAnon (goal <= 1.10x) in a release build.
//
// The temporary HOME is removed at the end.
//
//   daemon_rss_bench [settle seconds, default 3; 0 in a tiny run]
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/fs.h"
#include "base/line_reader.h"
#include "base/process.h"
#include "base/text.h"
#include "bench_util.h"

namespace {

namespace process = qv::base::process;
namespace fs = qv::base::fs;

struct Rss {
  long Anon = -1;   // RssAnon, KiB
  long Total = -1;  // VmRSS, KiB
};

// The resident sizes of a process.
Rss RssOf(pid_t pid) {
  Rss out;
  auto status = fs::ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return out;
  for (const std::string& line : qv::base::text::Split(*status, "\n")) {
    if (line.starts_with("RssAnon:")) out.Anon = std::strtol(line.c_str() + 8, nullptr, 10);
    if (line.starts_with("VmRSS:")) out.Total = std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return out;
}

// Starts argv with env, waits for a standard-error line containing `ready`, then `settle`, and
// returns its resident sizes; the process is ended afterwards.
Rss Measure(const std::vector<std::string>& argv, std::vector<std::string> env,
            std::string_view ready, std::chrono::seconds settle) {
  process::Command cmd;
  cmd.Argv = argv;
  cmd.Env = std::move(env);
  cmd.StdErr = process::Stdio::MakePipe();
  auto p = process::Start(std::move(cmd));
  if (!p) {
    std::fprintf(stderr, "start %s: %s\n", argv[0].c_str(), p.error().Message().c_str());
    return {};
  }
  qv::base::LineReader lines((*p)->Stderr());
  for (;;) {
    auto [ctx, cancel] =
        qv::Context::WithTimeout(qv::Context::Background(), std::chrono::minutes(1));
    auto line = lines.Next(ctx);
    cancel();
    if (!line || !*line) {
      std::fprintf(stderr, "%s ended before it was ready\n", argv[0].c_str());
      return {};
    }
    if (qv::base::text::Contains(**line, ready)) break;
  }
  std::this_thread::sleep_for(settle);
  const Rss rss = RssOf((*p)->Pid());
  (void)(*p)->Signal(SIGTERM);
  // Keep reading so that the daemon's last lines never block it.
  while (true) {
    auto line = lines.Next(qv::Context::Background());
    if (!line || !*line) break;
  }
  (*p)->Wait();
  return rss;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds settle(argc > 1 ? std::atoi(argv[1]) : qv::bench::Tiny() ? 0 : 3);
  auto home = fs::TempDir::New("qv-rss-bench-");
  if (!home) {
    std::fprintf(stderr, "%s\n", home.error().Message().c_str());
    return 1;
  }
  const std::vector<std::string> env = {"HOME=" + home->Path(), "PATH=/usr/bin:/bin",
                                        "QUORVANTEL_LOCAL_API_ADDR=127.0.0.1:0"};
  const Rss daemon = Measure({QV_DAEMON_BIN}, env, "local api listening on", settle);
  const Rss idle = Measure({QV_IDLE_BIN}, env, "idle ready", settle);
  if (daemon.Anon < 0 || idle.Anon <= 0) return 1;
  std::printf("daemon  RssAnon %8ld KiB (VmRSS %ld KiB)\n", daemon.Anon, daemon.Total);
  std::printf("trivial RssAnon %8ld KiB (VmRSS %ld KiB)\n", idle.Anon, idle.Total);
  std::printf("RssAnon daemon / trivial: %.2fx (goal <= 1.10x)\n",
              static_cast<double>(daemon.Anon) / static_cast<double>(idle.Anon));
  return 0;
}
