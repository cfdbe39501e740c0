// Reading TOML documents (agent tool configuration files) as JSON values.
//
// Tables become objects, arrays arrays, strings strings, integers int64 numbers, floats doubles,
// booleans booleans; dates, times and date-times become strings in their TOML text form
// ("1979-05-27T07:32:00Z"). Thread-safe; no state is kept between calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace qv::base::toml {

// The parsed document: always a JSON object at the top.
using TomlDoc = nlohmann::json;

// A syntax error, with the 1-based position where it was found. Its text is
// "toml: line L, column C: <description>".
class ParseError : public ErrorDetail {
 public:
  ParseError(uint32_t line, uint32_t column, std::string description)
      : line_(line), column_(column), description_(std::move(description)) {}
  std::string Message() const override;
  uint32_t Line() const { return line_; }
  uint32_t Column() const { return column_; }
  const std::string& Description() const { return description_; }

 private:
  uint32_t line_;
  uint32_t column_;
  std::string description_;
};

// Parses TOML text; a syntax error carries a ParseError.
Result<nlohmann::json> TomlToJson(std::string_view text);
inline Result<TomlDoc> ParseToml(std::string_view text) { return TomlToJson(text); }

}  // namespace qv::base::toml
