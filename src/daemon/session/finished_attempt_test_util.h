// Leaves an attempt's tree as a run that ended leaves it, for the tests of offers made again.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/json.h"
#include "protocol/dispatch/assignment.h"
#include "runtime/capsule/layout.h"
#include "runtime/engine/runtime_result.h"
#include "runtime/ledger/ledger.h"

namespace qv::cmd::daemon::testing_finished {

// The attempt's ledger gets "dispatch.prepare_started" and then `closing` (with "error" in its
// payload when error is not empty); its result directory gets `result` when given.
inline void finishAttempt(std::string_view root, const protocol::dispatch::LocalDispatchRef& ref,
                          std::string_view closing, const std::string& error,
                          const std::optional<runtime::engine::RuntimeResult>& result) {
  auto layout = runtime::capsule::NewLayout(root, ref.TenantID, ref.WorkitemID, ref.DispatchID,
                                            ref.Attempt);
  ASSERT_TRUE(layout);
  auto ledger = runtime::ledger::Open(layout->StateDir);
  ASSERT_TRUE(ledger);
  const runtime::ledger::EventIdentity id{.TenantID = ref.TenantID, .WorkitemID = ref.WorkitemID,
                                          .DispatchID = ref.DispatchID, .Attempt = ref.Attempt};
  ASSERT_TRUE(ledger->AppendNext(id, "dispatch.prepare_started", "runtime",
                                 base::json::Value::object()));
  base::json::Value payload = base::json::Value::object();
  if (!error.empty()) payload["error"] = error;
  ASSERT_TRUE(ledger->AppendNext(id, closing, "runtime", payload));
  if (result) {
    ASSERT_TRUE(base::fs::MakeDirs(layout->ResultDir));
    ASSERT_TRUE(base::fs::WriteFile(base::fs::Join(layout->ResultDir, "runtime-result.json"),
                                    runtime::engine::MarshalRuntimeResult(*result)));
  }
}

}  // namespace qv::cmd::daemon::testing_finished
