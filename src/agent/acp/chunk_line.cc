#include "agent/acp/chunk_line.h"

#include <array>
#include <utility>
#include <string_view>

#include "base/json_ondemand.h"
#include "agent/acp/session_update.h"

namespace qv::agent::acp {

namespace {

namespace od = base::json::ondemand;
namespace sj = base::json::ondemand::sj;

constexpr std::array<std::string_view, 3> kLineMembers = {"method", "params", "id"};
constexpr std::array<std::string_view, 2> kParamsMembers = {"sessionId", "update"};
constexpr std::array<std::string_view, 2> kUpdateMembers = {"sessionUpdate", "content"};
constexpr std::array<std::string_view, 2> kContentMembers = {"type", "text"};

// A text member's value, read in place (valid until the next text is read); nullopt when it is
// not a string.
std::optional<std::string_view> Text(sj::value& v) {
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return std::nullopt;
  return s;
}

bool IsNull(sj::value& v) {
  sj::json_type type;
  if (v.type().get(type) != simdjson::SUCCESS || type != sj::json_type::null) return false;
  bool null = false;
  return v.is_null().get(null) == simdjson::SUCCESS && null;
}

// Reads the members of the object `v` named in `names` with `member(index, value)`; other
// members are read through. The general reading matches the names below the line's own without
// regard to case, so those take only their exact spelling (`fold`).
template <size_t N, class F>
bool ReadObject(sj::value v, const std::array<std::string_view, N>& names, bool fold, int depth,
                F&& member) {
  sj::object obj;
  return v.get_object().get(obj) == simdjson::SUCCESS &&
         od::ReadMembers(obj, names, fold, depth, member);
}

}  // namespace

std::optional<ChunkLine> ReadChunkLine(std::string_view line) {
  od::Line doc;
  if (!doc.Start(line)) return std::nullopt;
  sj::value root;
  if (doc.Doc().get_value().get(root) != simdjson::SUCCESS) return std::nullopt;
  ChunkLine out;
  bool has_method = false;
  bool has_update = false;
  auto content = [&](int at, sj::value v) {
    if (at == 0) return IsNull(v) || Text(v).has_value();
    return od::GetText(v, out.Text);
  };
  auto update = [&](int at, sj::value v) {
    if (at == 1) return IsNull(v) || ReadObject(v, kContentMembers, true, 4, content);
    auto kind = Text(v);
    if (!kind || kind->empty()) return false;
    out.Kind = NormalizedACPUpdateKind(*kind);
    return out.Kind == kUpdateAgentMessageChunk || out.Kind == kUpdateAgentThoughtChunk;
  };
  auto params = [&](int at, sj::value v) {
    if (at == 0) return od::GetText(v, out.SessionID);
    has_update = true;
    return ReadObject(v, kUpdateMembers, true, 3, update);
  };
  bool read = ReadObject(root, kLineMembers, false, 1, [&](int at, sj::value v) {
    switch (at) {
      case 0: {
        auto method = Text(v);
        has_method = method && (*method == "session/update" || *method == "session/notification");
        return has_method;
      }
      case 1: return ReadObject(v, kParamsMembers, true, 2, params);
      default: return false;  // a request or a reply
    }
  });
  if (!read || !doc.AtEnd() || !has_method || !has_update || out.Kind.empty()) return std::nullopt;
  return out;
}

}  // namespace qv::agent::acp
