// The vuzodave output parser: the input is a run's whole standard output (a single result
// document, or event lines mixed with plain text).
#include "fuzz/fuzz_support.h"
#include "agent/cli/vuzodave.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SilenceDefaultLogger();
  auto outcome =
      agent::cli::ProcessVuzodaveOutput(fuzz::AsText(data, size), fuzz::QuietLogger(),
                                        [&](agent::Message m) { fuzz::CheckMessage(m, size); });
  QV_FUZZ_CHECK(outcome.Output.size() <= size + fuzz::kOwnTextSlack, "output longer than input");
  return 0;
}
