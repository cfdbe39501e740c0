/*
 * Tracks requests from registration to outcome and builds the line that carries them. Add issues
 * an id and a channel, the id is what RPCRequestLine writes out, and the same id leads back to the
 * entry through Take. FailAll serves the requests still left in the table.
 */
#include "agent/rpc.h"

#include "base/json.h"

namespace qv::agent {

std::pair<int64_t, base::Chan<RPCResult>> PendingRPCTable::Add(const std::string& method) {
  const int64_t id = next_id_++;
  PendingRPC entry;
  entry.Method = method;
  // Taken before the entry moves into the table, since the move gives the entry's own handle away.
  base::Chan<RPCResult> ch = entry.Ch;
  entries_.emplace(id, std::move(entry));
  return {id, std::move(ch)};
}

std::optional<PendingRPC> PendingRPCTable::Take(int64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  // Moved out first, as erase destroys the map's element.
  std::optional<PendingRPC> entry = std::move(it->second);
  entries_.erase(it);
  return entry;
}

void PendingRPCTable::FailAll(const base::Error& err) {
  for (auto& [id, entry] : entries_) entry.Ch.TrySend(RPCResult{"", err});
  entries_.clear();
}

std::string RPCRequestLine(int64_t id, const std::string& method, nlohmann::json params) {
  nlohmann::json req = nlohmann::json::object();
  req["id"] = id;
  req["jsonrpc"] = "2.0";
  req["method"] = method;
  req["params"] = std::move(params);
  std::string line = base::json::CompactSorted(req);
  line.push_back('\n');
  return line;
}

}  // namespace qv::agent
