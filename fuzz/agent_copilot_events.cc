// The copilot event handler: the input is the tool's standard output; each line that is a JSON
// object is read as the driver reads it ("type", "data", "sessionId", "exitCode") and handed to
// the handler with the run state of the whole stream.
#include "fuzz/fuzz_support.h"
#include "base/text.h"
#include "agent/cli/copilot.h"

using namespace qv;

namespace {

struct Event {
  std::string Type;
  std::optional<base::json::Value> Data;
  std::string SessionID;
  int64_t ExitCode = 0;
};
base::Status Decode(const base::json::Value& v, Event& out) {
  return base::json::ObjectReader(v)
      .Field("type", out.Type)
      .Field("data", out.Data)
      .Field("sessionId", out.SessionID)
      .Field("exitCode", out.ExitCode)
      .Finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SilenceDefaultLogger();
  size_t read = 0;
  agent::cli::CopilotRunState state("model-x");
  fuzz::ForEachLine(fuzz::AsText(data, size), [&](std::string_view line) {
    read += line.size() + 1;
    auto parsed = base::json::ParseStrict(base::text::TrimSpace(line));
    if (!parsed || !parsed->is_object()) return;
    auto ev = base::json::FromValue<Event>(*parsed);
    if (!ev) return;
    for (const auto& m :
         agent::cli::HandleCopilotEvent(state, ev->Type, ev->Data.value_or(base::json::Value()),
                                        ev->SessionID, ev->ExitCode)) {
      fuzz::CheckMessage(m, read);
    }
  });
  QV_FUZZ_CHECK(state.Output.size() <= size + fuzz::kOwnTextSlack, "output longer than input");
  return 0;
}
