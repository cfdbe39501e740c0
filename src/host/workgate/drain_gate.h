// What the update coordinator needs of the work gate: drain it before applying an update, mark the
// application, and reopen it on every way out of an update cycle that drained it.
#pragma once

namespace qv::host::workgate {

class DrainGate {
 public:
  virtual ~DrainGate() = default;
  // Reopens the gate for new work, from any state.
  virtual void Reopen() = 0;
  // Moves a draining gate to applying; false from any other state.
  virtual bool SetApplying() = 0;
  // Moves an idle open gate to draining; false when work is held or the gate is not open.
  virtual bool TryBeginDrain() = 0;
};

}  // namespace qv::host::workgate
