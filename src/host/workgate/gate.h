// The work gate between new dispatch work and the application of a self-update.
//
// Every piece of new dispatch work the daemon admits (a WebSocket dispatch, a polled claim, a
// queue-directory file, a local API start) takes an ingress token first and holds it until the
// work has ended; long-running internal work that is not an admission (start-up recovery) holds a
// named activity instead. The update coordinator may swap the executable only after moving the
// gate from "open" to "draining" (possible only while nothing is held) and then to "applying";
// while the gate is not open no ingress token is handed out. Activities are counted in every
// state.
//
// The entry point owns one Gate for the life of the process. Every operation is thread-safe and
// never blocks beyond the gate's own short critical section; no callback runs under its lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "host/workgate/drain_gate.h"

namespace qv::host::workgate {

enum class State { kOpen, kDraining, kApplying };

// "open", "draining", "applying".
std::string_view StateName(State s);

// Gives a token back. Effective once: further calls do nothing, also when two threads call it at
// the same time. May be called from any thread and after the Gate itself is gone.
using Release = std::function<void()>;

class Gate final : public DrainGate {
 public:
  // A gate in state "open" with nothing held.
  Gate();

  // In state "open": counts one ingress and returns its release function and true. Otherwise
  // returns an empty function and false, counting nothing.
  std::pair<Release, bool> TryEnterIngress();

  // Counts one activity under `name` whatever the state, and returns its release function.
  Release BeginActivity(std::string_view name);

  // From "open" with no ingress and no activity held: moves to "draining" and returns true.
  // Otherwise returns false and changes nothing.
  bool TryBeginDrain() override;

  // From "draining": moves to "applying" and returns true. Otherwise false, nothing changes.
  bool SetApplying() override;

  // Moves to "open" from any state. Counters are untouched.
  void Reopen() override;

  // A consistent view of the gate, for logs and tests.
  struct Snapshot {
    workgate::State State = State::kOpen;
    int Ingress = 0;
    std::map<std::string, int> Activity;  // a name is present only while its count is >= 1
  };
  Snapshot Current() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;  // shared with the release functions
};

}  // namespace qv::host::workgate
