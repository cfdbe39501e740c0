// The cursor stream: the input is the tool's standard output, handled line by line.
#include "fuzz/fuzz_support.h"
#include "agent/cli/cursor.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SilenceDefaultLogger();
  size_t read = 0;
  int stops = 0;
  agent::cli::CursorStream stream(
      "model-x", [&](agent::Message m) { fuzz::CheckMessage(m, read); }, [&] { ++stops; });
  fuzz::ForEachLine(fuzz::AsText(data, size), [&](std::string_view line) {
    read += line.size() + 1;
    stream.HandleLine(line);
  });
  QV_FUZZ_CHECK(stream.Output().size() <= size + fuzz::kOwnTextSlack, "output longer than input");
  QV_FUZZ_CHECK(!stream.ResultSeen() || stops > 0, "result seen but the tool was not stopped");
  return 0;
}
