// Attempt trees on disk as an earlier process would have left them, for the recovery tests.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "protocol/dispatch/assignment.h"
#include "runtime/capsule/layout.h"
#include "runtime/ledger/ledger.h"
#include "runtime/upload/manager.h"

namespace qv::cmd::testing {

class attemptTrees {
 public:
  attemptTrees() : root_(base::fs::TempDir::New("recovery-run").value()) {}

  const std::string& root() const { return root_.path(); }

  static protocol::dispatch::DispatchAssignment assignment(std::string dispatch,
                                                           int64_t attempt = 1) {
    protocol::dispatch::DispatchAssignment a;
    a.TenantID = "7";
    a.WorkitemID = "70";
    a.DispatchID = std::move(dispatch);
    a.Attempt = attempt;
    return a;
  }

  runtime::capsule::Layout layout(const protocol::dispatch::DispatchAssignment& a) const {
    return runtime::capsule::NewLayout(root(), a.TenantID, a.WorkitemID, a.DispatchID, a.Attempt)
        .value();
  }

  // An attempt whose ledger says it stopped in `state`; its assignment is stored unless
  // store_assignment is false, and its result upload recorded as done when uploaded is true.
  void attempt(const protocol::dispatch::DispatchAssignment& a, std::string_view state,
               bool store_assignment = true, bool uploaded = false) const {
    const auto l = layout(a);
    ASSERT_TRUE(base::fs::MakeDirs(l.StateDir));
    ASSERT_TRUE(runtime::ledger::Open(l.StateDir).value().WriteSnapshot(1, state));
    if (store_assignment) {
      ASSERT_TRUE(base::fs::WriteFile(base::fs::Join(l.StateDir, "assignment.json"),
                                      protocol::dispatch::MarshalAssignment(a)));
    }
    if (uploaded) {
      runtime::upload::Snapshot snap;
      snap.State = runtime::upload::kStateUploaded;
      ASSERT_TRUE(base::fs::WriteFile(base::fs::Join(l.StateDir, runtime::upload::kStateFile),
                                      base::json::Compact(runtime::upload::SnapshotToJSON(snap))));
    }
  }

  // Writes the attempt's "runtime-result.json".
  void result(const protocol::dispatch::DispatchAssignment& a, std::string_view content) const {
    const auto l = layout(a);
    ASSERT_TRUE(base::fs::MakeDirs(l.ResultDir));
    ASSERT_TRUE(base::fs::WriteFile(base::fs::Join(l.ResultDir, "runtime-result.json"), content));
  }

 private:
  base::fs::TempDir root_;
};

}  // namespace qv::cmd::testing
