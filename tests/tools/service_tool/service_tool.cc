// service_tool: the service subcommands and the runtime lock from the command line.
//
//   service_tool [--systemctl-timeout-ms N] service ARGS...
//     Does what `quorvantel-daemon service ARGS...` does: Run(NewManager(), ARGS), with each
//     systemctl run limited to N ms when given. Prints what Run prints; exit status 0 or 1.
//   service_tool lock --executor-id ID [--twice] [--hold-ms N] [--exec PROGRAM ARGS...]
//     Takes the runtime lock and prints {"locked":true,"path":"<lock file>"} (the path is "" for
//     an empty ID), or {"error":"<text>"} with exit status 1.
//     --twice: then tries a second acquisition for ID in this same process and prints its result
//       the same way as a second line (the exit status stays 0).
//     --exec: then replaces this process's image with PROGRAM ARGS while holding the lock.
//     Otherwise holds the lock until standard input ends or N ms have passed, releases it, prints
//     {"released":true} and exits 0.
//   service_tool suffix ID
//     Prints the executor's instance suffix as one JSON string.
// Bad usage prints the usage to standard error and exits with status 2.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "host/service/run.h"
#include "host/service/runtime_lock.h"
#include "host/service/suffix.h"
#include "host/service/systemd.h"

namespace {

namespace fs = qv::base::fs;
namespace service = qv::host::service;
using nlohmann::json;

int Usage() {
  std::fputs(
      "usage: service_tool [--systemctl-timeout-ms N] service ARGS...\n"
      "       service_tool lock --executor-id ID [--twice] [--hold-ms N] [--exec PROGRAM ARGS...]\n"
      "       service_tool suffix ID\n",
      stderr);
  return 2;
}

void PrintLine(const json& j) {
  std::puts(j.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
  std::fflush(stdout);
}

bool ParseMillis(std::string_view s, long long& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  const std::string text(s);
  out = std::strtoll(text.c_str(), &end, 10);
  return *end == '\0' && out >= 0;
}

int Service(const std::vector<std::string>& args, long long timeout_ms) {
  auto manager = service::NewManager();
  if (!manager) {
    std::fprintf(stderr, "Error: %s\n", manager.error().Message().c_str());
    return 1;
  }
  if (timeout_ms >= 0) (*manager)->SetCommandTimeout(std::chrono::milliseconds(timeout_ms));
  return service::Run(**manager, args) ? 0 : 1;
}

// The result of one acquisition as printed; true when locked.
bool Acquire(const std::string& id, service::RuntimeLockRelease& release) {
  auto held = service::AcquireRuntimeLock(id);
  if (!held) {
    PrintLine({{"error", held.error().Message()}});
    return false;
  }
  release = std::move(*held);
  std::string path;
  if (!id.empty()) {
    auto home = fs::HomeDir();
    path = home ? service::RuntimeLockPath(*home, id) : "";
  }
  PrintLine({{"locked", true}, {"path", path}});
  return true;
}

// Returns when standard input ends or after hold_ms (< 0: no limit).
void HoldUntilInputEndsOr(long long hold_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(hold_ms);
  char buf[4096];
  for (;;) {
    int wait_ms = -1;
    if (hold_ms >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      wait_ms = static_cast<int>(left.count());
    }
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int n = ::poll(&p, 1, wait_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    const ssize_t r = ::read(STDIN_FILENO, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
  }
}

int Lock(int argc, char** argv) {
  std::string id;
  bool have_id = false, twice = false;
  long long hold_ms = -1;
  int exec_at = -1;
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--executor-id" && i + 1 < argc) {
      id = argv[++i];
      have_id = true;
    } else if (a == "--twice") {
      twice = true;
    } else if (a == "--hold-ms" && i + 1 < argc) {
      if (!ParseMillis(argv[++i], hold_ms)) return Usage();
    } else if (a == "--exec" && i + 1 < argc) {
      exec_at = i + 1;
      break;
    } else {
      return Usage();
    }
  }
  if (!have_id) return Usage();

  service::RuntimeLockRelease release, second;
  if (!Acquire(id, release)) return 1;
  if (twice) Acquire(id, second);
  if (exec_at >= 0) {
    ::execvp(argv[exec_at], argv + exec_at);
    PrintLine({{"error", std::string("exec ") + argv[exec_at] + ": " + std::strerror(errno)}});
    return 1;
  }
  HoldUntilInputEndsOr(hold_ms);
  if (second) second();
  release();
  PrintLine({{"released", true}});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string_view command = argv[1];
  if (command == "suffix") {
    if (argc != 3) return Usage();
    PrintLine(json(service::ServiceInstanceSuffix(argv[2])));
    return 0;
  }
  if (command == "lock") return Lock(argc, argv);

  long long timeout_ms = -1;
  int at = 1;
  if (command == "--systemctl-timeout-ms") {
    if (argc < 4 || !ParseMillis(argv[2], timeout_ms)) return Usage();
    at = 3;
  }
  if (std::string_view(argv[at]) != "service") return Usage();
  return Service(std::vector<std::string>(argv + at + 1, argv + argc), timeout_ms);
}
