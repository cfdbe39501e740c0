// Ledger AppendNext then Rebuild: the input supplies the identity, the event type, the actor and
// the payload (JSON when it parses, else a string). An event AppendNext accepts reads back equal
// to what it returned (its payload as the same document); one it refuses leaves the file as it
// was.
#include <fuzzer/FuzzedDataProvider.h>

#include "base/fs.h"
#include "base/text.h"
#include "fuzz/fuzz_support.h"
#include "record/events/types.h"
#include "record/ledger/ledger.h"

using namespace qv;
namespace fs = base::fs;
namespace ledger = record::ledger;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string kRoot = fuzz::WorkDir("fuzz-ledger-append-");
  const std::string dir = fs::Join(kRoot, "state");
  (void)fs::RemoveAll(dir);

  FuzzedDataProvider in(data, size);
  ledger::EventIdentity id;
  for (std::string* field : {&id.TenantID, &id.WorkitemID, &id.DispatchID, &id.RuntimeID,
                             &id.Provider, &id.SessionID, &id.TurnID, &id.SpanID}) {
    *field = in.ConsumeRandomLengthString(16);
  }
  // The writer turns invalid UTF-8 into U+FFFD by design; texts of the daemon's own events come
  // from parsed JSON and are valid, so only valid texts are expected to read back unchanged.
  bool valid = true;
  id.Attempt = in.ConsumeIntegral<int8_t>();
  const auto& types = record::events::KnownEventTypes();
  std::string type =
      in.ConsumeBool() ? in.ConsumeRandomLengthString(24)
                       : std::string(types[in.ConsumeIntegralInRange<size_t>(0, types.size() - 1)]);
  const std::string actor = in.ConsumeRandomLengthString(12);
  for (const std::string* t : std::initializer_list<const std::string*>{
           &id.TenantID, &id.WorkitemID, &id.DispatchID, &id.RuntimeID, &id.Provider, &id.SessionID,
           &id.TurnID, &id.SpanID, &type, &actor}) {
    valid = valid && base::text::ValidUTF8(*t);
  }
  const int appends = in.ConsumeIntegralInRange(1, 3);
  const std::string rest = in.ConsumeRemainingBytesAsString();
  std::optional<base::json::Value> payload;
  if (!rest.empty()) {
    auto parsed = base::json::ParseStrict(rest);
    valid = valid && (parsed || base::text::ValidUTF8(rest));
    payload = parsed ? std::move(*parsed) : base::json::Value(rest);
  }

  auto opened = ledger::Open(dir, {.Sync = [](int) { return base::Ok(); }});
  QV_FUZZ_CHECK(opened.has_value(), "open an empty ledger");
  std::vector<record::events::RuntimeEvent> written;
  for (int i = 0; i < appends; ++i) {
    auto ev = opened->AppendNext(id, type, actor, payload);
    if (ev) written.push_back(std::move(*ev));
    auto rebuilt = ledger::Rebuild(dir);
    QV_FUZZ_CHECK(rebuilt.has_value(), "ledger unreadable after an append: " +
                                           (rebuilt ? std::string() : rebuilt.error().Message()));
    QV_FUZZ_CHECK(rebuilt->Events.size() == written.size(), "events lost or invented");
    if (!valid) continue;
    for (size_t k = 0; k < written.size(); ++k) {
      // The payload reads back as the same document; how '<', '>' and '&' are escaped in its
      // text is the writer's matter.
      auto back = rebuilt->Events[k];
      const auto& sent = written[k];
      if (!sent.Payload.empty()) {
        auto doc_back = base::json::ParseStrict(back.Payload.Text);
        auto doc_sent = base::json::ParseStrict(sent.Payload.Text);
        QV_FUZZ_CHECK(doc_back && doc_sent && *doc_back == *doc_sent,
                      "payload read back differs from the one appended");
      }
      back.Payload = sent.Payload;
      QV_FUZZ_CHECK(back == sent, "events read back differ from those appended");
    }
  }
  return 0;
}
