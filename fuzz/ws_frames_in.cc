// Inbound WebSocket frames: the input is one text frame. Its type is read and every decoder runs
// over it; a dispatch frame that decodes turns into an assignment that survives its own encoding.
#include "daemon/websocket/frames_in.h"
#include "fuzz/fuzz_support.h"

using namespace qv;
namespace ws = daemon::websocket;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view frame = fuzz::AsText(data, size);
  (void)ws::DecodeFrameType(frame);
  (void)ws::DecodeConversationTurn(frame);
  (void)ws::DecodeMCPConnectionTest(frame);
  (void)ws::DecodeGuidance(frame);
  (void)ws::DecodePause(frame);
  (void)ws::DecodeResultAck(frame);
  (void)ws::DecodeHandoffResult(frame);
  (void)ws::DecodeWorkitemWorkspaceCleanup(frame);
  auto dispatch = ws::DecodeDispatch(frame);
  if (!dispatch) return 0;
  const auto a = ws::AssignmentFromDispatch(*dispatch, "claude", "runtime-1");
  const std::string encoded = task::dispatch::MarshalAssignment(a);
  auto again = task::dispatch::DecodeAssignment(encoded);
  QV_FUZZ_CHECK(again.has_value() && *again == a,
                "assignment of a dispatch frame does not survive encoding: " + encoded);
  return 0;
}
