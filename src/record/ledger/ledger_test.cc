/*
 * Runs the ledger against real files in temporary directories and checks exact bytes, sequence
 * numbers and error texts. A typical test opens a state directory, appends through AppendNext or
 * AppendQueued and reads the result back with Rebuild, so that writer and reader check each other.
 * Disk trouble comes in through the Sync hook of LedgerOptions, which tests replace to fail, count
 * or hold flushes; what a hook captures is declared before the ledger, so that it outlives the
 * last flush. Queued appends report through callbacks, so a test calls AppendNext or lets the last
 * handle go before it looks at their results.
 */
#include "record/ledger/ledger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/fs_retry.h"
#include "base/log.h"
#include "tests/support/sandbox.h"

namespace qv::record::ledger {
namespace {

namespace fs = base::fs;
namespace json = base::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A complete identity, so that a test can spoil one field and know which check refused it. The
// dispatch also forms the event id: "123" with sequence 2 gives "123:2".
EventIdentity Identity(std::string dispatch = "123") {
  EventIdentity id;
  id.TenantID = "7";
  id.WorkitemID = "8";
  id.DispatchID = std::move(dispatch);
  id.Attempt = 2;
  return id;
}

// The value lives in the closure and each call makes a fresh shared copy, so the payload can be
// produced long after the caller has moved on. The copying rules out values nested very deeply.
Ledger::PayloadFn PayloadOf(json::Value v) {
  return [v = std::move(v)]() -> Result<std::shared_ptr<const json::Value>> {
    return std::make_shared<const json::Value>(v);
  };
}

// Keeps the permission, set-id and sticky bits and drops the file type, so results compare
// directly with octal modes. A failed stat is reported but does not end the test; the zeroed
// struct then gives mode 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Lists files and directories alike whose name ends in ".tmp". A directory that cannot be read
// gives an empty list.
std::vector<std::string> TempLeftovers(const std::string& dir) {
  std::vector<std::string> out;
  auto entries = fs::ReadDir(dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.Name.ends_with(".tmp")) out.push_back(e.Name);
  }
  return out;
}

// The line of an event whose total length (line feed excluded) is exactly `len` bytes.
std::string LineOfLength(size_t len, int64_t seq) {
  // Encodes the event with `pad` filler characters. An 'x' needs no JSON escape, so each one
  // lengthens the line by exactly one byte.
  auto make = [&](size_t pad) {
    events::RuntimeEvent e;
    e.EventID = fmt::format("d:{}", seq);
    e.Seq = seq;
    e.TenantID = e.WorkitemID = "1";
    e.DispatchID = "d";
    e.Attempt = 1;
    e.Type = "agent.progress";
    e.Time = "2026-01-01T00:00:00Z";
    e.Actor = "runtime";
    e.Payload.Text = "{\"p\":\"" + std::string(pad, 'x') + "\"}";
    return *events::EncodeEvent(e);
  };
  // Measures the line with no filler, then fills up the difference: if the bare line takes 177
  // bytes, a `len` of 200 asks for 23 x's. `len` must not be below the bare length, because the
  // subtraction is unsigned and would wrap to a huge pad.
  size_t base_len = make(0).size();
  return make(len - base_len);
}

class LedgerTest : public ::testing::Test {
 protected:
  // The fixture does not create this nested directory. Open does, except in tests that write files
  // there beforehand.
  std::string State() const { return dir_.Join("t/1/state"); }
  std::string Events() const { return dir_.Join("t/1/state/events.jsonl"); }
  std::string SnapshotPath() const { return dir_.Join("t/1/state/current.json"); }

  // One directory per test object, so no test sees another's ledger.
  testkit::TempDir dir_;
  // 2023-11-14T22:13:20.5Z. The half second makes the fraction in event times visible, and the
  // clock moves only when a test advances it.
  FakeClock clock_{base::TimePoint(std::chrono::seconds(1700000000)) +
                   std::chrono::milliseconds(500)};
};

// A disk whose flushes hold the ledger's groups until released, so that what is queued meanwhile
// piles up behind the first group. `OnFlush` sees each flushed file first.
struct HeldDisk {
  // Guards Hold and Flushes, and is held while OnFlush runs.
  std::mutex Mu;
  std::condition_variable Cv;
  // Starts true, so the very first flush blocks. Once released it stays false and later flushes
  // pass straight through.
  bool Hold = true;
  // Counts calls of the Sync hook, not groups or events.
  int Flushes = 0;
  // Must be set before the ledger starts flushing and must not lock Mu itself, since the hook
  // calls it with that mutex held.
  std::function<void(int fd)> OnFlush;

  // The hook captures `this`, so the disk must outlive every ledger opened with these options.
  LedgerOptions Options() {
    return {.Sync = [this](int fd) -> Status {
      // The real flush comes first, so a flush that is counted or held has already reached the
      // disk.
      if (::fsync(fd) != 0) return Fail(Error::New("fsync"));
      std::unique_lock lk(Mu);
      if (OnFlush) OnFlush(fd);
      // Counted before the wait below; otherwise WaitForFirstFlush could not see a flush that is
      // being held, and the test would sit out its timeout.
      ++Flushes;
      Cv.notify_all();
      // Waiting gives up Mu, which lets the test thread inspect the count and call Release while
      // the ledger is stuck here.
      Cv.wait(lk, [&] { return !Hold; });
      return Ok();
    }};
  }
  void WaitForFirstFlush() {
    std::unique_lock lk(Mu);
    // The time limit keeps a ledger that never flushes from hanging the test. Running out of time
    // is not reported here; the assertions that follow have to show it.
    Cv.wait_for(lk, std::chrono::seconds(30), [&] { return Flushes >= 1; });
  }
  void Release() {
    {
      // The inner scope drops the mutex before the notification, so a woken flush can take it at
      // once.
      std::lock_guard lk(Mu);
      Hold = false;
    }
    Cv.notify_all();
  }
};

// Queues n events of `type`, the i-th with payload {"i": i}.
void QueueNumbered(const Ledger& ledger, int n, std::string_view type,
                   const Ledger::AppendDone& done) {
  for (int i = 0; i < n; ++i) {
    // A failed ASSERT in a helper returns from the helper only: the remaining events are not
    // queued, but the calling test goes on.
    ASSERT_TRUE(
        ledger.AppendQueued(Identity(), type, "runtime", PayloadOf(json::Value{{"i", i}}), done));
  }
}

// Pins the file format byte for byte: member order, sorted payload keys, escaping, time format and
// the difference between no payload and an empty one. A change that alters any of these changes
// what is already stored in ledgers.
TEST_F(LedgerTest, FirstAppendsWriteExactLines) {
  auto ledger = Open(State(), {.Clock = &clock_});
  ASSERT_TRUE(ledger) << ledger.error().Message();
  EXPECT_EQ(ledger->StateDir(), State());
  // Open alone leaves no events file; the first append creates it.
  EXPECT_FALSE(fs::Exists(Events()));

  auto first = ledger->AppendNext(
      Identity(), "dispatch.assigned", "runtime",
      json::Value{{"zeta", "<b>&"}, {"alpha", 1}, {"mid", {{"y", 2}, {"x", 1}}}});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Seq, 1);
  EXPECT_EQ(first->EventID, "123:1");
  // Trailing zeros of the fraction are dropped: 500 milliseconds print as ".5".
  EXPECT_EQ(first->Time, "2023-11-14T22:13:20.5Z");

  // 20.5 s plus 0.5 s is a whole second, so the next times print as "22:13:21Z" with no fraction
  // at all.
  clock_.Advance(std::chrono::milliseconds(500));
  auto second = ledger->AppendNext(Identity(), "step.started", "runtime", std::nullopt);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->EventID, "123:2");
  EXPECT_TRUE(second->Payload.empty());

  // An empty object is a payload and is written as "payload":{}, while std::nullopt above leaves
  // the key out.
  auto empty = ledger->AppendNext(Identity(), "step.completed", "runtime", json::Value::object());
  ASSERT_TRUE(empty);

  EXPECT_EQ(
      testkit::ReadFile(Events()),
      R"({"eventId":"123:1","seq":1,"tenantId":"7","workitemId":"8","dispatchId":"123",)"
      R"("attempt":2,"type":"dispatch.assigned","time":"2023-11-14T22:13:20.5Z",)"
      R"("actor":"runtime","payload":{"alpha":1,"mid":{"x":1,"y":2},"zeta":"\u003cb\u003e\u0026"}})"
      "\n"
      R"({"eventId":"123:2","seq":2,"tenantId":"7","workitemId":"8","dispatchId":"123",)"
      R"("attempt":2,"type":"step.started","time":"2023-11-14T22:13:21Z","actor":"runtime"})"
      "\n"
      R"({"eventId":"123:3","seq":3,"tenantId":"7","workitemId":"8","dispatchId":"123",)"
      R"("attempt":2,"type":"step.completed","time":"2023-11-14T22:13:21Z","actor":"runtime",)"
      R"("payload":{}})"
      "\n");
  EXPECT_EQ(ModeOf(Events()), 0644u);
  // Appending does not touch the snapshot; that takes a WriteSnapshot call.
  EXPECT_FALSE(fs::Exists(SnapshotPath()));

  auto rebuilt = Rebuild(State());
  ASSERT_TRUE(rebuilt) << rebuilt.error().Message();
  ASSERT_EQ(rebuilt->Events.size(), 3u);
  // Read back, the payload is the same document (escapes are a matter of the writer).
  auto back = rebuilt->Events[0];
  EXPECT_EQ(*json::ParseStrict(back.Payload.Text), *json::ParseStrict(first->Payload.Text));
  // The two texts were just shown to be the same document, so the writer's text is put in place
  // and the plain comparison below can cover all the other fields.
  back.Payload = first->Payload;
  EXPECT_EQ(back, *first);
  EXPECT_EQ(rebuilt->Events[1], *second);
  // With no snapshot file, Rebuild succeeds and returns a default one.
  EXPECT_EQ(rebuilt->Snapshot, Snapshot{});
}

// After a restart, numbering goes on from whichever is further ahead, the snapshot or the events
// file, so a number that either of them has recorded is not given out again.
TEST_F(LedgerTest, OpenContinuesAtTheLargerOfSnapshotAndEvents) {
  struct Case {
    int Events;
    // No value means that no snapshot is written at all, which differs from a snapshot naming 0.
    std::optional<int64_t> Snapshot;
    int64_t WantNext;
  };
  // 37 events with a snapshot at 40 continue at 41, and so do 40 events with a snapshot at 37: the
  // larger plus one. With neither, numbering starts at 1.
  for (const Case& c : {Case{0, std::nullopt, 1}, Case{37, 40, 41}, Case{40, 37, 41},
                        Case{0, 12, 13}, Case{3, std::nullopt, 4}}) {
    testkit::TempDir dir;
    std::string state = dir.Join("state");
    {
      // The scope ends the first ledger before the directory is opened again, as a restart would.
      auto ledger = Open(state);
      ASSERT_TRUE(ledger);
      for (int i = 0; i < c.Events; ++i) {
        ASSERT_TRUE(ledger->AppendNext(Identity(), "agent.progress", "runtime", std::nullopt));
      }
      if (c.Snapshot) {
        ASSERT_TRUE(ledger->WriteSnapshot(*c.Snapshot, "running"));
      }
    }
    auto reopened = Open(state);
    ASSERT_TRUE(reopened) << reopened.error().Message();
    auto ev = reopened->AppendNext(Identity(), "agent.progress", "runtime", std::nullopt);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->Seq, c.WantNext) << "events " << c.Events;
    EXPECT_EQ(ev->EventID, fmt::format("123:{}", c.WantNext));
  }
}

// A snapshot or event naming the largest sequence leaves no next one: the append is refused
// instead of wrapping around.
TEST_F(LedgerTest, AppendAfterTheLargestSequenceIsRefused) {
  {
    auto ledger = Open(State());
    ASSERT_TRUE(ledger);
    // The largest int64_t, 9223372036854775807. Adding one to it would overflow.
    ASSERT_TRUE(ledger->WriteSnapshot(std::numeric_limits<int64_t>::max(), "running"));
  }
  // Opening again is what brings the snapshot into play: WriteSnapshot leaves the counter of the
  // ledger it is called on alone.
  auto ledger = Open(State());
  ASSERT_TRUE(ledger) << ledger.error().Message();
  auto ev = ledger->AppendNext(Identity(), "agent.progress", "runtime", std::nullopt);
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().Message(), "event seq overflows after last seq 9223372036854775807");
  // The refusal comes before the events file would have been created.
  EXPECT_FALSE(fs::Exists(Events()));
}

// A refused append must leave no trace: same bytes in the file and no number used up. Otherwise
// the next good event would follow a gap or a broken line.
TEST_F(LedgerTest, RefusedAppendsLeaveFileAndCounterUnchanged) {
  auto ledger = Open(State());
  ASSERT_TRUE(ledger);
  ASSERT_TRUE(ledger->AppendNext(Identity(), "agent.progress", "runtime", std::nullopt));
  const std::string before = testkit::ReadFile(Events());

  struct Case {
    const char* Name;
    EventIdentity Id;
    std::string Type;
    std::optional<json::Value> Payload;
    std::string Want;
  };
  EventIdentity no_tenant = Identity();
  no_tenant.TenantID.clear();
  EventIdentity zero_attempt = Identity();
  zero_attempt.Attempt = 0;
  // Each case spoils one thing. Type names are case-sensitive, an empty type has its own message,
  // and NaN is refused because JSON has no way to write it.
  const Case cases[] = {
      {"unknown type", Identity(), "dispatch.started", std::nullopt, "type is unknown"},
      {"type in capitals", Identity(), "Step.started", std::nullopt, "type is unknown"},
      {"empty type", Identity(), "", std::nullopt, "type is required"},
      {"no tenant", no_tenant, "step.started", std::nullopt, "tenantId is required"},
      {"zero attempt", zero_attempt, "step.started", std::nullopt, "attempt must be positive"},
      {"NaN in payload", Identity(), "step.started", json::Value{{"ratio", std::nan("")}},
       "encode payload: json: unsupported value: NaN"},
  };
  for (const auto& c : cases) {
    auto ev = ledger->AppendNext(c.Id, c.Type, "runtime", c.Payload);
    ASSERT_FALSE(ev) << c.Name;
    EXPECT_EQ(ev.error().Message(), c.Want) << c.Name;
    EXPECT_EQ(testkit::ReadFile(Events()), before) << c.Name;
  }
  auto next = ledger->AppendNext(Identity(), "step.started", "runtime", std::nullopt);
  ASSERT_TRUE(next);
  // One event was written and six were refused, so the next number is 2, not 8.
  EXPECT_EQ(next->Seq, 2);
}

// A payload of `depth` arrays nested in one another. Only ever move it: copying a value recurses
// once per level.
json::Value Nested(int depth) {
  // The innermost array already counts as one level, so the loop starts at 1: Nested(3) gives
  // [[[]]], and a depth of 1 gives [].
  json::Value v = json::Value::array();
  for (int level = 1; level < depth; ++level) {
    json::Value outer = json::Value::array();
    // Wraps what exists so far from the outside. Both moves hand over the tree without walking it,
    // which is what makes a depth of 300000 possible.
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

// Appends that Rebuild could read back only just are written; one byte or one level more is
// refused before anything reaches the file.
TEST_F(LedgerTest, AppendRefusesWhatRebuildCouldNotReadBack) {
  auto ledger = Open(State(), {.Clock = &clock_});
  ASSERT_TRUE(ledger);
  // Serves as the measuring line and is also event 1 of the ledger.
  ASSERT_TRUE(ledger->AppendNext(Identity(), "agent.progress", "runtime", json::Value{{"p", ""}}));
  // The line of an event with an empty pad; padding adds exactly its length (plain 'x's).
  const size_t base_len = testkit::ReadFile(Events()).size() - 1;
  // The limit of 10485759 bytes leaves out the line feed. The measured base holds for the later
  // lines too, because the clock stands still and sequence numbers 2 and 3 have one digit like 1.
  const size_t longest_pad = kMaxLineBytes - 1 - base_len;

  struct Case {
    const char* Name;
    std::optional<json::Value> Payload;
    std::string Want;  // empty: written
  };
  const Case cases[] = {
      {"line one byte too long", json::Value{{"p", std::string(longest_pad + 1, 'x')}},
       "event line exceeds 10485759 bytes"},
      {"payload one level too deep", Nested(kMaxPayloadDepth + 1),
       "payload nesting exceeds 999 levels"},
      {"payload far too deep", Nested(300000), "payload nesting exceeds 999 levels"},
      {"longest line", json::Value{{"p", std::string(longest_pad, 'x')}}, ""},
      {"deepest payload", Nested(kMaxPayloadDepth), ""},
  };
  // Starts at 1 for the measuring line, then follows the accepted appends. LastSeq must agree with
  // it after each refusal.
  int64_t written = 1;
  for (const auto& c : cases) {
    const std::string before = testkit::ReadFile(Events());
    auto ev = ledger->AppendNext(Identity(), "agent.progress", "runtime", c.Payload);
    if (c.Want.empty()) {
      ASSERT_TRUE(ev) << c.Name << ": " << ev.error().Message();
      EXPECT_EQ(ev->Seq, ++written) << c.Name;
      continue;
    }
    ASSERT_FALSE(ev) << c.Name;
    EXPECT_EQ(ev.error().Message(), c.Want) << c.Name;
    EXPECT_EQ(testkit::ReadFile(Events()), before) << c.Name;
    EXPECT_EQ(ledger->LastSeq(), written) << c.Name;
  }
  auto rebuilt = Rebuild(State());
  ASSERT_TRUE(rebuilt) << rebuilt.error().Message();
  // The measuring line, the longest line and the deepest payload; the three refused ones are
  // absent.
  EXPECT_EQ(rebuilt->Events.size(), 3u);
  // Opening reads the existing events as well, so a ledger holding lines at both limits must still
  // open.
  ASSERT_TRUE(Open(State()));
}

// A snapshot interrupted between writing its temporary file and renaming it leaves that file
// behind; the next Open removes it and nothing else.
TEST_F(LedgerTest, OpenRemovesTemporarySnapshotsACrashLeft) {
  // The state directory is made by hand here, because the leftovers have to be in place before the
  // ledger opens.
  ASSERT_TRUE(fs::MakeDirs(State()));
  // The kind of name a snapshot's temporary file has, with content cut off in the middle of a
  // value.
  testkit::WriteFile(dir_.Join("t/1/state/current-123456.json.tmp"), "{\"lastSeq\":");
  // A ".tmp" file that does not start with "current-" is not the ledger's to remove.
  testkit::WriteFile(dir_.Join("t/1/state/other.json.tmp"), "keep");
  // This name matches the pattern but belongs to a directory, which must stay.
  ASSERT_TRUE(fs::MakeDirs(dir_.Join("t/1/state/current-dir.json.tmp")));
  ASSERT_TRUE(Open(State()));
  EXPECT_THAT(TempLeftovers(State()),
              ::testing::ElementsAre("current-dir.json.tmp", "other.json.tmp"));
}

// By the time the flush fails, the line has already been written. If it stayed, the next append
// would reuse its number and the file would hold two events with sequence 2.
TEST_F(LedgerTest, FailedFlushRemovesTheLineSoSequencesNeverRepeat) {
  // Read by the hook through a reference, so setting it switches the disk of the open ledger
  // between working and failing.
  bool fail_sync = false;
  auto ledger = Open(State(), {.Sync = [&](int fd) -> Status {
                       if (fail_sync) return Fail(Error::New("input/output error"));
                       return ::fsync(fd) == 0 ? Ok() : Fail(Error::New("fsync"));
                     }});
  ASSERT_TRUE(ledger);
  ASSERT_TRUE(ledger->AppendNext(Identity(), "agent.progress", "runtime", std::nullopt));
  const std::string before = testkit::ReadFile(Events());

  fail_sync = true;
  auto failed = ledger->AppendNext(Identity(), "agent.progress", "runtime", json::Value{{"a", 1}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "sync event: input/output error");
  // The failed line was taken out again, so the file has its former bytes.
  EXPECT_EQ(testkit::ReadFile(Events()), before);

  fail_sync = false;
  auto next = ledger->AppendNext(Identity(), "agent.progress", "runtime", std::nullopt);
  ASSERT_TRUE(next);
  // The failed append gave its number back, and with its line gone 2 is still free.
  EXPECT_EQ(next->Seq, 2);
  auto rebuilt = Rebuild(State());
  ASSERT_TRUE(rebuilt);
  ASSERT_EQ(rebuilt->Events.size(), 2u);
  EXPECT_EQ(rebuilt->Events[1].Seq, 2);
}

// A disk that runs out of space for a while: the ledger waits it out with back-off and every
// event reaches the file once, in order; past the retry window the error fails the group and
// nothing of it stays behind.
TEST_F(LedgerTest, AShortageIsWaitedOutAndAnEndlessOneFailsTheGroup) {
  // The hook can run on a thread other than the test's, so `failures` is read and changed under
  // this mutex.
  std::mutex mu;
  int failures = 0;  // flushes still to fail with ENOSPC; -1: every one
  LedgerOptions opts{.Sync = [&](int fd) -> Status {
    std::lock_guard lk(mu);
    if (failures != 0) {
      // Counts down to 0, where flushes work again. A negative value is left as it is and so fails
      // without end.
      if (failures > 0) --failures;
      // A path error carrying ENOSPC, which fs::IsTransient recognises. The plain errors used in
      // other tests fail their group instead of being retried.
      return Fail(fs::MakePathError("sync", "events.jsonl", ENOSPC));
    }
    return ::fsync(fd) == 0 ? Ok() : Fail(Error::New("fsync"));
  }};
  opts.Retry.FirstDelay = std::chrono::milliseconds(1);
  opts.Retry.Window = std::chrono::minutes(10);  // ended by the count of failures, not by time
  auto ledger = Open(State(), opts);
  ASSERT_TRUE(ledger);
  // Captures the default log from here on, so the warning about the wait can be checked below.
  base::log::ScopedDefaultRecorder rec;
  ASSERT_TRUE(ledger->AppendNext(Identity(), "agent.progress", "runtime", std::nullopt));
  {
    std::lock_guard lk(mu);
    // The next four flushes fail, whichever events they carry, and the fifth succeeds.
    failures = 4;
  }
  std::mutex results_mu;
  std::vector<int64_t> seqs;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(ledger->AppendQueued(Identity(), "agent.progress", "runtime", nullptr,
                                     [&](const Result<RuntimeEvent>& ev) {
                                       std::lock_guard lk(results_mu);
                                       // Sequence numbers start at 1, so -1 marks an append that
                                       // failed.
                                       seqs.push_back(ev ? ev->Seq : -1);
                                     }));
  }
  auto last = ledger->AppendNext(Identity(), "agent.progress", "runtime", std::nullopt);
  ASSERT_TRUE(last) << last.error().Message();
  // One event before the shortage, 50 queued and this one make 52. A retry that wrote an event
  // twice or dropped one would shift the number.
  EXPECT_EQ(last->Seq, 52);
  ASSERT_TRUE(ledger->WriteSnapshot(52, "running"));
  {
    std::lock_guard lk(results_mu);
    ASSERT_EQ(seqs.size(), 50u);
    // Event 1 was appended before the queue, so the first queued one, at index 0, has sequence 2.
    for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], static_cast<int64_t>(i + 2));
  }
  auto rebuilt = Rebuild(State());
  ASSERT_TRUE(rebuilt);
  ASSERT_EQ(rebuilt->Events.size(), 52u);
  for (size_t i = 0; i < rebuilt->Events.size(); ++i) {
    EXPECT_EQ(rebuilt->Events[i].Seq, static_cast<int64_t>(i + 1));
  }
  // Said once per wait, with the path and the error.
  EXPECT_TRUE(rec.Records().Has(base::log::Level::kWarn, "durable write waits for resources",
                                "error", "sync event: sync events.jsonl: no space left on device"));

  const std::string before = testkit::ReadFile(Events());
  // Replaces the handle with an empty one. That ends the first ledger, so the directory is not
  // held by two ledgers when it is opened again below.
  ledger = Result<Ledger>(Ledger());
  auto stuck = Open(State(), [&] {
    LedgerOptions o = opts;
    // With no time to retry in, the first shortage is final. The copied options keep the same
    // hook, so `failures` controls this ledger as well.
    o.Retry.Window = std::chrono::milliseconds(0);
    return o;
  }());
  ASSERT_TRUE(stuck);
  {
    std::lock_guard lk(mu);
    failures = -1;
  }
  auto failed = stuck->AppendNext(Identity(), "agent.progress", "runtime", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "sync event: sync events.jsonl: no space left on device");
  // The "sync event: " prefix must not hide the cause: a caller can still tell a shortage from a
  // lasting error.
  EXPECT_TRUE(fs::IsTransient(failed.error()));
  // Snapshots meet the same shortage and fail as well.
  EXPECT_FALSE(stuck->WriteSnapshot(53, "running"));
  EXPECT_EQ(testkit::ReadFile(Events()), before);
  {
    std::lock_guard lk(mu);
    failures = 0;
  }
  auto next = stuck->AppendNext(Identity(), "agent.progress", "runtime", std::nullopt);
  ASSERT_TRUE(next);
  // The failed append left neither a line nor a used number behind, so numbering goes on from 52.
  EXPECT_EQ(next->Seq, 53);
}

// The events file is opened once and stays open while the ledger does: one descriptor per open
// ledger whatever it writes, none after its last handle.
TEST_F(LedgerTest, TheEventsFileTakesOneDescriptorWhileTheLedgerIsOpen) {
  // Counts through /proc/self/fd. A descriptor held by the listing itself is in each count alike,
  // so comparing two counts is still right.
  auto open_fds = [] {
    auto entries = fs::ReadDir("/proc/self/fd");
    return entries ? entries->size() : 0;
  };
  const size_t before = open_fds();
  {
    auto ledger = Open(State(), {.Clock = &clock_});
    ASSERT_TRUE(ledger);
    EXPECT_EQ(open_fds(), before);  // nothing held before the first write
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(ledger->AppendNext(Identity(), "agent.progress", "runtime", std::nullopt));
      // Checked after each append: a descriptor opened per write and not closed would show up as
      // before + 2 on the second round.
      EXPECT_EQ(open_fds(), before + 1);
    }
    // No payload function and no callback: nobody is told the outcome, but the event is written
    // all the same.
    ASSERT_TRUE(ledger->AppendQueued(Identity(), "agent.progress", "runtime", nullptr, nullptr));
    ASSERT_TRUE(ledger->WriteSnapshot(4, "running"));
    ASSERT_TRUE(ledger->AppendNext(Identity(), "agent.progress", "runtime", std::nullopt));
    // A queued append and a snapshot have gone by, and the count is still one more than at the
    // start; the snapshot's own file is not kept open.
    EXPECT_EQ(open_fds(), before + 1);
  }
  EXPECT_EQ(open_fds(), before);
  auto rebuilt = Rebuild(State());
  ASSERT_TRUE(rebuilt);
  // Three appends, one queued event and one more append.
  EXPECT_EQ(rebuilt->Events.size(), 5u);
}

// Fixes the snapshot's exact text and its mode, which lets only the owner read it, unlike the
// events file with 0644.
TEST_F(LedgerTest, SnapshotIsFourLinesMode0600AndLeavesNoTemporaryFile) {
  auto ledger = Open(State());
  ASSERT_TRUE(ledger);
  // The number is written as given. This ledger has no events at all, and 12 is still accepted.
  ASSERT_TRUE(ledger->WriteSnapshot(12, "running"));
  EXPECT_EQ(testkit::ReadFile(SnapshotPath()),
            "{\n  \"lastSeq\": 12,\n  \"runState\": \"running\"\n}\n");
  EXPECT_EQ(ModeOf(SnapshotPath()), 0600u);
  EXPECT_THAT(TempLeftovers(State()), ::testing::IsEmpty());

  // Zero and the empty string are written out rather than left away, and a second snapshot
  // replaces the first.
  ASSERT_TRUE(ledger->WriteSnapshot(0, ""));
  EXPECT_EQ(testkit::ReadFile(SnapshotPath()), "{\n  \"lastSeq\": 0,\n  \"runState\": \"\"\n}\n");
  // The snapshot does not move the ledger's own counter.
  EXPECT_EQ(ledger->LastSeq(), 0);

  auto rebuilt = Rebuild(State());
  ASSERT_TRUE(rebuilt);
  EXPECT_TRUE(rebuilt->Events.empty());
  EXPECT_EQ(rebuilt->Snapshot, (Snapshot{0, ""}));
}

TEST_F(LedgerTest, FailedSnapshotRenameLeavesNoTemporaryFile) {
  auto ledger = Open(State());
  ASSERT_TRUE(ledger);
  // A non-empty directory where the snapshot belongs makes the rename fail.
  testkit::WriteFile(dir_.Join("t/1/state/current.json/keep"), "x");
  // The failure comes at the last step, when the temporary file is already complete, so
  // WriteSnapshot has to remove that file itself.
  auto st = ledger->WriteSnapshot(3, "uploading");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), StartsWith("replace snapshot: "));
  EXPECT_THAT(TempLeftovers(State()), ::testing::IsEmpty());
  // What stood in the way is left untouched.
  EXPECT_EQ(testkit::ReadFile(dir_.Join("t/1/state/current.json/keep")), "x");
}

// Reading and appending must agree on the limit; a reader stricter than the writer would make a
// ledger unreadable by its own appends.
TEST_F(LedgerTest, RebuildLineLimitOnBothSidesOfTheBoundary) {
  const size_t k_longest = kMaxLineBytes - 1;  // 10485759 bytes before the line feed
  struct Case {
    const char* Name;
    size_t Len;
    // Whether the long line ends in a line feed. Leaving it out does not buy an extra byte, since
    // the limit counts only what comes before it.
    bool Newline;
    bool Ok;
  };
  for (const Case& c :
       {Case{"longest line", k_longest, true, true},
        Case{"longest last line without line feed", k_longest, false, true},
        Case{"one byte more", k_longest + 1, true, false},
        Case{"one byte more, last line without line feed", k_longest + 1, false, false}}) {
    testkit::TempDir dir;
    // A short valid line comes first, so a failure can only come from the second one.
    std::string content = LineOfLength(300, 1) + "\n" + LineOfLength(c.Len, 2);
    if (c.Newline) content += "\n";
    testkit::WriteFile(dir.Join("events.jsonl"), content);
    auto rebuilt = Rebuild(dir.Path());
    if (c.Ok) {
      ASSERT_TRUE(rebuilt) << c.Name << ": " << rebuilt.error().Message();
      ASSERT_EQ(rebuilt->Events.size(), 2u) << c.Name;
      EXPECT_EQ(rebuilt->Events[1].Seq, 2) << c.Name;
    } else {
      ASSERT_FALSE(rebuilt) << c.Name;
      // A line that is too long is an error even as an unfinished last line; it is not dropped the
      // way a torn one is.
      EXPECT_THAT(rebuilt.error().Message(), StartsWith("scan events: ")) << c.Name;
    }
  }
}

// The line feed tells the two apart. A line that has one was written in full, so failing to decode
// means damage. Only a last line without one can be an append cut short, and that is dropped
// without an error.
TEST_F(LedgerTest, RebuildTellsDamageFromAnInterruptedAppend) {
  const std::string l1 = LineOfLength(200, 1), l2 = LineOfLength(210, 2), l3 = LineOfLength(220, 3);
  struct Case {
    const char* Name;
    std::string Content;
    std::string WantError;  // prefix; empty when it reads
    // Compared only when reading succeeds; the error cases leave it at 0.
    size_t WantEvents;
  };
  // An unfinished last line is kept if it decodes: `l1` and `l2` without the final line feed give
  // 2 events, while two whole lines plus 120 bytes of `l3` also give 2, the torn third being
  // dropped. A carriage return before the line feed is ignored.
  const Case cases[] = {
      {"blank line in the middle", l1 + "\n\n" + l2 + "\n", "decode event: ", 0},
      {"blank last line", l1 + "\n\n", "decode event: ", 0},
      {"damaged line in the middle", l1 + "\n" + l2.substr(0, 50) + "\n" + l3 + "\n",
       "decode event: ", 0},
      {"damaged last line with line feed", l1 + "\n" + l2.substr(0, 50) + "\n",
       "decode event: ", 0},
      {"torn last line without line feed", l1 + "\n" + l2 + "\n" + l3.substr(0, 120), "", 2},
      {"torn only line", l1.substr(0, 10), "", 0},
      {"whole last line without line feed", l1 + "\n" + l2, "", 2},
      {"carriage returns before line feeds", l1 + "\r\n" + l2 + "\r\n", "", 2},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    testkit::WriteFile(dir.Join("events.jsonl"), c.Content);
    auto rebuilt = Rebuild(dir.Path());
    if (c.WantError.empty()) {
      ASSERT_TRUE(rebuilt) << c.Name << ": " << rebuilt.error().Message();
      EXPECT_EQ(rebuilt->Events.size(), c.WantEvents) << c.Name;
    } else {
      ASSERT_FALSE(rebuilt) << c.Name;
      EXPECT_THAT(rebuilt.error().Message(), StartsWith(c.WantError)) << c.Name;
      // Open refuses the same damage and leaves the file alone.
      EXPECT_FALSE(Open(dir.Path())) << c.Name;
      EXPECT_EQ(testkit::ReadFile(dir.Join("events.jsonl")), c.Content) << c.Name;
    }
  }
}

// RebuildEach hands out the events Rebuild reads, one at a time, each with its payload parsed,
// whatever the payload looks like; a line that is not kept is not handed out.
TEST_F(LedgerTest, RebuildEachHandsOutEachEventWithItsPayloadInOrder) {
  // `payload_member` brings its own leading comma, so an empty string gives an event without a
  // payload. The doubled braces are literal ones to fmt.
  auto line = [](int64_t seq, std::string_view payload_member) {
    return fmt::format(
        R"({{"eventId":"d:{0}","seq":{0},"tenantId":"1","workitemId":"1","dispatchId":"d",)"
        R"("attempt":1,"type":"agent.progress","time":"2026-01-01T00:00:00Z","actor":"runtime"{1}}})",
        seq, payload_member);
  };
  const std::string object = line(1, R"(,"payload":{"b":[1,2],"a":"x"})");
  const std::string none = line(2, "");
  const std::string text = line(3, R"(,"payload":"just text")");
  const std::string null = line(4, R"(,"payload":null)");
  // Member names match whatever their case, so this payload counts and must come out as {"c":
  // true}.
  const std::string other_case = line(5, R"(,"Payload":{"c":true})");
  // Members the next line lacks: nothing of one event may stay behind in the next.
  const std::string session = line(6, R"(,"provider":"p","sessionId":"s","payload":{})");
  const json::Value want_object = {{"a", "x"}, {"b", {1, 2}}};
  // Handed out for events whose payload is missing, null or not an object, so a callback can look
  // up members without checking the type first.
  const json::Value empty = json::Value::object();
  struct Case {
    const char* Name;
    std::string Content;
    std::vector<json::Value> Want;
  };
  const Case cases[] = {
      {"object, none, not objects, other spelling",
       object + "\n" + session + "\n" + none + "\n" + text + "\n" + null + "\n" + other_case + "\n",
       {want_object, empty, empty, empty, empty, json::Value{{"c", true}}}},
      {"torn last line", object + "\n" + other_case.substr(0, 60), {want_object}},
      {"whole last line without line feed", none + "\n" + object, {empty, want_object}},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    testkit::WriteFile(dir.Join("events.jsonl"), c.Content);
    std::vector<RuntimeEvent> events;
    std::vector<json::Value> payloads;
    // The callback may take the payload apart, as the move below does; the next event must still
    // arrive with its own.
    auto snapshot = RebuildEach(dir.Path(), [&](RuntimeEvent& e, json::Value& payload) {
      events.push_back(e);
      payloads.push_back(std::move(payload));
    });
    ASSERT_TRUE(snapshot) << c.Name << ": " << snapshot.error().Message();
    EXPECT_EQ(payloads, c.Want) << c.Name;
    // The events themselves read as Rebuild reads them, but for the payload text they leave out.
    auto plain = Rebuild(dir.Path());
    ASSERT_TRUE(plain) << c.Name;
    // Text is cleared on both sides, so the comparison covers all the other fields.
    for (auto& e : plain->Events) e.Payload.Text.clear();
    for (auto& e : events) e.Payload.Text.clear();
    EXPECT_EQ(events, plain->Events) << c.Name;
  }
  // A line that does not decode before the end fails the whole read, as in Rebuild.
  testkit::TempDir dir;
  // The middle line is a lone brace with a line feed after it, so it counts as damage and not as a
  // torn end.
  testkit::WriteFile(dir.Join("events.jsonl"), object + "\n{\n" + none + "\n");
  auto failed = RebuildEach(dir.Path(), [](RuntimeEvent&, json::Value&) {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), Rebuild(dir.Path()).error().Message());
}

// Lines are read by a one-pass reader that leaves anything unusual to the document decoder; every
// line must come out as the document decoder reads it: the same event, payload and error text.
TEST(DecodeLineTest, ReadsEveryLineAsTheDocumentDecoderDoes) {
  // The members without the outer braces, so each line below can add more members, break the
  // ending or put bytes in front.
  const std::string head =
      R"("eventId":"d:1","seq":1,"tenantId":"1","workitemId":"2","dispatchId":"d","attempt":1,)"
      R"("provider":"claude","sessionId":"s","turnId":"t","type":"agent.tool_use",)"
      R"("time":"2026-01-01T00:00:00Z","actor":"runtime")";
  // 70 nested arrays, far below the 999 levels an append accepts, so this is a valid payload that
  // is merely unusual.
  const std::string deep = std::string(70, '[') + std::string(70, ']');
  // Around the number limits, 9223372036854775807 still fits int64_t, 9223372036854775808 is one
  // too many, and 18446744073709551616 is one beyond even an unsigned 64-bit value. Other lines
  // repeat members, change their case, give them the wrong type, or surround the object with
  // blanks, a byte order mark or stray text.
  const std::string lines[] = {
      "{" + head + "}",
      "{" + head +
          R"(,"payload":{"b":[1,-2,3.5,1e300,true,null,{"x":[]}],"a":"\u00e9\n\u003c\/"}})",
      "{" + head + R"(,"payload":{"k":1,"k":2,"j":{"z":0,"z":{"y":1}}}})",  // later duplicates win
      "{" + head + R"(,"payload":"just text"})",
      "{" + head + R"(,"payload":null})",
      "{" + head + R"(,"payload":[1,{"a":2}]})",
      "{" + head + R"(,"payload":12345678901234567890})",
      "{" + head + R"(,"payload":)" + deep + "}",
      "{" + head + R"(,"Payload":{"c":true}})",
      "{" + head + R"(,"payload":{"p":1},"PAYLOAD":{"q":2}})",
      "{" + head + R"(,"EventId":"other","extra":{"n":1}})",
      "{" + head + R"(,"seq":7})",
      "{" + head + R"(,"seq":null,"spanId":null})",
      R"({"seq":-3,"attempt":9223372036854775807,"type":"x"})",
      R"({"seq":9223372036854775808})",
      R"({"seq":18446744073709551616})",
      R"({"seq":1.5})",
      R"({"seq":"1"})",
      R"({"eventId":7})",
      R"({"eventId":{"a":1}})",
      R"({"type":["a"]})",
      "{" + head + "}\r",
      " {" + head + "}  ",
      "{" + head + "} x",
      "{" + head,
      "\xEF\xBB\xBF{" + head + "}",
      R"({"type":"bad \x01"})",
      "[1,2]",
      R"("text")",
      "null",
      "{}",
      "",
  };
  for (const auto& line : lines) {
    std::string_view trimmed = line;
    // DecodeLine gets the line with its carriage return and drops it itself. DecodeEvent is given
    // the line without it, so that both judge the same text.
    if (trimmed.ends_with('\r')) trimmed.remove_suffix(1);
    auto want = events::DecodeEvent(trimmed);
    events::RuntimeEvent got;
    // Starts as an array because a payload is handed out as an object: a value left over from
    // before the call cannot pass for a result.
    json::Value payload = json::Value::array();  // must be replaced
    Status st = internal::DecodeLine(line, got, &payload);
    if (!want) {
      ASSERT_FALSE(st) << line;
      // Refusing is not enough; the error text must match too, so callers cannot tell which reader
      // handled the line.
      EXPECT_EQ(st.error().Message(), want.error().Message()) << line;
      continue;
    }
    ASSERT_TRUE(st) << line << ": " << st.error().Message();
    EXPECT_EQ(got, *want) << line;
    // Works out the expected payload from the text: an object stands as it is, and text that is
    // missing, does not parse or holds anything else becomes {}.
    auto parsed = json::ParseStrict(want->Payload.Text);
    json::Value want_payload =
        parsed && parsed->is_object() ? std::move(*parsed) : json::Value::object();
    EXPECT_EQ(payload, want_payload) << line;
    events::RuntimeEvent plain;
    // A null payload pointer asks for the event alone, which must not change how the event reads.
    ASSERT_TRUE(internal::DecodeLine(line, plain, nullptr)) << line;
    EXPECT_EQ(plain, *want) << line;
  }
}

// Without the repair, the next append would be glued to the unfinished tail and make one line that
// does not decode, turning a harmless interruption into damage.
TEST_F(LedgerTest, OpenRepairsTheTailBeforeTheNextAppend) {
  const std::string l1 = LineOfLength(200, 1), l2 = LineOfLength(210, 2);
  struct Case {
    const char* Name;
    std::string Content;
    std::string Kept;  // the file before the new line
    int64_t WantSeq;
  };
  // 99 bytes of `l2` are no event, so they are cut off and number 2 is free again. The whole `l2`
  // is an event that lacks only its line feed, so it is kept and the next number is 3.
  const Case cases[] = {
      {"torn tail is cut off", l1 + "\n" + l2.substr(0, 99), l1 + "\n", 2},
      {"whole last line gets its line feed", l1 + "\n" + l2, l1 + "\n" + l2 + "\n", 3},
      {"torn only line", l1.substr(0, 30), "", 1},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    testkit::WriteFile(dir.Join("events.jsonl"), c.Content);
    auto ledger = Open(dir.Path());
    ASSERT_TRUE(ledger) << c.Name << ": " << ledger.error().Message();
    // Compared before anything is appended, so it is Open that repairs the file and not the first
    // write.
    EXPECT_EQ(testkit::ReadFile(dir.Join("events.jsonl")), c.Kept) << c.Name;
    // Dispatch "d" is the one the prepared lines carry.
    auto ev = ledger->AppendNext(Identity("d"), "agent.progress", "runtime", std::nullopt);
    ASSERT_TRUE(ev) << c.Name;
    EXPECT_EQ(ev->Seq, c.WantSeq) << c.Name;
    auto rebuilt = Rebuild(dir.Path());
    ASSERT_TRUE(rebuilt) << c.Name << ": " << rebuilt.error().Message();
    // Numbers run from 1 without gaps, so the last sequence is also the count of events.
    ASSERT_EQ(rebuilt->Events.size(), static_cast<size_t>(c.WantSeq)) << c.Name;
    EXPECT_EQ(rebuilt->Events.back().Seq, c.WantSeq) << c.Name;
  }
}

// A missing events file is an empty history, but a snapshot that is there and cannot be used is an
// error: Rebuild does not quietly start from zero.
TEST_F(LedgerTest, SnapshotWithoutEventsAndBadSnapshots) {
  testkit::WriteFile(dir_.Join("a/current.json"), "{\"lastSeq\": 9, \"runState\": \"paused\"}\n");
  auto rebuilt = Rebuild(dir_.Join("a"));
  ASSERT_TRUE(rebuilt) << rebuilt.error().Message();
  EXPECT_TRUE(rebuilt->Events.empty());
  EXPECT_EQ(rebuilt->Snapshot, (Snapshot{9, "paused"}));

  // A string where a number belongs, a document cut short, an array instead of an object, and a
  // second document after the first.
  for (std::string_view bad : {"{\"lastSeq\": \"9\"}", "{", "[]", "{} {}"}) {
    testkit::WriteFile(dir_.Join("b/current.json"), bad);
    auto r = Rebuild(dir_.Join("b"));
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().Message(), StartsWith("decode snapshot: ")) << bad;
  }
  // A directory in the snapshot's place exists but cannot be read, so it must not count as a
  // missing snapshot.
  testkit::MakeDirs(dir_.Join("c/current.json"));
  auto r = Rebuild(dir_.Join("c"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("read snapshot: "));
}

TEST_F(LedgerTest, MisuseErrors) {
  // A default-made handle has no ledger behind it. Its calls return an error instead of crashing,
  // which also makes it usable as a placeholder.
  Ledger nil;
  auto ev = nil.AppendNext(Identity(), "step.started", "runtime", std::nullopt);
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().Message(), "ledger is nil");
  auto st = nil.WriteSnapshot(1, "running");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "ledger is nil");
  nil.StartCommitter();  // nothing to start

  auto empty = Open("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "state dir is required");

  // A regular file where a parent directory is needed, so the state directory cannot be created.
  testkit::WriteFile(dir_.Join("file"), "x");
  auto blocked = Open(dir_.Join("file/state"));
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().Message(), StartsWith("create state dir: "));
}

// Copies of a handle share one counter and one file. If each copy counted for itself, the four
// threads would all write sequence 1.
TEST_F(LedgerTest, ConcurrentAppendsThroughCopiesGetDistinctRisingSequences) {
  auto ledger = Open(State());
  ASSERT_TRUE(ledger);
  constexpr int kThreads = 4, kEach = 25;
  {
    // The threads join when this vector goes at the end of the scope, so all appends are done
    // before the file is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Captured by value, so each thread uses a handle of its own.
      threads.emplace_back([copy = *ledger] {
        for (int i = 0; i < kEach; ++i) {
          auto ev = copy.AppendNext(Identity(), "agent.progress", "runtime", std::nullopt);
          EXPECT_TRUE(ev);
        }
      });
    }
  }
  auto rebuilt = Rebuild(State());
  ASSERT_TRUE(rebuilt);
  ASSERT_EQ(rebuilt->Events.size(), static_cast<size_t>(kThreads * kEach));
  for (size_t i = 0; i < rebuilt->Events.size(); ++i) {
    // Checks more than distinct numbers: the 100 lines must also stand in the file in the order of
    // their numbers.
    EXPECT_EQ(rebuilt->Events[i].Seq, static_cast<int64_t>(i + 1));
  }
}

// Queued appends: each is settled once, in sequence order, only after its group is on disk; a
// group held up by a slow flush is written together with everything queued meanwhile; AppendNext
// calls in between take their place in the order.
TEST_F(LedgerTest, QueuedAppendsAreSettledInOrderOnceTheirGroupIsOnDisk) {
  HeldDisk disk;
  auto ledger = Open(State(), disk.Options());
  ASSERT_TRUE(ledger);
  std::vector<int64_t> settled;
  std::vector<size_t> on_disk_when_settled;
  auto done = [&](const Result<RuntimeEvent>& ev) {
    ASSERT_TRUE(ev) << ev.error().Message();
    settled.push_back(ev->Seq);
    // Reads the file from inside the callback, so it records what was on disk at the moment the
    // event was settled.
    on_disk_when_settled.push_back(Rebuild(State())->Events.size());
  };
  ASSERT_TRUE(ledger->AppendQueued(Identity(), "agent.progress", "runtime", nullptr, done));
  // The first group waits in its flush; what is queued meanwhile forms the next one.
  disk.WaitForFirstFlush();
  QueueNumbered(*ledger, 50, "agent.progress", done);
  disk.Release();
  auto ev = ledger->AppendNext(Identity(), "step.started", "runtime", std::nullopt);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Seq, 52);
  // AppendNext returns only after every earlier group was settled.
  ASSERT_EQ(settled.size(), 51u);
  for (size_t i = 0; i < settled.size(); ++i) {
    EXPECT_EQ(settled[i], static_cast<int64_t>(i + 1));
    // Not an exact match, because events of one group reach the disk together: event 2 can be
    // settled when 51 events are already there.
    EXPECT_GE(on_disk_when_settled[i], i + 1);
  }
  // A flush per event would have taken at least 52 calls.
  EXPECT_EQ(disk.Flushes, 3) << "the 50 events queued during the first flush share the second";
  EXPECT_EQ(ledger->LastSeq(), 52);
  auto rebuilt = Rebuild(State());
  ASSERT_TRUE(rebuilt);
  ASSERT_EQ(rebuilt->Events.size(), 52u);
  EXPECT_EQ(rebuilt->Events[51].Type, "step.started");
}

// A backlog far larger than a group (a burst from an agent, queued while a flush waits on the
// disk) is written in several groups of bounded size, in order, none of it lost, with the
// committer started before the first queued event.
TEST_F(LedgerTest, ABacklogIsWrittenInBoundedGroupsInOrder) {
  HeldDisk disk;
  std::vector<size_t> lines_at_flush;
  const std::string events = Events();
  // Runs within the flush with the disk's mutex held, so the vector needs no lock of its own here.
  disk.OnFlush = [&](int) {
    auto text = fs::ReadFile(events);
    // Each event ends in one line feed, so this is the number of events written so far; an
    // unreadable file counts as 0.
    const size_t lines = text ? std::count(text->begin(), text->end(), '\n') : 0;
    // The directory of a new file is flushed too: one entry per group.
    if (lines_at_flush.empty() || lines_at_flush.back() != lines) lines_at_flush.push_back(lines);
  };
  auto ledger = Open(State(), disk.Options());
  ASSERT_TRUE(ledger);
  ledger->StartCommitter();
  ledger->StartCommitter();  // once is enough

  constexpr int kBacklog = 2500;
  std::vector<int64_t> settled;
  auto done = [&](const Result<RuntimeEvent>& ev) {
    ASSERT_TRUE(ev) << ev.error().Message();
    settled.push_back(ev->Seq);
  };
  ASSERT_TRUE(ledger->AppendQueued(Identity(), "agent.progress", "runtime", nullptr, done));
  disk.WaitForFirstFlush();
  QueueNumbered(*ledger, kBacklog, "agent.message", done);
  disk.Release();
  auto ev = ledger->AppendNext(Identity(), "step.started", "runtime", std::nullopt);
  ASSERT_TRUE(ev);
  // The event that was held, the 2500 of the backlog and this one.
  EXPECT_EQ(ev->Seq, kBacklog + 2);

  ASSERT_EQ(settled.size(), static_cast<size_t>(kBacklog + 1));
  for (size_t i = 0; i < settled.size(); ++i) EXPECT_EQ(settled[i], static_cast<int64_t>(i + 1));
  // The vector is filled under this mutex on the flushing thread, so it is read under it too.
  std::lock_guard lk(disk.Mu);
  // At no more than 1100 lines a group, the 2501 events after the first need at least three more
  // groups, which makes four entries.
  ASSERT_GE(lines_at_flush.size(), 4u) << "the backlog needs several groups";
  EXPECT_EQ(lines_at_flush.front(), 1u);
  EXPECT_EQ(lines_at_flush.back(), static_cast<size_t>(kBacklog + 2));
  for (size_t i = 1; i < lines_at_flush.size(); ++i) {
    // Equal neighbours were skipped when recording, so an entry that is not larger would mean that
    // the file had shrunk.
    EXPECT_GT(lines_at_flush[i], lines_at_flush[i - 1]);
    // The difference between two entries is the size of the group written in between.
    EXPECT_LE(lines_at_flush[i] - lines_at_flush[i - 1], 1100u) << "group " << i;
  }
  auto rebuilt = Rebuild(State());
  ASSERT_TRUE(rebuilt);
  ASSERT_EQ(rebuilt->Events.size(), static_cast<size_t>(kBacklog + 2));
  for (size_t i = 0; i < rebuilt->Events.size(); ++i) {
    EXPECT_EQ(rebuilt->Events[i].Seq, static_cast<int64_t>(i + 1));
  }
}

// A failed flush fails its whole group and leaves nothing of it in the file. An event refused
// when its group is written (its payload function failed, its identity is incomplete) fails
// alone and takes no sequence number; the next append continues right after the last event on
// disk.
TEST_F(LedgerTest, QueuedAppendsFailWithTheirGroupOrAlone) {
  std::mutex mu;
  bool fail_sync = false;
  auto ledger = Open(State(), {.Sync = [&](int fd) -> Status {
                       std::lock_guard lk(mu);
                       if (fail_sync) return Fail(Error::New("input/output error"));
                       return ::fsync(fd) == 0 ? Ok() : Fail(Error::New("fsync"));
                     }});
  ASSERT_TRUE(ledger);
  ASSERT_TRUE(ledger->AppendNext(Identity(), "agent.progress", "runtime", std::nullopt));
  const std::string before = testkit::ReadFile(Events());

  std::mutex results_mu;
  std::vector<std::string> results;
  // Keeps the sequence number or the error text, so one list can show both kinds of outcome in
  // order.
  auto record = [&](const Result<RuntimeEvent>& ev) {
    std::lock_guard lk(results_mu);
    results.push_back(ev ? std::to_string(ev->Seq) : ev.error().Message());
  };
  {
    std::lock_guard lk(mu);
    fail_sync = true;
  }
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(ledger->AppendQueued(Identity(), "agent.progress", "runtime", nullptr, record));
  }
  auto failed = ledger->AppendNext(Identity(), "agent.progress", "runtime", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "sync event: input/output error");
  {
    std::lock_guard lk(results_mu);
    // However the 20 events were split into groups, each must hear the same flush error, and hear
    // it once.
    EXPECT_EQ(results, std::vector<std::string>(20, "sync event: input/output error"));
    // Emptied so that the indexes below refer only to the three events refused on their own.
    results.clear();
  }
  EXPECT_EQ(testkit::ReadFile(Events()), before);
  {
    std::lock_guard lk(mu);
    fail_sync = false;
  }

  // The call itself succeeds. The identity is checked when the group is written, so the refusal
  // arrives through the callback.
  ASSERT_TRUE(ledger->AppendQueued(Identity(""), "agent.progress", "runtime", nullptr, record));
  ASSERT_TRUE(ledger->AppendQueued(
      Identity(), "agent.progress", "runtime",
      []() -> Result<std::shared_ptr<const json::Value>> { return Fail(Error::New("no payload")); },
      record));
  // The payload function succeeds here and the encoding fails, which must be handled like a failed
  // function.
  ASSERT_TRUE(ledger->AppendQueued(Identity(), "agent.progress", "runtime",
                                   PayloadOf(json::Value{{"deep", std::nan("")}}), record));
  auto next = ledger->AppendNext(Identity(), "agent.progress", "runtime", std::nullopt);
  ASSERT_TRUE(next);
  // Event 1 is the only one on disk. The 21 events lost to the flush and the three refused ones
  // took no numbers.
  EXPECT_EQ(next->Seq, 2);
  std::lock_guard lk(results_mu);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_THAT(results[0], HasSubstr("dispatchId"));
  EXPECT_EQ(results[1], "no payload");
  EXPECT_EQ(results[2], "encode payload: json: unsupported value: NaN");
}

// A batch is queued at once, in its order: each event's payload text is written as its writer
// gives it (none: no payload key), an event whose writer fails, or whose identity is missing,
// fails alone and takes no sequence number, and each event is told once, in order.
TEST_F(LedgerTest, ABatchIsWrittenInItsOrderAndItsEventsFailAlone) {
  struct BatchEvents : QueuedEvents {
    std::vector<std::string> Payloads;  // "!": fails
    // One entry per call of Done, so an event told twice or out of order shows up in the
    // comparison.
    std::vector<std::string> Told;
    Status WritePayload(size_t i, std::string& text) override {
      if (Payloads[i] == "!") return Fail(Error::New("no payload"));
      // Appends to the text it is given. An empty entry adds nothing, and the event is then
      // written without a payload key.
      text += Payloads[i];
      return Ok();
    }
    void Done(size_t i, const Result<RuntimeEvent>& ev) override {
      Told.push_back(fmt::format("{}:{}", i, ev ? std::to_string(ev->Seq) : ev.error().Message()));
    }
  };
  auto ledger = Open(State(), {.Clock = &clock_});
  ASSERT_TRUE(ledger);
  auto events = std::make_shared<BatchEvents>();
  events->Payloads = {R"({"a":1})", "!", "", R"({"b":"<"})", R"({"c":[]})"};
  // One identity serves several events of the batch through the shared pointer.
  auto shared = std::make_shared<const EventIdentity>(Identity());
  std::vector<QueuedEvent> batch;
  for (size_t i = 0; i < events->Payloads.size(); ++i) {
    // The last event gets a null identity. That must fail this event alone and be reported like an
    // incomplete identity, not bring down the batch.
    batch.push_back({i == 4 ? nullptr : shared, "agent.message", 10});
  }
  ASSERT_TRUE(ledger->AppendQueued(std::move(batch), "runtime", events));
  ASSERT_TRUE(ledger->AppendQueued({}, "runtime", events));  // nothing
  // Returns only after the batch was settled, so Told is complete when it is read below.
  ASSERT_TRUE(ledger->AppendNext(Identity(), "step.started", "runtime", std::nullopt));

  // Batch positions and sequence numbers drift apart after a failure: position 1 takes no number,
  // so position 2 gets sequence 2 and position 3 gets 3. The append after the batch then has 4.
  EXPECT_EQ(events->Told, (std::vector<std::string>{"0:1", "1:no payload", "2:2", "3:3",
                                                    "4:tenantId is required"}));
  auto rebuilt = Rebuild(State());
  ASSERT_TRUE(rebuilt);
  ASSERT_EQ(rebuilt->Events.size(), 4u);
  EXPECT_EQ(rebuilt->Events[0].Payload.Text, R"({"a":1})");
  EXPECT_EQ(rebuilt->Events[1].Payload.Text, "");
  EXPECT_EQ(rebuilt->Events[2].Payload.Text, R"({"b":"<"})");
  EXPECT_EQ(rebuilt->Events[3].Type, "step.started");
}

// The last handle going waits for what is queued.
TEST_F(LedgerTest, QueuedEventsAreWrittenBeforeTheLastHandleGoes) {
  const std::string state = dir_.Join("group");
  // A plain counter that outlives the ledger. It is read only after the ledger has gone, when no
  // callback can still be running.
  int settled = 0;
  {
    auto ledger = Open(state);
    ASSERT_TRUE(ledger);
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(ledger->AppendQueued(Identity(), "agent.progress", "runtime", nullptr,
                                       [&](const Result<RuntimeEvent>& ev) {
                                         EXPECT_TRUE(ev);
                                         ++settled;
                                       }));
    }
  }
  EXPECT_EQ(settled, 200);
  auto rebuilt = Rebuild(state);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->Events.size(), 200u);
}

// Every queued append produces its payload when its group is written, hears its outcome once, in
// order, and its callbacks are destroyed right after; one whose payload fails fails alone, and
// one without a payload function writes an event without payload.
TEST_F(LedgerTest, QueuedAppendsAreToldOnceAndTheirCallbacksGoRightAfter) {
  // Logs when the callbacks holding it are destroyed.
  struct GoneMark {
    GoneMark(std::vector<std::string>& log, int n) : Log(log), N(n) {}
    ~GoneMark() { Log.push_back(fmt::format("gone {}", N)); }
    // A reference, so the log must outlive the callbacks that hold the mark.
    std::vector<std::string>& Log;
    int N;
  };
  // Each append is told, then its callbacks are gone, before the next one is told; which groups
  // the committer formed does not matter.
  const std::vector<std::string> told = {"done 0 1 {\"n\":0}", "gone 0",
                                         "done 1 no payload",  "gone 1",
                                         "done 2 2 {\"n\":2}", "gone 2"};
  const std::string state = dir_.Join("group");
  std::vector<std::string> log;
  {
    auto ledger = Open(state);
    ASSERT_TRUE(ledger);
    for (int n = 0; n < 3; ++n) {
      // Moved into the callback below, so the test keeps no owner of its own and "gone" is logged
      // as soon as the ledger lets the callback go.
      auto mark = std::make_shared<GoneMark>(log, n);
      ASSERT_TRUE(ledger->AppendQueued(
          Identity(), "agent.progress", "runtime",
          [&log, n]() -> Result<std::shared_ptr<const json::Value>> {
            log.push_back(fmt::format("payload {}", n));
            if (n == 1) return Fail(Error::New("no payload"));
            return std::make_shared<const json::Value>(json::Value{{"n", n}});
          },
          [&log, n, mark = std::move(mark)](const Result<RuntimeEvent>& ev) {
            log.push_back(fmt::format(
                "done {} {}", n,
                ev ? std::to_string(ev->Seq) + " " + ev->Payload.Text : ev.error().Message()));
          }));
    }
    // Leaves nothing in the log; its event is looked for in the file at the end.
    ASSERT_TRUE(ledger->AppendQueued(Identity(), "agent.progress", "runtime", nullptr, nullptr));
  }
  std::vector<std::string> outcomes;
  for (size_t i = 0; i < log.size(); ++i) {
    if (!log[i].starts_with("payload ")) {
      outcomes.push_back(log[i]);
      continue;
    }
    // Produced once, before its outcome.
    const std::string n = log[i].substr(8);
    EXPECT_EQ(std::count(log.begin(), log.end(), log[i]), 1) << log[i];
    // Searches only the entries before this one. Finding none returns the end of that range, so
    // equality means the outcome had not been told yet.
    EXPECT_EQ(std::find_if(log.begin(), log.begin() + i,
                           [&](const std::string& l) { return l.starts_with("done " + n); }),
              log.begin() + i)
        << log[i];
  }
  EXPECT_EQ(outcomes, told);
  auto rebuilt = Rebuild(state);
  ASSERT_TRUE(rebuilt);
  // Four appends were queued and the one whose payload failed is missing.
  ASSERT_EQ(rebuilt->Events.size(), 3u);
  for (const RuntimeEvent& ev : rebuilt->Events) EXPECT_EQ(ev.DispatchID, "123");
  // The append without a payload function comes last, right after sequence 2.
  EXPECT_EQ(rebuilt->Events[2].Seq, 3);
  EXPECT_EQ(rebuilt->Events[2].Payload.Text, "");
}

}  // namespace
}  // namespace qv::record::ledger
