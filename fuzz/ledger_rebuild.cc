// Ledger Rebuild of arbitrary bytes: the input is "events.jsonl", optionally followed by
// "\n\0\n" and the content of "current.json". Rebuild either fails or returns events that
// re-encode to lines reading back the same; a ledger opened on those files cuts a torn tail,
// appends after the last event and keeps every earlier one.
#include <unistd.h>

#include <vector>

#include "base/fs.h"
#include "fuzz/fuzz_support.h"
#include "record/events/event.h"
#include "record/ledger/ledger.h"

using namespace qv;
namespace fs = base::fs;
namespace ledger = record::ledger;

namespace {

const std::string& WorkDir() {
  static const std::string kDir = fuzz::WorkDir("fuzz-ledger-");
  return kDir;
}

void WriteState(const std::string& dir, std::string_view events,
                std::optional<std::string_view> snapshot) {
  (void)fs::RemoveAll(dir);
  QV_FUZZ_CHECK(fs::MakeDirs(dir, fs::kDirMode).has_value(), "create state dir");
  QV_FUZZ_CHECK(fs::WriteFile(fs::Join(dir, ledger::kEventsFile), events).has_value(),
                "write events");
  if (snapshot) {
    QV_FUZZ_CHECK(fs::WriteFile(fs::Join(dir, ledger::kSnapshotFile), *snapshot).has_value(),
                  "write snapshot");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view events = fuzz::AsText(data, size);
  std::optional<std::string_view> snapshot;
  if (size_t sep = events.find(std::string_view("\n\0\n", 3)); sep != std::string_view::npos) {
    snapshot = events.substr(sep + 3);
    events = events.substr(0, sep + 1);
  }
  const std::string dir = fs::Join(WorkDir(), "state");
  WriteState(dir, events, snapshot);
  auto rebuilt = ledger::Rebuild(dir);

  // Reading the events one at a time gives the same events and outcome, but for the payload text
  // it leaves out; nothing of one event stays behind in the next.
  std::vector<record::events::RuntimeEvent> each;
  auto each_snapshot = ledger::RebuildEach(
      dir, [&](record::events::RuntimeEvent& e, base::json::Value&) { each.push_back(e); });
  QV_FUZZ_CHECK(each_snapshot.has_value() == rebuilt.has_value(),
                "RebuildEach and Rebuild disagree on success");
  if (!rebuilt) {
    QV_FUZZ_CHECK(each_snapshot.error().Message() == rebuilt.error().Message(),
                  "RebuildEach fails with another error");
    return 0;
  }
  QV_FUZZ_CHECK(*each_snapshot == rebuilt->Snapshot, "RebuildEach reads another snapshot");
  QV_FUZZ_CHECK(each.size() == rebuilt->Events.size(), "RebuildEach reads another event count");
  for (size_t i = 0; i < each.size(); ++i) {
    record::events::RuntimeEvent want = rebuilt->Events[i];
    want.Payload = {};
    each[i].Payload = {};
    QV_FUZZ_CHECK(each[i] == want, "RebuildEach reads another event");
  }

  std::string lines;
  for (const auto& ev : rebuilt->Events) {
    auto line = record::events::EncodeEvent(ev);
    QV_FUZZ_CHECK(line.has_value(), "a read event does not encode");
    auto back = record::events::DecodeEvent(*line);
    QV_FUZZ_CHECK(back.has_value() && *back == ev, "a read event re-encodes differently: " + *line);
    lines += *line + "\n";
  }
  const std::string copy = fs::Join(WorkDir(), "copy");
  WriteState(copy, lines, std::nullopt);
  auto again = ledger::Rebuild(copy);
  QV_FUZZ_CHECK(again.has_value() && again->Events == rebuilt->Events,
                "re-encoded events do not rebuild the same");

  // The ledger continues the file it finds.
  auto opened = ledger::Open(dir, {.Sync = [](int) { return base::Ok(); }});
  if (!opened) return 0;
  int64_t last = rebuilt->Snapshot.LastSeq;
  for (const auto& ev : rebuilt->Events) last = std::max(last, ev.Seq);
  ledger::EventIdentity id{.TenantID = "t", .WorkitemID = "w", .DispatchID = "d", .Attempt = 1};
  auto appended =
      opened->AppendNext(id, record::events::KnownEventTypes().front(), "runtime", std::nullopt);
  if (!appended) return 0;
  QV_FUZZ_CHECK(appended->Seq > last, "appended seq does not follow the last one");
  auto after = ledger::Rebuild(dir);
  QV_FUZZ_CHECK(after.has_value(), "ledger unreadable after an append");
  QV_FUZZ_CHECK(
      after->Events.size() == rebuilt->Events.size() + 1 &&
          std::equal(rebuilt->Events.begin(), rebuilt->Events.end(), after->Events.begin()) &&
          after->Events.back() == *appended,
      "append lost or changed earlier events");
  return 0;
}
