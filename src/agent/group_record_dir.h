// Where the process groups of running agent tools are recorded (base/process_group.h), so that a
// daemon that died without ending them can end them at its next start.
//
// The place follows from the tool's working directory, whose meaning only the daemon knows: it
// sets the function once at start, before any agent runs. Until then, and for a directory the
// function gives "" for, nothing is recorded.
//
// Thread-safety: both functions may be called from any thread at any time.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace qv::agent {

using GroupRecordDirFunc = std::function<std::string(std::string_view cwd)>;

// Sets (or, with an empty function, clears) the process-wide function.
void SetGroupRecordDirFunc(GroupRecordDirFunc f);

// The record directory for a tool started in `cwd`; "" for none.
std::string GroupRecordDirOf(std::string_view cwd);

}  // namespace qv::agent
