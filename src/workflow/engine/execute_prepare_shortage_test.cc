// A disk that stays full past the daemon's wait while a dispatch unpacks its task package: the
// dispatch fails with the disk's error, never as a package that failed its checks. Runs in a
// process of its own: the test build's injected write failures and the wait (none here, so that
// nothing sleeps) are read once per process.
#include <stdlib.h>

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/fs_fault.h"
#include "base/fs_retry.h"
#include "base/json.h"
#include "workflow/engine/engine.h"
#include "workflow/engine/test_util.h"
#include "tests/support/sandbox.h"
#include "tests/testkit/fake_http_server.h"

namespace qv::workflow::engine {
namespace {

namespace fs = base::fs;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Every write of the package's "workitem.md" fails with "no space left on device" (the probe
// below counts as one).
const bool kArmed = [] {
  ::setenv("QV_TEST_DISK_FULL", "/package/workitem.md", 1);
  ::setenv("QV_DURABLE_RETRY_WINDOW", "0s", 1);
  return true;
}();

TEST(PrepareShortageTest, AFullDiskDuringExtractionIsNotAChecksumMismatch) {
  ASSERT_TRUE(kArmed);
  if (fs::InjectedWriteFault("/probe/package/workitem.md") == 0) {
    GTEST_SKIP() << "injected write failures are not compiled into this build";
  }
  testkit::Sandbox sandbox(testkit::Sandbox::PathMode::kPrepend);
  const std::string root = sandbox.Join("ws");
  const task::capsule::Layout layout = *task::capsule::NewLayout(root, "t-1", "w-1", "d-1", 1);
  testkit::FakeHttpServer server;
  server.Respond("GET", "/pkg/task.zip",
                 testkit::FakeResponse{200,
                                       {},
                                       "application/zip",
                                       testing::BuildTaskPackage(sandbox.Join("task.zip"), {}),
                                       {},
                                       false});
  auto broker = std::make_shared<testing::RecordingBroker>();
  auto uploader = std::make_shared<testing::RecordingUploader>();
  EngineOptions o;
  o.WorkspacesRoot = root;
  o.Backend = std::make_shared<testing::DispatchAgent>(broker, layout.ArtifactsOutputDir);
  o.Uploader = uploader;
  o.CompletionWaiter = broker;
  Engine e = New(o).value();
  task::dispatch::DispatchAssignment a;
  a.TenantID = "t-1";
  a.WorkitemID = "w-1";
  a.DispatchID = "d-1";
  a.Attempt = 1;
  a.WorkType = "sdlc";
  a.TaskPackageRef.PackageID = "pkg-1";
  a.TaskPackageRef.DownloadURL = server.Url() + "/pkg/task.zip";
  a.AgentSelection.Provider = "claude";

  DispatchOutcome out = e.ExecuteDispatch(Context::Background(), a);

  ASSERT_TRUE(out.Err);
  EXPECT_THAT(out.Err->Message(), StartsWith("verify package: create "));
  EXPECT_THAT(out.Err->Message(), HasSubstr("workitem.md: no space left on device"));
  EXPECT_TRUE(fs::IsTransient(*out.Err));
  // No verdict on the package: the empty result, as for every other failure of the disk.
  EXPECT_EQ(out.Result, RuntimeResult{});
  const std::vector<base::json::Value> closing = testing::PayloadsOf(layout, "dispatch.failed");
  ASSERT_EQ(closing.size(), 1u);
  EXPECT_FALSE(closing[0].contains("failureCategory")) << closing[0].dump();
  EXPECT_THAT(closing[0]["error"].get<std::string>(), Not(HasSubstr("checksum")));
  EXPECT_TRUE(uploader->Results.empty());
}

}  // namespace
}  // namespace qv::workflow::engine
