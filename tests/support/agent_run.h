// Helpers for tests that run a backend against a fake tool.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/backend.h"
#include "tests/support/fake_tool.h"
#include "tests/support/sandbox.h"

namespace qv::agent {

// The text of a scenario under tests/fixtures.
inline std::string FixtureScenario(const std::string& rel) {
  return testkit::ReadFile(std::string(QV_SOURCE_DIR) + "/tests/fixtures/" + rel);
}

struct Outcome {
  std::vector<Message> Messages;
  agent::Result Result;
  int Results = 0;  // how many values the result queue delivered
};

// Reads every message until the queue closes, then the result queue until it closes.
inline Outcome Drain(const Session& s) {
  Outcome out;
  while (auto m = s.Messages.Recv()) out.Messages.push_back(std::move(*m));
  while (auto r = s.Result.Recv()) {
    out.Result = std::move(*r);
    ++out.Results;
  }
  return out;
}

// Messages of one type.
inline std::vector<Message> OfType(const std::vector<Message>& ms, std::string_view type) {
  std::vector<Message> out;
  for (const auto& m : ms) {
    if (m.Type == type) out.push_back(m);
  }
  return out;
}

// The text of /proc/<pid>/stat, empty when the process is gone. Read with plain reads: a process
// that exits between the open and the read fails the read with ESRCH, which a stream turns into
// an exception.
inline std::string ProcStat(const std::string& pid) {
  std::string out;
  const int fd = ::open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[1024];
  for (ssize_t n; (n = ::read(fd, buf, sizeof(buf))) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Pids of the live (not zombie) processes of a process group.
inline std::vector<int> LiveGroupMembers(int pgid) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (auto* e = ::readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    const std::string stat = ProcStat(e->d_name);
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

// Waits (bounded) until a process group has no live member; true when it emptied.
inline bool WaitGroupGone(int pgid) {
  for (int i = 0; i < 500; ++i) {
    if (LiveGroupMembers(pgid).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace qv::agent
