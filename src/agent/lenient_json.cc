#include "agent/lenient_json.h"

#include <limits>

#include "base/json.h"
#include "base/text.h"

namespace qv::agent::lenient {

using nlohmann::json;

const json* Member(const json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (base::text::EqualFold(it.key(), name)) return &it.value();
  }
  return nullptr;
}

json* Member(json& obj, std::string_view name) {
  return const_cast<json*>(Member(static_cast<const json&>(obj), name));
}

bool GetString(const json& obj, std::string_view name, std::string& out) {
  const json* m = Member(obj, name);
  if (m == nullptr || m->is_null()) return true;
  if (!m->is_string()) return false;
  out = m->get_ref<const std::string&>();
  return true;
}

bool TakeString(json& obj, std::string_view name, std::string& out) {
  json* m = Member(obj, name);
  if (m == nullptr || m->is_null()) return true;
  if (!m->is_string()) return false;
  out = std::move(m->get_ref<std::string&>());
  return true;
}

bool GetBool(const json& obj, std::string_view name, bool& out) {
  const json* m = Member(obj, name);
  if (m == nullptr || m->is_null()) return true;
  if (!m->is_boolean()) return false;
  out = m->get<bool>();
  return true;
}

bool GetInt64(const json& obj, std::string_view name, int64_t& out) {
  const json* m = Member(obj, name);
  if (m == nullptr || m->is_null()) return true;
  if (m->is_number_integer() && !m->is_number_unsigned()) {
    out = m->get<int64_t>();
    return true;
  }
  if (m->is_number_unsigned()) {
    auto v = m->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(v);
    return true;
  }
  return false;
}

bool GetDouble(const json& obj, std::string_view name, double& out) {
  const json* m = Member(obj, name);
  if (m == nullptr || m->is_null()) return true;
  if (!m->is_number()) return false;
  out = m->get<double>();
  return true;
}

void GetRaw(const json& obj, std::string_view name, std::optional<json>& out) {
  const json* m = Member(obj, name);
  if (m != nullptr) out = *m;
}

void TakeRaw(json& obj, std::string_view name, std::optional<json>& out) {
  json* m = Member(obj, name);
  if (m != nullptr) out = std::move(*m);
}

std::optional<json> Parse(std::string_view text) {
  auto parsed = base::json::ParseStrict(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace qv::agent::lenient
