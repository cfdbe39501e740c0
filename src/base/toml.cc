/*
 * Parses TOML text with toml++ and rebuilds the tree as JSON, one recursive call per nested value.
 * Standard exceptions raised on the way become error results, and a syntax error also keeps its
 * position.
 */
#include "base/toml.h"

#include <toml++/toml.h>

#include <sstream>

namespace qv::base::toml {

namespace {

nlohmann::json Convert(const ::toml::node& node);

template <class T>
std::string TextOf(const T& v) {
  // The date and time values have no JSON counterpart, so their toml++ stream operators supply the
  // text.
  std::ostringstream os;
  os << v;
  return os.str();
}

nlohmann::json Convert(const ::toml::node& node) {
  switch (node.type()) {
    case ::toml::node_type::table: {
      // An explicit object keeps an empty table as {}; a default-constructed value would be null.
      nlohmann::json obj = nlohmann::json::object();
      for (const auto& [key, value] : *node.as_table())
        obj[std::string(key.str())] = Convert(value);
      return obj;
    }
    case ::toml::node_type::array: {
      nlohmann::json arr = nlohmann::json::array();
      for (const auto& value : *node.as_array()) arr.push_back(Convert(value));
      return arr;
    }
    case ::toml::node_type::string: return node.as_string()->get();
    case ::toml::node_type::integer: return node.as_integer()->get();
    case ::toml::node_type::floating_point: return node.as_floating_point()->get();
    case ::toml::node_type::boolean: return node.as_boolean()->get();
    case ::toml::node_type::date: return TextOf(node.as_date()->get());
    case ::toml::node_type::time: return TextOf(node.as_time()->get());
    case ::toml::node_type::date_time: return TextOf(node.as_date_time()->get());
    case ::toml::node_type::none: break;
  }
  return nullptr;
}

}  // namespace

std::string ParseError::Message() const {
  return "toml: line " + std::to_string(line_) + ", column " + std::to_string(column_) + ": " +
         description_;
}

Result<nlohmann::json> TomlToJson(std::string_view text) {
  try {
    ::toml::table table = ::toml::parse(text);
    return Convert(table);
  } catch (const ::toml::parse_error& e) {
    // This handler has to come before the general one: parse_error is itself a std::exception, and
    // the position would be lost there.
    const auto& at = e.source().begin;
    return Fail(Error::Make<ParseError>(at.line, at.column, std::string(e.description())));
  } catch (const std::exception& e) {
    return Fail(Errorf("toml: {}", e.what()));
  }
}

}  // namespace qv::base::toml
