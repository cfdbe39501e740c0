// What the JSON-RPC 2.0 clients of the agent tools (the ACP client and the codex app-server
// client) share: the writer of the tool's standard input, the table of requests waiting for their
// replies, and the request line itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/chan.h"
#include "base/error.h"

namespace qv::agent {

// Writes one whole line to an agent tool's standard input; returns the write's error. A tool that
// has died must give an error (the daemon ignores SIGPIPE), never end the process.
using StdinWriter = std::function<base::Status(std::string_view)>;

// What a waiting request receives: the raw "result" text of the reply, or an error.
struct RPCResult {
  std::string Result;
  std::optional<base::Error> Err;
};

// One request awaiting its reply. The queue receives exactly one RPCResult, from whichever of the
// reply, the end of the tool or the request's own giving up removes the entry first.
struct PendingRPC {
  base::Chan<RPCResult> Ch{1};
  std::string Method;  // named in the error of an error reply
};

// The requests a client has sent and still waits on, by id. Not thread-safe: the client guards
// it with a lock of its own, which may guard more of the client's state along with it.
class PendingRPCTable {
 public:
  // Ids are handed out from first_id up, one a request.
  explicit PendingRPCTable(int64_t first_id) : next_id_(first_id) {}

  // Registers a request for method: its id and the queue its outcome arrives on.
  std::pair<int64_t, base::Chan<RPCResult>> Add(const std::string& method);
  // Drops a request that gives up waiting; an unknown id does nothing.
  void Forget(int64_t id) { entries_.erase(id); }
  // Removes and returns the request with id; nullopt when none waits on it.
  std::optional<PendingRPC> Take(int64_t id);
  // Ends every waiting request with err and empties the table.
  void FailAll(const base::Error& err);

 private:
  int64_t next_id_;
  std::map<int64_t, PendingRPC> entries_;
};

// The request as one compact line with its members in byte order and a final "\n":
// {"id":<id>,"jsonrpc":"2.0","method":<method>,"params":<params>}.
std::string RPCRequestLine(int64_t id, const std::string& method, nlohmann::json params);

}  // namespace qv::agent
