// The outbox meeting a full disk that stays full: a Put waiting for room holds no lock while it
// waits, so every other operation of the store goes on, and its context ends the wait.
#include <stdlib.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "daemon/resultoutbox/store.h"

namespace qv::daemon::resultoutbox {
namespace {

namespace fs = qv::base::fs;
namespace json = qv::base::json;
using namespace std::chrono_literals;

// Every write under a directory named "full-disk" fails with "no space left on device", and a
// durable write would wait far longer than this test runs. Set before the first write of the
// process, when the test build reads them.
const bool kArmed = [] {
  ::setenv("QV_TEST_DISK_FULL", "full-disk", 1);
  ::setenv("QV_DURABLE_RETRY_WINDOW", "1h", 1);
  return true;
}();

TEST(StoreWaitTest, APutWaitingForRoomHoldsNoLock) {
  ASSERT_TRUE(kArmed);
  auto tmp = fs::TempDir::New("outbox").value();
  const std::string root = fs::Join(tmp.Path(), "full-disk");
  ASSERT_TRUE(fs::MakeDirs(root));
  Store store(root);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto put = std::async(std::launch::async, [&, ctx = ctx] {
    return store.Put(ctx, 7, 1, json::Value{{"type", "TASK_RESULT"}, {"success", true}});
  });
  // Held in memory while it waits; the other operations answer meanwhile.
  auto others = std::async(std::launch::async, [&] {
    while (!store.Has(7).value()) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(store.HasStored(7).value());
    auto rec = store.Get(7).value();
    EXPECT_TRUE(rec.has_value());
    EXPECT_EQ(store.List().value().size(), 1u);
  });
  ASSERT_EQ(others.wait_for(120s), std::future_status::ready) << "the store's lock is held";
  others.get();
  EXPECT_EQ(put.wait_for(0s), std::future_status::timeout);

  cancel();
  ASSERT_EQ(put.wait_for(120s), std::future_status::ready);
  EXPECT_FALSE(put.get());
  // Still held, to be sent and written again.
  EXPECT_TRUE(store.Has(7).value());
}

}  // namespace
}  // namespace qv::daemon::resultoutbox
