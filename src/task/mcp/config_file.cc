// <bootstrap>/mcp.json: the byte form every agent backend reads.

#include "base/fs.h"
#include "base/json.h"
#include "task/mcp/internal.h"

namespace qv::task::mcp::internal {

namespace fs = qv::base::fs;

namespace {

using Ordered = json::OrderedValue;

// std::map iterates in ascending byte order, which is the order tables are written in.
Ordered Table(const std::map<std::string, std::string>& table) {
  Ordered out = Ordered::object();
  for (const auto& [key, value] : table) out[key] = value;
  return out;
}

// The provider-native entry: members in ascending byte order, each only when present.
Ordered NativeEntry(const LoadedServer& s) {
  Ordered entry = Ordered::object();
  if (!s.Args.empty()) entry["args"] = s.Args;
  if (!s.Command.empty()) entry["command"] = s.Command;
  if (!s.Env.empty()) entry["env"] = Table(s.Env);
  if (!s.Headers.empty()) entry["headers"] = Table(s.Headers);
  if (!s.URL.empty()) {
    entry["type"] = s.Transport.empty() ? "http" : s.Transport;
    entry["url"] = s.URL;
  }
  return entry;
}

// A "servers" element: members in field order.
Ordered ServerElement(const LoadedServer& s) {
  Ordered element = Ordered::object();
  element["name"] = s.Name;
  if (!s.Transport.empty()) element["transport"] = s.Transport;
  element["command"] = s.Command;
  if (!s.Args.empty()) element["args"] = s.Args;
  if (!s.Env.empty()) element["env"] = Table(s.Env);
  if (!s.URL.empty()) element["url"] = s.URL;
  if (!s.AuthType.empty()) element["authType"] = s.AuthType;
  if (!s.Headers.empty()) element["headers"] = Table(s.Headers);
  return element;
}

bool HasSensitiveConfig(const std::vector<LoadedServer>& servers) {
  for (const auto& s : servers) {
    if (!s.Env.empty() || !s.Headers.empty()) return true;
  }
  return false;
}

}  // namespace

std::string RenderConfig(const std::vector<LoadedServer>& servers) {
  Ordered native = Ordered::object();
  Ordered list = nullptr;
  for (const auto& s : servers) {
    native[s.Name] = NativeEntry(s);
    if (list.is_null()) list = Ordered::array();
    list.push_back(ServerElement(s));
  }
  Ordered doc = Ordered::object();
  doc["mcpServers"] = std::move(native);
  doc["servers"] = std::move(list);
  return json::Indent(doc);
}

Status WriteConfig(const std::string& path, const std::vector<LoadedServer>& servers) {
  if (auto st = fs::MakeDirs(fs::Dir(path), fs::kDirMode); !st) {
    return Fail(Wrapf(st.error(), "create mcp config dir: {}", st.error().Message()));
  }
  std::string data;
  try {
    data = RenderConfig(servers);
  } catch (const std::exception& e) {
    return Fail(Errorf("encode mcp config: {}", e.what()));
  }
  // The file is replaced whole, its mode set before any byte is written, so a file holding
  // tokens or credentials is never readable by others, not even for a moment. Without secrets an
  // existing file keeps its mode.
  mode_t mode = fs::kFileMode;
  if (HasSensitiveConfig(servers)) {
    mode = fs::kSecretMode;
  } else if (auto info = fs::Stat(path); info && info->IsRegular()) {
    mode = info->Mode & 0777;
  }
  if (auto st = fs::WriteFileAtomic(path, data, mode); !st) {
    return Fail(Wrapf(st.error(), "write mcp config: {}", st.error().Message()));
  }
  return Ok();
}

}  // namespace qv::task::mcp::internal
