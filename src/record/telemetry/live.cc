/*
 * Builds the slimmer copy of a runtime event that is reported live: it copies the event, then
 * parses, prunes and re-encodes the payload text.
 */
#include <array>

#include "record/telemetry/telemetry.h"

namespace qv::record::telemetry {

namespace json = base::json;

namespace {

constexpr std::array<std::string_view, 6> kLiveOmitted = {"prompt", "systemPrompt", "input",
                                                          "output", "content",      "error"};

}  // namespace

RuntimeEvent CompactRuntimeEventForLive(const RuntimeEvent& event) {
  RuntimeEvent copy = event;
  if (copy.Payload.empty()) return copy;
  // Parsed values keep 64-bit integers exact: checkpoint sequences are nanosecond timestamps.
  auto parsed = json::ParseStrict(copy.Payload.Text);
  if (!parsed || (!parsed->is_object() && !parsed->is_null())) {
    copy.Payload = {};
    return copy;
  }
  // JSON null also gets this far; it has no keys to drop, so it goes straight to re-encoding.
  if (parsed->is_object()) {
    for (std::string_view key : kLiveOmitted) parsed->erase(std::string(key));
  }
  copy.Payload.Text = json::CompactSorted(*parsed);
  return copy;
}

}  // namespace qv::record::telemetry
