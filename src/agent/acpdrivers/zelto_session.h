// Staging of a zelto session for a resume in another working directory.
//
// zeltocli keeps each session's files in a project directory of its configuration directory
// ("<config>/projects/<key>"), named after the working directory the session ran in, and its own
// resume looks only in the project of the current working directory. Before a one-shot run
// resumes a session, the session is copied from the project that holds its newest copy into the
// current project. Every copied file reaches its final name by a rename, so no file in the target
// is ever partly written; a failed copy may leave the files copied before it (no roll-back).
//
// Thread-safety: the functions keep no state; concurrent stagings of one session each write every
// file whole.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace qv::agent::acpdrivers {

// The project key of a working directory: its absolute, lexically cleaned form with every "/",
// "\" and "_" replaced by "-" ("/home/dev/my_repo/" gives "-home-dev-my-repo").
std::string ZeltoProjectKey(std::string_view cwd);

// True when any of the session's three files exists in ProjectDir: "<id>.jsonl", "<id>" (a file
// or a tree) or "transcript/<id>.jsonl" (symbolic links followed).
bool ZeltoSessionExists(std::string_view project_dir, std::string_view session_id);

// The newest modification time among the session files that exist; the zero time when none does.
base::TimePoint ZeltoSessionModTime(std::string_view project_dir, std::string_view session_id);

// Copies the session files present in src_project to the same relative paths in dst_project,
// creating dst_project 0700. Errors: "create zelto target project: <cause>", else the copy's
// own.
base::Status CopyZeltoSession(std::string_view src_project, std::string_view dst_project,
                              std::string_view session_id);

// Copies one file (through a ".zelto-session-*" temp file, mode 0600, renamed over dst) or one
// directory tree (directories created 0700).
base::Status CopyZeltoPath(std::string_view src, std::string_view dst);

// Copies the session into the project of cwd when it is not there yet and another project holds
// it; the newest copy wins, equal times go to the project whose name sorts first. configDir empty
// means "~/.zelto". Returns true only when files were copied. Blank id or cwd, no "projects"
// directory, the session already present or found nowhere else: false, no error. Errors:
// `invalid zelto session id "<id>"`, "resolve zelto config dir: <cause>", "read zelto projects:
// <cause>",
// and those of CopyZeltoSession. Writes no log line.
base::Result<bool> StageZeltoResumeSession(std::string_view config_dir, std::string_view cwd,
                                           std::string_view session_id);

}  // namespace qv::agent::acpdrivers
