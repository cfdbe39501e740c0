// The opencode line handler: the input is the tool's event stream, handled line by line.
#include "fuzz/fuzz_support.h"
#include "agent/cli/opencode.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SilenceDefaultLogger();
  size_t read = 0;
  agent::cli::OpencodeOutcome outcome;
  const auto logger = fuzz::QuietLogger();
  const std::function<void(agent::Message)> emit = [&](agent::Message m) {
    fuzz::CheckMessage(m, read);
  };
  fuzz::ForEachLine(fuzz::AsText(data, size), [&](std::string_view line) {
    read += line.size() + 1;
    agent::cli::HandleOpencodeLine(line, outcome, logger, emit);
  });
  QV_FUZZ_CHECK(outcome.Output.size() <= size + fuzz::kOwnTextSlack, "output longer than input");
  return 0;
}
