// ProviderEvent: one message of a running agent as a backend delivers it to the event sink (a
// text, thinking, tool call, tool result or usage notice).
//
// The providers layer owns this record; telemetry declares the fields it reads so that it can be
// built and tested on its own. When the providers layer lands, this header becomes an alias of
// its record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"

namespace qv::runtime::telemetry {

struct ProviderEvent {
  std::string Type;  // the backend's own kind: "text", "thinking", "tool_use", "tool_result", ...
  std::string Content;
  std::string Tool;  // the tool's name as the agent reports it
  std::string CallID;
  std::string Status;
  std::string SessionID;
  std::string TurnID;
  std::string Model;
  std::optional<base::json::Value> Input;  // the tool call's arguments (a string-keyed object)
  std::string Output;
  int64_t DurationMs = 0;
  std::string ErrorCategory;
};

}  // namespace qv::runtime::telemetry
