// Lenient field access for records read from agent tools.
//
// Members are matched by name exactly first, then without regard to ASCII case; an absent or null
// member leaves the field untouched; a member of another JSON type than the field's makes the
// getter return false so that the caller can drop the whole record.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qv::agent::lenient {

// The member of `obj` named `name` (exact, then case-insensitive), or nullptr.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view name);
nlohmann::json* Member(nlohmann::json& obj, std::string_view name);

bool GetString(const nlohmann::json& obj, std::string_view name, std::string& out);
// As GetString, moving the text out of `obj` instead of copying it.
bool TakeString(nlohmann::json& obj, std::string_view name, std::string& out);
bool GetBool(const nlohmann::json& obj, std::string_view name, bool& out);
bool GetInt64(const nlohmann::json& obj, std::string_view name, int64_t& out);
bool GetDouble(const nlohmann::json& obj, std::string_view name, double& out);
// Raw member: absent leaves `out` empty; any value (null included) is kept as it is.
void GetRaw(const nlohmann::json& obj, std::string_view name, std::optional<nlohmann::json>& out);
// As GetRaw, moving the member out of `obj` instead of copying it.
void TakeRaw(nlohmann::json& obj, std::string_view name, std::optional<nlohmann::json>& out);

// Parses a whole text as JSON without throwing; nullopt on any syntax error and on nesting deeper
// than base::json's limit, so that no value handed on can exhaust the stack of a recursive copy,
// writer or destructor.
std::optional<nlohmann::json> Parse(std::string_view text);

}  // namespace qv::agent::lenient
