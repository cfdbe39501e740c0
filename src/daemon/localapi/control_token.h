// The daemon's control token for the local HTTP API.
//
// Every route that is not an agent callback (apart from GET /health) requires this token as
// "Authorization: Bearer <token>". It lives in <home>/.quorvantel/run/local-api-<suffix>.token,
// readable only by the daemon's user, so local tools of that user can call the API and other
// users cannot. It survives restarts: a valid token file is reused.
//
// Thread-safety: the function may run on any thread; two daemons of the same instance racing to
// create the file each end with a valid token, the later write winning.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::daemon::localapi {

struct ControlToken {
  std::string Token;  // 64 lower-case hex characters; never log it
  std::string Path;
};

// The token file's path: <home>/.quorvantel/run/local-api-<suffix>.token.
std::string ControlTokenPath(std::string_view home, std::string_view instance_suffix);

// Loads the control token of the instance, or creates it. The "run" directory is created 0700
// when missing. A regular file of mode 0600 holding 64 lower-case hex characters and a newline is
// reused; anything else there (wrong mode, other content, a symbolic link) is replaced whole by a
// fresh token from 32 secure random bytes, written 0600, and the replacement is logged (the token
// never is). Errors: "home directory is required", "create local api token dir: <cause>",
// "write local api control token: <cause>".
Result<ControlToken> LoadOrCreateControlToken(std::string_view home,
                                              std::string_view instance_suffix);

}  // namespace qv::daemon::localapi
