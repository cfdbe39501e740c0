// How long a WebSocket dispatch takes from the server's "TASK_DISPATCH" to the start of the agent.
//
// Runs the built daemon in a temporary HOME against an in-process WebSocket server, with the task
// packages on a loopback HTTP route and a fake claude first on PATH whose first act is to write
// the time it started (CLOCK_MONOTONIC, the clock of steady_clock). Offers N dispatches one after
// the other and takes, for each, the time from writing its frame to the agent's start; then starts
// the same fake agent N times directly and takes the time to its start. Prints both medians and
// their ratio. The goal in a release build: dispatch <= 1.2 x direct + 50 ms.
//
// Its HOME is a temporary directory, removed on the way out.
//
//   ws_dispatch_start_bench        (QV_BENCH_DISPATCHES, default 20)
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/archive.h"
#include "base/fs.h"
#include "base/line_reader.h"
#include "base/process.h"
#include "base/text.h"
#include "bench/bench_util.h"
#include "tests/testkit/fake_http_server.h"
#include "tests/testkit/fake_ws_server.h"

namespace {

namespace process = qv::base::process;
namespace fs = qv::base::fs;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Appends its start time to $FAKE_START_FILE before anything else, then answers like claude and
// ends (the step is never completed, which ends the dispatch soon).
constexpr const char* kFakeClaude = R"(#!/usr/bin/env python3
import os, time
with open(os.environ["FAKE_START_FILE"], "a") as f:
    f.write("%d\n" % time.monotonic_ns())
import json, sys
sys.stdin.readline()
for m in ({"type": "system", "subtype": "init", "session_id": "s", "model": "m"},
          {"type": "result", "subtype": "success", "session_id": "s", "result": "ok",
           "is_error": False}):
    sys.stdout.write(json.dumps(m) + "\n")
sys.stdout.flush()
)";

std::string PackageZip(const std::string& path, int64_t id) {
  const Json manifest = {{"schemaVersion", "quorVantel.taskPackage.v1"},
                         {"packageId", "pkg"},
                         {"tenantId", "3"},
                         {"workitemId", std::to_string(100 + id)},
                         {"dispatchId", std::to_string(id)},
                         {"attempt", 1}};
  std::vector<qv::base::archive::WriteEntry> entries;
  for (auto [name, data] : std::vector<std::pair<std::string, std::string>>{
           {"manifest.json", manifest.dump()},
           {"workitem.md", "# Task\n"},
           {"worker-profile.md", "\n# Worker\n\n"},
           {"sdlc.json",
            R"({"sdlcId":"s","steps":[{"id":"build","name":"Build","required":true}]})"}}) {
    entries.push_back({.Name = name, .Mode = 0644, .Data = data});
  }
  (void)fs::MakeDirs(fs::Dir(path));
  if (!qv::base::archive::WriteZip(path, entries)) return "";
  return fs::ReadFile(path).value_or("");
}

// The start times written so far.
std::vector<int64_t> Starts(const std::string& file) {
  std::vector<int64_t> out;
  for (const std::string& line : qv::base::text::Split(fs::ReadFile(file).value_or(""), "\n")) {
    if (!line.empty()) out.push_back(std::strtoll(line.c_str(), nullptr, 10));
  }
  return out;
}

// Waits (polling, 1 ms) until the file holds more than `n` start times; the first new one, or -1
// after a minute.
int64_t WaitStart(const std::string& file, size_t n) {
  const auto deadline = Clock::now() + std::chrono::minutes(1);
  while (Clock::now() < deadline) {
    auto s = Starts(file);
    if (s.size() > n) return s[n];
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return -1;
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
  const int n = static_cast<int>(qv::bench::Size("QV_BENCH_DISPATCHES", 20, 2));
  auto home_dir = fs::TempDir::New("qv-ws-dispatch-bench-");
  if (!home_dir) {
    std::fprintf(stderr, "%s\n", home_dir.error().Message().c_str());
    return 1;
  }
  const std::string& home = home_dir->Path();
  const std::string bin = fs::Join(home, "bin");
  (void)fs::MakeDirs(bin);
  (void)fs::WriteFile(fs::Join(bin, "claude"), kFakeClaude, 0755);
  const std::string start_file = fs::Join(home, "starts");

  qv::testkit::FakeHttpServer packages;
  for (int64_t id = 1; id <= n; ++id) {
    packages.Respond("GET", "/pkg/" + std::to_string(id) + ".zip",
                     qv::testkit::FakeResponse{
                         200,
                         {},
                         "application/zip",
                         PackageZip(fs::Join(home, "pkg", std::to_string(id) + ".zip"), id),
                         {},
                         false});
  }

  std::vector<double> via_daemon;
  std::promise<void> done;
  qv::testkit::FakeWsServer server([&](qv::testkit::FakeWsSession& s) {
    for (int64_t id = 1; id <= n; ++id) {
      const std::string frame = Json{
          {"type", "TASK_DISPATCH"},
          {"dispatchId", id},
          {"executorId", 7},
          {"tenantId", 3},
          {"workitemId", 100 + id},
          {"attempt", 1},
          {"downloadUrl",
           packages.Url() + "/pkg/" + std::to_string(id) +
               ".zip"}}.dump();
      const size_t before = Starts(start_file).size();
      const int64_t sent = NowNs();
      if (!s.Send(frame)) break;
      const int64_t started = WaitStart(start_file, before);
      if (started < 0) break;
      via_daemon.push_back((started - sent) / 1e6);
      // One dispatch at a time: wait for its outcome and acknowledge it.
      for (;;) {
        auto m = s.Read();
        if (!m) return;
        Json f = Json::parse(*m, nullptr, false);
        if (f.value("type", "") == "TASK_RESULT" && f.value("dispatchId", int64_t{0}) == id) break;
      }
      s.Send(Json{{"type", "TASK_RESULT_ACK"}, {"dispatchId", id}}.dump());
    }
    done.set_value();
    while (s.Read()) {
    }
  });

  const std::vector<std::string> env = {"HOME=" + home,
                                        "PATH=" + bin + ":/usr/bin:/bin",
                                        "IS_SANDBOX=1",
                                        "FAKE_START_FILE=" + start_file,
                                        "QUORVANTEL_LOCAL_API_ADDR=127.0.0.1:0",
                                        "QUORVANTEL_EXECUTOR_ID=7",
                                        "QUORVANTEL_EXECUTOR_TOKEN=bench-token",
                                        "QUORVANTEL_SERVER_WS_URL=" + server.Url()};
  process::Command cmd;
  cmd.Argv = {QV_DAEMON_BIN};
  cmd.Env = env;
  cmd.StdErr = process::Stdio::MakePipe();
  auto daemon = process::Start(std::move(cmd));
  if (!daemon) {
    std::fprintf(stderr, "start daemon: %s\n", daemon.error().Message().c_str());
    return 1;
  }
  // Keep reading the daemon's log so that it never blocks on it.
  std::jthread drain([&] {
    qv::base::LineReader lines((*daemon)->Stderr());
    for (;;) {
      auto line = lines.Next(qv::Context::Background());
      if (!line || !*line) return;
    }
  });
  (void)done.get_future().wait_for(std::chrono::minutes(10));
  (void)(*daemon)->Signal(SIGTERM);
  (*daemon)->Wait();

  std::vector<double> direct;
  for (int i = 0; i < n; ++i) {
    process::Command c;
    c.Argv = {fs::Join(bin, "claude")};
    c.Env = env;
    c.StdIn = process::Stdio::Bytes("{}\n");
    c.StdOut = process::Stdio::Null();
    const size_t before = Starts(start_file).size();
    const int64_t begun = NowNs();
    auto p = process::Start(std::move(c));
    if (!p) break;
    const int64_t started = WaitStart(start_file, before);
    (*p)->Wait();
    if (started < 0) break;
    direct.push_back((started - begun) / 1e6);
  }

  if (via_daemon.size() != static_cast<size_t>(n) || direct.size() != static_cast<size_t>(n)) {
    std::fprintf(stderr, "incomplete: %zu dispatches, %zu direct starts of %d\n", via_daemon.size(),
                 direct.size(), n);
    return 1;
  }
  const double d = Median(via_daemon), r = Median(direct);
  std::printf("TASK_DISPATCH to agent start, median of %d: %8.1f ms\n", n, d);
  std::printf("direct agent start, median of %d:          %8.1f ms\n", n, r);
  std::printf(
      "ratio dispatch/direct %.2f  (goal: dispatch <= 1.2 x direct + 50 ms = %.1f ms: %s)\n", d / r,
      1.2 * r + 50, d <= 1.2 * r + 50 ? "met" : "not met");
  return 0;
}
