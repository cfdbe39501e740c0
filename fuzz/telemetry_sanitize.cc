// SanitizePayload: the input is a payload document (any JSON value). Sanitising is idempotent,
// every sensitive key's value is hidden, and no string of the result still holds a secret
// assignment or a local path that redaction would take out.
#include "base/json.h"
#include "fuzz/fuzz_support.h"
#include "record/telemetry/telemetry.h"

using namespace qv;
namespace telemetry = record::telemetry;

namespace {

void CheckClean(const base::json::Value& v, int depth) {
  if (depth > 1001) return;
  if (v.is_object()) {
    for (const auto& [key, element] : v.items()) {
      if (telemetry::IsSensitiveKey(key)) {
        QV_FUZZ_CHECK(element == telemetry::kRedacted, "sensitive key " + key + " kept its value");
      }
      CheckClean(element, depth + 1);
    }
  } else if (v.is_array()) {
    for (const auto& element : v) CheckClean(element, depth + 1);
  } else if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    // A text cut at the summary limit may end in half a redaction marker; shorter ones are whole.
    if (s.size() + 4 < telemetry::kSummaryLimit) {
      QV_FUZZ_CHECK(telemetry::RedactText(s) == s, "secret-shaped text survives: " + s);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto payload = base::json::Parse(fuzz::AsText(data, size));
  if (!payload) return 0;
  const base::json::Value once = telemetry::SanitizePayload(*payload);
  const base::json::Value twice = telemetry::SanitizePayload(once);
  QV_FUZZ_CHECK(once == twice, "sanitising twice differs from once: " + base::json::Compact(once) +
                                   " then " + base::json::Compact(twice));
  CheckClean(once, 0);
  (void)telemetry::RedactValue(*payload);
  (void)telemetry::SummarizeJSON(*payload);
  return 0;
}
