// Attempt trees on disk as an earlier process would have left them, for the recovery tests.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "task/dispatch/assignment.h"
#include "task/capsule/layout.h"
#include "record/ledger/ledger.h"
#include "record/upload/manager.h"

namespace qv::daemon::recoveryrun::testing {

class AttemptTrees {
 public:
  AttemptTrees() : root_(base::fs::TempDir::New("recovery-run").value()) {}

  const std::string& Root() const { return root_.Path(); }

  static task::dispatch::DispatchAssignment Assignment(std::string dispatch, int64_t attempt = 1) {
    task::dispatch::DispatchAssignment a;
    a.TenantID = "7";
    a.WorkitemID = "70";
    a.DispatchID = std::move(dispatch);
    a.Attempt = attempt;
    return a;
  }

  static task::capsule::Layout LayoutIn(std::string_view root,
                                        const task::dispatch::DispatchAssignment& a) {
    return task::capsule::NewLayout(root, a.TenantID, a.WorkitemID, a.DispatchID, a.Attempt)
        .value();
  }
  task::capsule::Layout Layout(const task::dispatch::DispatchAssignment& a) const {
    return LayoutIn(Root(), a);
  }

  // An attempt under `root` whose ledger says it stopped in `state`; its assignment is stored
  // unless store_assignment is false, and its result upload recorded as done when uploaded is
  // true.
  static void AttemptIn(std::string_view root, const task::dispatch::DispatchAssignment& a,
                        std::string_view state, bool store_assignment = true,
                        bool uploaded = false) {
    const auto l = LayoutIn(root, a);
    ASSERT_TRUE(base::fs::MakeDirs(l.StateDir));
    ASSERT_TRUE(record::ledger::Open(l.StateDir).value().WriteSnapshot(1, state));
    if (store_assignment) {
      ASSERT_TRUE(base::fs::WriteFile(base::fs::Join(l.StateDir, "assignment.json"),
                                      task::dispatch::MarshalAssignment(a), 0600));
    }
    if (uploaded) {
      record::upload::Snapshot snap;
      snap.State = record::upload::kStateUploaded;
      ASSERT_TRUE(base::fs::WriteFile(base::fs::Join(l.StateDir, record::upload::kStateFile),
                                      base::json::Compact(record::upload::SnapshotToJSON(snap))));
    }
  }
  void Attempt(const task::dispatch::DispatchAssignment& a, std::string_view state,
               bool store_assignment = true, bool uploaded = false) const {
    AttemptIn(Root(), a, state, store_assignment, uploaded);
  }

  // Writes the attempt's "runtime-result.json".
  static void ResultIn(std::string_view root, const task::dispatch::DispatchAssignment& a,
                       std::string_view content) {
    const auto l = LayoutIn(root, a);
    ASSERT_TRUE(base::fs::MakeDirs(l.ResultDir));
    ASSERT_TRUE(base::fs::WriteFile(base::fs::Join(l.ResultDir, "runtime-result.json"), content));
  }
  void Result(const task::dispatch::DispatchAssignment& a, std::string_view content) const {
    ResultIn(Root(), a, content);
  }

  // Attempt 1 of dispatch `id` under `root`, with its assignment, its upload recorded as done
  // when `uploaded`, and its stored result when `result` is not empty.
  static void Plant(std::string_view root, std::string id, std::string_view state,
                    bool uploaded = false, std::string_view result = "") {
    const auto a = Assignment(std::move(id));
    AttemptIn(root, a, state, true, uploaded);
    if (!result.empty()) ResultIn(root, a, result);
  }

 private:
  base::fs::TempDir root_;
};

}  // namespace qv::daemon::recoveryrun::testing
