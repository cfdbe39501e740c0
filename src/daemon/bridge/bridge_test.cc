#include "daemon/bridge/bridge.h"

#include <stdexcept>
#include <thread>
#include <vector>

#include "base/chan.h"

#include <gtest/gtest.h>

#include "tests/support/sandbox.h"

namespace qv::daemon::bridge {
namespace {

// An engine scripted by a function; it sees the pool so it can check its slot is held.
class FakeEngine : public DispatchEngine {
 public:
  using Fn = std::function<Result<RuntimeResult>(const DispatchAssignment&)>;
  explicit FakeEngine(Fn fn) : fn_(std::move(fn)) {}
  Result<RuntimeResult> ExecuteDispatch(const Context&,
                                        std::shared_ptr<const DispatchAssignment> a) override {
    return fn_(*a);
  }

 private:
  Fn fn_;
};

// The options' assignment with one change.
void EditAssignment(LocalDispatchOptions& o, const std::function<void(DispatchAssignment&)>& f) {
  DispatchAssignment a = *o.Assignment;
  f(a);
  o.Assignment = std::make_shared<const DispatchAssignment>(std::move(a));
}

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() : pool_(*slots::Pool::NewPool(2)) {}

  LocalDispatchOptions Options(std::string id, FakeEngine::Fn fn) {
    LocalDispatchOptions o;
    o.AssignmentPath = dir_.Join("a.json");
    DispatchAssignment a;
    a.DispatchID = std::move(id);
    o.Assignment = std::make_shared<const DispatchAssignment>(std::move(a));
    o.Slots = pool_;
    o.EngineFactory = [this,
                       fn](const DispatchAssignment&) -> Result<std::unique_ptr<DispatchEngine>> {
      ++factory_calls_;
      return std::make_unique<FakeEngine>(fn);
    };
    return o;
  }

  // An engine that succeeds and records which slots were held while it ran.
  FakeEngine::Fn Completes() {
    return [this](const DispatchAssignment& a) -> Result<RuntimeResult> {
      held_during_run_ = pool_->HeldIDs();
      RuntimeResult r;
      r.DispatchID = a.DispatchID;
      r.State = "completed";
      return r;
    };
  }

  testkit::TempDir dir_;
  std::shared_ptr<slots::Pool> pool_;
  int factory_calls_ = 0;
  std::vector<std::string> held_during_run_;
};

TEST_F(BridgeTest, RunsTheEngineWhileHoldingTheSlot) {
  auto r = RunLocalDispatch(Context::Background(), Options("7", Completes()));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->State, "completed");
  EXPECT_EQ(held_during_run_, std::vector<std::string>{"7"});
  EXPECT_EQ(pool_->InUse(), 0);
}

TEST_F(BridgeTest, RefusalsBeforeASlotIsTaken) {
  struct Case {
    const char* Name;
    std::function<void(LocalDispatchOptions&)> Edit;
    const char* Want;
  };
  const Case cases[] = {
      {"no path", [](auto& o) { o.AssignmentPath.clear(); }, "assignment path is required"},
      {"no pool", [](auto& o) { o.Slots = nullptr; }, "slots pool is required"},
      {"no factory", [](auto& o) { o.EngineFactory = nullptr; }, "engine factory is required"},
      {"no id", [](auto& o) { EditAssignment(o, [](auto& a) { a.DispatchID.clear(); }); },
       "dispatchId is required"},
      {"unsafe id", [](auto& o) { EditAssignment(o, [](auto& a) { a.DispatchID = "../7"; }); },
       "unsafe dispatchId \"../7\""},
      {"unsafe tenant", [](auto& o) { EditAssignment(o, [](auto& a) { a.TenantID = "a/b"; }); },
       "unsafe tenantId \"a/b\""},
      {"unsafe workitem", [](auto& o) { EditAssignment(o, [](auto& a) { a.WorkitemID = ".."; }); },
       "unsafe workitemId \"..\""},
  };
  for (const Case& tc : cases) {
    LocalDispatchOptions o = Options("7", Completes());
    tc.Edit(o);
    auto r = RunLocalDispatch(Context::Background(), o);
    ASSERT_FALSE(r.has_value()) << tc.Name;
    EXPECT_EQ(r.error().Message(), tc.Want) << tc.Name;
    EXPECT_EQ(pool_->InUse(), 0) << tc.Name;
  }
  EXPECT_EQ(factory_calls_, 0);
}

TEST_F(BridgeTest, ReadsTheAssignmentFromItsFileWhenNotGiven) {
  LocalDispatchOptions o = Options("", Completes());
  o.Assignment.reset();
  testkit::WriteFile(o.AssignmentPath, R"({"dispatchId":"9","unknown":1})");
  auto r = RunLocalDispatch(Context::Background(), o);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->DispatchID, "9");

  testkit::WriteFile(o.AssignmentPath, "{");
  EXPECT_TRUE(RunLocalDispatch(Context::Background(), o)
                  .error()
                  .Message()
                  .starts_with("decode assignment: "));
  o.AssignmentPath = dir_.Join("missing.json");
  EXPECT_EQ(RunLocalDispatch(Context::Background(), o).error().Message(),
            "read assignment: open " + o.AssignmentPath + ": no such file or directory");
}

TEST_F(BridgeTest, TheSlotIsFreeAgainOnEveryWayOut) {
  struct Case {
    const char* Name;
    bool FactoryFails;
    FakeEngine::Fn Engine;
    const char* Want;
  };
  const Case cases[] = {
      {"factory fails", true, nullptr, "create engine: no backend"},
      {"engine fails", false,
       [](const DispatchAssignment&) -> Result<RuntimeResult> { return Fail(Error::New("boom")); },
       "execute dispatch: boom"},
      {"engine throws", false,
       [](const DispatchAssignment&) -> Result<RuntimeResult> {
         throw std::runtime_error("bad state");
       },
       "execute dispatch: unexpected exception: bad state"},
  };
  for (const Case& tc : cases) {
    LocalDispatchOptions o = Options("7", tc.Engine);
    if (tc.FactoryFails) {
      o.EngineFactory = [](const DispatchAssignment&) -> Result<std::unique_ptr<DispatchEngine>> {
        return Fail(Error::New("no backend"));
      };
    }
    auto r = RunLocalDispatch(Context::Background(), o);
    ASSERT_FALSE(r.has_value()) << tc.Name;
    EXPECT_EQ(r.error().Message(), tc.Want) << tc.Name;
    EXPECT_EQ(pool_->InUse(), 0) << tc.Name;
  }
}

TEST_F(BridgeTest, AGivenReservation) {
  // Matching: used and released at the end.
  auto held = pool_->TryReserve("7")->Reservation;
  LocalDispatchOptions o = Options("7", Completes());
  o.Reservation = held;
  ASSERT_TRUE(RunLocalDispatch(Context::Background(), o).has_value());
  EXPECT_EQ(held_during_run_, std::vector<std::string>{"7"});
  EXPECT_EQ(pool_->InUse(), 0);

  // Not matching: refused and left to the caller.
  auto other = pool_->TryReserve("7")->Reservation;
  o = Options("8", Completes());
  o.Reservation = other;
  EXPECT_EQ(RunLocalDispatch(Context::Background(), o).error().Message(),
            "reservation dispatch 7 does not match assignment 8");
  EXPECT_EQ(pool_->HeldIDs(), std::vector<std::string>{"7"});
  EXPECT_EQ(factory_calls_, 1);
}

TEST_F(BridgeTest, AWaitForASlotEndsWithTheContext) {
  auto a = pool_->TryReserve("1")->Reservation;
  auto b = pool_->TryReserve("2")->Reservation;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto r = RunLocalDispatch(ctx, Options("7", Completes()));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::kErrCanceled));
  EXPECT_EQ(factory_calls_, 0);
  EXPECT_EQ(pool_->InUse(), 2);
}

// The task starter of a StartLocalDispatch: runs each body on a thread of its own, or fails.
struct Tasks {
  bool Fail = false;
  std::vector<std::jthread> Threads;
  Spawner Spawn() {
    return [this](std::function<void()> body) {
      if (Fail) throw std::runtime_error("no thread");
      Threads.emplace_back(std::move(body));
    };
  }
  void Join() { Threads.clear(); }
};

// A start that waits for a slot holds no thread: it runs on a task started once a slot is freed,
// and one whose context ends while it waits never runs.
TEST_F(BridgeTest, StartLocalDispatchWaitsWithoutAThread) {
  auto a = pool_->TryReserve("1")->Reservation;
  auto b = pool_->TryReserve("2")->Reservation;
  Tasks tasks;
  Chan<Result<RuntimeResult>> ran(2);
  auto keep = [ran](Result<RuntimeResult> r) { (void)ran.TrySend(std::move(r)); };

  StartLocalDispatch(Context::Background(), Options("7", Completes()), tasks.Spawn(), keep);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  StartLocalDispatch(ctx, Options("8", Completes()), tasks.Spawn(), keep);
  EXPECT_TRUE(tasks.Threads.empty());
  EXPECT_FALSE(ran.TryRecv());

  cancel();
  auto cancelled = ran.TryRecv();
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->error().Is(base::kErrCanceled));

  a->Release();
  ASSERT_EQ(tasks.Threads.size(), 1u);
  auto done = ran.Recv();
  ASSERT_TRUE(done && done->has_value());
  EXPECT_EQ((*done)->DispatchID, "7");
  tasks.Join();
  EXPECT_EQ(held_during_run_, (std::vector<std::string>{"2", "7"}));
  EXPECT_EQ(factory_calls_, 1);
  EXPECT_EQ(pool_->HeldIDs(), std::vector<std::string>{"2"});
}

TEST_F(BridgeTest, StartLocalDispatchRefusalsAndAFailedTaskStart) {
  Tasks tasks;
  std::vector<Result<RuntimeResult>> got;
  auto keep = [&](Result<RuntimeResult> r) { got.push_back(std::move(r)); };

  // Refused on the calling thread, before any slot.
  StartLocalDispatch(Context::Background(), Options("", Completes()), tasks.Spawn(), keep);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].error().Message(), "dispatchId is required");

  // A task that cannot start gives its slot back.
  tasks.Fail = true;
  StartLocalDispatch(Context::Background(), Options("7", Completes()), tasks.Spawn(), keep);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].error().Message(), "start dispatch task: no thread");
  EXPECT_EQ(pool_->InUse(), 0);
  EXPECT_EQ(factory_calls_, 0);
}

// A cancel that comes exactly as a slot is handed over loses nothing: the slot goes back, no engine
// is built and the dispatch ends with the context's error. The hand-off is forced by freeing the
// slot from the context's own first reaction to its end, before the pool hears of the cancel.
TEST_F(BridgeTest, ASlotArrivingAsTheContextEndsIsGivenBack) {
  auto a = pool_->TryReserve("1")->Reservation;
  auto b = pool_->TryReserve("2")->Reservation;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Registered before the start's wait: context callbacks run in the order they were registered.
  base::ContextCallback free_slot = ctx.OnDone([a] { a->Release(); });
  Tasks tasks;
  std::vector<Result<RuntimeResult>> got;
  StartLocalDispatch(ctx, Options("7", Completes()), tasks.Spawn(),
                     [&got](Result<RuntimeResult> r) { got.push_back(std::move(r)); });
  ASSERT_TRUE(got.empty());
  cancel();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].error().Is(base::kErrCanceled)) << got[0].error().Message();
  EXPECT_TRUE(tasks.Threads.empty());
  EXPECT_EQ(factory_calls_, 0);
  EXPECT_EQ(pool_->HeldIDs(), std::vector<std::string>{"2"});

  // The waiting form takes the free slot the same way after its context ended: it runs nothing
  // either.
  auto r = RunLocalDispatch(ctx, Options("8", Completes()));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::kErrCanceled)) << r.error().Message();
  EXPECT_EQ(factory_calls_, 0);
  EXPECT_EQ(pool_->HeldIDs(), std::vector<std::string>{"2"});
}

}  // namespace
}  // namespace qv::daemon::bridge
