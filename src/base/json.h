// JSON reading and writing for the daemon's own documents and for the output of outside tools.
//
// Parsing never throws: malformed input gives an error naming the position. Integers keep their
// 64-bit exactness (signed and unsigned).
//
// Writers produce the byte forms peers compare: indented documents (two spaces, ": ", final
// newline), compact records, and compact objects with members in ascending byte order. By default
// '<', '>' and '&' are written as \u003c, \u003e and \u0026, U+2028/U+2029 as escapes, other
// non-ASCII text as is, and invalid UTF-8 as \ufffd; doubles in shortest form ("3", "0.1",
// "1e+21", "1e-7").
//
// Records are decoded leniently with ObjectReader: members are matched to fields by exact name
// first, then ASCII case-insensitively; undeclared members are ignored (refused in strict mode); a
// member whose JSON type does not fit its field fails the whole record.
//
// Thread-safety: all functions are reentrant; an ObjectReader is used by one thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace qv::base::json {

using Value = nlohmann::json;
using OrderedValue = nlohmann::ordered_json;

// Reads the first JSON value of text; anything after it is not looked at (a stream decoder's
// view). Fails on empty input, on syntax errors ("syntax error at line 1, column 3: ...") and on
// nesting deeper than 1000 levels.
Result<Value> Parse(std::string_view text);
// Like Parse, but the whole text must be one value: anything but white space after it fails
// ("invalid character after top-level value ...").
Result<Value> ParseStrict(std::string_view text);
// ParseStrict keeping object members in document order (for documents that are rewritten).
Result<OrderedValue> ParseOrdered(std::string_view text);

struct WriteOptions {
  // Write '<', '>' and '&' as \u003c, \u003e and \u0026.
  bool EscapeHtml = true;
};

// Two-space indented form with ": " and a final "\n". Objects keep their own member order
// (Value: ascending byte order; OrderedValue: insertion order).
std::string Indent(const Value& v, const WriteOptions& opts = {});
std::string Indent(const OrderedValue& v, const WriteOptions& opts = {});
// Compact form: no spaces, no newline.
std::string Compact(const Value& v, const WriteOptions& opts = {});
std::string Compact(const OrderedValue& v, const WriteOptions& opts = {});
// Compact form with the members of every object, at every depth, in ascending byte order.
std::string CompactSorted(const Value& v, const WriteOptions& opts = {});
std::string CompactSorted(const OrderedValue& v, const WriteOptions& opts = {});

// An embedded JSON document kept as text. Decoding a member into it keeps the member's compact
// form ("null" for a JSON null); writing it (assigning it to a Value) inserts the document it
// holds, or null when the text is empty or not valid JSON.
struct RawMessage {
  std::string Text;
  bool empty() const { return Text.empty(); }
  friend bool operator==(const RawMessage&, const RawMessage&) = default;
};
void to_json(Value& j, const RawMessage& raw);
void to_json(OrderedValue& j, const RawMessage& raw);

// The error detail of a member whose JSON type does not fit its field. field is the dotted path
// of the member inside the record decoded ("outer.inner"); empty for the record itself.
class TypeError : public ErrorDetail {
 public:
  TypeError(std::string json_type, std::string value, std::string target, std::string field)
      : json_type_(std::move(json_type)),
        value_(std::move(value)),
        target_(std::move(target)),
        field_(std::move(field)) {}
  // `cannot unmarshal number 3.5 into field "count" of type int64`,
  // `cannot unmarshal string into field "tags" of type []string`.
  std::string Message() const override;
  const std::string& Field() const { return field_; }
  const std::string& JsonType() const { return json_type_; }
  const std::string& Target() const { return target_; }
  TypeError WithParent(std::string_view parent) const;

 private:
  std::string json_type_;  // "string", "number", "bool", "array", "object"
  std::string value_;      // the number's text when a number does not fit, else empty
  std::string target_;     // the field's type: "string", "int64", "[]string", "object", ...
  std::string field_;
};

class ObjectReader;

namespace internal {

// JSON type names as error texts use them.
std::string JsonTypeName(const Value& v);
Error Mismatch(const Value& v, std::string target, std::string value_text = "");

// Strict decoding reaches nested records through their tables or Decode functions, which construct
// their own readers; this scope makes those readers strict too.
class StrictScope {
 public:
  StrictScope();
  ~StrictScope();
  StrictScope(const StrictScope&) = delete;
  StrictScope& operator=(const StrictScope&) = delete;
};
bool StrictActive();

template <class T>
struct TypeName {
  static std::string Get() { return "object"; }
};
template <>
struct TypeName<std::string> {
  static std::string Get() { return "string"; }
};
template <>
struct TypeName<bool> {
  static std::string Get() { return "bool"; }
};
template <>
struct TypeName<int> {
  static std::string Get() { return "int"; }
};
template <>
struct TypeName<int64_t> {
  static std::string Get() { return "int64"; }
};
template <>
struct TypeName<uint64_t> {
  static std::string Get() { return "uint64"; }
};
template <>
struct TypeName<double> {
  static std::string Get() { return "float64"; }
};
template <>
struct TypeName<Value> {
  static std::string Get() { return "any"; }
};
template <class T>
struct TypeName<std::vector<T>> {
  static std::string Get() { return "[]" + TypeName<T>::Get(); }
};
template <class T>
struct TypeName<std::map<std::string, T>> {
  static std::string Get() { return "map[string]" + TypeName<T>::Get(); }
};
template <class T>
struct TypeName<std::optional<T>> {
  static std::string Get() { return TypeName<T>::Get(); }
};

// Decoders of one JSON value into one C++ value. A JSON null leaves scalars and records as they
// are and empties lists, tables, optionals and Values. On a type mismatch the error carries a
// TypeError with an empty field (the caller adds the member name).
Status DecodeInto(const Value& v, std::string& out);
Status DecodeInto(const Value& v, bool& out);
Status DecodeInto(const Value& v, int& out);
Status DecodeInto(const Value& v, int64_t& out);
Status DecodeInto(const Value& v, uint64_t& out);
Status DecodeInto(const Value& v, double& out);
Status DecodeInto(const Value& v, Value& out);
Status DecodeInto(const Value& v, RawMessage& out);

template <class T>
Status DecodeInto(const Value& v, std::vector<T>& out);
template <class T>
Status DecodeInto(const Value& v, std::map<std::string, T>& out);
template <class T>
Status DecodeInto(const Value& v, std::optional<T>& out);

// Records with a decoder of their own: a free function `Status Decode(const Value&, T&)` found by
// argument-dependent lookup, written with an ObjectReader where a table cannot say the record.
template <class T>
concept HasDecode = requires(const Value& v, T& t) {
  { Decode(v, t) } -> std::same_as<Status>;
};
// Records with a table (see json_fields.h): a free function `FieldsOf(const T*)` found by
// argument-dependent lookup returns it; the pointer only names the record and is never read.
template <class T>
concept HasFields = requires(const T* p) {
  FieldsOf(p);
};

template <class T>
requires HasDecode<T> Status DecodeInto(const Value& v, T& out) {
  if (v.is_null()) return Ok();
  return Decode(v, out);
}
template <class T>
requires(HasFields<T> && !HasDecode<T>) Status DecodeInto(const Value& v, T& out) {
  if (v.is_null()) return Ok();
  return FieldsOf(static_cast<const T*>(nullptr)).Decode(v, out);
}

Error AddParent(const Error& err, std::string_view parent);

template <class T>
Status DecodeInto(const Value& v, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return Ok();
  }
  if (!v.is_array()) return Fail(Mismatch(v, TypeName<std::vector<T>>::Get()));
  std::vector<T> items;
  items.reserve(v.size());
  for (const auto& element : v) {
    T item{};
    QV_RETURN_IF_ERROR(DecodeInto(element, item));
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return Ok();
}

template <class T>
Status DecodeInto(const Value& v, std::map<std::string, T>& out) {
  if (v.is_null()) {
    out.clear();
    return Ok();
  }
  if (!v.is_object()) return Fail(Mismatch(v, TypeName<std::map<std::string, T>>::Get()));
  std::map<std::string, T> table;
  for (const auto& [key, element] : v.items()) {
    T item{};
    QV_RETURN_IF_ERROR(DecodeInto(element, item));
    table.emplace(key, std::move(item));
  }
  out = std::move(table);
  return Ok();
}

template <class T>
Status DecodeInto(const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return Ok();
  }
  T item{};
  QV_RETURN_IF_ERROR(DecodeInto(v, item));
  out = std::move(item);
  return Ok();
}

// Takers: DecodeInto for a document the caller is done with, moving strings out of it instead
// of copying them (v is left with empty strings where they were, and an array's elements null
// once taken, so that the document shrinks as the record grows). Records with a table take theirs
// through it; every other type is decoded as DecodeInto does.
Status TakeInto(Value& v, std::string& out);

template <class T>
Status TakeInto(Value& v, T& out) {
  return DecodeInto(std::as_const(v), out);
}

template <class T>
requires(HasFields<T> && !HasDecode<T>) Status TakeInto(Value& v, T& out) {
  if (v.is_null()) return Ok();
  return FieldsOf(static_cast<const T*>(nullptr)).Take(v, out);
}

template <class T>
Status TakeInto(Value& v, std::vector<T>& out) {
  if (!v.is_array()) return DecodeInto(std::as_const(v), out);
  std::vector<T> items;
  items.reserve(v.size());
  for (auto& element : v) {
    T item{};
    QV_RETURN_IF_ERROR(TakeInto(element, item));
    element = nullptr;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return Ok();
}

}  // namespace internal

// Reads the members of one JSON object into fields.
//
//   Status Decode(const Value& v, Server& s) {
//     return ObjectReader(v).Field("name", s.name).Field("args", s.args).Finish();
//   }
//
// v must be an object or null (null decodes nothing); anything else fails. Each Field looks the
// member up by exact name, else by the first name equal to it ignoring ASCII case; an absent
// member leaves the field as it is. The first failure is kept and later Field calls do nothing.
// In strict mode Finish also fails on a member no Field asked for: `unknown field "x"`.
// The reader refers to v: v must outlive it.
class ObjectReader {
 public:
  // Strict when constructed inside DecodeStrict (at any depth), lenient otherwise.
  explicit ObjectReader(const Value& v);
  ObjectReader(const Value& v, bool strict);
  // A reader that takes the strings of v's members instead of copying them (see TakeInto), for
  // a document the caller is done with; otherwise like ObjectReader(v).
  struct Taking {};
  ObjectReader(Value& v, Taking);

  template <class T>
  ObjectReader& Field(std::string_view name, T& out) {
    if (!status_) return *this;
    const Value* member = Find(name);
    if (member == nullptr) return *this;
    // A taking reader was given v as mutable, and member is part of it.
    Status st = taking_ ? internal::TakeInto(*const_cast<Value*>(member), out)
                        : internal::DecodeInto(*member, out);
    if (!st) status_ = Fail(internal::AddParent(st.error(), name));
    return *this;
  }

  // Like Field, but decode(member) reads the member's value, null included. A bare type error it
  // returns is named after the member as Field names one; an error it gave context of its own is
  // kept as it is.
  template <class F>
  ObjectReader& Read(std::string_view name, F&& decode) {
    if (!status_) return *this;
    const Value* member = Find(name);
    if (member == nullptr) return *this;
    if (Status st = decode(*member); !st) {
      status_ = Fail(st.error().Cause() ? st.error() : internal::AddParent(st.error(), name));
    }
    return *this;
  }

  // The first error, or success.
  Status Finish();

 private:
  const Value* Find(std::string_view name);

  const Value* v_;
  bool strict_;
  bool taking_ = false;
  Status status_;
  std::set<std::string, std::less<>> used_;
};

// Decodes an already parsed value as T (a record with a table or a Decode function, or any type
// above).
template <class T>
Result<T> FromValue(const Value& v) {
  T out{};
  QV_RETURN_IF_ERROR(internal::DecodeInto(v, out));
  return out;
}

// Parse (first value of the text) and decode leniently.
template <class T>
Result<T> DecodeAs(std::string_view text) {
  QV_ASSIGN_OR_RETURN(Value v, Parse(text));
  return FromValue<T>(v);
}

// ParseStrict and decode strictly: undeclared members at any depth and anything after the value
// are refused.
template <class T>
Result<T> DecodeStrict(std::string_view text) {
  QV_ASSIGN_OR_RETURN(Value v, ParseStrict(text));
  internal::StrictScope strict;
  return FromValue<T>(v);
}

}  // namespace qv::base::json
