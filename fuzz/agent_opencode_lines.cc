// The opencode line handler: the input is the tool's event stream, handled line by line.
#include "fuzz/fuzz_support.h"
#include "pkg/agent/cli/opencode.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SilenceDefaultLogger();
  size_t read = 0;
  pkg::agent::opencodeOutcome outcome;
  const auto logger = fuzz::QuietLogger();
  const std::function<void(pkg::agent::Message)> emit = [&](pkg::agent::Message m) {
    fuzz::CheckMessage(m, read);
  };
  fuzz::ForEachLine(fuzz::AsText(data, size), [&](std::string_view line) {
    read += line.size() + 1;
    pkg::agent::handleOpencodeLine(line, outcome, logger, emit);
  });
  QV_FUZZ_CHECK(outcome.output.size() <= size + fuzz::kOwnTextSlack, "output longer than input");
  return 0;
}
