// ProviderEvent: one message of a running agent as the providers layer delivers it to the event
// sink (a text, thinking, tool call, tool result or usage notice). Telemetry normalises and
// redacts it before it is recorded; an absent tool input is JSON null.
#pragma once

#include "agent/providers/types.h"

namespace qv::record::telemetry {

using ProviderEvent = ::qv::agent::providers::ProviderEvent;

}  // namespace qv::record::telemetry
