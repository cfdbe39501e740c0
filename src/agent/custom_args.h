// Filtering of user-supplied tool arguments.
//
// Custom arguments of an assignment must never override the flags a backend relies on (output
// format, permission mode, its MCP file, ...). Each backend has a blocked-flag table; its entries
// are removed from the arguments (with their value where the flag takes one) and every drop is
// logged at WARN.
//
// Thread-safety: the tables are immutable; the functions have no shared state.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/log.h"

namespace qv::agent {

// How a blocked flag takes its value.
enum class BlockedArgMode : int {
  kTakesValue = 0,  // "--flag value" drops the value too; "--flag=value" is one argument
  kBoolean = 1,     // stands alone: only the flag is dropped
};

using BlockedFlagTable = std::map<std::string, BlockedArgMode, std::less<>>;

// The blocked-flag table of a provider id ("claude", "codebuddy", ..., "zelto"); an empty table
// for an id without one.
const BlockedFlagTable& BlockedFlagsFor(std::string_view provider);

// The arguments that may reach the tool, in their order, with one pair of shell quotes removed
// from each kept argument. Logs "custom_args: blocked protocol-critical flag, skipping" at WARN
// with `flag` for each drop.
std::vector<std::string> FilterCustomArgs(const std::vector<std::string>& args,
                                          const BlockedFlagTable& blocked,
                                          const base::log::Logger& logger);

// Removes one pair of matching shell quotes: from the value of "-x=value" arguments, else from
// the whole argument. Inner quotes stay.
std::string UnshellQuoteArg(const std::string& arg);

}  // namespace qv::agent
