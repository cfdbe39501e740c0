// A record's JSON members declared once, as a table, instead of one reader call and one writer call
// per member.
//
//   constexpr auto FieldsOf(const Server*) {
//     return json::Fields{
//         json::Member{"name", &Server::Name},
//         json::Member{"args", &Server::Args, json::OmitEmpty},
//     };
//   }
//
// FieldsOf, declared beside the record in the record's namespace, is how the reader and the
// writers find the table (by argument-dependent lookup; the pointer only names the record): a
// record with one decodes with json::FromValue and DecodeAs, encodes with json::ToValue and
// WriteIndented, and nests inside other records, lists, tables and optionals. FieldsFor<Server>()
// is the table itself, for a decoder that reads more members after it.
//
// Each entry names the member's JSON key and the field it fills; the field's C++ type is its kind
// (string, integer, bool, list, table, optional, or a record with its own table, which nests).
// Members are read in table order with ObjectReader's rules (exact name first, then ASCII
// case-insensitively; an absent member or a JSON null leaves the field as ObjectReader leaves it),
// so the first failing entry of the table names the error, and the error texts are ObjectReader's
// (`cannot unmarshal string into field "outer.inner" of type int64`, `unknown field "x"`).
//
// Members are written in table order. An entry's third argument says what an empty field writes: by
// default the field as it is (`""`, `0`, `false`, `[]`, `{}`, `null` for an absent optional or a
// null Value); OmitEmpty leaves the member out; EmptyAsNull writes an empty list or table as
// `null`. A nested record is never empty.
//
// A member the kinds above cannot say (a time written as text, a member whose errors name what
// failed inside it) is a Coded entry, which reads and writes its field with a Codec of its own:
//
//   json::Coded{"updatedAt", &State::UpdatedAt, json::TimeText},
//   json::Coded{"usage", &Result::Usage, kUsageCodec, json::OmitEmpty},
//
// Thread-safety: a table is immutable; decoding and encoding with it are reentrant.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_stream.h"

namespace qv::base::json {

// What a member whose field is empty (see IsEmpty) writes.
enum class Empty {
  kWrite,   // the field as it is
  kOmit,    // nothing: the member is left out
  kAsNull,  // null
};
inline constexpr Empty kOmitEmpty = Empty::kOmit;
inline constexpr Empty kEmptyAsNull = Empty::kAsNull;

// The calls that write one JSON value, as IndentWriter takes them: objects and arrays opened and
// closed in order, each member named with Key before its value. The writers below build a Value, an
// OrderedValue, or indented text; a record's table writes to any of them.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void BeginObject() = 0;
  virtual void EndObject() = 0;
  virtual void BeginArray() = 0;
  virtual void EndArray() = 0;
  virtual void Key(std::string_view key) = 0;
  virtual void String(std::string_view s) = 0;
  virtual void Int(int64_t v) = 0;
  virtual void Uint(uint64_t v) = 0;
  virtual void Double(double v) = 0;
  virtual void Bool(bool v) = 0;
  virtual void Null() = 0;
  // A whole value, its object members in the Value's own (ascending byte) order.
  virtual void Write(const Value& v) = 0;
  // An embedded document: the one it holds, or null when it holds none. A tree writer keeps the
  // document's own member order where its tree does (OrderedValue); indented text has Write's.
  virtual void Write(const RawMessage& raw);
};

// Builds the value written to it; Take hands it over once the top-level value is complete. J is
// Value (objects in ascending byte order) or OrderedValue (objects in the order written).
template <class J>
class TreeWriter final : public Writer {
 public:
  void BeginObject() override { Open(J::object()); }
  void EndObject() override { open_.pop_back(); }
  void BeginArray() override { Open(J::array()); }
  void EndArray() override { open_.pop_back(); }
  void Key(std::string_view key) override { key_ = key; }
  void String(std::string_view s) override { Place(J(std::string(s))); }
  void Int(int64_t v) override { Place(J(v)); }
  void Uint(uint64_t v) override { Place(J(v)); }
  void Double(double v) override { Place(J(v)); }
  void Bool(bool v) override { Place(J(v)); }
  void Null() override { Place(J(nullptr)); }
  void Write(const Value& v) override { Place(J(v)); }
  void Write(const RawMessage& raw) override {
    J j;
    to_json(j, raw);
    Place(std::move(j));
  }
  J Take() { return std::move(doc_); }

 private:
  // Only the innermost open container grows, so pointers to the open ones stay valid.
  J* Place(J v) {
    if (open_.empty()) {
      doc_ = std::move(v);
      return &doc_;
    }
    J& into = *open_.back();
    if (into.is_array()) {
      into.push_back(std::move(v));
      return &into.back();
    }
    return &(into[key_] = std::move(v));
  }
  void Open(J container) { open_.push_back(Place(std::move(container))); }

  J doc_;
  std::vector<J*> open_;
  std::string key_;
};

// Hands the calls to an IndentWriter, for a document written as indented text.
class IndentedWriter final : public Writer {
 public:
  explicit IndentedWriter(IndentWriter& w) : w_(w) {}
  void BeginObject() override { w_.BeginObject(); }
  void EndObject() override { w_.EndObject(); }
  void BeginArray() override { w_.BeginArray(); }
  void EndArray() override { w_.EndArray(); }
  void Key(std::string_view key) override { w_.Key(key); }
  void String(std::string_view s) override { w_.String(s); }
  void Int(int64_t v) override { w_.Int(v); }
  void Uint(uint64_t v) override { w_.Write(Value(v)); }
  void Double(double v) override { w_.Write(Value(v)); }
  void Bool(bool v) override { w_.Bool(v); }
  void Null() override { w_.Null(); }
  using Writer::Write;
  void Write(const Value& v) override { w_.Write(v); }

 private:
  IndentWriter& w_;
};

// Writes one value in Compact's form (no spaces, no newline) at the end of `out`, object members
// in the order written: a record encoded through its table goes straight to text, without a
// document built first only to be printed. Text the caller appends to `out` between two calls
// becomes part of the value, so a caller may splice in text it already holds in compact form.
class CompactWriter final : public Writer {
 public:
  explicit CompactWriter(std::string& out, const WriteOptions& opts = {})
      : out_(out), opts_(opts) {}
  void BeginObject() override;
  void EndObject() override;
  void BeginArray() override;
  void EndArray() override;
  void Key(std::string_view key) override;
  void String(std::string_view s) override;
  void Int(int64_t v) override;
  void Uint(uint64_t v) override;
  void Double(double v) override;
  void Bool(bool v) override;
  void Null() override;
  using Writer::Write;
  void Write(const Value& v) override;

 private:
  // The separator before a value or member name, when one is due.
  void BeforeValue();
  // Begins or ends an object or array with its bracket.
  void Open(char bracket);
  void Close(char bracket);

  std::string& out_;
  WriteOptions opts_;
  bool comma_ = false;      // a value was written in the open object or array
  bool after_key_ = false;  // a member name was written and its value is next
};

namespace internal {

// Writers of one C++ value as one JSON value, the counterparts of DecodeInto.
inline void EncodeValue(Writer& w, const std::string& v) { w.String(v); }
inline void EncodeValue(Writer& w, std::string_view v) { w.String(v); }
inline void EncodeValue(Writer& w, bool v) { w.Bool(v); }
inline void EncodeValue(Writer& w, int v) { w.Int(v); }
inline void EncodeValue(Writer& w, int64_t v) { w.Int(v); }
inline void EncodeValue(Writer& w, uint64_t v) { w.Uint(v); }
inline void EncodeValue(Writer& w, double v) { w.Double(v); }
inline void EncodeValue(Writer& w, const Value& v) { w.Write(v); }
inline void EncodeValue(Writer& w, const RawMessage& v) { w.Write(v); }

// Records: their table's Encode.
template <class T>
requires HasFields<T>
void EncodeValue(Writer& w, const T& v) { FieldsOf(static_cast<const T*>(nullptr)).Encode(w, v); }

template <class T>
void EncodeValue(Writer& w, const std::vector<T>& v);
template <class T>
void EncodeValue(Writer& w, const std::map<std::string, T>& v);
template <class T>
void EncodeValue(Writer& w, const std::optional<T>& v);

template <class T>
void EncodeValue(Writer& w, const std::vector<T>& v) {
  w.BeginArray();
  for (const T& item : v) EncodeValue(w, item);
  w.EndArray();
}
template <class T>
void EncodeValue(Writer& w, const std::map<std::string, T>& v) {
  w.BeginObject();
  for (const auto& [key, item] : v) {
    w.Key(key);
    EncodeValue(w, item);
  }
  w.EndObject();
}
template <class T>
void EncodeValue(Writer& w, const std::optional<T>& v) {
  if (!v) {
    w.Null();
    return;
  }
  EncodeValue(w, *v);
}

// What OmitEmpty leaves out: an empty string, list or table, zero, false, an absent optional, a
// Value that is null or an empty object or array, an empty RawMessage. A record is never empty.
template <class T>
bool IsEmpty(const T&) {
  return false;
}
inline bool IsEmpty(const std::string& v) { return v.empty(); }
inline bool IsEmpty(std::string_view v) { return v.empty(); }
inline bool IsEmpty(bool v) { return !v; }
inline bool IsEmpty(int v) { return v == 0; }
inline bool IsEmpty(int64_t v) { return v == 0; }
inline bool IsEmpty(uint64_t v) { return v == 0; }
inline bool IsEmpty(double v) { return v == 0; }
inline bool IsEmpty(const Value& v) { return v.is_null() || (v.is_structured() && v.empty()); }
inline bool IsEmpty(const RawMessage& v) { return v.empty(); }
template <class T>
bool IsEmpty(const std::vector<T>& v) {
  return v.empty();
}
template <class T>
bool IsEmpty(const std::map<std::string, T>& v) {
  return v.empty();
}
template <class T>
bool IsEmpty(const std::optional<T>& v) {
  return !v.has_value();
}

}  // namespace internal

// One row of a table: the JSON key, the field of T it fills and writes, and what an empty field
// writes.
template <class T, class M>
struct Member {
  using Record = T;
  std::string_view Name;
  M T::*Field;
  json::Empty Empty = Empty::kWrite;

  void Read(ObjectReader& r, T& out) const { r.Field(Name, out.*Field); }
  void Write(Writer& w, const M& v) const { internal::EncodeValue(w, v); }
};
template <class T, class M>
Member(std::string_view, M T::*) -> Member<T, M>;
template <class T, class M>
Member(std::string_view, M T::*, Empty) -> Member<T, M>;

// How a Coded member reads and writes its field. decode is given the member's value, null
// included (an absent member leaves the field as it is); a bare type error it returns is named
// after the member, an error it gave context of its own is kept as it is.
template <class M>
struct Codec {
  Status (*Decode)(const Value& v, M& field);
  void (*Encode)(Writer& w, const M& field);
};

// A row whose field is read and written by its codec; otherwise like Member.
template <class T, class M>
struct Coded {
  using Record = T;
  std::string_view Name;
  M T::*Field;
  json::Codec<M> Codec;
  json::Empty Empty = Empty::kWrite;

  void Read(ObjectReader& r, T& out) const {
    r.Read(Name, [this, &out](const Value& v) { return Codec.Decode(v, out.*Field); });
  }
  void Write(Writer& w, const M& v) const { Codec.Encode(w, v); }
};
template <class T, class M>
Coded(std::string_view, M T::*, Codec<M>) -> Coded<T, M>;
template <class T, class M>
Coded(std::string_view, M T::*, Codec<M>, Empty) -> Coded<T, M>;

// A time as RFC 3339 text in UTC with nanoseconds ("2026-01-02T03:04:05.5Z"). Reads any RFC 3339
// text; an empty text or null leaves the field as it is.
Status DecodeTimeText(const Value& v, TimePoint& out);
void EncodeTimeText(Writer& w, const TimePoint& t);
inline constexpr Codec<TimePoint> kTimeText{DecodeTimeText, EncodeTimeText};

// The rows of one record's table: Member and Coded entries of the same record.
template <class... Rows>
class Fields {
 public:
  using T = typename std::tuple_element_t<0, std::tuple<Rows...>>::Record;

  constexpr explicit Fields(Rows... members) : members_(members...) {}

  // Decodes v (an object, or null which decodes nothing) into out; strict when called inside
  // DecodeStrict, lenient otherwise. On failure out may hold the members read before the
  // failing one.
  Status Decode(const Value& v, T& out) const {
    ObjectReader r(v);
    return Read(r, out).Finish();
  }
  // Like Decode, but moves strings out of v instead of copying them (see ObjectReader::Taking),
  // for a document the caller is done with.
  Status Take(Value& v, T& out) const {
    ObjectReader r(v, ObjectReader::Taking{});
    return Read(r, out).Finish();
  }
  // Like Decode, but members the table does not list are always refused.
  Status DecodeStrict(const Value& v, T& out) const {
    ObjectReader r(v, /*strict=*/true);
    return Read(r, out).Finish();
  }
  // Reads the table's members through r, for a decoder that reads more members after them.
  ObjectReader& Read(ObjectReader& r, T& out) const {
    std::apply([&r, &out](const auto&... m) { (m.Read(r, out), ...); }, members_);
    return r;
  }

  // Writes v as one object with the table's members, in table order.
  void Encode(Writer& w, const T& v) const {
    w.BeginObject();
    WriteMembers(w, v);
    w.EndObject();
  }
  // Writes the table's members into an object the caller has opened, for an encoder that writes
  // more members before or after them.
  void WriteMembers(Writer& w, const T& v) const {
    std::apply([&w, &v](const auto&... m) { (WriteMember(w, m, v.*m.Field), ...); }, members_);
  }
  // v as a document: members in ascending byte order (Value) or in table order (OrderedValue).
  Value ToValue(const T& v) const { return Build<Value>(v); }
  OrderedValue ToOrdered(const T& v) const { return Build<OrderedValue>(v); }
  // v in Indent's form (members in table order), written through w; the caller calls Finish.
  void Write(IndentWriter& w, const T& v) const {
    IndentedWriter out(w);
    Encode(out, v);
  }

 private:
  template <class Row, class F>
  static void WriteMember(Writer& w, const Row& m, const F& field) {
    if (m.Empty != Empty::kWrite && internal::IsEmpty(field)) {
      if (m.Empty == Empty::kOmit) return;
      w.Key(m.Name);
      w.Null();
      return;
    }
    w.Key(m.Name);
    m.Write(w, field);
  }
  template <class J>
  J Build(const T& v) const {
    TreeWriter<J> out;
    Encode(out, v);
    return out.Take();
  }

  static_assert((std::is_same_v<typename Rows::Record, T> && ...), "rows of one record");
  std::tuple<Rows...> members_;
};
template <class... Rows>
Fields(Rows...) -> Fields<Rows...>;

// A table whose record refuses members the table does not list, whoever decodes it (Decode is
// DecodeStrict).
template <class... Rows>
class StrictFields : public Fields<Rows...> {
 public:
  using typename Fields<Rows...>::T;
  constexpr explicit StrictFields(Rows... members) : Fields<Rows...>(members...) {}
  Status Decode(const Value& v, T& out) const { return this->DecodeStrict(v, out); }
};
template <class... Rows>
StrictFields(Rows...) -> StrictFields<Rows...>;

// The table of a record with a FieldsOf function.
template <class T>
requires internal::HasFields<T>
constexpr auto FieldsFor() { return FieldsOf(static_cast<const T*>(nullptr)); }

// Any value with an encoder above (a record with a table, a list of them, ...) as a document, or in
// Indent's form through w.
template <class T>
Value ToValue(const T& v) {
  TreeWriter<Value> out;
  internal::EncodeValue(out, v);
  return out.Take();
}
template <class T>
OrderedValue ToOrdered(const T& v) {
  TreeWriter<OrderedValue> out;
  internal::EncodeValue(out, v);
  return out.Take();
}
template <class T>
void WriteIndented(IndentWriter& w, const T& v) {
  IndentedWriter out(w);
  internal::EncodeValue(out, v);
}

}  // namespace qv::base::json
