// The pi stream: the input is the tool's standard output, handled line by line, then finished.
#include "fuzz/fuzz_support.h"
#include "agent/cli/pi.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SilenceDefaultLogger();
  size_t read = 0;
  agent::cli::PiStream stream("provider/model-x",
                              [&](agent::Message m) { fuzz::CheckMessage(m, read); });
  fuzz::ForEachLine(fuzz::AsText(data, size), [&](std::string_view line) {
    read += line.size() + 1;
    stream.HandleLine(line);
  });
  stream.Finish();
  QV_FUZZ_CHECK(stream.Output().size() <= size + fuzz::kOwnTextSlack, "output longer than input");
  return 0;
}
