// The test knobs of a backend run that drives one child process.
//
// Every backend that starts a tool takes one RunTuning. A member left unset takes the backend's
// production value, so tests shorten only what they wait on and leave the rest as it runs in
// production. The last members matter to a single backend each and are ignored by the others.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "base/clock.h"

namespace qv::agent {

// The production values most backends share.
inline constexpr base::Duration kDefaultWaitDelay = std::chrono::seconds(10);
inline constexpr size_t kDefaultMaxLine = size_t{10} << 20;

struct RunTuning {
  // How long the end of a run waits for the tool's output after the process exited or was
  // killed (ProcessSpec::WaitDelay).
  std::optional<base::Duration> WaitDelay;
  // The longest output line; a longer one ends the reading. vuzodave, which reads its output
  // whole, keeps at most this many bytes of it.
  std::optional<size_t> MaxLine;
  // Times the run's deadline and the backend's own timers; null: the real clock (tests use a
  // FakeClock).
  base::Clock* Clock = nullptr;

  // opencode: between SIGTERM and SIGKILL to the tool's group on cancellation.
  std::optional<base::Duration> TermGrace;
  // vuzodave: the limit of the version check before every run.
  std::optional<base::Duration> VersionTimeout;
  // codex: how long the shutdown waits for the output to end and for the exit, each (real time).
  std::optional<base::Duration> Grace;
  // ACP drivers and zelto: how long the end of a run waits in all for its output readers after
  // the tool was killed.
  std::optional<base::Duration> ReaderWait;
  // zelto: warm entries at which a new key evicts the least recently released idle one.
  std::optional<size_t> WarmMax;
};

}  // namespace qv::agent
