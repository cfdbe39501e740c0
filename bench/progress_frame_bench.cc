// Building a live progress frame from a large runtime event and writing it as frame text, against
// nlohmann's dump() of the same event document.
//
// The event is about 64 KiB (a tool result with a long output and nested input), so the frame
// builder has to compact it and fit the frame into its 16 KiB budget. Prints both times and the
// ratio (frame / dump) for QV_FRAME_BENCH_ROUNDS rounds (default 2000), best of five runs.
#include <cstdio>
#include <string>

#include "base/json.h"
#include "bench_util.h"
#include "daemon/websocket/frames_out.h"

namespace {

namespace json = qv::base::json;
namespace ws = qv::daemon::websocket;

json::Value MakeEvent() {
  std::string output;
  while (output.size() < 60 * 1024) output += "line of tool output with <html> & \"quotes\"\n";
  json::Value input = json::Value::object();
  for (int i = 0; i < 40; ++i) input["arg" + std::to_string(i)] = std::string(64, 'a' + i % 26);
  return json::Value{{"eventId", "01JH8Z4M2N3P4Q5R6S7T8V9W0X"},
                     {"seq", 1234},
                     {"eventType", "agent.tool_result"},
                     {"eventTime", "2026-12-14T10:00:00.123456789Z"},
                     {"runtimeId", "rt_claude_default"},
                     {"provider", "claude"},
                     {"sessionId", "5f0c6a8e-2f6b-4f7e-9a53-1b2c3d4e5f60"},
                     {"turnId", "41:turn:3"},
                     {"stepId", "implement"},
                     {"message", "tool finished"},
                     {"payload", {{"tool", "Bash"}, {"input", input}, {"output", output}}}};
}

}  // namespace

int main() {
  const uint64_t rounds = qv::bench::Size("QV_FRAME_BENCH_ROUNDS", 2000, 10);
  const json::Value event = MakeEvent();
  std::printf("event: %zu bytes\n", event.dump().size());
  qv::bench::BestTime frame_time, dump_time;
  size_t sink = 0;
  for (int run = 0; run < 5; ++run) {
    qv::bench::Stopwatch a;
    for (uint64_t i = 0; i < rounds; ++i) {
      sink +=
          ws::EncodeFrame(ws::ProgressFrameWithRuntimeEvent(41, "agent.tool_result", event)).size();
    }
    frame_time.Add(a.Seconds());
    qv::bench::Stopwatch b;
    for (uint64_t i = 0; i < rounds; ++i) sink += event.dump().size();
    dump_time.Add(b.Seconds());
  }
  std::printf("frame: %.3f s, dump: %.3f s (%llu rounds, %zu)\n", frame_time.Seconds(),
              dump_time.Seconds(), static_cast<unsigned long long>(rounds), sink % 7);
  std::printf("ProgressFrameWithRuntimeEvent+write / dump: %.2fx\n",
              frame_time.Seconds() / dump_time.Seconds());
  return 0;
}
