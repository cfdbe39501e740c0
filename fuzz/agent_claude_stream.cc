// The claude/codebuddy stream engine: the input is a tool's standard output, one line per line.
// Both flavours run over it; every message, control answer and the final fields stay within what
// was read.
#include "fuzz/fuzz_support.h"
#include "agent/stream/stream_json.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SilenceDefaultLogger();
  const std::string_view text = fuzz::AsText(data, size);
  for (bool codebuddy : {false, true}) {
    agent::stream::StreamFlavor flavor{.Name = codebuddy ? "codebuddy" : "claude",
                                       .DetectAsyncLaunch = !codebuddy,
                                       .ForceForeground = codebuddy};
    size_t read = 0;
    agent::stream::StreamState state(
        flavor, "model-x", fuzz::QuietLogger(),
        [&](agent::Message m) { fuzz::CheckMessage(m, read); },
        [&](const std::string& line) -> base::Status {
          QV_FUZZ_CHECK(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1,
                        "control answer is not one line");
          QV_FUZZ_CHECK(nlohmann::json::accept(line), "control answer is not JSON");
          return base::Ok();
        },
        [] {});
    fuzz::ForEachLine(text, [&](std::string_view line) {
      read += line.size() + 1;
      state.HandleLine(line);
    });
    QV_FUZZ_CHECK(state.Output().size() <= size + fuzz::kOwnTextSlack, "output longer than input");
    QV_FUZZ_CHECK(
        state.Status() == agent::kStatusCompleted || state.Status() == agent::kStatusFailed,
        "status " + state.Status());
  }
  return 0;
}
